#include "app/common/data_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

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
    QStringList dirs;
    const QString own = qEnvironmentVariable("KVST_DATA_DIR");
    if (!own.isEmpty()) dirs << own;
    dirs << executableDir();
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
    return QDir::cleanPath(QDir(executableDir()).absoluteFilePath(relative));
}

bool dataFileExists(const QString& relative) {
    return QFileInfo::exists(dataFilePath(relative));
}

QMap<QString, QString> readMetaData() {
    QMap<QString, QString> members;
    QFile file(dataFilePath(QStringLiteral("meta.txt")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return members;
    QTextStream in(&file);
    in.setCodec("UTF-8");
    while (!in.atEnd()) {
        const QString line = in.readLine();
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) continue;
        members.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return members;
}
