#pragma once
// The application object of the desktop program.
#include <QApplication>

#include <functional>

class QApplicationKeyBind : public QApplication {
    Q_OBJECT
public:
    // Sets the high-DPI scaling attribute to high_dpi_scaling before the object is made.
    // argc and argv must outlive the object (Qt keeps references to them).
    QApplicationKeyBind(bool high_dpi_scaling, int& argc, char** argv);

    // Every Return key press becomes an Enter key press without modifiers, so dialogs react to
    // Enter only.
    bool eventFilter(QObject* watched, QEvent* event) override;

    // A failure that escapes an event handler goes to this handler (the crash dialog) instead of
    // unwinding through Qt's event loop, which Qt does not allow.
    using FailureHandler = std::function<void(const char* kind, const char* what, const QString& trace)>;
    void setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }
    bool notify(QObject* receiver, QEvent* event) override;

private:
    static int& applyScaling(bool high_dpi_scaling, int& argc);

    FailureHandler failureHandler_;
};
