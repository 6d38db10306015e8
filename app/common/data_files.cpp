/*
 * Finds the application's data files and reads meta.txt. Lookups go through dataFilePath, which
 * tries the folders of dataFileDirs in order for that one file, so two files may come from
 * different folders. The start-up check walks requiredDataFiles and turns the first file not found
 * into a message.
 */
#include "app/common/data_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include "hlapi/data_folders.h"
#include "hlapi/devices/device_kinds.h"

namespace {

// The bytes of the path are decoded the way Qt decodes file names, so names outside ASCII follow
// the platform's file name encoding.
QString fromPath(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

}  // namespace

QStringList dataFileDirs() {
    QStringList dirs;
    for (const auto& folder : hlapi::dataFolders()) dirs << fromPath(folder);
    return dirs;
}

QString dataFilePath(const QString& relative) {
    const QStringList dirs = dataFileDirs();
    for (const QString& dir : dirs) {
        // An absolute argument comes back unchanged from absoluteFilePath, so the folder then
        // plays no part.
        const QString candidate = QDir(dir).absoluteFilePath(relative);
        if (QFileInfo::exists(candidate)) return QDir::cleanPath(candidate);
    }
    return QDir::cleanPath(QDir(fromPath(hlapi::installedDataFolder())).absoluteFilePath(relative));
}

QStringList requiredDataFiles() {
    QStringList files;
    for (const char* form : {"Main", "NetworkScan", "SelectRegisters", "Write", "WriteResult",
                             "UnitRenumbering", "FirmwareUpdate", "Settings", "ReloadOptions"})
        files << QStringLiteral("qt/%1.ui").arg(QLatin1String(form));
    for (const char* status :
         {"status_green", "status_red", "status_orange", "status_no_ipapi", "status_no_webapi"})
        files << QStringLiteral("images/%1.png").arg(QLatin1String(status));
    // Each device kind needs two images, one for a single unit and one for several. A kind added
    // to the library makes the installation count as incomplete until both exist.
    for (const std::string& kind : hlapi::deviceTypeStrings())
        files << QStringLiteral("images/%1.png").arg(QString::fromStdString(kind))
              << QStringLiteral("images/%1_multiple.png").arg(QString::fromStdString(kind));
    files << QStringLiteral("branding/brand_info.json") << QStringLiteral("branding/logo.png")
          << QStringLiteral("meta.txt");
    return files;
}

QString missingDataFileMessage() {
    for (const QString& file : requiredDataFiles()) {
        if (dataFileExists(file)) continue;
        return QStringLiteral("cannot find the data file %1; looked in %2. The installation is incomplete.")
            .arg(file, dataFileDirs().join(QStringLiteral(", ")));
    }
    return {};
}

bool dataFileExists(const QString& relative) {
    // dataFilePath gives a path even when no folder has the file, so its result must be checked
    // again.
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
        // Only the first "=" splits the line: "a = b=c" gives "a" the value "b=c". When a name
        // occurs twice, the later line wins.
        members.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return members;
}
