#include "app/common/app_paths.h"

#include <QDir>

namespace {

QString environmentPath(const char* name) {
    return QDir::fromNativeSeparators(QString::fromLocal8Bit(qgetenv(name)));
}

// Each platform keeps per-user application data in its own place; only the branch of the
// platform being built is compiled.
QString platformDataDir() {
#if defined(Q_OS_WIN)
    // The local (non-roaming) folder: a device cache and a log have no business following the
    // user across machines.
    QString base = environmentPath("LOCALAPPDATA");
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/AppData/Local");
    return base + QStringLiteral("/Varmolen/KVST");
#elif defined(Q_OS_MACOS)
    return QDir::homePath() + QStringLiteral("/Library/Application Support/KVST");
#else
    // A relative value is no data directory (the XDG rule) and would move with the working
    // directory, which start-up changes after the lock and the log are in place.
    QString base = environmentPath("XDG_DATA_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/KVST");
#endif
}

}  // namespace

QString appDirPath(const QString& fileName) {
    const QString dir = QDir::cleanPath(platformDataDir());
    if (fileName.isEmpty()) return dir;
    return dir + QLatin1Char('/') + fileName;
}
