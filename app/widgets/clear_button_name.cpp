/*
 * Names every tool button that exists below the line edit when called, so the clear button must be
 * there already.
 */
#include "app/widgets/clear_button_name.h"

#include <QAction>
#include <QLineEdit>
#include <QToolButton>

void nameClearButton(QLineEdit* edit, const QString& name) {
    for (QToolButton* button : edit->findChildren<QToolButton*>()) {
        button->setAccessibleName(name);
        if (QAction* action = button->defaultAction()) {
            action->setText(name);
            action->setToolTip(name);
        }
    }
}
