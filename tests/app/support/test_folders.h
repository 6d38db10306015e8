#pragma once
// Per-test data folders for the application tests.
//
// Every test case (QtTest: make one in init(), drop it in cleanup(), or hold one in the test
// function) gets fresh XDG_DATA_HOME and XDG_CONFIG_HOME folders, so that the settings file, the
// log, the device cache and "rememberme.json" of one case never meet another's, and a credential
// store service of its own, so that preset secrets of cases running at once never mix. Everything
// is restored and removed when the object goes. The platform's native per-user settings
// (QSettings with the organisation and application names) follow XDG_CONFIG_HOME as well.
//
//   kvst::apptest::TestDataFolders folders;
//   auto settings = folders.settings();            // kvst_config.ini in the case's data folder
//   QFile::exists(folders.appData("rememberme.json"));
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class Settings;

namespace kvst::apptest {

class TestDataFolders {
public:
    TestDataFolders();
    ~TestDataFolders();
    TestDataFolders(const TestDataFolders&) = delete;
    TestDataFolders& operator=(const TestDataFolders&) = delete;

    QString dataHome() const;
    QString configHome() const;
    // The application's user data directory (appDirPath) in this case's folder, or a file in it.
    QString appData(const QString& fileName = {}) const;
    // A settings store over "kvst_config.ini" in the user data directory, version-stamped so that
    // no migration runs on it.
    std::unique_ptr<Settings> settings() const;
    // The credential store service of this case.
    QString credentialService() const { return service_; }

private:
    QTemporaryDir root_;
    QByteArray previousData_;
    QByteArray previousConfig_;
    bool hadData_;
    bool hadConfig_;
    QString previousService_;
    QString service_;
};

}  // namespace kvst::apptest
