#pragma once
// The crash dialog: the last word of the program on a failure nobody handled.
#include <QMessageBox>
#include <QString>

#include <exception>

// The readable type name of a failure ("std::invalid_argument"), its kind in the crash log.
QString exceptionKind(const std::exception& failure);

class CrashHandler : public QMessageBox {
    Q_OBJECT
public:
    static constexpr const char* SUPPORT_EMAIL = "support@varmolen.com";

    // Logs the failure (its kind, value and trace), shows the dialog modally and, once it is
    // closed, ends the process with exit status 1. Never returns.
    CrashHandler(const QString& exc_type, const QString& exc_value, const QString& tracebackobj,
                 QWidget* parent = nullptr);

    // The dialog's text.
    static QString message();

    // The dialog is built and logged but the process is not ended; for the crash test only.
    struct Preview {};
    CrashHandler(Preview, const QString& exc_type, const QString& exc_value, const QString& tracebackobj,
                 QWidget* parent = nullptr);

private:
    void build(const QString& exc_type, const QString& exc_value, const QString& tracebackobj);
};
