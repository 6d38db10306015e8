/*
 * Moves the focus with synthetic key presses and reads back where it landed. The walks activate
 * the window once, then send each key to the widget that has the focus at that moment, so Qt's own
 * tab order decides the next stop. The two focus queries activate nothing and report the present
 * state.
 */
#include "focus_walk.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include "accessibility.h"

namespace kvst::apptest {

namespace {

bool activate(QWidget* window) {
    if (!window->isVisible()) window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

}  // namespace

bool focusByKeyboard(QWidget* widget) {
    if (!activate(widget->window())) return false;
    widget->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    return widget->hasFocus();
}

QString focusedName(QWidget* window) {
    QWidget* focused = window->focusWidget();
    // focusWidget() remembers the last focused child even while the window is inactive; hasFocus()
    // tells whether it really holds the focus.
    if (focused == nullptr || !focused->hasFocus()) return {};
    if (!focused->objectName().isEmpty()) return focused->objectName();
    const QString name = accessibleName(focused);
    return name.isEmpty() ? QString::fromLatin1(focused->metaObject()->className()) : '"' + name + '"';
}

QStringList tabWalk(QWidget* window, int steps, bool backward) {
    QStringList visited;
    if (!activate(window)) return {QStringLiteral("(window not active)")};
    for (int i = 0; i < steps; ++i) {
        QWidget* focused = window->focusWidget() != nullptr ? window->focusWidget() : window;
        // Shift+Tab arrives from a keyboard as Key_Backtab with Shift held, so both are sent.
        QTest::keyClick(focused, backward ? Qt::Key_Backtab : Qt::Key_Tab,
                        backward ? Qt::ShiftModifier : Qt::NoModifier);
        visited << focusedName(window);
    }
    return visited;
}

bool focusIsOn(QWidget* window, const QString& objectName) {
    // Climbs from the inner editor to its combo box, and stops before the window so that the
    // window's own name never matches.
    for (QWidget* w = window->focusWidget(); w && w != window; w = w->parentWidget())
        if (w->objectName() == objectName) return true;
    return false;
}

QString tabTo(QWidget* window, const QString& objectName, int limit) {
    const auto arrived = [&] { return focusIsOn(window, objectName); };
    if (!activate(window)) return QStringLiteral("%1 is not active").arg(window->objectName());
    QStringList walked;
    // Tested before each press, so no key is sent when the focus is already there.
    for (int presses = 0; presses < limit && !arrived(); ++presses) {
        const QString at = focusedName(window);
        if (walked.isEmpty() || walked.back() != at) walked << at;
        QWidget* focused = window->focusWidget() != nullptr ? window->focusWidget() : window;
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    // Tested again because the last press allowed may have been the one that arrived.
    if (arrived()) return {};
    return QStringLiteral("Tab never reached %1 in %2; the focus went %3")
        .arg(objectName, window->objectName(), walked.join(QStringLiteral(" > ")));
}

}  // namespace kvst::apptest
