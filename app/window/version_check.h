#pragma once
// The check for a newer program version, run once at start-up before the main window is shown.
// It fetches the list of published packages ("md5_hash.txt" in the folder "KVST" of the maker's
// documentation server) over HTTPS with certificate verification, and announces the first
// package for this platform whose version is newer than the own "build" of "meta.txt".
//
// The server's address comes from the data file "branding/version_server.json" (member
// "documentation_server"), so that an installation, and a test, can name another server.
// The check can be turned off: by the setting version_check_enabled (0), or for scripts and
// closed sites by the environment variable KVST_VERSION_CHECK=0, which wins over the setting.
// Turned off, nothing is looked up or contacted at all.
//
// Threads: GUI thread only. The fetch waits in a local event loop for at most TIMEOUT nominal
// seconds of the library clock, so start-up is never held for long and the window keeps
// painting meanwhile.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

class QLabel;
class QWidget;

namespace hlapi {
class ConfigProvider;
}

// One package line of the version file: "KVST-v" followed by version, "-", further parts, the
// last one the platform, "." and a file extension (1.1.8-windows.zip).
struct VersionLine {
    QString version;   // the text before the first "-"
    QString platform;  // the last "-" part up to its first ".", in lower case
};

class VersionCheck {
public:
    static constexpr const char* SERVER_FILE = "branding/version_server.json";
    static constexpr const char* SERVER_MEMBER = "documentation_server";
    static constexpr const char* VERSION_FILE = "KVST/md5_hash.txt";
    static constexpr const char* LINE_MARKER = "KVST-v";
    // Nominal seconds the fetch may take, all of it: name lookup, connection, TLS and transfer.
    static constexpr double TIMEOUT = 3;
    static constexpr const char* ENABLED_KEY = "version_check_enabled";
    static constexpr const char* ENVIRONMENT = "KVST_VERSION_CHECK";

    // The check against the documentation server at server (an https address; an invalid one
    // skips the fetch).
    explicit VersionCheck(QUrl server);

    // The server named by the data file, or nothing (logged at error level, naming the file and
    // what is wrong with it) when the file is missing, unreadable or names no https address.
    static std::optional<QUrl> configuredServer();

    // "windows", "linux" or "mac".
    static QString platformName();

    // The package lines of a version file, in file order.
    static std::vector<VersionLine> versionLines(const QString& text);
    // Whether remote is newer than own: both split at ".", each part a whole number, compared
    // from the first part on; with all shared parts equal, a remote of more parts is newer.
    // Throws std::invalid_argument naming a part that is not a whole number.
    static bool isOutdated(const QString& remote, const QString& own);
    // The version of the first package line for platform that is newer than ownBuild, if any.
    // Throws std::invalid_argument when such a line cannot be compared (a part that is not a
    // whole number, or no own build while a line for the platform exists).
    static std::optional<QString> newerVersion(const QString& text, const std::optional<QString>& ownBuild,
                                               const QString& platform);

    struct Fetched {
        std::optional<QString> text;  // the file decoded as UTF-8, when that worked
        QString failure;              // else why not
    };
    // Fetches and decodes the version file; waits at most TIMEOUT nominal seconds.
    Fetched fetch() const;

    // The whole check: versionLabel (when given) shows "v" and the own version ("testing" when
    // "meta.txt" has no "build"); "Checking for updates..." is logged; an unreachable server
    // logs "Could not connect to " and its host name, a file that cannot be evaluated "Could not
    // parse version data from " and its host name (both at error level, with the reason); a
    // newer package shows the update notice (UpdateAvailable) over parent.
    void run(QWidget* parent, QLabel* versionLabel) const;

    // Whether the check may run: when KVST_VERSION_CHECK is set, not if it says off (0, false,
    // off, no, in any case); else not if the setting version_check_enabled is the number 0.
    static bool enabled(const hlapi::ConfigProvider& settings);
    static bool saysOff(const QString& value);

    // run() against the configured server when the check is enabled; without a server, or turned
    // off, only the label is set (and the data file's fault, or that the check is off, logged).
    static void runConfigured(QWidget* parent, QLabel* versionLabel, const hlapi::ConfigProvider& settings);

    const QUrl& server() const { return server_; }

private:
    // "v" and the own version ("testing" when "meta.txt" has no "build"); the own build.
    static std::optional<QString> showOwnVersion(QLabel* versionLabel);

    QUrl server_;
};
