#pragma once
// The clear button Qt adds to a line edit shows only an icon: this names it, for assistive
// technology and in its tooltip.
class QLineEdit;
class QString;

void nameClearButton(QLineEdit* edit, const QString& name);
