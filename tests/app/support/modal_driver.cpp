/*
 * Operates modal dialogs while the code that opened them is blocked in a local event loop. A timer
 * looks for the active modal widget, takes the next expectation from the queue and runs its
 * handler with a handle on the dialog. The handle's methods find children by name, act on them
 * much as a user would and throw when they cannot. A failure is recorded and the dialog dismissed,
 * so that the blocked caller can go on.
 */
#include "modal_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QLineEdit>
#include <QTest>

#include <algorithm>

namespace kvst::apptest {

namespace {

// An editable combo box is typed into through its inner line edit; one that is not editable has
// none and ends in the throw.
QLineEdit* editOf(const DialogHandle& handle, const QString& name) {
    QWidget* w = handle.child<QWidget>(name);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit;
    if (auto* combo = qobject_cast<QComboBox*>(w); combo != nullptr && combo->lineEdit() != nullptr)
        return combo->lineEdit();
    throw DriverError(("\"" + name + "\" is no line edit or editable combo box").toStdString());
}

// Needed because calls such as insert() and setCurrentIndex() also work on hidden or disabled
// widgets, which a user could not reach.
void requireUsable(const QWidget* w, const QString& name) {
    if (!w->isVisible()) throw DriverError(("\"" + name + "\" is hidden").toStdString());
    if (!w->isEnabled()) throw DriverError(("\"" + name + "\" is disabled").toStdString());
}

}  // namespace

DialogHandle& DialogHandle::fill(const QString& name, const QString& text) {
    QLineEdit* edit = editOf(*this, name);
    requireUsable(edit, name);
    edit->setFocus();
    edit->selectAll();
    // Typing replaces the selected text, but an empty text sends no key at all, so Delete does the
    // clearing.
    if (text.isEmpty()) {
        QTest::keyClick(edit, Qt::Key_Delete);
    } else {
        QTest::keyClicks(edit, text);
    }
    return *this;
}

DialogHandle& DialogHandle::paste(const QString& name, const QString& text) {
    QLineEdit* edit = editOf(*this, name);
    requireUsable(edit, name);
    edit->selectAll();
    // Replaces the selection in a single change, where fill() makes one per key; the validator
    // still applies.
    edit->insert(text);
    return *this;
}

DialogHandle& DialogHandle::choose(const QString& name, const QString& itemText) {
    auto* combo = child<QComboBox>(name);
    requireUsable(combo, name);
    const int row = combo->findText(itemText, Qt::MatchExactly);
    if (row < 0) throw DriverError(("\"" + name + "\" has no item \"" + itemText + "\"").toStdString());
    combo->setCurrentIndex(row);
    // setCurrentIndex() does not emit the activated signals, which Qt keeps for a user's choice,
    // so they are sent by hand, even when the row was already current.
    emit combo->activated(row);
    emit combo->textActivated(itemText);
    return *this;
}

DialogHandle& DialogHandle::check(const QString& name, bool on) {
    auto* box = child<QAbstractButton>(name);
    requireUsable(box, name);
    // click() as a user's click on the box or its text (the widget's middle may be empty room).
    if (box->isChecked() != on) box->click();
    return *this;
}

DialogHandle& DialogHandle::press(const QString& name) {
    auto* button = child<QAbstractButton>(name);
    requireUsable(button, name);
    QTest::mouseClick(button, Qt::LeftButton);
    return *this;
}

DialogHandle& DialogHandle::key(int key, Qt::KeyboardModifiers modifiers) {
    // A dialog takes its first focus when it becomes the active window, which may come after the
    // driver's poll has handed it over (on a loaded machine the poll is due as soon as the
    // dialog's event loop starts): until then a key would go to the bare window and be lost.
    if (!window_->isActiveWindow() && !QTest::qWaitForWindowActive(window_))
        throw DriverError(
            ("the window \"" + window_->windowTitle() + "\" did not become active").toStdString());
    QWidget* target = window_->focusWidget() != nullptr ? window_->focusWidget() : window_.data();
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    return *this;
}

DialogHandle& DialogHandle::waitFor(const std::function<bool()>& condition, int timeoutMs) {
    // Events are processed while waiting, so timers and queued signals can bring the condition
    // about.
    if (!QTest::qWaitFor(condition, timeoutMs))
        throw DriverError(QStringLiteral("condition not met within %1 ms").arg(timeoutMs).toStdString());
    return *this;
}

ModalDriver::ModalDriver() {
    timer_.setInterval(10);
    // The timer is a member, so the connection ends with the driver and the captured pointer
    // cannot outlive it.
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
}

// Expectations left over are only warned about; they are not added to failures_.
ModalDriver::~ModalDriver() {
    for (const Expected& left : queue_)
        qWarning("ModalDriver: no dialog of \"%s\" appeared", qPrintable(left.form));
}

// Expectations are used up in the order of these calls, and an empty form accepts any dialog.
ModalDriver& ModalDriver::on(const QString& form, Handler handler) {
    queue_.push_back({form, std::move(handler)});
    return *this;
}

void ModalDriver::poll() {
    // A handler may run the event loop itself, so ticks arrive during it. A dialog opened
    // meanwhile is not handed over before the handler has returned.
    if (busy_) return;
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    seen_.erase(std::remove(seen_.begin(), seen_.end(), nullptr), seen_.end());
    if (std::find(seen_.begin(), seen_.end(), modal) != seen_.end()) return;
    // Noted before any outcome is known, so a dialog that stays open is neither handled nor
    // reported again on the next tick.
    seen_.emplace_back(modal);
    const QString form = UiLoader::formNameOf(modal);
    if (queue_.empty()) return fail(modal, QStringLiteral("no dialog expected"));
    Expected next = std::move(queue_.front());
    // Taken off the queue even if the form turns out wrong: with A and B expected and B appearing
    // first, A is used up by the failure and B waits for the next dialog.
    queue_.erase(queue_.begin());
    if (!next.form.isEmpty() && next.form != form)
        return fail(modal, QStringLiteral("expected a dialog of \"%1\"").arg(next.form));
    // Recorded before the handler runs, so dialogs whose handler fails are listed too.
    handled_.append(form);
    busy_ = true;
    try {
        DialogHandle handle(modal);
        next.handler(handle);
    } catch (const std::exception& failure) {
        // Has to be reset on this path as well, or every later tick would return at once.
        busy_ = false;
        return fail(modal, QString::fromUtf8(failure.what()));
    }
    busy_ = false;
}

void ModalDriver::fail(QWidget* dialog, const QString& why) {
    const QString form = UiLoader::formNameOf(dialog);
    failures_.append(QStringLiteral("%1 (\"%2\", form \"%3\")").arg(why, dialog->windowTitle(), form));
    qWarning("ModalDriver: %s", qPrintable(failures_.last()));
    if (auto* d = qobject_cast<QDialog*>(dialog)) {
        // Ends the dialog's exec(), without which the code that opened it would stay blocked.
        d->reject();
    } else {
        dialog->close();
    }
}

}  // namespace kvst::apptest
