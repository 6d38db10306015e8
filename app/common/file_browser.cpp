#include "app/common/file_browser.h"

#include <QtGlobal>

#if defined(Q_OS_WIN)
#include <QDesktopServices>
#include <QUrl>
#else
#include <QProcess>
#include <QStringList>
#endif

bool openInFileBrowser(const QString& folder) {
#if defined(Q_OS_WIN)
    // Qt opens local files and folders on Windows through the shell's "open" action.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
#elif defined(Q_OS_MACOS)
    return QProcess::startDetached(QStringLiteral("open"), {folder});
#else
    return QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
#endif
}
