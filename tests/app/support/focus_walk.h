#pragma once
// The keyboard focus of a window as a keyboard-only user moves it:
//
//   QVERIFY(kvst::apptest::focusByKeyboard(UiLoader::child<QWidget>(&dialog, "f_ip")));
//   QCOMPARE(kvst::apptest::tabWalk(&dialog, 3), (QStringList{"f_user", "f_password", "f_http_port"}));
//
// Both show and activate the window first (a widget of an inactive window has no focus).
#include <QString>
#include <QStringList>

class QWidget;

namespace kvst::apptest {

// Gives the widget the keyboard focus as a Tab press would (line edits select their text); false
// when it does not take it (hidden, disabled, no Tab focus).
bool focusByKeyboard(QWidget* widget);

// Presses Tab (Shift+Tab when backward) steps times on the focused widget and names the widget
// focused after each press: its object name, else its accessible name in double quotes (the
// buttons of a button box), else its class.
QStringList tabWalk(QWidget* window, int steps, bool backward = false);

// Whether the window's focus is on the widget of that object name or inside it (an editable
// combo box's editor).
bool focusIsOn(QWidget* window, const QString& objectName);

// Presses Tab until the focus is on the widget of that object name or inside it (an editable combo
// box's editor). Empty when it got there; else says so, with the focus chain it walked.
QString tabTo(QWidget* window, const QString& objectName, int limit = 80);

// The name tabWalk gives the window's focused widget; empty when nothing has focus.
QString focusedName(QWidget* window);

}  // namespace kvst::apptest
