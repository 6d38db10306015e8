#include "data_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

QString executableDir() {
    if (QCoreApplication::instance() != nullptr) return QCoreApplication::applicationDirPath();
    // Before the application object exists (start-up reads the settings file first) Linux still
    // tells where the program lives.
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    if (self.exists()) return QFileInfo(self.symLinkTarget()).absolutePath();
    return QDir::currentPath();
}

}  // namespace

QStringList dataFileDirs() {
    QStringList dirs{executableDir()};
#ifdef KVST_BUILD_DATA_DIR
    dirs << QStringLiteral(KVST_BUILD_DATA_DIR);
#endif
#ifdef KVST_SOURCE_DATA_DIR
    dirs << QStringLiteral(KVST_SOURCE_DATA_DIR);
#endif
    dirs.removeDuplicates();
    return dirs;
}

QString dataFilePath(const QString& relative) {
    const QStringList dirs = dataFileDirs();
    for (const QString& dir : dirs) {
        const QString candidate = QDir(dir).absoluteFilePath(relative);
        if (QFileInfo::exists(candidate)) return QDir::cleanPath(candidate);
    }
    return QDir::cleanPath(QDir(dirs.front()).absoluteFilePath(relative));
}

bool dataFileExists(const QString& relative) {
    // dataFilePath returns a path for a missing file too, so the result has to be checked again.
    return QFileInfo::exists(dataFilePath(relative));
}
