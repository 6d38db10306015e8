/*
 * Runs the program from its raw arguments to its exit status. start_application goes through two
 * guarded blocks: the first prepares scaling, the application object, the data folder with its
 * lock and the log; the second opens the settings, makes the window and runs the event loop. The
 * variable step names the phase under way and ends up in the error text of both. The order
 * matters: Qt takes the scaling variables when the application object is made, and the log file is
 * opened only once the lock has settled who uses the folder.
 */
#include "app/shell/startup.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/common/app_paths.h"
#include "app/common/credential_store.h"
#include "app/common/settings.h"
#include "app/common/ui_prompts.h"
#include "app/shell/crash_handler.h"
#include "app/shell/instance_lock.h"
#include "app/shell/log_file.h"
#include "app/shell/program_information.h"
#include "app/shell/q_application_key_bind.h"
#include "app/widgets/focus_frame_style.h"
#include "app/window/user_interface.h"
#include "hlapi/kvdm/registers.h"

namespace {

constexpr const char* AUTO_SCALE = "QT_AUTO_SCREEN_SCALE_FACTOR";
constexpr const char* SCALE = "QT_SCALE_FACTOR";

// The value part of "key=value": after the first "=" up to the next one, trailing blanks cut.
QString lineValue(const QString& line) {
    // "screen_scale_factor = 1 " gives " 1" and "a=b=c" gives "b"; a line without "=" gives an
    // empty string.
    const QStringList parts = line.split(QLatin1Char('='));
    QString value = parts.size() > 1 ? parts.at(1) : QString();
    while (!value.isEmpty() && value.back().isSpace()) value.chop(1);
    return value;
}

}  // namespace

bool set_environment_variables(const QString& settingsFile) {
    hlapi::logger().info("Opening environment variables from config file.");
    QFile file(settingsFile);
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&file);
        in.setCodec("UTF-8");
        while (!in.atEnd()) {
            const QString line = in.readLine();
            // Plain substring tests: the key may stand anywhere in the line, and a later match
            // replaces the value of an earlier one.
            if (line.contains(QLatin1String("screen_scale_factor"))) {
                qputenv(AUTO_SCALE, lineValue(line).toLocal8Bit());
            } else if (line.contains(QLatin1String("qt_scale_factor"))) {
                qputenv(SCALE, lineValue(line).toLocal8Bit());
            }
        }
        // The environment is asked, not the file, so a value set before the program started also
        // counts when the file opened but has no such line.
        if (qEnvironmentVariableIsSet(AUTO_SCALE)) {
            const QString autoScale = qEnvironmentVariable(AUTO_SCALE);
            bool isNumber = false;
            // Leading blanks left by lineValue are cut here. "1" and "2" both give a true flag,
            // "0" a false one.
            const long long flag = autoScale.trimmed().toLongLong(&isNumber);
            if (!isNumber) {
                throw std::invalid_argument("The value of screen_scale_factor in " +
                                            settingsFile.toStdString() + " is not a whole number: \"" +
                                            autoScale.toStdString() + "\"");
            }
            return flag != 0;
        }
    }
    hlapi::logger().info("Error loading config file, using default environment variables.");
    // Reached when the file cannot be opened, or when neither it nor the environment gave an
    // automatic value; a qt_scale_factor read above is then replaced as well.
    qputenv(AUTO_SCALE, "1");
    qputenv(SCALE, "0");
    return false;
}

bool set_environment_variables() {
    return set_environment_variables(appDirPath(QString::fromLatin1(Settings::CONFIG_FILE_NAME)));
}

const QString DATA_FOLDER_NOTICE_TITLE = QStringLiteral("Data folder not writable");

QString dataFolderNotice(const QString& folder, const QString& reason) {
    // Both values go into one arg() call, so a folder name that contains "%2" is not taken for the
    // place of the reason.
    return QStringLiteral(
               "The data folder %1 cannot be written (%2).\n\nKVST runs without its "
               "single-instance lock, and it cannot save its settings, scan presets or log "
               "there.")
        .arg(QDir::toNativeSeparators(folder), reason);
}

std::unique_ptr<InstanceLock> take_data_folder(const QStringList& arguments, bool& writable) {
    const QString dir = appDirPath();
    std::optional<QString> unwritable;
    // mkpath also succeeds when the folder is already there, so an existing folder goes on to the
    // lock attempt.
    if (!QDir().mkpath(dir)) {
        unwritable = QStringLiteral("it cannot be created");
    } else {
        try {
            writable = true;
            return acquire_lockfile(appDirPath(QStringLiteral("kvst.lock")),
                                    appDirPath(QStringLiteral("pid.txt")), arguments);
        } catch (const LockUnavailable& failure) {
            unwritable = failure.reason();
        }
    }
    // Safe without the lock: no instance can write this folder, so none can spoil another's files.
    writable = false;
    // unwritable has a value here: a failed mkpath and a caught LockUnavailable are the only ways
    // to this line.
    const QString text = dataFolderNotice(dir, *unwritable);
    hlapi::logger().warning(text.toStdString());
    UiPrompts::warning(nullptr, DATA_FOLDER_NOTICE_TITLE, text);
    return nullptr;
}

hlapi::Logger& setup_application(QApplication& application, bool folderWritable) {
    hlapi::Logger& root = hlapi::Logger::root();
    const QString logPath = appDirPath(QStringLiteral("output.log"));
    try {
        attachLogFile(root, std::make_shared<LogFile>(logPath));
    } catch (const std::runtime_error&) {
        // In a folder known to be unwritable (and said so) the log goes to standard error.
        if (folderWritable) throw;
        attachStderrLog(root);
    }
    const QStringList arguments = application.arguments();
    if (arguments.contains(QStringLiteral("--debug"))) {
        attachStderrLog(root);
    } else if (arguments.contains(QStringLiteral("--export-kvdm"))) {
        const std::string table = hlapi::exportRegisterTableCsv();
        std::fwrite(table.data(), 1, table.size(), stdout);
        std::fflush(stdout);
    }
    const QString previous = QDir::currentPath();
    const QString programDir = QCoreApplication::applicationDirPath();
    // From here on relative paths start at the program's folder; previous serves only the error
    // text.
    if (!QDir::setCurrent(programDir)) {
        throw std::runtime_error("Cannot change the working directory from " + previous.toStdString() +
                                 " to " + programDir.toStdString());
    }
    root.info("Set CWD to " + programDir.toStdString());
    return root;
}

void present_main_window(UserInterface& window) {
    window.check_version();
    window.show();
}

int start_application(int& argc, char** argv) {
    if (const auto status = answerBeforeStart(argc, argv)) return *status;
    // Declared outside both blocks, since the crash dialog and the main window need it and it must
    // outlive the widgets.
    std::unique_ptr<QApplicationKeyBind> application;
    std::unique_ptr<InstanceLock> lock;
    // Has to name the same file that take_data_folder passes to acquire_lockfile, because
    // release_lockfile deletes it at the end.
    const QString pidPath = appDirPath(QStringLiteral("pid.txt"));
    bool logReady = false;
    const char* step = "reading the scaling environment";

    // Steps up to the log: a failure here ends in the crash dialog.
    try {
        const bool highDpi = set_environment_variables();
        step = "making the application object";
        application = std::make_unique<QApplicationKeyBind>(highDpi, argc, argv);
        // Set right after construction, so that failures in event handlers during the rest of
        // start-up reach the crash dialog too. The texts are copied into QString, as the kind
        // pointer is good only during the call.
        application->setFailureHandler([](const char* kind, const char* what, const QString& trace) {
            CrashHandler(QString::fromUtf8(kind), QString::fromUtf8(what), trace);
        });
        QCoreApplication::setApplicationName(QStringLiteral("KVST"));
        QCoreApplication::setOrganizationName(QStringLiteral("Varmolen"));
        QCoreApplication::setOrganizationDomain(QStringLiteral("varmolen.com"));
        useApplicationStyle();

        step = "taking the user data directory and the single-instance lock";
        bool folderWritable = true;
        try {
            lock = take_data_folder(application->arguments(), folderWritable);
        } catch (const AnotherInstance&) {
            // AnotherInstance is a runtime_error, so without this inner catch it would be shown as
            // a crash. lock is still empty here, and returning at once leaves the other instance's
            // pid file alone.
            InstanceFail().show();
            return 0;
        }

        step = "setting up the log";
        setup_application(*application, folderWritable);
        logReady = true;
    } catch (const std::exception& failure) {
        // Before the log file exists the line would go nowhere; standard error keeps it.
        if (!logReady) attachStderrLog(hlapi::Logger::root());
        const std::string trace = std::string("while ") + step;
        hlapi::logger().error(std::string("Application encountered internal error. ") +
                              exceptionKind(failure).toStdString() + ": " + failure.what() + " (" + trace +
                              ")");
        // There is no application object when reading the scaling values failed, for example on
        // "screen_scale_factor=x", but the dialog needs one. The arguments are static because Qt
        // keeps references to them beyond this block.
        if (!application) {
            static int fallbackArgc = 1;
            static char name[] = "kvst";
            static char* fallbackArgv[] = {name, nullptr};
            application = std::make_unique<QApplicationKeyBind>(false, fallbackArgc, fallbackArgv);
        }
        CrashHandler(exceptionKind(failure), QString::fromUtf8(failure.what()),
                     QString::fromStdString(trace));
    }

    int status = 0;
    try {
        step = "opening the settings";
        const QString dir = appDirPath();
        // Declared before the window, so it is destroyed after it.
        Settings settings(appDirPath(QString::fromLatin1(Settings::CONFIG_FILE_NAME)));
        settings.check_version(dir);
        hlapi::logger().info(QFileInfo::exists(settings.fileName())
                                 ? "Loading KVST config settings."
                                 : "KVST config does not exist in local config, creating default config.");
        hlapi::logger().info("AppDir path = " + dir.toStdString());

        step = "setting the log level";
        // Parsed with a check, because a plain toInt() would quietly turn an unreadable value into
        // 0. A missing entry reads as "0"; "2" means debug, "yes" throws.
        const QString stored = settings.value(QStringLiteral("write_log_enabled"), 0).toString();
        bool isNumber = false;
        const long long writeLog = stored.trimmed().toLongLong(&isNumber);
        if (!isNumber) {
            throw std::invalid_argument("The stored value of write_log_enabled is not a whole number: \"" +
                                        stored.toStdString() + "\"");
        }
        const bool debug = writeLog != 0 || application->arguments().contains(QStringLiteral("--debug"));
        hlapi::Logger::root().setLevel(debug ? hlapi::LogLevel::Debug : hlapi::LogLevel::Warning);

        // Whether the credential store is there is known long before a dialog needs it (a
        // migration above that needed it has asked already).
        CredentialStore::startProbe();
        step = "making the main window";
        UserInterface window(settings);
        step = "checking for a newer version";
        present_main_window(window);
        step = "running the event loop";
        // Exceptions from event handlers go to the failure handler set above through
        // QApplicationKeyBind::notify and do not reach the catch below. A normal end gives status
        // 0 whatever exec() returns.
        QApplication::exec();
    } catch (const std::exception& failure) {
        hlapi::logger().error(std::string("Application terminated unexpected. ") +
                              exceptionKind(failure).toStdString() + ": " + failure.what() + " (while " +
                              step + ")");
        // The run failed: the exit status says so.
        status = 1;
    }
    // Reached after success and failure alike. The window and the settings ended with the block
    // above, so they are gone before another instance can get the lock.
    if (lock) release_lockfile(std::move(lock), pidPath);  // without a lock the pid file is not ours
    return status;
}
