// The support report: its name with the "_1", "_2" rule, and the archive written for devices
// identified on a simulated master of this file's loopback range: one folder holding the files
// of the user data directory that existed, and none of the test's secrets anywhere in it.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <zip.h>

#include <map>
#include <memory>
#include <string>

#include "app/common/app_paths.h"
#include "app/common/settings.h"
#include "app/common/ui_prompts.h"
#include "app/window/support_report.h"
#include "hlapi/device_manager.h"
#include "hlapi/log.h"
#include "sim/simulator.h"
#include "support/loopback.h"
#include "support/test_folders.h"
#include "test_files.h"

namespace {

constexpr kvst::apptest::LoopbackRange RANGE(143);
// The simulated master and the interface entry given to loadInterfaces() both use this value, so
// the two sides agree. The four secrets all differ, so a failed search of the archive tells which
// one was found.
constexpr const char* KEY = "a1b2c3d4e5f60718";
constexpr const char* WEBAPI_PASSWORD = "rep-webapi-pw-17";
constexpr const char* PRESET_PASSWORD = "rep-preset-pw-29";
constexpr const char* PRESET_KEY = "0f1e2d3c4b5a6978";

hlapi::Value site() {
    hlapi::Value units = hlapi::Value::array();
    for (int a = 1; a <= 2; ++a)
        units.push_back({{"kind", "mpdu"}, {"address", a}, {"hardware_id", "143-11-" + std::to_string(a)}});
    // The Web API port is 0 here, so the test asks the started simulator for the real one through
    // webapiPort(). The IP API port 7783 has to match the one the test writes with writeConfig().
    return {{"masters",
             {{{"address", RANGE.host(11)},
               {"ipapi_port", 7783},
               {"key", KEY},
               {"webapi_port", 0},
               {"accounts", {{{"userid", 2}, {"user", "admin"}, {"password", WEBAPI_PASSWORD}}}},
               {"units", units}}}}};
}

// Every entry of an archive: name -> content.
std::map<std::string, QByteArray> unzip(const QString& path) {
    // An archive that cannot be opened gives an empty map, so the caller's comparison of names
    // fails instead of the helper. The map sorts by name, which makes the result independent of
    // the order in which entries were added.
    std::map<std::string, QByteArray> entries;
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!archive) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, i, 0, &stat);
        // The buffer takes the uncompressed size from the entry's record; a folder entry such as
        // "KVSTReport_1/" has size 0 and ends up as an empty array.
        QByteArray content(static_cast<int>(stat.size), '\0');
        if (zip_file_t* file = zip_fopen_index(archive, i, 0)) {
            zip_fread(file, content.data(), stat.size);
            zip_fclose(file);
        }
        entries[stat.name] = content;
    }
    zip_close(archive);
    return entries;
}

QStringList namesOf(const std::map<std::string, QByteArray>& entries) {
    QStringList names;
    for (const auto& [name, content] : entries) names << QString::fromStdString(name);
    return names;
}

}  // namespace

class TestSupportReport : public QObject {
    Q_OBJECT

    std::unique_ptr<kvst::apptest::TestDataFolders> folders;
    // Declared after the folders it comes from, so it is also destroyed before them.
    std::unique_ptr<Settings> settings;
    QTemporaryDir target;

private slots:
    // Qt Test calls this before each test function and each data row, so every case gets new data
    // folders.
    void init() {
        folders = std::make_unique<kvst::apptest::TestDataFolders>();
        settings = folders->settings();
        QVERIFY(target.isValid());
        // The target directory is shared by the whole class and has to be emptied by hand.
        // Otherwise the row "the number grows" would leave KVSTReport_1.zip and KVSTReport_2/
        // behind, and the report test would get KVSTReport_3 instead of KVSTReport_1.
        // removeRecursively() deletes the directory itself too, hence the mkpath() after it.
        QDir(target.path()).removeRecursively();
        QDir().mkpath(target.path());
    }
    void cleanup() {
        settings.reset();
        folders.reset();
    }

    void workFolder_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QStringList>("existing");  // files ("x.zip") and folders ("x/")
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << "KVSTReport.zip" << QStringList{} << "KVSTReport";
        QTest::newRow("archive exists")
            << "KVSTReport.zip" << QStringList{"KVSTReport.zip"} << "KVSTReport_1";
        QTest::newRow("folder exists") << "KVSTReport.zip" << QStringList{"KVSTReport/"} << "KVSTReport_1";
        // A name counts as taken whether a folder or an archive holds it: the plain name is a
        // folder, _1 an archive and _2 a folder, so 3 is the first free number.
        QTest::newRow("the number grows")
            << "KVSTReport.zip" << QStringList{"KVSTReport/", "KVSTReport_1.zip", "KVSTReport_2/"}
            << "KVSTReport_3";
        QTest::newRow("no zip ending") << "support" << QStringList{} << "support";
        // Only a lower-case ".zip" is cut off. "support.ZIP" stays whole as the folder name, and
        // as a file of that very name exists, the number goes after the ending.
        QTest::newRow("another ending is kept")
            << "support.ZIP" << QStringList{"support.ZIP"} << "support.ZIP_1";
    }
    void workFolder() {
        QFETCH(QString, chosen);
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        QDir dir(target.path());
        for (const QString& name : existing) {
            // A trailing slash in the row marks a folder; other names become small files, whose
            // content plays no part in the result.
            if (name.endsWith('/')) {
                dir.mkpath(name);
            } else {
                writeFile(dir.filePath(name), "old");
            }
        }
        QCOMPARE(SupportReport::workFolder(dir.filePath(chosen)), dir.filePath(expected));
    }

    // KVSTReport.zip exists already: the report becomes KVSTReport_1.zip with one folder of the
    // four files that existed (no hlapi_config.json); the device cache was written afresh for
    // the identified units; no key or password of the test is anywhere in the archive.
    void reportOfIdentifiedDevices() {
        // Started before the load, because the units are identified over the network and the Web
        // API port is read from the running master.
        kvst::sim::Simulator sim(site());
        sim.start();
        settings->writeConfig({{"ipapi_port", 7783}, {"ipapi_timeout", 5}, {"webapi_timeout", 5}});
        hlapi::DeviceManager devices(*settings);
        devices.loadInterfaces(hlapi::Value{{RANGE.host(11),
                                             {{"ipapi_key", KEY},
                                              {"dontUse", hlapi::Value::array()},
                                              {"webapi_user", "admin"},
                                              {"webapi_pass", WEBAPI_PASSWORD},
                                              {"webapi_port", sim.master(0).webapiPort()}}}});
        // QCOMPARE leaves the function on a mismatch, so devices()[0] below is not reached with an
        // empty list.
        QCOMPARE(devices.devices().size(), size_t(2));
        // The key sits in the register cache now.
        QVERIFY(devices.devices()[0]->read("iarc4k", "single", true, true) == hlapi::Value(KEY));
        {
            // The block ends the life of the QSettings object, whose destructor writes pending
            // changes to disk, so the presets are in the file before the report reads it.
            QSettings ini(settings->fileName(), QSettings::IniFormat);
            ini.beginWriteArray(Settings::SECTION_SCAN_PRESETS);
            ini.setArrayIndex(0);
            ini.setValue("name", "rack row 3");
            ini.setValue("webapi_password", PRESET_PASSWORD);
            ini.setValue("ipapi_rc4_key", PRESET_KEY);
            ini.endArray();
        }
        writeFile(folders->appData("output.log"), "2026-01-01 10:00:00,000 INFO - started\n");
        writeFile(folders->appData("write.log"), "written\n");
        // Takes the chosen name, which forces the report on to the "_1" name.
        writeFile(target.filePath("KVSTReport.zip"), "an older report");

        // The answers are used in the order they are queued: the save dialog gets the path, then
        // the message box gets its OK.
        ScriptedPrompts prompts;
        prompts.path(target.filePath("KVSTReport.zip")).ok("A report has been saved to");
        QPushButton button(SupportReport::BUTTON_TEXT);
        QTabWidget tabs;
        // Has to exist before genReport() runs in order to catch the line with the working
        // directory.
        hlapi::LogCapture log;
        SupportReport::genReport(nullptr, &button, &tabs, devices);

        QCOMPARE(prompts.pending(), 0);
        const QString archive = target.filePath("KVSTReport_1.zip");
        QCOMPARE(prompts.asked().value(1).text, "A report has been saved to " + archive);
        QCOMPARE(prompts.asked().value(0).kind, PromptKind::SaveFile);
        QVERIFY(
            log.contains("Temporary working directory: " + target.filePath("KVSTReport_1").toStdString()));
        // Compared with the literal text, so that a caption left over from the running state would
        // fail here.
        QCOMPARE(button.text(), QStringLiteral("Generate report..."));
        QVERIFY(button.isEnabled() && tabs.isEnabled());
        QVERIFY2(!QFileInfo::exists(target.filePath("KVSTReport_1")), "the work folder is removed");
        QCOMPARE(readAll(target.filePath("KVSTReport.zip")), QStringLiteral("an older report"));

        const auto entries = unzip(archive);
        // The whole list is compared, so an additional file fails the test just as a missing one
        // does.
        QCOMPARE(namesOf(entries),
                 (QStringList{"KVSTReport_1/", "KVSTReport_1/devices.json", "KVSTReport_1/kvst_config.ini",
                              "KVSTReport_1/output.log", "KVSTReport_1/write.log"}));
        QVERIFY(entries.at("KVSTReport_1/devices.json").contains(RANGE.host(11).c_str()));
        // The hardware id "143-11-2" appears in the device cache as a list of numbers without
        // spaces; finding the second unit shows that the cache covers more than the first.
        QVERIFY(entries.at("KVSTReport_1/devices.json").contains("[143,11,2]"));
        // The preset's name must survive: the report drops the secrets of a preset, not the preset
        // itself.
        QVERIFY(entries.at("KVSTReport_1/kvst_config.ini").contains("rack row 3"));
        QCOMPARE(entries.at("KVSTReport_1/write.log"), QByteArray("written\n"));
        // Searches the unpacked contents, since compression would hide a plain string in the
        // archive's raw bytes.
        for (const auto& [name, content] : entries)
            for (const char* secret : {KEY, WEBAPI_PASSWORD, PRESET_PASSWORD, PRESET_KEY})
                QVERIFY2(!content.contains(secret), (name + " holds " + secret).c_str());
        // The user's own settings file keeps its presets as they were.
        QVERIFY(readAll(settings->fileName()).contains(PRESET_PASSWORD));
    }

    // Cancelled: nothing is written and the button stays as it was.
    void cancelled() {
        hlapi::DeviceManager devices(*settings);
        ScriptedPrompts prompts;
        // A single answer is queued, for the save dialog; no further prompt is expected.
        prompts.cancel();
        QPushButton button(SupportReport::BUTTON_TEXT);
        QTabWidget tabs;
        SupportReport::genReport(nullptr, &button, &tabs, devices);
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(button.text(), QStringLiteral("Generate report..."));
        // The device cache is not written either, so the cancel takes effect before any report
        // file is prepared.
        QVERIFY(!QFileInfo::exists(folders->appData("devices.json")));
        // init() left the directory empty, so any entry found here would come from genReport().
        QCOMPARE(QDir(target.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    // A place where no folder can be made: the warning names it, and the button comes back.
    void failureIsReported() {
        hlapi::DeviceManager devices(*settings);
        // A regular file in the place of the parent folder makes creating the folder fail without
        // relying on permissions, which would not stop an administrator account.
        writeFile(target.filePath("plain-file"), "not a folder");
        ScriptedPrompts prompts;
        prompts.path(target.filePath("plain-file/KVSTReport.zip"))
            .ok("Cannot create the folder " + target.filePath("plain-file/KVSTReport"));
        QPushButton button(SupportReport::BUTTON_TEXT);
        QTabWidget tabs;
        SupportReport::genReport(nullptr, &button, &tabs, devices);
        QCOMPARE(prompts.pending(), 0);
        // Prompt 0 is the save dialog, so the warning is prompt 1.
        QCOMPARE(prompts.asked().value(1).kind, PromptKind::Warning);
        QCOMPARE(button.text(), QStringLiteral("Generate report..."));
        QVERIFY(button.isEnabled() && tabs.isEnabled());
    }
};

// Supplies main() with the application object that the widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestSupportReport)
#include "test_support_report.moc"
