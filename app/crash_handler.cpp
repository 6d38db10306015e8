#include "crash_handler.h"

#include <QIcon>

#include <cstdio>
#include <cstdlib>

#include "data_files.h"
#include "hlapi/log.h"

QString CrashHandler::message() {
    return QStringLiteral(
               "An unhandled exception occurred. Please report the problem\n"
               "in the support section or via email to %1.")
        .arg(QString::fromLatin1(SUPPORT_EMAIL));
}

void CrashHandler::build(const QString& exc_type, const QString& exc_value, const QString& tracebackobj) {
    // A Preview box keeps this attribute and deletes itself on closing, so it has to live on the
    // heap.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(QIcon(dataFilePath(QStringLiteral("branding/logo.png"))));
    setWindowTitle(QStringLiteral("Crash handler"));
    addButton(QStringLiteral("Exit program"), QMessageBox::YesRole);
    hlapi::logger().error("Exception: " + exc_type.toStdString() + ", " + exc_value.toStdString() + ", " +
                          tracebackobj.toStdString());
    setText(message());
    setModal(true);
}

CrashHandler::CrashHandler(Preview, const QString& exc_type, const QString& exc_value,
                           const QString& tracebackobj, QWidget* parent)
    : QMessageBox(parent) {
    build(exc_type, exc_value, tracebackobj);
}

CrashHandler::CrashHandler(const QString& exc_type, const QString& exc_value, const QString& tracebackobj,
                           QWidget* parent)
    : QMessageBox(parent) {
    build(exc_type, exc_value, tracebackobj);
    // The box deletes itself when closed, so nothing of it is touched after exec.
    setAttribute(Qt::WA_DeleteOnClose, false);
    exec();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}
