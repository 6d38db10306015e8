/*
 * Redirects the process's data, configuration and credential service to places of one test case,
 * and puts the earlier ones back on destruction. The constructor records the old values before it
 * changes anything. All of this is process-wide state, so objects that overlap must be destroyed
 * in reverse order of creation.
 */
#include "test_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QtGlobal>

#include <atomic>

#include "app/common/app_paths.h"
#include "app/common/credential_store.h"
#include "app/common/settings.h"

namespace kvst::apptest {

namespace {

// Sets apart several objects in one process, whose service names otherwise match: the first ends
// in -1, the next in -2.
std::atomic<int> serial{0};

// QSettings reads the per-user folder of its native and INI stores once per process; point it at
// the folder the environment names now.
void pointUserSettingsAt(const QString& folder) {
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, folder);
}

// qgetenv() gives an empty array for both an unset and an empty variable; the flag keeps them
// apart.
void restore(const char* name, bool had, const QByteArray& value) {
    if (had) {
        qputenv(name, value);
    } else {
        qunsetenv(name);
    }
}

}  // namespace

TestDataFolders::TestDataFolders()
    : previousData_(qgetenv("XDG_DATA_HOME")),
      previousConfig_(qgetenv("XDG_CONFIG_HOME")),
      hadData_(qEnvironmentVariableIsSet("XDG_DATA_HOME")),
      hadConfig_(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")),
      previousService_(CredentialStore::service()) {
    QDir().mkpath(dataHome());
    QDir().mkpath(configHome());
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    pointUserSettingsAt(configHome());
    // Comes after the variables are set, so that the application directory is made inside this
    // case's folder.
    QDir().mkpath(appDirPath());
    service_ = QStringLiteral("KVST-test-%1-%2-%3")
                   .arg(QCoreApplication::applicationName())
                   .arg(QCoreApplication::applicationPid())
                   .arg(++serial);
    CredentialStore::setService(service_);
}

TestDataFolders::~TestDataFolders() {
    CredentialStore::setService(previousService_);
    restore("XDG_DATA_HOME", hadData_, previousData_);
    restore("XDG_CONFIG_HOME", hadConfig_, previousConfig_);
    // Must follow the restoring of XDG_CONFIG_HOME, because writableLocation() reads it to find
    // the earlier folder.
    pointUserSettingsAt(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
}

QString TestDataFolders::dataHome() const {
    return root_.filePath(QStringLiteral("data"));
}

QString TestDataFolders::configHome() const {
    return root_.filePath(QStringLiteral("config"));
}

QString TestDataFolders::appData(const QString& fileName) const {
    return appDirPath(fileName);
}

std::unique_ptr<Settings> TestDataFolders::settings() const {
    auto settings = std::make_unique<Settings>(appData(QString::fromLatin1(Settings::CONFIG_FILE_NAME)));
    settings->sync();  // stamps the version
    return settings;
}

}  // namespace kvst::apptest
