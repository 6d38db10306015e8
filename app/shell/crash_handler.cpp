#include "app/shell/crash_handler.h"

#include <QIcon>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "app/common/data_files.h"
#include "app/common/ui_prompts.h"
#include "hlapi/log.h"

QString exceptionKind(const std::exception& failure) {
    const std::type_info& type = typeid(failure);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : type.name());
}

QString CrashHandler::message() {
    return QStringLiteral(
               "An unhandled exception occurred. Please report the problem\n"
               "in the support section or via email to %1.")
        .arg(QString::fromLatin1(SUPPORT_EMAIL));
}

void CrashHandler::build(const QString& exc_type, const QString& exc_value, const QString& tracebackobj) {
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
    if (UiPrompts::unattended()) {
        // Nobody is there to close the box: say what it would have said, and end the same way.
        std::fprintf(stderr, "Crash handler: %s\n", qPrintable(message()));
    } else {
        exec();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}
