// Start-up of the desktop program: the user data directory, the scaling environment, the
// application object, the single-instance lock between real processes, the rotating log, the
// crash dialog, the update message and the version check of a real start.
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QMap>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "app/common/app_paths.h"
#include "app/common/ui_prompts.h"
#include "app/shell/crash_handler.h"
#include "app/shell/instance_lock.h"
#include "app/shell/log_file.h"
#include "app/shell/q_application_key_bind.h"
#include "app/shell/startup.h"
#include "app/window/update_available.h"
#include "hlapi/clock.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/log.h"
#include "support/loopback.h"
#include "test_files.h"

namespace {

// Waits for a condition of another process (a file it writes, its end); the limit only keeps a
// broken run from hanging.
template <class Condition>
bool waitFor(Condition condition, int limitMs = 20000) {
    // The condition is tried before the time is looked at, so one that already holds returns at
    // once, and it gets another try after each pause.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs) return false;
        // qWait() runs the event loop while it waits. QProcess needs that to take in output and to
        // notice the end of its process; with a plain sleep its state would not change.
        QTest::qWait(20);
    }
    return true;
}

// Anchored at both ends, so text in front of the time stamp or an unknown level name fails the
// match.
const QRegularExpression LINE_FORMAT(QStringLiteral(
    "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} (DEBUG|INFO|WARNING|ERROR|CRITICAL) - .*$"));

// Where the programs of this file look for a newer version: an address of this file's range
// where nothing listens, so that no start reaches beyond loopback.
constexpr kvst::apptest::LoopbackRange RANGE(142);
// versionCheckAtStartUp looks for the same RANGE.address(1) in the log, so the two have to stay in
// step.
const QString VERSION_SERVER = "https://" + RANGE.address(1) + ":9";

// A kvst process on a throwaway home folder, unattended: a box it would show ends it with a
// message on standard error naming the box.
class Program {
public:
    // Prepares the files and the environment but starts nothing, so a test can still put settings
    // into the home folder or move the data folder before start().
    explicit Program(const QString& home) : home_(home) {
        const QString data = home + QStringLiteral("/kvst-data");
        // The program learns the address of the version server from this file in its data
        // directory, so the test decides where the check goes.
        writeFile(data + QStringLiteral("/branding/version_server.json"),
                  "{\"documentation_server\": \"" + VERSION_SERVER.toUtf8() + "\"}");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KVST_DATA_DIR"), data);
        // Both variables are needed: XDG_DATA_HOME takes precedence over HOME, so a value
        // inherited from the user's session would lead the program into the real data folder.
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        // Lets the program create its windows without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("KVST_UNATTENDED"), QStringLiteral("1"));
        // Inherited scaling values count when the settings file has no scaling lines, as
        // scalingEnvironment shows, so they would make runs differ between machines.
        env.remove(QStringLiteral("QT_AUTO_SCREEN_SCALE_FACTOR"));
        env.remove(QStringLiteral("QT_SCALE_FACTOR"));
        env.remove(QStringLiteral("KVST_VERSION_CHECK"));  // the check runs, against loopback
        process_.setProcessEnvironment(env);
    }
    // A test that fails midway leaves its process running. Every test declares the temporary home
    // folder before its Program, so this destructor runs first and the process has ended before
    // its folder is removed.
    ~Program() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // Where the user data directory lies (XDG_DATA_HOME); set before start.
    void setDataHome(const QString& folder) {
        // processEnvironment() returns a copy, so the changed copy has to be set again.
        QProcessEnvironment env = process_.processEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), folder);
        process_.setProcessEnvironment(env);
    }

    // QVERIFY2 returns from this function only. A failed start marks the test as failed, but the
    // caller goes on to its next line.
    void start(const QStringList& arguments = {}) {
        process_.start(QStringLiteral(KVST_PROGRAM), arguments);
        QVERIFY2(process_.waitForStarted(10000), qPrintable(process_.errorString()));
    }
    qint64 pid() const { return process_.processId(); }
    // A process that is still starting counts neither as running here nor as finished below.
    bool running() const { return process_.state() == QProcess::Running; }
    // False when the limit passes first. Before start() it is true at once, because a process that
    // was never started is not running either.
    bool finished(int limitMs = 20000) {
        return waitFor([&] { return process_.state() == QProcess::NotRunning; }, limitMs);
    }
    // Means something only after finished() has returned true.
    int exitCode() const { return process_.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return process_.exitStatus(); }
    // QProcess hands out only what arrived since the last read, so each piece is added to the text
    // kept so far. A loop can therefore poll this method and a later check still sees the whole
    // output.
    QString standardError() { return stderr_ += QString::fromUtf8(process_.readAllStandardError()); }
    QString standardOutput() { return stdout_ += QString::fromUtf8(process_.readAllStandardOutput()); }

    // Built from the home folder given to the constructor; it does not follow a folder set with
    // setDataHome().
    QString dataFile(const QString& name) const {
        return home_ + QStringLiteral("/.local/share/KVST/") + name;
    }
    // Up and holding the lock: its id stands in "pid.txt".
    bool holdsLock() {
        // Compares with this process's own id, so a pid file written by another instance does not
        // count. For a second instance it turns true only when that one has taken over.
        return waitFor(
            [&] { return readAll(dataFile(QStringLiteral("pid.txt"))) == QString::number(pid()); });
    }

private:
    QString home_;
    QProcess process_;
    QString stderr_;
    QString stdout_;
};

// Puts one environment variable back at the end of a test, also when a failed check returns early.
// A variable that was not set is removed again and not set to an empty text, since the code under
// test may tell the two apart.
class ScopedEnv {
public:
    explicit ScopedEnv(const char* name)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {}
    ~ScopedEnv() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }

private:
    // Keeps the pointer and not the text, so the name must outlive the object; the callers pass
    // string literals.
    const char* name_;
    bool had_;
    QByteArray old_;
};

}  // namespace

// The tests are of two sorts: some call the start-up functions inside this process, others run the
// real program through Program and judge it by its files, output and exit code. The class has no
// members, so a test leaves something behind only in the process itself: the environment, the log
// and the failure handler, which the tests put back.
class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void dataDirectory() {
        // Both guards stand before the first change, or they would save the test's values instead
        // of the outer ones.
        ScopedEnv home("HOME");
        ScopedEnv xdg("XDG_DATA_HOME");
        qputenv("HOME", "/home/someone");
        qunsetenv("XDG_DATA_HOME");
        QCOMPARE(appDirPath(), QStringLiteral("/home/someone/.local/share/KVST"));
        QCOMPARE(appDirPath(QStringLiteral("kvst_config.ini")),
                 QStringLiteral("/home/someone/.local/share/KVST/kvst_config.ini"));
        // The value ends in a slash, and the path must still have a single one before the folder
        // name.
        qputenv("XDG_DATA_HOME", "/data/xdg/");
        QCOMPARE(appDirPath(QStringLiteral("pid.txt")), QStringLiteral("/data/xdg/KVST/pid.txt"));
        // A relative value would follow the working directory, which start-up changes.
        qputenv("XDG_DATA_HOME", "data/xdg");
        // The relative value is passed over and the path under HOME is used, as if the variable
        // were not set.
        QCOMPARE(appDirPath(), QStringLiteral("/home/someone/.local/share/KVST"));
    }

    void scalingEnvironment_data() {
        QTest::addColumn<QByteArray>("file");       // the settings file, "-" for none
        QTest::addColumn<QByteArray>("inherited");  // QT_AUTO_SCREEN_SCALE_FACTOR from outside, "-" for none
        QTest::addColumn<bool>("highDpi");
        QTest::addColumn<QByteArray>("autoScale");
        QTest::addColumn<QByteArray>("scale");
        // Without a settings file the result is fixed: 1 for automatic scaling and 0 for the
        // factor. The next row shows that an inherited 0 does not survive this.
        QTest::newRow("no file") << QByteArray("-") << QByteArray("-") << false << QByteArray("1")
                                 << QByteArray("0");
        QTest::newRow("no file, inherited value replaced")
            << QByteArray("-") << QByteArray("0") << false << QByteArray("1") << QByteArray("0");
        // The function's return value goes with the automatic value: the rows ending in 2, 3 and 4
        // expect true, those ending in 0 and 1 expect false.
        QTest::newRow("factor 2") << QByteArray("[General]\nscreen_scale_factor=2\nqt_scale_factor=0\n")
                                  << QByteArray("-") << true << QByteArray("2") << QByteArray("0");
        // Two blanks stand behind the 0 and a tab behind the 1.5; both values must come out
        // without them.
        QTest::newRow("factor 0, trailing blanks")
            << QByteArray("[General]\nscreen_scale_factor=0  \nqt_scale_factor=1.5\t\n") << QByteArray("-")
            << false << QByteArray("0") << QByteArray("1.5");
        // The second line overrides the first, and its text 3=x is cut at the next equals sign,
        // leaving 3. There is no qt_scale_factor line, so that variable stays unset. No section
        // header is needed either.
        QTest::newRow("later line wins, text up to the next =")
            << QByteArray("screen_scale_factor=0\nscreen_scale_factor=3=x\n") << QByteArray("-") << true
            << QByteArray("3") << QByteArray("-");
        // A file that says nothing about scaling gives the same result as no file, as long as
        // nothing was inherited.
        QTest::newRow("no scaling lines, nothing inherited")
            << QByteArray("[General]\npack_minimum=4\n") << QByteArray("-") << false << QByteArray("1")
            << QByteArray("0");
        // The same file with an inherited 4: the value is kept, and no factor is set beside it.
        QTest::newRow("no scaling lines, inherited value counts")
            << QByteArray("[General]\npack_minimum=4\n") << QByteArray("4") << true << QByteArray("4")
            << QByteArray("-");
    }
    // The function works through the environment of this very process, so both variables are
    // guarded, put into a known state, and read back after the call.
    void scalingEnvironment() {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, inherited);
        QFETCH(bool, highDpi);
        QFETCH(QByteArray, autoScale);
        QFETCH(QByteArray, scale);
        ScopedEnv keepAuto("QT_AUTO_SCREEN_SCALE_FACTOR");
        ScopedEnv keepScale("QT_SCALE_FACTOR");
        // Starts unset, so the rows with "-" can tell that the function did not set it.
        qunsetenv("QT_SCALE_FACTOR");
        if (inherited == "-") {
            qunsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
        } else {
            qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", inherited);
        }
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kvst_config.ini"));
        if (file != "-") writeFile(path, file);
        QCOMPARE(set_environment_variables(path), highDpi);
        QCOMPARE(qgetenv("QT_AUTO_SCREEN_SCALE_FACTOR"), autoScale);
        if (scale == "-") {
            QVERIFY(!qEnvironmentVariableIsSet("QT_SCALE_FACTOR"));
        } else {
            QCOMPARE(qgetenv("QT_SCALE_FACTOR"), scale);
        }
    }

    // A value that is no number throws and does not fall back to a default.
    // failureBeforeTheLogShowsTheCrashDialog follows the same failure through a real start.
    void scalingValueNotANumberFails() {
        ScopedEnv keepAuto("QT_AUTO_SCREEN_SCALE_FACTOR");
        ScopedEnv keepScale("QT_SCALE_FACTOR");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kvst_config.ini"));
        writeFile(path, "screen_scale_factor=big\n");
        QVERIFY_EXCEPTION_THROWN(set_environment_variables(path), std::invalid_argument);
    }

    void returnBecomesEnter() {
        struct Recorder : QWidget {
            QList<QPair<int, Qt::KeyboardModifiers>> keys;
            void keyPressEvent(QKeyEvent* event) override {
                // The click with Shift also sends a press of the Shift key itself, which is left
                // out so that only the keys under test are counted.
                if (event->key() != Qt::Key_Shift) keys.append({event->key(), event->modifiers()});
            }
        } recorder;
        QTest::keyClick(&recorder, Qt::Key_Return);
        QTest::keyClick(&recorder, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClick(&recorder, Qt::Key_A);
        // Delivers the posted Enter events, which would otherwise still be in the queue.
        QCoreApplication::processEvents();
        // Three and not five: the two Return presses themselves must be swallowed, and only their
        // Enter replacements arrive.
        QCOMPARE(recorder.keys.size(), 3);
        // Enter events are posted, so they arrive after the "a" that was sent directly.
        QCOMPARE(recorder.keys.at(0).first, int(Qt::Key_A));
        // Enter carries no modifiers in either case, so the Shift held with the second Return is
        // dropped on the way.
        QCOMPARE(recorder.keys.at(1), qMakePair(int(Qt::Key_Enter), Qt::KeyboardModifiers(Qt::NoModifier)));
        QCOMPARE(recorder.keys.at(2), qMakePair(int(Qt::Key_Enter), Qt::KeyboardModifiers(Qt::NoModifier)));
    }

    void failureInAnEventHandlerReachesTheHandler() {
        // This cast works only because main() below creates a QApplicationKeyBind and not a plain
        // QApplication.
        auto* app = qobject_cast<QApplicationKeyBind*>(QCoreApplication::instance());
        QVERIFY(app);
        QString seen;
        // Stands in for the program's own reaction to a failure and joins the three parts with
        // bars, so one text can be checked at the end.
        app->setFailureHandler([&](const char* kind, const char* what, const QString& trace) {
            seen = QStringLiteral("%1|%2|%3").arg(QString::fromUtf8(kind), QString::fromUtf8(what), trace);
        });
        struct Thrower : QObject {
            // Throws for every event it receives. The test catches nothing, so the application
            // object must stop the exception while it passes the event on.
            bool event(QEvent*) override { throw std::runtime_error("boom"); }
        } thrower;
        thrower.setObjectName(QStringLiteral("thrower"));
        QEvent event(QEvent::User);
        QCoreApplication::sendEvent(&thrower, &event);
        // Removed before the checks, because the handler holds a reference to seen and a failed
        // check would return while it was still installed.
        app->setFailureHandler({});
        QVERIFY2(seen.startsWith(QStringLiteral("std::runtime_error|boom|")), qPrintable(seen));
        // The object name set above must appear in the trace, so a report tells which object was
        // handling the event.
        QVERIFY2(seen.contains(QStringLiteral("\"thrower\"")), qPrintable(seen));
    }

    void logLineFormat() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("output.log"));
        auto file = std::make_shared<LogFile>(path);
        hlapi::Logger& root = hlapi::Logger::root();
        const hlapi::LogLevel before = root.level();
        // At a higher level the debug line below would not reach the file.
        root.setLevel(hlapi::LogLevel::Debug);
        const int handle = attachLogFile(root, file);
        root.warning("Backing up deprecated config files v.0");
        root.debug("detail");
        // Sink and level are put back before the first check, since a failed check returns at once
        // and later tests would go on writing into this file.
        root.removeSink(handle);
        root.setLevel(before);
        const QStringList lines = readAll(path).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 3);  // two lines and the end of the last
        QVERIFY2(LINE_FORMAT.match(lines[0]).hasMatch(), qPrintable(lines[0]));
        QVERIFY(lines[0].endsWith(QStringLiteral(" WARNING - Backing up deprecated config files v.0")));
        QVERIFY(lines[1].endsWith(QStringLiteral(" DEBUG - detail")));
        QCOMPARE(lines[2], QString());
        // The time stamp is local time now.
        const QDateTime stamp =
            QDateTime::fromString(lines[0].left(23), QStringLiteral("yyyy-MM-dd hh:mm:ss,zzz"));
        // The first 23 characters are the stamp: 10 for the date, a space, 8 for the time, a comma
        // and 3 for the milliseconds.
        QVERIFY(stamp.isValid());
        // Less than an hour apart passes, which leaves room for a slow run. A stamp in UTC fails
        // wherever local time is an hour or more away from it.
        QVERIFY(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 3600);
    }

    void logRotation() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("output.log"));
        const QString backup = path + QStringLiteral(".1");
        const std::string message(40, 'x');
        // formatLine() gives the line without its newline, so one is added to get the length in
        // the file.
        const qint64 lineLength = qint64(LogFile::formatLine(hlapi::LogLevel::Info, message).size()) + 1;
        const qint64 limit = 3 * lineLength;  // three lines fit exactly
        {
            // The inner block ends this log, and its hold on the file, before a second one is
            // opened on the same path below.
            LogFile log(path, limit);
            // Three lines fill the file to exactly the limit and no backup appears: a write
            // rotates only if it would go past the limit.
            for (int i = 0; i < 3; ++i) log.write(hlapi::LogLevel::Info, message);
            QCOMPARE(QFileInfo(path).size(), limit);
            QVERIFY(!QFileInfo::exists(backup));
            // The full file moves to the backup first, and this line then starts the new file.
            log.write(hlapi::LogLevel::Error, message);  // would pass the limit
            QCOMPARE(QFileInfo(backup).size(), limit);
            QCOMPARE(QFileInfo(path).size(), lineLength + 1);  // "ERROR" is one longer than "INFO "
            // With a line length of L the file now holds L + 1. The first of these lines makes it
            // 2L + 1; the second would make it 3L + 1, past the limit of 3L, and so rotates. The
            // backup then holds the ERROR line and one INFO line.
            for (int i = 0; i < 3; ++i) log.write(hlapi::LogLevel::Info, message);
        }
        // The second rotation replaced the first backup: one backup only.
        QVERIFY(readAll(backup).contains(QStringLiteral(" ERROR - ")));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), (QStringList{"output.log", "output.log.1"}));
        // Appending: a new log on an existing file continues it.
        const qint64 size = QFileInfo(path).size();
        // Opened and closed within this one statement. The tenfold limit keeps the added line from
        // rotating the file whose growth is measured.
        LogFile(path, limit * 10).write(hlapi::LogLevel::Info, "again");
        QCOMPARE(QFileInfo(path).size(),
                 size + qint64(LogFile::formatLine(hlapi::LogLevel::Info, "again").size()) + 1);
    }

    void logRotationAtTenMillionBytes() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("output.log"));
        QFile big(path);
        QVERIFY(big.open(QIODevice::WriteOnly));
        const std::string line = LogFile::formatLine(hlapi::LogLevel::Info, "last") + "\n";
        // Leaves free exactly the length of one line, so the first write ends on the limit and the
        // second one has to rotate.
        QVERIFY(big.resize(LogFile::MAX_BYTES - qint64(line.size())));  // sparse: no 10 MB of writes
        big.close();
        // No limit is passed, so the default is the one being tested.
        LogFile log(path);
        log.write(hlapi::LogLevel::Info, "last");
        QCOMPARE(QFileInfo(path).size(), LogFile::MAX_BYTES);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".1")));
        log.write(hlapi::LogLevel::Info, "next");
        QCOMPARE(QFileInfo(path + QStringLiteral(".1")).size(), LogFile::MAX_BYTES);
        QVERIFY(readAll(path).endsWith(QStringLiteral(" INFO - next\n")));
    }

    // A second attempt in the same process meets the lock like one from another process, so
    // waiting, asking and giving up can be tested without starting the program.
    void lockWithinOneProcess() {
        // Shrinks the waits below, one and two seconds on the library's clock, to a small part of
        // that in real time.
        hlapi::ScopedClockScale fast(0.01);
        QTemporaryDir dir;
        const QString lockPath = dir.filePath(QStringLiteral("kvst.lock"));
        const QString pidPath = dir.filePath(QStringLiteral("pid.txt"));
        auto first = acquire_lockfile(lockPath, pidPath, {});
        QCOMPARE(readAll(pidPath), QString::number(QCoreApplication::applicationPid()));

        int asked = 0;
        const hlapi::Clock& clock = hlapi::sysclock();
        // The question comes after one second of waiting (on the scaled clock).
        double askedAt = 0;
        // Counts the questions, notes when the question came, and answers no.
        auto declined = [&] {
            ++asked;
            askedAt = clock.now();
            return false;
        };
        double start = clock.now();
        // Declining gives up the start with an exception, and the lock stays with its holder.
        QVERIFY_EXCEPTION_THROWN(acquire_lockfile(lockPath, pidPath, {}, declined), AnotherInstance);
        QCOMPARE(asked, 1);
        QVERIFY(askedAt - start >= 1.0);
        // "--forced" does not ask and waits a second time after the kill; the own id in the pid
        // file is never killed.
        start = clock.now();
        QVERIFY_EXCEPTION_THROWN(acquire_lockfile(lockPath, pidPath, {QStringLiteral("--forced")}, declined),
                                 AnotherInstance);
        QCOMPARE(asked, 1);
        // One second before the attempt to end the other instance and one after it.
        QVERIFY(clock.now() - start >= 2.0);
        // Without this refusal the forced attempt above would have ended the test run itself,
        // since the pid file holds its own id.
        QVERIFY(!killProcess(QCoreApplication::applicationPid()));

        // The lock is moved in, so first is empty afterwards. The pid file goes, while the lock
        // file stays on the disk.
        release_lockfile(std::move(first), pidPath);
        QVERIFY(!QFileInfo::exists(pidPath));
        QVERIFY(QFileInfo::exists(lockPath));  // only a held lock counts
        auto again = acquire_lockfile(lockPath, pidPath, {}, declined);
        QVERIFY(again->isLocked());
        // Still one question in all: the lock file left over on the disk neither blocks the new
        // lock nor leads to a question.
        QCOMPARE(asked, 1);
    }

    // A lock file that cannot be opened is no lock held by another instance: nothing is asked,
    // nothing waits, and the failure names the file and the cause. A lock file that stayed in a
    // folder that has become read-only still locks. (As root the cases run as nobody, for whom
    // the folder's rights count.)
    void lockInAFolderThatCannotBeWritten() {
        QTemporaryDir dir;
        const QString readOnly = dir.filePath(QStringLiteral("ro"));
        const QString withLock = dir.filePath(QStringLiteral("ro-with-lock"));
        QVERIFY(QDir().mkpath(readOnly) && QDir().mkpath(withLock));
        // Has to be made now, because no file can be created in this folder once its rights are
        // reduced.
        writeFile(withLock + QStringLiteral("/kvst.lock"), "");
        const auto readOnlyRights =
            QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::ExeOther;
        // Entering and reading remain allowed, creating files does not. The rights for others are
        // set beside the owner's.
        for (const QString& folder : {readOnly, withLock})
            QVERIFY(QFile::setPermissions(folder, readOnlyRights));
        QFile::setPermissions(withLock + QStringLiteral("/kvst.lock"),
                              QFileDevice::ReadOwner | QFileDevice::ReadOther);
        const uid_t nobody = 65534;
        // Root is not held back by folder rights, so the files go to another user, whose identity
        // the child then takes. The temporary folder itself is included, because it is open to its
        // owner alone.
        if (::geteuid() == 0) {
            for (const QString& path :
                 {dir.path(), readOnly, withLock, withLock + QStringLiteral("/kvst.lock")})
                QVERIFY(::chown(qPrintable(path), nobody, nobody) == 0);
        }
        // The change of user cannot be undone, so it happens in a child process and the test
        // process keeps its rights for the clean-up.
        const pid_t child = ::fork();
        // The child leaves through _exit() on every path. Returning would run the rest of the
        // tests a second time, and a normal exit would run the clean-up of objects that belong to
        // the parent.
        if (child == 0) try {
                // The group is changed first, because after setuid() the process no longer has the
                // right to do it.
                if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(2);
                int asked = 0;
                // Would answer yes and count itself, so any question shows up in asked.
                const auto ask = [&] { return ++asked > 0; };
                const QString lock = readOnly + QStringLiteral("/kvst.lock");
                const double start = hlapi::sysclock().now();
                try {
                    acquire_lockfile(lock, readOnly + QStringLiteral("/pid.txt"), {}, ask);
                    ::_exit(3);
                } catch (const LockUnavailable& failure) {
                    const QString what = QString::fromUtf8(failure.what());
                    if (failure.reason() != QLatin1String("Permission denied") || !what.contains(lock))
                        ::_exit(4);
                }
                // A lock held by another instance costs at least a second of waiting, so less than
                // half a second shows that none took place. The clock is not scaled in this test.
                if (asked != 0 || hlapi::sysclock().now() - start >= 0.5) ::_exit(5);
                // The pid file cannot be created in this folder either, and that must not stop the
                // lock from being taken.
                auto held = acquire_lockfile(withLock + QStringLiteral("/kvst.lock"),
                                             withLock + QStringLiteral("/pid.txt"), {}, ask);
                ::_exit(held->isLocked() && asked == 0 ? 0 : 6);
            } catch (...) {
                ::_exit(7);  // the child never reaches the test's own failure handling
            }
        // The child reports through its exit code: 2 the user could not be changed, 3 no
        // exception, 4 wrong cause or file name, 5 a question or a wait, 6 the second lock not
        // taken, 7 an unexpected exception, 0 all passed.
        int status = 0;
        ::waitpid(child, &status, 0);
        // The folders need their write right back, or the temporary folder could not be emptied.
        // This stands before the check, which may return.
        for (const QString& folder : {readOnly, withLock})
            QFile::setPermissions(folder, readOnlyRights | QFileDevice::WriteOwner);
        // The exit code has a meaning only if the child ended normally and not by a signal, so
        // that is asked first.
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                 qPrintable(QStringLiteral("child case failed with status %1").arg(WEXITSTATUS(status))));

        // A lock path inside something that is not a folder fails the same way, also for root.
        writeFile(dir.filePath(QStringLiteral("plain")), "");
        QVERIFY_EXCEPTION_THROWN(
            acquire_lockfile(dir.filePath(QStringLiteral("plain/kvst.lock")),
                             dir.filePath(QStringLiteral("plain/pid.txt")), {}, [] { return true; }),
            LockUnavailable);
    }

    // A data folder that cannot be made (or written) is said so in one warning box, and the start
    // goes on without the lock instead of asking about another instance.
    void dataFolderThatCannotBeWritten() {
        QTemporaryDir dir;
        // A plain file where the data home should be: no folder can be made beneath it, and this
        // holds for root as well.
        writeFile(dir.filePath(QStringLiteral("plain")), "");
        ScopedEnv xdg("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("plain"))));
        hlapi::LogCapture log;
        ScriptedPrompts prompts;
        prompts.ok(QStringLiteral("cannot be written (it cannot be created)"));
        // Starts as true, so that the false checked below must come from the call.
        bool writable = true;
        const std::unique_ptr<InstanceLock> lock = take_data_folder({}, writable);
        QVERIFY(!lock);
        QVERIFY(!writable);
        QCOMPARE(prompts.pending(), 0);
        // value(0) gives an empty record when nothing was asked, so the checks below fail with a
        // message and do not read past the end of the list.
        const PromptRecord shown = prompts.asked().value(0);
        QCOMPARE(shown.kind, PromptKind::Warning);
        QCOMPARE(shown.title, DATA_FOLDER_NOTICE_TITLE);
        QVERIFY2(shown.text.contains(dir.filePath(QStringLiteral("plain/KVST"))), qPrintable(shown.text));
        QVERIFY2(shown.text.contains(QStringLiteral("without its single-instance lock")),
                 qPrintable(shown.text));
        QVERIFY(log.contains("The data folder " + dir.filePath(QStringLiteral("plain/KVST")).toStdString()));

        // The real program shows that box, not the question about another instance.
        QTemporaryDir home;
        Program kvst(home.path());
        // Only the data home moves to the plain file; the rest of the home folder stays usable.
        kvst.setDataHome(dir.filePath(QStringLiteral("plain")));
        kvst.start();
        // Unattended, the first box ends the program and is named on standard error, so the output
        // shows which box came first.
        QVERIFY(kvst.finished());
        QVERIFY2(kvst.standardError().contains(DATA_FOLDER_NOTICE_TITLE), qPrintable(kvst.standardError()));
        QVERIFY2(!kvst.standardError().contains(QStringLiteral("Active KVST instance found")),
                 qPrintable(kvst.standardError()));
    }

    // The pid file is written as every file of the application: a new file renamed over the old
    // one (another name of the old file keeps the old id, where writing into the file would
    // change both), and a temporary file that a killed start left behind is removed.
    void pidFileIsReplacedWhole() {
        QTemporaryDir dir;
        const QString lockPath = dir.filePath(QStringLiteral("kvst.lock"));
        const QString pidPath = dir.filePath(QStringLiteral("pid.txt"));
        const QString otherName = dir.filePath(QStringLiteral("pid-of-the-last-run.txt"));
        const QString leftover = pidPath + QStringLiteral(".tmp-0123456789abcdef");
        writeFile(pidPath, "4242");
        // A hard link: both names now lead to one file. If the program wrote into pid.txt, the
        // other name would show the new id too; after a rename it still shows 4242.
        QCOMPARE(::link(QFile::encodeName(pidPath).constData(), QFile::encodeName(otherName).constData()), 0);
        writeFile(leftover, "42");
        QFile stale(leftover);
        QVERIFY(stale.open(QIODevice::ReadWrite));
        // Back-dated by an hour, so the file looks left over from an earlier start and not like
        // one just being written. The file has to be open for its time to be set.
        QVERIFY(stale.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                  QFileDevice::FileModificationTime));
        stale.close();

        auto lock = acquire_lockfile(lockPath, pidPath, {});
        QCOMPARE(readAll(pidPath), QString::number(QCoreApplication::applicationPid()));
        // The old id under the other name proves that the old file was replaced and not written
        // into.
        QCOMPARE(readAll(otherName), QStringLiteral("4242"));
        QVERIFY(!QFileInfo::exists(leftover));
        release_lockfile(std::move(lock), pidPath);
    }

    // Each block has a script of its own, so entry 0 is the box of that block. The blocks cover
    // the answers Yes and No, a box closed without an answer, and the message shown when the start
    // gives up.
    void questionBox() {
        {
            ScriptedPrompts prompts;
            prompts.button(QStringLiteral("Yes"), QStringLiteral("try close that other instance"));
            QVERIFY(lockfile_window());
            const PromptRecord record = prompts.asked().value(0);
            QCOMPARE(record.title, QStringLiteral("Active KVST instance found"));
            QCOMPARE(record.text,
                     QStringLiteral("There may be another instance of KVST currently running. Would you "
                                    "like KVST to try close that other instance and start normally?"));
            QCOMPARE(record.options, (QStringList{"No", "Yes"}));
        }
        {
            ScriptedPrompts prompts;
            prompts.button(QStringLiteral("No"));
            QVERIFY(!lockfile_window());
        }
        {
            ScriptedPrompts prompts;
            prompts.cancel();
            QVERIFY(!lockfile_window());
        }
        {
            ScriptedPrompts prompts;
            prompts.ok(QStringLiteral("Another instance of KVST is already running."));
            InstanceFail().show();
            QCOMPARE(prompts.asked().value(0).title, QStringLiteral("Info"));
        }
    }

    // The box itself: "No" in the reject role, "Yes" in the yes role, kept on top of other
    // windows (nothing of the program is on screen yet); Escape counts as "No".
    void realQuestionBox() {
        for (const bool pressYes : {true, false}) {
            QMap<QString, QMessageBox::ButtonRole> roles;
            bool onTop = false;
            QTimer poll;
            // lockfile_window() returns only when its box is closed, so the box has to be looked
            // at and answered from inside, by a timer that runs in the box's own event loop.
            QObject::connect(&poll, &QTimer::timeout, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                // The box is not up yet; the next tick looks again.
                if (box == nullptr) return;
                // Stopped at the first sight of the box, so it is answered only once.
                poll.stop();
                onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
                QAbstractButton* yes = nullptr;
                for (QAbstractButton* button : box->buttons()) {
                    roles.insert(button->text(), box->buttonRole(button));
                    if (button->text() == QLatin1String("Yes")) yes = button;
                }
                // With no Yes button to press, Escape still closes the box, so the test fails on
                // its checks and does not hang.
                if (pressYes && yes != nullptr) {
                    yes->click();
                } else {
                    QTest::keyClick(box, Qt::Key_Escape);
                }
            });
            poll.start(10);
            QCOMPARE(lockfile_window(), pressYes);
            QVERIFY(onTop);
            QCOMPARE(roles.size(), 2);
            // A button that is missing gives InvalidRole and fails the comparison, where the map's
            // usual default could be mistaken for a real role.
            QCOMPARE(roles.value(QStringLiteral("No"), QMessageBox::InvalidRole), QMessageBox::RejectRole);
            QCOMPARE(roles.value(QStringLiteral("Yes"), QMessageBox::InvalidRole), QMessageBox::YesRole);
        }
    }

    // First start on an empty home folder, with the register table printed.
    void firstStart() {
        QTemporaryDir home;
        Program kvst(home.path());
        kvst.start({QStringLiteral("--export-kvdm")});
        // The lock marks only that the program is up. Output and files follow in their own time,
        // so each of them is waited for separately.
        QVERIFY(kvst.holdsLock());
        const QString expectedTable = QString::fromStdString(hlapi::exportRegisterTableCsv());
        // Waits for at least the expected length and compares the whole text afterwards, so extra
        // output would still be noticed.
        QVERIFY(waitFor([&] { return kvst.standardOutput().size() >= expectedTable.size(); }));
        QVERIFY(waitFor([&] { return QFileInfo::exists(kvst.dataFile(QStringLiteral("kvst_config.ini"))); }));
        QVERIFY(kvst.running());
        QCOMPARE(kvst.standardOutput(), expectedTable);
        // One header line and one line for each register.
        QCOMPARE(kvst.standardOutput().count(QLatin1Char('\n')), 1 + int(hlapi::Registers().size()));

        // On an empty home folder there is nothing to back up, yet the folder is made.
        QVERIFY(QFileInfo(kvst.dataFile(QStringLiteral("backup_files_v0"))).isDir());
        QCOMPARE(QDir(kvst.dataFile(QStringLiteral("backup_files_v0")))
                     .entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList());
        // The file can exist before its content is complete, so the content is waited for as well
        // as the file.
        QVERIFY(waitFor([&] {
            return readAll(kvst.dataFile(QStringLiteral("kvst_config.ini"))) ==
                   QStringLiteral("[General]\nVERSION-MAGIC=227459771\n");
        }));
        const QStringList log = readAll(kvst.dataFile(QStringLiteral("output.log"))).split(QLatin1Char('\n'));
        QVERIFY2(log.value(0).endsWith(QStringLiteral(" WARNING - Backing up deprecated config files v.0")),
                 qPrintable(log.join('\n')));
        QVERIFY2(LINE_FORMAT.match(log.value(0)).hasMatch(), qPrintable(log.value(0)));
    }

    // The version check runs at start-up, between making and showing the window: a server that
    // cannot be reached is logged, and the program goes on running.
    void versionCheckAtStartUp() {
        QTemporaryDir home;
        Program kvst(home.path());
        kvst.start();
        QVERIFY(kvst.holdsLock());
        const QString log = kvst.dataFile(QStringLiteral("output.log"));
        // The log is read anew on each try, because the connection error arrives some time after
        // the lock is taken. If it does not come, the whole log is shown.
        QVERIFY2(waitFor([&] {
                     return readAll(log).contains(" ERROR - Could not connect to " + RANGE.address(1) + " (");
                 }),
                 qPrintable(readAll(log)));
        // A failed check must not end the program.
        QVERIFY(kvst.running());
    }

    // With --debug the log lines go to standard error, and the table asked for with --export-kvdm
    // is not printed.
    void exportIsSkippedWithDebug() {
        QTemporaryDir home;
        Program kvst(home.path());
        kvst.start({QStringLiteral("--export-kvdm"), QStringLiteral("--debug")});
        QVERIFY(kvst.holdsLock());
        QVERIFY(waitFor([&] { return QFileInfo::exists(kvst.dataFile(QStringLiteral("kvst_config.ini"))); }));
        QVERIFY(
            waitFor([&] { return kvst.standardError().contains(QStringLiteral("Backing up deprecated")); }));
        // Checked only after the waits above, since an empty output right after the start would
        // prove nothing.
        QCOMPARE(kvst.standardOutput(), QString());
        const QString err = kvst.standardError();
        // Standard error can carry other lines as well, so the log line is picked out before its
        // format is checked.
        const QStringList lines = err.split(QLatin1Char('\n')).filter(QStringLiteral("Backing up"));
        QVERIFY2(LINE_FORMAT.match(lines.value(0)).hasMatch(), qPrintable(err));
    }

    void migrationAtStartUp() {
        QTemporaryDir home;
        Program kvst(home.path());
        // A state from before the migration: settings without a VERSION-MAGIC entry, and the
        // library's values in a JSON file of their own. Both are written before start(), so the
        // program finds them.
        writeFile(kvst.dataFile(QStringLiteral("kvst_config.ini")), "[General]\npack_minimum=4\n");
        writeFile(kvst.dataFile(QStringLiteral("hlapi_config.json")), "{\"max_threads\": 20}");
        kvst.start();
        QVERIFY(kvst.holdsLock());
        const QString ini = kvst.dataFile(QStringLiteral("kvst_config.ini"));
        QVERIFY(waitFor([&] { return readAll(ini).contains(QStringLiteral("VERSION-MAGIC=227459771")); }));
        const QString text = readAll(ini);
        // The user's own entry must survive next to the new one.
        QVERIFY2(text.startsWith(QStringLiteral("[General]\nVERSION-MAGIC=227459771\npack_minimum=4\n")),
                 qPrintable(text));
        // The 20 from the JSON file must now stand in the settings file, in the library's section.
        QVERIFY2(text.contains(QStringLiteral("\n[hlapi]\n")) &&
                     text.contains(QStringLiteral("\nmax_threads=20\n")),
                 qPrintable(text));
        // Both originals are kept in the backup folder.
        QVERIFY(QFileInfo::exists(kvst.dataFile(QStringLiteral("backup_files_v0/kvst_config.ini"))));
        QVERIFY(QFileInfo::exists(kvst.dataFile(QStringLiteral("backup_files_v0/hlapi_config.json"))));
    }

    // Two real processes: the second waits for the lock, then asks (unattended, the box ends it
    // and names itself), or with "--forced" ends the first and takes over.
    void secondInstance() {
        QTemporaryDir home;
        Program first(home.path());
        first.start();
        QVERIFY(first.holdsLock());

        Program asking(home.path());
        asking.start();
        QVERIFY(asking.finished());
        QVERIFY2(asking.standardError().contains(QStringLiteral("Active KVST instance found")),
                 qPrintable(asking.standardError()));
        // Asking alone must not touch the instance that holds the lock.
        QVERIFY(first.running());

        Program forced(home.path());
        forced.start({QStringLiteral("--forced")});
        // Turns true only when the pid file names the forced process, so it covers both the end of
        // the first instance and the taking of the lock.
        QVERIFY(forced.holdsLock());
        QVERIFY(first.finished());
        QVERIFY2(!forced.standardError().contains(QStringLiteral("Active KVST instance found")),
                 qPrintable(forced.standardError()));
        QVERIFY(forced.running());
    }

    void forcedWithoutAUsablePidFile_data() {
        QTest::addColumn<QByteArray>("pidFile");  // "-" for a missing file
        QTest::newRow("missing") << QByteArray("-");
        QTest::newRow("not a number") << QByteArray("twelve");
    }
    // Without an id it can read, the forced start has no process to end. It waits in vain, reports
    // the running instance and stops, and the first one lives on.
    void forcedWithoutAUsablePidFile() {
        QFETCH(QByteArray, pidFile);
        QTemporaryDir home;
        Program first(home.path());
        first.start();
        QVERIFY(first.holdsLock());
        const QString pidPath = first.dataFile(QStringLiteral("pid.txt"));
        // The lock itself is still held by the first process; only the note of its id is taken
        // away or spoiled.
        if (pidFile == "-") {
            QVERIFY(QFile::remove(pidPath));
        } else {
            writeFile(pidPath, pidFile);
        }
        Program second(home.path());
        second.start({QStringLiteral("--forced")});
        QVERIFY(second.finished());
        QVERIFY2(
            second.standardError().contains(QStringLiteral("Another instance of KVST is already running.")),
            qPrintable(second.standardError()));
        QVERIFY(first.running());
    }

    // "Yes" in the question box: the process named in the pid file is ended, the lock taken.
    void yesEndsTheOtherInstance() {
        // The test process plays the second instance itself, so the question can be answered by a
        // script.
        QTemporaryDir home;
        Program first(home.path());
        first.start();
        QVERIFY(first.holdsLock());
        ScriptedPrompts prompts;
        prompts.button(QStringLiteral("Yes"));
        const QString pidPath = first.dataFile(QStringLiteral("pid.txt"));
        // No question function is passed, so the default one with its box is used, and that box
        // takes the scripted Yes.
        auto lock = acquire_lockfile(first.dataFile(QStringLiteral("kvst.lock")), pidPath, {});
        QVERIFY(lock->isLocked());
        QVERIFY(first.finished());
        QCOMPARE(readAll(pidPath), QString::number(QCoreApplication::applicationPid()));
        QCOMPARE(prompts.pending(), 0);
    }

    void failureBeforeTheLogShowsTheCrashDialog() {
        QTemporaryDir home;
        Program kvst(home.path());
        // The scaling value is read before the log file is set up, so this failure is looked for
        // on standard error and not in output.log.
        writeFile(kvst.dataFile(QStringLiteral("kvst_config.ini")), "[General]\nscreen_scale_factor=abc\n");
        kvst.start();
        QVERIFY(kvst.finished());
        // The failure has to be caught and turned into exit code 1; an exception that escaped
        // would end the process by a signal.
        QCOMPARE(kvst.exitStatus(), QProcess::NormalExit);
        QCOMPARE(kvst.exitCode(), 1);
        const QString err = kvst.standardError();
        QVERIFY2(err.contains(QStringLiteral(" ERROR - Application encountered internal error.")),
                 qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral(" ERROR - Exception: std::invalid_argument, ")),
                 qPrintable(err));
        QVERIFY2(
            err.contains(QStringLiteral("Crash handler: An unhandled exception occurred. Please report")),
            qPrintable(err));
    }

    void failureAfterTheLogEndsWithAFailureStatus() {
        QTemporaryDir home;
        Program kvst(home.path());
        // The VERSION-MAGIC entry makes the settings count as current, so the start gets past the
        // migration and fails later, at the log setting that is no number.
        writeFile(kvst.dataFile(QStringLiteral("kvst_config.ini")),
                  "[General]\nVERSION-MAGIC=227459771\nwrite_log_enabled=abc\n");
        kvst.start();
        QVERIFY(kvst.finished());
        QCOMPARE(kvst.exitStatus(), QProcess::NormalExit);
        QCOMPARE(kvst.exitCode(), 1);
        const QString log = readAll(kvst.dataFile(QStringLiteral("output.log")));
        QVERIFY2(log.contains(QStringLiteral(" ERROR - Application terminated unexpected.")),
                 qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("write_log_enabled")), qPrintable(log));
        // A failed start must clean up after itself too, or the id of a dead process would stay
        // behind.
        QVERIFY(!QFileInfo::exists(kvst.dataFile(QStringLiteral("pid.txt"))));
    }

    void crashDialog() {
        // Set up before the dialog, because the dialog writes its log line while it is being
        // constructed.
        hlapi::LogCapture log;
        // Made on the heap because the dialog deletes itself on closing. It is never shown here,
        // so the test deletes it at the end.
        auto* dialog = new CrashHandler(CrashHandler::Preview{}, QStringLiteral("std::runtime_error"),
                                        QStringLiteral("boom"), QStringLiteral("while testing"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Crash handler"));
        QCOMPARE(dialog->text(),
                 QStringLiteral("An unhandled exception occurred. Please report the problem\n"
                                "in the support section or via email to support@varmolen.com."));
        QCOMPARE(dialog->buttons().size(), 1);
        QCOMPARE(dialog->buttons().at(0)->text(), QStringLiteral("Exit program"));
        QCOMPARE(dialog->buttonRole(dialog->buttons().at(0)), QMessageBox::YesRole);
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(!dialog->windowIcon().isNull());
        QVERIFY(log.contains("Exception: std::runtime_error, boom, while testing"));
        delete dialog;
    }

    void updateMessage() {
        // QPointer turns null when the dialog is deleted, which the last check of this test relies
        // on.
        QPointer<UpdateAvailable> dialog = new UpdateAvailable;
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(UpdateAvailable::message(QStringLiteral("1.0.0"), QStringLiteral("1.2.0")),
                 QStringLiteral(
                     "An update for KVST is available!<br/><br/>You are running version 1.0.0, the latest "
                     "version is 1.2.0.<br/>Visit <a href=\"https://www.varmolen.com/downloads\">"
                     "www.varmolen.com/downloads</a> to download the latest version."));
        // A version text with markup in it. The box shows rich text, so the text has to be escaped
        // to appear as it is and not take effect as formatting.
        QMessageBox* box = dialog->makeBox(QStringLiteral("1.0.0"), QStringLiteral("<b>2</b>"));
        QCOMPARE(box->windowTitle(), QStringLiteral("Info"));
        QCOMPARE(box->textFormat(), Qt::RichText);
        QVERIFY(box->text().contains(QStringLiteral("&lt;b&gt;2&lt;/b&gt;")));
        auto* grid = qobject_cast<QGridLayout*>(box->layout());
        QVERIFY(grid);
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        QWidget* strut = nullptr;
        // The widget that holds the box at its width is found by its fixed size of 450 by 1, and
        // its place in the grid is noted along with it.
        for (int i = 0; i < grid->count(); ++i) {
            QWidget* w = grid->itemAt(i)->widget();
            if (w && w->minimumSize() == QSize(450, 1) && w->maximumSize() == QSize(450, 1)) {
                strut = w;
                grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
            }
        }
        QVERIFY(strut);
        // Row 3 from column 0, one row high and three columns wide: a place of its own under the
        // box's content.
        QCOMPARE(QList<int>({row, column, rowSpan, columnSpan}), QList<int>({3, 0, 1, 3}));
        delete box;

        // Shown: the box runs modally; closing it closes (and deletes) the dialog.
        QTimer::singleShot(0, [] {
            // Runs once the box has started its event loop, because show() below does not return
            // before the box is closed.
            if (auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) shown->accept();
        });
        dialog->show(QStringLiteral("1.0.0"), QStringLiteral("1.2.0"));
        // A dialog with WA_DeleteOnClose is deleted by a posted event. The test does not return to
        // the event loop in time, so that event is delivered by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(dialog.isNull());
    }
};

// Written out where QTEST_MAIN would create a plain QApplication.
int main(int argc, char** argv) {
    // The program's own application object, so the Return filter and the failure routing are
    // the ones under test.
    QApplicationKeyBind application(false, argc, argv);
    TestStartup test;
    // The number of failed checks becomes the exit status, so zero means that all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_startup.moc"
