/*
 * Rewrites Return key presses to Enter and catches exceptions where Qt delivers events. The
 * application object filters itself, so eventFilter sees an event before its receiver does, while
 * notify wraps the whole delivery, filter included.
 */
#include "app/shell/q_application_key_bind.h"

#include <QKeyEvent>

#include <exception>

#include "app/shell/crash_handler.h"

namespace {

QString eventContext(QObject* receiver, QEvent* event) {
    // For example: while delivering event type 6 to QPushButton "ok". A null event gives type -1.
    QString where =
        QStringLiteral("while delivering event type %1").arg(event != nullptr ? int(event->type()) : -1);
    if (receiver != nullptr) {
        where += QStringLiteral(" to %1").arg(QString::fromLatin1(receiver->metaObject()->className()));
        if (!receiver->objectName().isEmpty()) where += QStringLiteral(" \"%1\"").arg(receiver->objectName());
    }
    return where;
}

}  // namespace

// Called from the base initializer, because the attribute has to be set before the QApplication
// constructor runs.
int& QApplicationKeyBind::applyScaling(bool high_dpi_scaling, int& argc) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, high_dpi_scaling);
    return argc;
}

QApplicationKeyBind::QApplicationKeyBind(bool high_dpi_scaling, int& argc, char** argv)
    : QApplication(applyScaling(high_dpi_scaling, argc), argv) {
    installEventFilter(this);
}

bool QApplicationKeyBind::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // postEvent takes ownership of the new event. It passes this filter again, but as
        // Key_Enter, so it is not replaced a second time.
        postEvent(watched, new QKeyEvent(QEvent::KeyPress, Qt::Key_Enter, Qt::NoModifier, key->text()));
        return true;
    }
    return QApplication::eventFilter(watched, event);
}

bool QApplicationKeyBind::notify(QObject* receiver, QEvent* event) {
    if (!failureHandler_) return QApplication::notify(receiver, event);
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& failure) {
        // The kind text is a temporary that ends with this call, so the handler must copy what it
        // keeps.
        failureHandler_(exceptionKind(failure).toUtf8().constData(), failure.what(),
                        eventContext(receiver, event));
    } catch (...) {
        failureHandler_("unknown exception", "", eventContext(receiver, event));
    }
    return true;
}
