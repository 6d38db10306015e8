// The settings store: defaults and conversions, the library section, the version check and the
// migration of older files, clearing and restoring, and the scan presets whose secrets live in
// the credential store.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../support/kill_during_save.h"
#include "app/common/credential_store.h"
#include "app/common/settings.h"
#include "hlapi/config_defaults.h"
#include "hlapi/log.h"
#include "test_files.h"

// Values compared by their JSON text (which also tells 4 from 4.0 and "4").
#define QCOMPARE_JSON(actual, expected)                           \
    QCOMPARE(QString::fromStdString(hlapi::Value(actual).dump()), \
             QString::fromStdString(hlapi::Value(expected).dump()))

namespace {

// Every test case gets a folder of its own: the settings class shares what it read of a file
// between objects of one process, so a fresh path keeps cases apart.
class Folder {
public:
    // An empty name gives the folder itself, any other name a path inside it. The file need not
    // exist, and nothing is created here.
    QString path(const QString& name = {}) const {
        return name.isEmpty() ? dir_.path() : dir_.filePath(name);
    }
    // Only the path is returned. Tests of a first start rely on no file being there until
    // something writes it.
    QString ini() const { return path(QStringLiteral("kvst_config.ini")); }

private:
    // The directory and its content are deleted with this object, so a Folder is declared before
    // the Settings that use it: locals are destroyed in reverse order, and the settings object is
    // gone before its folder is.
    QTemporaryDir dir_;
};

// The version a settings file written by savedVersion holds, when the file is whole: the same
// number before and after a long payload.
std::optional<long> savedVersion(const QString& ini) {
    QFile file(ini);
    // A file that cannot be opened counts the same as a torn one: no version.
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString text = QString::fromUtf8(file.readAll());
    // The dot has to match line breaks too, since other lines may stand between the three entries.
    // The payload must be exactly 20000 x up to its line break, so a shortened one does not match.
    const QRegularExpression whole(
        QStringLiteral("a_version=(\\d+)\n.*payload=x{20000}\n.*z_version=(\\d+)\n"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto match = whole.match(text);
    // Two different numbers mean a mix of two saves: a_version=5 with z_version=4 gives no
    // version, although every entry is present.
    if (!match.hasMatch() || match.captured(1) != match.captured(2)) return std::nullopt;
    return match.captured(1).toLong();
}

// The payload has to land between the two numbers in the file, as savedVersion expects them in the
// order a_version, payload, z_version. A file cut off in the payload then lacks its closing
// number.
void saveVersion(Settings& settings, long version) {
    settings.setValue(QStringLiteral("a_version"), QString::number(version));
    settings.setValue(QStringLiteral("payload"), QString(20000, QLatin1Char('x')));
    settings.setValue(QStringLiteral("z_version"), QString::number(version));
    // Forces the write now, so that the save happens inside this call and not at some later
    // moment.
    settings.sync();
}

}  // namespace

// Qt Test runs the private slots as test cases and feeds a slot from the rows of the slot with the
// same name plus _data. The helper for the credential store stands outside the slots, so it is not
// run as a case.
class TestSettings : public QObject {
    Q_OBJECT

    bool credentialStoreAvailable() {
        // A static local runs the probe once per process; later calls reuse the answer, and the
        // warning appears at most once.
        static const bool available = [] {
            QString error;
            const QString item = QStringLiteral("kvst-test-probe");
            // Writing alone proves too little, so the item is read back and compared. A failed
            // read becomes an empty text, which differs from "probe" and makes the store count as
            // unusable.
            const bool ok = CredentialStore::write(item, QStringLiteral("probe"), &error) &&
                            CredentialStore::read(item, &error).value_or(QString()) == QLatin1String("probe");
            // Runs whether or not the probe succeeded, so a write that worked before a failed read
            // leaves no item behind.
            CredentialStore::remove(item);
            if (!ok) qWarning("No usable credential store: %s", qPrintable(error));
            return ok;
        }();
        return available;
    }

private slots:
    // An empty content means that no file is written at all, and an empty backupFolder means that
    // no migration is expected.
    void markerCases_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("backupFolder");
        QTest::newRow("no file") << QByteArray() << "backup_files_v0";
        QTest::newRow("no marker") << QByteArray("[General]\npack_minimum=4\n") << "backup_files_v0";
        // A marker that is no number is treated like a missing one and ends in the folder of
        // version 0.
        QTest::newRow("marker x") << QByteArray("[General]\nVERSION-MAGIC=x\n") << "backup_files_v0";
        QTest::newRow("current") << QByteArray("[General]\nVERSION-MAGIC=227459771\npack_minimum=4\n") << "";
        // The marker decides the folder's number: this one is 4 above the current marker and gives
        // v5. A file with a marker above the current one is thus backed up as well, not read as it
        // stands.
        QTest::newRow("version 5") << QByteArray("[General]\nVERSION-MAGIC=227459775\npack_minimum=4\n")
                                   << "backup_files_v5";
    }
    void markerCases() {
        QFETCH(QByteArray, content);
        QFETCH(QString, backupFolder);
        Folder folder;
        if (!content.isEmpty()) writeFile(folder.ini(), content);
        std::optional<QString> backup;
        {
            // The inner scope destroys the settings object before the files are compared, so no
            // change is still waiting in memory when the file is read.
            Settings settings(folder.ini());
            backup = settings.check_version(folder.path());
        }
        // A current file must come out untouched: no folder is created and the text is the same
        // byte for byte.
        if (backupFolder.isEmpty()) {
            QVERIFY(!backup);
            QCOMPARE(QDir(folder.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
            QCOMPARE(readAll(folder.ini()), QString::fromUtf8(content));
            return;
        }
        QVERIFY(backup);
        QCOMPARE(*backup, folder.path(backupFolder));
        QVERIFY(QFileInfo(*backup).isDir());
        // The old file sits in the backup folder; the new one holds what was converted (an
        // application key of the old file) and the marker.
        if (content.isEmpty()) {
            // Without an old file the backup folder is still created, but it stays empty.
            QCOMPARE(QDir(*backup).entryList(QDir::Files), QStringList());
        } else {
            QCOMPARE(readAll(QDir(*backup).filePath(QStringLiteral("kvst_config.ini"))),
                     QString::fromUtf8(content));
        }
        // The "marker x" row has no application key, so its new file holds nothing but the marker
        // line.
        const QString kept =
            content.contains("pack_minimum") ? QStringLiteral("pack_minimum=4\n") : QString();
        QCOMPARE(readAll(folder.ini()), QStringLiteral("[General]\nVERSION-MAGIC=227459771\n") + kept);
    }

    // Two old files are merged into one: application keys come from the ini file, library keys
    // from hlapi_config.json, and the latter end up in the [hlapi] section.
    void migrationOfVersion0Files() {
        Folder folder;
        writeFile(folder.ini(), "[General]\npack_minimum=4\nunknown_entry=dropped\n");
        writeFile(folder.path(QStringLiteral("hlapi_config.json")), "{\"max_threads\": 20}");
        // Has to exist before check_version runs, as the message about the backup is looked up in
        // it afterwards.
        hlapi::LogCapture log;
        {
            Settings settings(folder.ini());
            const auto backup = settings.check_version(folder.path());
            QVERIFY(backup);
            // Each value has another source: 4 comes from the ini file, 20 from the JSON file, and
            // the port stands in neither, so it is the default.
            QCOMPARE_JSON(settings.getConfig("pack_minimum"), 4);
            QCOMPARE_JSON(settings.getConfig("max_threads"), 20);
            QCOMPARE_JSON(settings.getConfig("ipapi_port"), 7783);
        }
        QVERIFY(log.contains("Backing up deprecated config files v.0"));
        // The JSON file must be gone from the settings folder; its copy is checked in the backup
        // folder below.
        QVERIFY(!QFileInfo::exists(folder.path(QStringLiteral("hlapi_config.json"))));
        // The library copy in the backup folder was completed with every missing default.
        QFile json(folder.path(QStringLiteral("backup_files_v0/hlapi_config.json")));
        QVERIFY(json.open(QIODevice::ReadOnly));
        const hlapi::Value completed = hlapi::Value::parse(json.readAll().toStdString());
        // The file went in with one entry and must have as many as the default table. The next two
        // lines check that completing it kept the 20 that was stored and filled in the missing
        // presets.
        QCOMPARE(completed.size(), hlapi::HLAPI_DEFAULT_CONFIG().size());
        QCOMPARE_JSON(completed["max_threads"], 20);
        QCOMPARE_JSON(completed["presets"], hlapi::HLAPI_DEFAULT_CONFIG()["presets"]);

        // A later start reads the migrated file without migrating again.
        Settings reopened(folder.ini());
        // An empty result means that no backup was made, which is how the caller tells a current
        // file from a migrated one.
        QVERIFY(!reopened.check_version(folder.path()));
        QCOMPARE_JSON(reopened.getConfig("pack_minimum"), 4);
        QCOMPARE_JSON(reopened.getConfig("max_threads"), 20);
        // Entries that are no known key are not carried over; they survive only in the backed-up
        // file.
        QVERIFY(!reopened.contains(QStringLiteral("unknown_entry")));
        // The old JSON file named no presets, so these eight are the defaults that were written
        // during the migration.
        QCOMPARE(reopened.getConfig("presets").size(), std::size_t(8));
        const QString text = readAll(folder.ini());
        QVERIFY2(text.contains(QStringLiteral("[hlapi]\n")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("\nmax_threads=20\n")), qPrintable(text));
        // A real is written as the shortest text that reads back as the same number.
        QVERIFY2(text.contains(QStringLiteral("\nipapi_yield=0.1\n")), qPrintable(text));
    }

    // Stored text is converted when it fits the type of the key's default: the timeout's default
    // is the integer 5, so "7" comes back as 7. Text that does not fit is returned as text and not
    // replaced by the default, which is why "abc" and the port "7.5" are expected in quotes.
    void getConfigConversions_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("stored");  // the line under its section, empty for none
        QTest::addColumn<QString>("expected");   // the returned value as JSON
        QTest::newRow("yield default") << "ipapi_yield" << QByteArray() << "0.1";
        QTest::newRow("yield text") << "ipapi_yield" << QByteArray("[hlapi]\nipapi_yield=0.25") << "0.25";
        QTest::newRow("timeout default") << "ipapi_timeout" << QByteArray() << "5";
        QTest::newRow("timeout text") << "ipapi_timeout" << QByteArray("[hlapi]\nipapi_timeout=7") << "7";
        QTest::newRow("timeout not a number")
            << "ipapi_timeout" << QByteArray("[hlapi]\nipapi_timeout=abc") << "\"abc\"";
        QTest::newRow("port as real text")
            << "ipapi_port" << QByteArray("[hlapi]\nipapi_port=7.5") << "\"7.5\"";
        // Application keys stand in [General], library keys in [hlapi]; the last row stores a
        // library key in [General] and expects the default all the same.
        QTest::newRow("application key") << "pack_minimum" << QByteArray("[General]\npack_minimum=9") << "9";
        QTest::newRow("application default") << "compact_mode_threshold" << QByteArray() << "50";
        QTest::newRow("text key") << "last_preset_used" << QByteArray("[hlapi]\nlast_preset_used=Sensors")
                                  << "\"Sensors\"";
        QTest::newRow("text default") << "last_preset_used" << QByteArray() << "\"Default template\"";
        // A library key at the top level is not where the library section keeps it.
        QTest::newRow("library key outside its section")
            << "max_threads" << QByteArray("[General]\nmax_threads=3") << "52";
    }
    void getConfigConversions() {
        QFETCH(QString, key);
        QFETCH(QByteArray, stored);
        QFETCH(QString, expected);
        Folder folder;
        // The line break is added here because the rows leave it out. A row without stored text
        // writes no file and so tests the default.
        if (!stored.isEmpty()) writeFile(folder.ini(), stored + "\n");
        const Settings settings(folder.ini());
        const hlapi::Value value = settings.getConfig(key.toStdString());
        QCOMPARE(QString::fromStdString(value.dump()), expected);
        // A dot without an opening quote marks an expected real, such as 0.25 but not "7.5" in
        // quotes. For these the type is checked as well as the text.
        if (expected.contains(QLatin1Char('.')) && !expected.startsWith(QLatin1Char('"'))) {
            QVERIFY(value.is_number_float());
        }
    }

    // The defaults keep the order of their table, while a stored map comes back sorted by name, as
    // writeConfigRoundTripsEveryType checks. Sorting the defaults would put "Advanced Settings"
    // first and fail here.
    void defaultPresetsInTableOrder() {
        Folder folder;
        const Settings settings(folder.ini());
        const hlapi::Value presets = settings.getConfig("presets");
        QStringList names;
        for (const auto& [name, list] : presets.items()) names << QString::fromStdString(name);
        QCOMPARE(names, (QStringList{"Unit Identification", "Basic Settings 1", "Basic Settings 2",
                                     "Advanced Settings", "Configuration", "Input Measurements",
                                     "Output Measurements", "Sensors"}));
        // Looks at the end of one list, so that the order and completeness of the codes inside a
        // preset count too, not just the names.
        QCOMPARE_JSON(presets["Output Measurements"].back(), "omuwhs");
    }

    void unknownKeyFails() {
        Folder folder;
        const Settings settings(folder.ini());
        // Written out instead of using the Qt macro, because the message is compared as well as
        // the type. Any other exception type is not caught here and fails the test.
        try {
            settings.getConfig("foo");
            QFAIL("getConfig(\"foo\") did not fail");
        } catch (const std::invalid_argument& failure) {
            QCOMPARE(QString::fromUtf8(failure.what()), QStringLiteral("Unknown KVST configuration key."));
        }
        // Goes through the interface the library uses, and with a key that does exist in settings
        // files: the version marker is not a configuration key and must be refused like an unknown
        // one.
        const hlapi::ConfigProvider& provider = settings;
        QVERIFY_EXCEPTION_THROWN(provider.getConfig("VERSION-MAGIC"), std::invalid_argument);
    }

    // The caller gives a plain key, and setValue itself decides on the section. Reading has to go
    // through getConfig, which applies the same rule.
    void libraryKeysGoToTheirSection() {
        Folder folder;
        {
            Settings settings(folder.ini());
            settings.setValue(QStringLiteral("max_threads"), 10);
            settings.setValue(QStringLiteral("pack_minimum"), 6);
            // The plain read looks at the top level only, so the library key is not found there
            // although it was just set under that name.
            QVERIFY(!settings.value(QStringLiteral("max_threads")).isValid());
            QCOMPARE_JSON(settings.getConfig("max_threads"), 10);
            QCOMPARE(settings.value(QStringLiteral("pack_minimum")).toInt(), 6);
            settings.sync();
        }
        // The marker line was never set by the test: the settings object adds it by itself to a
        // new file.
        QCOMPARE(readAll(folder.ini()),
                 QStringLiteral(
                     "[General]\nVERSION-MAGIC=227459771\npack_minimum=6\n\n[hlapi]\nmax_threads=10\n"));
        const Settings reopened(folder.ini());
        QCOMPARE_JSON(reopened.getConfig("max_threads"), 10);
        // The raw section, without defaults and unconverted.
        const hlapi::Value raw = reopened.getConfig();
        // One entry was stored, so one comes back. A size nearer to that of the default table
        // would mean that defaults had been mixed in.
        QCOMPARE(raw.size(), std::size_t(1));
        // The quotes are removed so that both the text "10" and the number 10 pass; the raw
        // section makes no promise about the type.
        QCOMPARE(QString::fromStdString(raw["max_threads"].dump()).remove(QLatin1Char('"')),
                 QStringLiteral("10"));
    }

    void writeConfigRoundTripsEveryType() {
        Folder folder;
        hlapi::Value presets = hlapi::Value::object();
        // Inserted out of alphabetical order on purpose, so that the sorted result at the end
        // differs from the order of insertion.
        presets["Zeta"] = {"idaddr", "idfwvs"};
        presets["Alpha"] = {"stdvnm"};
        {
            Settings settings(folder.ini());
            hlapi::Value data = hlapi::Value::object();
            data["ipapi_yield"] = 0.25;
            data["last_preset_used"] = "Zeta";
            data["presets"] = presets;
            // An integer other than 0 and 1, so that a detour through a boolean would change the
            // value and be noticed.
            data["write_log_enabled"] = 2;
            QVERIFY(settings.writeConfig(data));
            settings.sync();
        }
        // The line breaks around the searched entries tie each match to a whole line; a longer key
        // with the same ending or a value with extra digits would not match.
        const QString text = readAll(folder.ini());
        QVERIFY2(text.contains(QStringLiteral("\nipapi_yield=0.25\n")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("\nwrite_log_enabled=2\n")), qPrintable(text));
        // A new object reads what was saved, so the types have to be recovered from the file's
        // text.
        const Settings reopened(folder.ini());
        QCOMPARE_JSON(reopened.getConfig("ipapi_yield"), 0.25);
        QCOMPARE_JSON(reopened.getConfig("last_preset_used"), "Zeta");
        QCOMPARE_JSON(reopened.getConfig("write_log_enabled"), 2);
        // A stored map comes back as a map, ordered by name.
        const hlapi::Value back = reopened.getConfig("presets");
        QCOMPARE(QString::fromStdString(back.dump()),
                 QStringLiteral("{\"Alpha\":[\"stdvnm\"],\"Zeta\":[\"idaddr\",\"idfwvs\"]}"));
    }

    // Library workers read while the window writes and walks sections: a reader never sees a
    // key through another section.
    void readersWhileWriting() {
        Folder folder;
        Settings settings(folder.ini());
        // Set before the threads start, so each read must give 7. The default is 3, so a lookup
        // that misses the entry does not pass for a correct one.
        settings.setValue(QStringLiteral("pack_minimum"), 7);
        std::atomic<bool> stop{false};
        // Threads only count their failures. The check macros just leave the function they stand
        // in, so the verdict is given on the test's own thread after the join.
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&] {
                while (!stop) {
                    if (settings.getConfig("pack_minimum") != hlapi::Value(7)) ++wrong;
                    // The value changes all the time, from the default to 1999, so only its type
                    // can be checked here.
                    if (!settings.getConfig("max_threads").is_number_integer()) ++wrong;
                }
            });
        }
        for (int i = 0; i < 2000; ++i) {
            settings.setValue(QStringLiteral("max_threads"), i);
            // Walks the whole library section while the readers look up keys. It holds max_threads
            // alone, so any other size means that entries of another section were seen.
            if (settings.to_dict(QString::fromLatin1(Settings::SECTION_HLAPI)).size() != 1) ++wrong;
            // Saves at 0, 200 and so on up to 1800, ten times in all, so that writing the file
            // also overlaps with the readers.
            if (i % 200 == 0) settings.sync();
        }
        stop = true;
        // The threads hold references to the locals of this function, so all must have ended
        // before the count is final and before those locals go away.
        for (auto& reader : readers) reader.join();
        QCOMPARE(wrong.load(), 0);
        QCOMPARE_JSON(settings.getConfig("max_threads"), 1999);
    }

    // A kill at any moment of a save leaves the previous settings file whole.
    void aKilledSaveLeavesAWholeFile() {
        Folder folder;
        Settings settings(folder.ini());
        // Gives the first interrupted save a whole file to fall back on; without it, an early kill
        // would leave no version to find.
        saveVersion(settings, 0);
        QCOMPARE(savedVersion(folder.ini()), std::optional<long>(0));
        // The first callback saves a given version, the second reports the version found on disk,
        // or none for a torn file. The returned text is empty on success and otherwise says what
        // went wrong.
        const std::string failure = kvst::test::killDuringSave(
            50, [&](long version) { saveVersion(settings, version); },
            [&] { return savedVersion(folder.ini()); });
        QVERIFY2(failure.empty(), failure.c_str());
    }

    // A folder that takes no new file while the file itself is writable: the file is not
    // rewritten in place, and the failed save is logged.
    void aReadOnlyFolderKeepsTheFileAndSaysSo() {
        Folder folder;
        {
            Settings settings(folder.ini());
            saveVersion(settings, 3);
        }
        const uid_t nobody = 65534;
        // Root is not held back by permission bits, so under root the folder and the file are
        // handed to an unprivileged user, and the child below takes on that user.
        if (::geteuid() == 0) {
            QVERIFY(::chown(qPrintable(folder.path()), nobody, nobody) == 0);
            QVERIFY(::chown(qPrintable(folder.ini()), nobody, nobody) == 0);
        }
        // Read and search rights without write: files in the folder can be opened, but none can be
        // created, renamed or removed.
        QVERIFY(QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                                         QFileDevice::ReadOther | QFileDevice::ExeOther));
        // The save runs in a child because giving up root cannot be undone, and the parent still
        // has to restore the folder and check the file.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group has to change first: once the user is no longer root, the process may not
            // change its group. Leaving through _exit skips the destructors and exit handlers
            // inherited from the parent.
            if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(2);
            hlapi::LogCapture log;
            Settings settings(folder.ini());
            saveVersion(settings, 4);
            // Both signs are required, the status of the settings object and a log line that names
            // the file. The answer travels to the parent as the exit code.
            const bool reported =
                settings.status() == QSettings::AccessError &&
                log.contains("Could not save the settings to " + folder.ini().toStdString());
            ::_exit(reported ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Restored before any check can leave the function, because the temporary folder cannot be
        // emptied without write permission.
        QFile::setPermissions(folder.path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // A child that was ended by a signal counts as a failure too, since only a normal exit
        // with code 0 passes.
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the failed save was not reported");
        // The version saved before the folder was locked is still there in full; the 4 must not
        // have reached the file.
        QCOMPARE(savedVersion(folder.ini()), std::optional<long>(3));
    }

    void clearConfigKeepsATimeStampedBackup() {
        Folder folder;
        writeFile(folder.ini(), "[General]\nVERSION-MAGIC=227459771\npack_minimum=4\n");
        Settings settings(folder.ini());
        QCOMPARE_JSON(settings.getConfig("pack_minimum"), 4);
        // The time is passed in so that the name can be predicted. It is built as day, month, year
        // and then the time: 5 November 2019, 14:03:27 becomes 05112019_140327.
        settings.clear_config(true, QDateTime(QDate(2019, 11, 5), QTime(14, 3, 27)));
        QCOMPARE(readAll(folder.path(QStringLiteral("kvst_config_backup_05112019_140327.ini"))),
                 QStringLiteral("[General]\nVERSION-MAGIC=227459771\npack_minimum=4\n"));
        // Clearing removes everything, the version marker included, and the next line shows the
        // lookup falling back to the default 3.
        QVERIFY(settings.allKeys().isEmpty());
        QCOMPARE_JSON(settings.getConfig("pack_minimum"), 3);

        // Without a file there is nothing to back up; the entries go all the same.
        Folder empty;
        Settings fresh(empty.ini());
        // The entry is set but not saved, so clear_config meets a value in memory without a file
        // on disk.
        fresh.setValue(QStringLiteral("pack_minimum"), 8);
        fresh.clear_config();
        QVERIFY(fresh.allKeys().isEmpty());
        // Neither a backup nor a settings file may have appeared.
        QCOMPARE(QDir(empty.path()).entryList(QDir::Files), QStringList());
    }

    // The import replaces the current ini and JSON files by their copies from a backup folder. The
    // file names inside that folder are passed separately, the JSON name first.
    void importVersion0Files() {
        Folder folder;
        const QString ini = folder.ini();
        const QString json = folder.path(QStringLiteral("hlapi_config.json"));
        writeFile(ini, "[General]\npack_minimum=4\n");
        writeFile(json, "{}");
        QDir().mkpath(folder.path(QStringLiteral("backup_files_v0")));
        const QString backups = folder.path(QStringLiteral("backup_files_v0"));
        // The backup holds 7 and the current file 4, so the value tells which of the two is in
        // place.
        writeFile(backups + QStringLiteral("/kvst_config.ini"), "[General]\npack_minimum=7\n");

        // One backup missing: nothing is deleted.
        QString error;
        // Both backups have to be present before either current file is touched. The error names
        // the missing one, and the current files keep their content.
        QVERIFY(!import_version_0_files(ini, json, backups, QStringLiteral("hlapi_config.json"),
                                        QStringLiteral("kvst_config.ini"), &error));
        QVERIFY2(error.contains(QStringLiteral("hlapi_config.json")), qPrintable(error));
        QCOMPARE(readAll(ini), QStringLiteral("[General]\npack_minimum=4\n"));
        QCOMPARE(readAll(json), QStringLiteral("{}"));

        writeFile(backups + QStringLiteral("/hlapi_config.json"), "{\"max_threads\": 3}");
        const QDateTime old(QDate(2020, 1, 2), QTime(3, 4, 5));
        for (const QString& name :
             {QStringLiteral("/kvst_config.ini"), QStringLiteral("/hlapi_config.json")}) {
            // The file has to be open for its time to be set. ReadWrite keeps the content, whereas
            // WriteOnly alone would empty it.
            QFile file(backups + name);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
        }
        QVERIFY(import_version_0_files(ini, json, backups, QStringLiteral("hlapi_config.json"),
                                       QStringLiteral("kvst_config.ini"), &error));
        QCOMPARE(readAll(ini), QStringLiteral("[General]\npack_minimum=7\n"));
        QCOMPARE(readAll(json), QStringLiteral("{\"max_threads\": 3}"));
        // The copies keep the modification time of the backups instead of getting the time of the
        // import.
        QCOMPARE(QFileInfo(ini).lastModified(), old);
        QCOMPARE(QFileInfo(json).lastModified(), old);
    }

    void unreadableRememberMeIsSkipped_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not json") << QByteArray("{not json");
        // Cut off inside a password: the parser's message would quote it.
        QTest::newRow("cut in a secret")
            << QByteArray("{\"Lab\": {\"ip_input\": \"127.0.0.1\", \"webapi_password\": \"hunter2-secret");
    }
    void unreadableRememberMeIsSkipped() {
        QFETCH(QByteArray, content);
        Folder folder;
        writeFile(folder.path(QStringLiteral("rememberme.json")), content);
        // A readable ini file next to the broken one shows that the rest of the migration goes on:
        // its 5 must arrive.
        writeFile(folder.ini(), "[General]\npack_minimum=5\n");
        hlapi::LogCapture log;
        Settings settings(folder.ini());
        // A backup is still made and reported, although one of the old files could not be read.
        QVERIFY(settings.check_version(folder.path()));
        QCOMPARE_JSON(settings.getConfig("pack_minimum"), 5);
        QCOMPARE(settings.readScanPresets().size(), std::size_t(0));
        QVERIFY(!log.contains("hunter2"));
        // The path is the one in the backup folder, so the file is read after it was moved there.
        // The reason is a fixed text that quotes nothing from the file.
        QVERIFY(log.contains("Could not read " +
                             folder.path("backup_files_v0/rememberme.json").toStdString() +
                             ": not valid JSON"));
    }

    // Secrets: the settings file never keeps them once the presets are saved.
    void scanPresetSecretsLiveInTheCredentialStore() {
        if (!credentialStoreAvailable()) QSKIP("No Secret Service (run the suite through scripts/test)");
        Folder folder;
        // The process number makes the password differ between runs, so an item left by an earlier
        // run is unlikely to pass for the one written here.
        const QString pass = QStringLiteral("pa55-word-%1").arg(QCoreApplication::applicationPid());
        const QString key = QStringLiteral("0123456789ABCDEF");
        hlapi::Value presets = hlapi::Value::array();
        presets.push_back({{"name", "Site A"},
                           {"ip_input", "10.0.0.0/24"},
                           {"webapi_user", "admin"},
                           {"webapi_port", "443"},
                           {"webapi_password", pass.toStdString()},
                           {"ipapi_rc4_key", key.toStdString()},
                           {"recently-used", 2}});
        presets.push_back({{"name", "Site B"}, {"ip_input", "10.1.0.1"}, {"webapi_password", "other"}});
        {
            Settings settings(folder.ini());
            QString error;
            // Writing the presets splits them: the password and the key go to the credential
            // store, the other fields to the settings file.
            QVERIFY2(settings.writeScanPresets(presets, &error), qPrintable(error));
        }
        const QString text = readAll(folder.ini());
        QVERIFY2(!text.contains(pass) && !text.contains(key) && !text.contains(QStringLiteral("other")),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("[scan-presets]")), qPrintable(text));
        // The entry stays in the file with an empty value. Entries are numbered from 1 in the
        // file, so preset 0 of the list is written as 1.
        QVERIFY2(text.contains(QStringLiteral("1\\webapi_password=\n")), qPrintable(text));

        {
            Settings reopened(folder.ini());
            // A new object has to put each preset together again from the file and the store; the
            // callers see complete presets.
            const hlapi::Value back = reopened.readScanPresets();
            QCOMPARE(back.size(), std::size_t(2));
            QCOMPARE_JSON(back[0]["name"], "Site A");
            QCOMPARE_JSON(back[0]["webapi_password"], pass.toStdString());
            QCOMPARE_JSON(back[0]["ipapi_rc4_key"], key.toStdString());
            QCOMPARE_JSON(back[0]["ip_input"], "10.0.0.0/24");
            QCOMPARE_JSON(back[1]["webapi_password"], "other");

            // Removing a preset removes its items from the store.
            hlapi::Value onlyB = hlapi::Value::array();
            // Saving a list without "Site A" is the removal: there is no separate call, and the
            // save itself has to clear what the dropped preset left in the store.
            onlyB.push_back(back[1]);
            QString error;
            QVERIFY2(reopened.writeScanPresets(onlyB, &error), qPrintable(error));
        }
        const QString itemA =
            CredentialStore::itemName(QStringLiteral("Site A"), QStringLiteral("webapi_password"));
        // A missing item reads as an empty text, while a failed read gives no value. The
        // replacement "<failed>" keeps the two apart, so a store that cannot be reached does not
        // look like a removed item.
        QCOMPARE(CredentialStore::read(itemA).value_or(QStringLiteral("<failed>")), QString());
        QCOMPARE(CredentialStore::read(
                     CredentialStore::itemName(QStringLiteral("Site A"), QStringLiteral("ipapi_rc4_key")))
                     .value_or(QStringLiteral("<failed>")),
                 QString());
        Settings last(folder.ini());
        QCOMPARE(last.readScanPresets().size(), std::size_t(1));
        // The store outlives the temporary folder, so a test has to remove its own items.
        QVERIFY(Settings::removeScanPresetSecrets(QStringLiteral("Site B")));
    }

    void secretStillInAFileMovesToTheStore() {
        if (!credentialStoreAvailable()) QSKIP("No Secret Service (run the suite through scripts/test)");
        Folder folder;
        // Written by hand because writeScanPresets would not leave a password in the file.
        writeFile(folder.ini(),
                  "[General]\nVERSION-MAGIC=227459771\n\n[scan-presets]\n1\\name=Old\n1\\ip_input=10.0.0.9\n"
                  "1\\webapi_password=clear-text\n1\\ipapi_rc4_key=\nsize=1\n");
        Settings settings(folder.ini());
        hlapi::Value presets = settings.readScanPresets();
        // A secret found in the file is returned as it stands; reading alone does not move it.
        QCOMPARE_JSON(presets[0]["webapi_password"], "clear-text");
        // Saving the unchanged list is what moves the secret: it leaves the file and turns up in
        // the store under the preset's name.
        QVERIFY(settings.writeScanPresets(presets));
        QVERIFY(!readAll(folder.ini()).contains(QStringLiteral("clear-text")));
        QCOMPARE(CredentialStore::read(
                     CredentialStore::itemName(QStringLiteral("Old"), QStringLiteral("webapi_password")))
                     .value_or(QString()),
                 QStringLiteral("clear-text"));
        QVERIFY(Settings::removeScanPresetSecrets(QStringLiteral("Old")));
    }

    // The array's size entry is only a claim: what is read is bounded by the entries the file
    // holds (a claim of a billion entries once froze the window and took gigabytes), and a claim
    // beyond them is logged, naming the file.
    void presetArrayBoundedByWhatTheFileHolds_data() {
        QTest::addColumn<QByteArray>("size");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("logged");
        QTest::newRow("absurd") << QByteArray("999999999") << QStringList{"A", "C", "D"} << true;
        QTest::newRow("negative") << QByteArray("-5") << QStringList{} << false;
        QTest::newRow("two of three") << QByteArray("3") << QStringList{"A", "C"} << true;
        QTest::newRow("cut short") << QByteArray("1") << QStringList{"A"} << false;
        QTest::newRow("exact") << QByteArray("4") << QStringList{"A", "C", "D"} << true;
    }
    void presetArrayBoundedByWhatTheFileHolds() {
        QFETCH(QByteArray, size);
        QFETCH(QStringList, names);
        QFETCH(bool, logged);
        Folder folder;
        QByteArray ini = "[General]\nVERSION-MAGIC=227459771\n\n[scan-presets]\n";
        // The first character is the entry's number, which is repeated for the two secrets. Both
        // stand in the file, and the test does not ask for a credential store.
        for (const char* entry : {"1\\name=A", "3\\name=C", "4\\name=D"}) {
            const QByteArray n = QByteArray(entry).left(1);
            ini += QByteArray(entry) + "\n" + n + "\\webapi_password=p\n" + n + "\\ipapi_rc4_key=k\n";
        }
        writeFile(folder.ini(), ini + "size=" + size + "\n");
        hlapi::LogCapture log;
        Settings settings(folder.ini());
        QStringList read;
        for (const auto& preset : settings.readScanPresets())
            read << QString::fromStdString(preset["name"].get<std::string>());
        QCOMPARE(read, names);
        // The log has to agree in both directions: the line must be there for a claim that is too
        // large and absent otherwise.
        QCOMPARE(log.contains("The array \"scan-presets\" of " + folder.ini().toStdString() + " claims"),
                 logged);
    }

    void rememberMeMigratesWithItsSecrets() {
        if (!credentialStoreAvailable()) QSKIP("No Secret Service (run the suite through scripts/test)");
        Folder folder;
        // In the old format the preset's name is the key of an object; after the migration it is
        // the "name" field. "Alt" has only an address, so presets with missing fields have to pass
        // too.
        writeFile(folder.path(QStringLiteral("rememberme.json")),
                  R"({"Lab": {"ip_input": "127.0.0.1", "ipapi_rc4_key": "ABCDEFGHIJKLMNOP", "position": 3,
                      "recently-used": 1, "webapi_password": "lab-pass", "webapi_port": 80, "webapi_user": "u"},
                      "Alt": {"ip_input": "127.0.0.2"}})");
        {
            Settings settings(folder.ini());
            QVERIFY(settings.check_version(folder.path()));
        }
        QVERIFY(QFileInfo::exists(folder.path(QStringLiteral("backup_files_v0/rememberme.json"))));
        // The secrets must already be out of the file after the migration itself, without any
        // further save of the presets.
        const QString text = readAll(folder.ini());
        QVERIFY2(
            !text.contains(QStringLiteral("lab-pass")) && !text.contains(QStringLiteral("ABCDEFGHIJKLMNOP")),
            qPrintable(text));
        // The old field is not carried over; the order of the presets in the list takes its place.
        QVERIFY2(!text.contains(QStringLiteral("position")), qPrintable(text));
        Settings reopened(folder.ini());
        const hlapi::Value presets = reopened.readScanPresets();
        QCOMPARE(presets.size(), std::size_t(2));
        // "Lab" stays before "Alt" as in the old file, so the list is not sorted by name.
        QCOMPARE_JSON(presets[0]["name"], "Lab");
        QCOMPARE_JSON(presets[0]["webapi_password"], "lab-pass");
        QCOMPARE_JSON(presets[0]["ipapi_rc4_key"], "ABCDEFGHIJKLMNOP");
        // The port was a number in the old file and may come back as text from the ini file, so
        // the quotes are removed before comparing.
        QCOMPARE(QString::fromStdString(presets[0]["webapi_port"].dump()).remove(QLatin1Char('"')),
                 QStringLiteral("80"));
        QCOMPARE_JSON(presets[1]["name"], "Alt");
        QVERIFY(Settings::removeScanPresetSecrets(QStringLiteral("Lab")));
        QVERIFY(Settings::removeScanPresetSecrets(QStringLiteral("Alt")));
    }
};

// Supplies main, which creates the application object and runs the slots. The class is declared in
// a source file, so the code that Qt's moc generates for it has to be included below, after the
// declaration.
QTEST_MAIN(TestSettings)
#include "test_settings.moc"
