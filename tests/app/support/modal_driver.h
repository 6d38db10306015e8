#pragma once
// Drives the modal dialogs of the application in tests, as a user would.
//
// A window method that runs a dialog modally (exec) does not return until the dialog closes. So
// the test queues, before the call, what to do with each dialog as it appears: the driver polls
// for the active modal dialog from the running event loop, checks that it comes from the expected
// form, and hands it to the handler, which fills its named widgets and presses its buttons.
// Message boxes, questions and file choosers never appear: they go through UiPrompts, and a
// ScriptedPrompts answers them (ui_prompts.h).
//
//   kvst::apptest::ModalDriver driver;
//   ScriptedPrompts prompts;
//   prompts.yes("do you want to continue anyway");
//   driver.on("NetworkScan.ui", [&](kvst::apptest::DialogHandle& d) {
//       d.fill("f_ip", RANGE.network()).fill("f_rc4", "").press("b_scan");
//       d.waitFor([&] { return d.child<QProgressBar>("i_progress")->value() > 0; });
//       d.press("b_cancel");
//   });
//   window.networkScan();          // returns when the dialog has closed
//   QCOMPARE(driver.pending(), 0);
//   QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
//
// A dialog of another form than expected, a modal dialog nobody expects, a missing widget, or a
// press on a hidden or disabled button is recorded in failures() and the dialog is rejected, so
// that the test goes on instead of waiting for ever. GUI thread only.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/ui_loader.h"

namespace kvst::apptest {

// A failed step of a handler (a widget missing, a button that cannot be pressed).
class DriverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends a handler step with a DriverError (recorded by the driver, which then rejects the dialog)
// unless the condition holds. Use it instead of QVERIFY inside handlers: a failed QVERIFY only
// returns from the handler and would leave the dialog open.
inline void require(bool condition, const QString& what) {
    if (!condition) throw DriverError(("requirement failed: " + what).toStdString());
}

// One window under test and its named widgets (works for any window, not only modal dialogs).
class DialogHandle {
public:
    explicit DialogHandle(QWidget* window) : window_(window) {}

    QWidget* window() const { return window_; }
    // The form the window was loaded from ("NetworkScan.ui").
    QString form() const { return UiLoader::formNameOf(window_); }

    // The named descendant; throws (FormError) when missing or of another kind.
    template <class T>
    T* child(const QString& name) const {
        return UiLoader::child<T>(window_, name);
    }

    // Types text into a line edit or an editable combo box key by key, after selecting what it
    // held (so validators and textEdited see what a user's keystrokes give). An empty text clears.
    DialogHandle& fill(const QString& name, const QString& text);
    // Sets the text as pasting would (validators still decide what stays).
    DialogHandle& paste(const QString& name, const QString& text);
    // Picks the combo box row with this text as the user does (the activated signals follow).
    DialogHandle& choose(const QString& name, const QString& itemText);
    DialogHandle& check(const QString& name, bool on);
    // Clicks a button with the mouse; throws when it is hidden or disabled.
    DialogHandle& press(const QString& name);
    // A key press on the focused widget of the window (or the window), once the window is active.
    DialogHandle& key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Runs the event loop until the condition holds; throws after timeoutMs (real time).
    DialogHandle& waitFor(const std::function<bool()>& condition, int timeoutMs = 30000);

private:
    QPointer<QWidget> window_;
};

class ModalDriver {
public:
    using Handler = std::function<void(DialogHandle&)>;

    ModalDriver();
    // Reports handlers that never ran (as a warning; tests check pending()).
    ~ModalDriver();
    ModalDriver(const ModalDriver&) = delete;
    ModalDriver& operator=(const ModalDriver&) = delete;

    // The next modal dialog must come from form (its file name, "Write.ui"; empty: any) and is
    // handed to handler once, while it is shown.
    ModalDriver& on(const QString& form, Handler handler);

    int pending() const { return static_cast<int>(queue_.size()); }
    QStringList failures() const { return failures_; }
    // The forms of the dialogs handled so far, in order.
    QStringList handled() const { return handled_; }

private:
    struct Expected {
        QString form;
        Handler handler;
    };
    void poll();
    void fail(QWidget* dialog, const QString& why);

    QTimer timer_;
    std::vector<Expected> queue_;
    std::vector<QPointer<QWidget>> seen_;
    QStringList failures_;
    QStringList handled_;
    bool busy_ = false;
};

}  // namespace kvst::apptest
