#pragma once
// Combo boxes announced by their label. Qt's own accessible combo box, on Linux, gives its current
// text as its name (a preset picker is read as "Default" instead of "Preset:"), and an accessible
// name set on the widget does not change that. A combo box passed here is instead named like any
// other field: its accessibleName, else the text of the label whose buddy it is. Its current text
// stays its value; its children (the popup list and, when editable, the line edit) and its
// open-the-list action are those a screen reader expects of a combo box. The popup list, and the
// line edit of an editable one (it holds the keyboard's text cursor), get the same name.
//
//   label->setBuddy(combo);              // in the form
//   labelComboBox(combo);                // once, after the form is loaded
//
// GUI thread only.
class QComboBox;

void labelComboBox(QComboBox* combo);
