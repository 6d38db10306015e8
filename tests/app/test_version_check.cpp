// The check for a newer program version: the comparison of version lines as a pure function,
// and the whole check against HTTPS servers of the test on its loopback range (the simulator's
// self-signed certificate, trusted by the test as its own authority): newer, same, older,
// garbage, unreachable, silent, untrusted; and start-up's last step, which shows the window
// after the time-out when the server never answers.
#include <QLabel>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/common/settings.h"
#include "app/common/ui_prompts.h"
#include "app/shell/startup.h"
#include "app/window/user_interface.h"
#include "app/window/version_check.h"
#include "hlapi/clock.h"
#include "hlapi/log.h"
#include "sim/certificate.h"
#include "support/loopback.h"
#include "support/test_folders.h"
#include "test_files.h"

namespace {

// Each role has its own address in the range, so a log line that names a host tells which server
// was meant. host() gives the std::string form for the HTTP library and address() the QString form
// for Qt.
constexpr kvst::apptest::LoopbackRange RANGE(141);
const std::string SERVER_ADDRESS = RANGE.host(1);
const QString SILENT_ADDRESS = RANGE.address(2);
// No server in this test listens here. Combined with the port of the running server, it gives a
// URL whose connection is refused.
const QString CLOSED_ADDRESS = RANGE.address(3);
const std::string UNTRUSTED_ADDRESS = RANGE.host(4);
// Stands in front of the package name as in a checksum list. The cases compare only version and
// platform, so the same prefix serves for every package.
constexpr const char* HASH = "0cc175b9c0f1b6a831c399e269772661  ";

// An HTTPS server of the version file on its own thread, with a certificate for its address.
class VersionServer {
public:
    // The order matters: the certificate and key files must exist before SSLServer reads them, and
    // the port must be bound before the thread starts to listen. The constructor returns only once
    // the server runs or listening has already ended, so a case can connect at once and a failed
    // start does not wait forever.
    explicit VersionServer(const std::string& address) : pem_(kvst::sim::makeSelfSignedCertificate(address)) {
        QVERIFY(dir_.isValid());
        writeFile(dir_.filePath("cert.pem"), QByteArray::fromStdString(pem_.certificate));
        writeFile(dir_.filePath("key.pem"), QByteArray::fromStdString(pem_.privateKey));
        server_ = std::make_unique<httplib::SSLServer>(dir_.filePath("cert.pem").toLocal8Bit().constData(),
                                                       dir_.filePath("key.pem").toLocal8Bit().constData());
        if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: certificate not usable");
        // Runs on a thread of the HTTP server, hence the lock shared with serve() and paths(). The
        // path is recorded before it is judged, so a request that gets the 404 still shows up in
        // paths().
        server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            paths_.push_back(request.path);
            if (request.path != "/KVST/md5_hash.txt") {
                response.status = 404;
                return;
            }
            response.status = status_;
            response.set_content(body_, "text/plain");
        });
        // The system picks a free port, so parallel runs do not collide; zero or a negative result
        // means that binding failed.
        port_ = server_->bind_to_any_port(address);
        if (port_ <= 0) throw std::runtime_error("test HTTPS server cannot listen on " + address);
        thread_ = std::thread([this] {
            server_->listen_after_bind();
            done_ = true;
        });
        while (!server_->is_running() && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~VersionServer() {
        // stop() is repeated until the thread reports through done_ that listening has ended, so
        // the join() after it cannot wait on a server that is still serving. The join must come
        // before the members go, because the handler uses them.
        while (!done_) {
            server_->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        thread_.join();
    }

    // Takes effect from the next request and stays until the next call. The default status also
    // clears a 404 that an earlier case has set.
    void serve(const std::string& body, int status = 200) {
        std::lock_guard lock(mutex_);
        body_ = body;
        status_ = status;
    }
    // Returns a copy made under the lock, so the caller can read it while the server goes on
    // recording.
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    QUrl url(const std::string& host) const { return url(QString::fromStdString(host)); }
    // The host is free but the port is always this server's. With a host other than the bound one
    // the URL leads to an address where this server does not listen, which failures() uses for its
    // refused connection.
    QUrl url(const QString& host) const { return QUrl(QStringLiteral("https://%1:%2").arg(host).arg(port_)); }
    const kvst::sim::PemPair& pem() const { return pem_; }

private:
    kvst::sim::PemPair pem_;
    QTemporaryDir dir_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    // Written by the server thread and read by the constructor and destructor without the mutex,
    // so it has to be atomic.
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::string body_;
    int status_ = 200;
    // Grows over all cases that share the server and is never cleared. Cases therefore look at the
    // last entry or at the growth in size, not at the whole list.
    std::vector<std::string> paths_;
};

// The test's own data folder: meta.txt with build 1.1.9 and the server file.
class DataFolder {
public:
    // Remembers the variable's earlier value before replacing it. The variable belongs to the
    // whole process, so the object must live as long as the code under test reads the folder, and
    // the destructor puts the old state back.
    DataFolder() : previous_(qgetenv("KVST_DATA_DIR")) {
        writeFile(dir_.filePath("meta.txt"), "name = KVST\nbuild = 1.1.9\n");
        qputenv("KVST_DATA_DIR", dir_.path().toLocal8Bit());
    }
    ~DataFolder() {
        // qgetenv() gives an empty array for an unset variable, so an empty earlier value is
        // restored by unsetting.
        if (previous_.isEmpty()) {
            qunsetenv("KVST_DATA_DIR");
        } else {
            qputenv("KVST_DATA_DIR", previous_);
        }
    }
    void setServer(const QByteArray& json) { writeFile(dir_.filePath(VersionCheck::SERVER_FILE), json); }
    void setServer(const QUrl& url) {
        setServer("{\"documentation_server\": \"" + url.toString().toUtf8() + "\"}");
    }
    void setMeta(const QByteArray& text) { writeFile(dir_.filePath("meta.txt"), text); }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
};

// Accepts connections and never answers (not even the TLS handshake).
class SilentServer {
public:
    // Port 0 lets the system choose one. The server works through the event loop of the test's own
    // thread, so newConnection arrives only while the code under test lets that loop run. The
    // accepted sockets stay children of the server: they remain open without an answer, and
    // contacted() can find them.
    SilentServer() {
        QVERIFY(server_.listen(QHostAddress(SILENT_ADDRESS), 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) socket->setParent(&server_);
        });
    }
    QUrl url() const {
        return QUrl(QStringLiteral("https://%1:%2").arg(SILENT_ADDRESS).arg(server_.serverPort()));
    }
    bool contacted() const { return !server_.findChildren<QTcpSocket*>().isEmpty(); }

private:
    QTcpServer server_;
};

bool anyLineContains(const hlapi::LogCapture& log, const QString& fragment) {
    return log.contains(fragment.toStdString());
}

QString logText(const hlapi::LogCapture& log) {
    QStringList lines;
    for (const std::string& line : log.lines()) lines << QString::fromStdString(line);
    return lines.join('\n');
}

}  // namespace

// All cases share one HTTPS server, created in initTestCase(), and each sets what it serves first.
// A DataFolder supplies the own version and the server address, a LogCapture collects the log
// lines, and ScriptedPrompts holds the notices that may appear. The served packages are for Linux
// wherever a case expects a notice, because the check compares only lines of its own platform.
class TestVersionCheck : public QObject {
    Q_OBJECT

    std::unique_ptr<VersionServer> server;

private slots:
    void initTestCase() {
        // The cases below decide for themselves whether the check is turned off.
        qunsetenv(VersionCheck::ENVIRONMENT);
        // Has to come before the TLS set-up, which takes the certificate from this server.
        server = std::make_unique<VersionServer>(SERVER_ADDRESS);
        // The test's server certificate is the one authority added to the system's.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(
            QSslCertificate::fromData(QByteArray::fromStdString(server->pem().certificate)));
        // The default applies to the whole process and to connections made afterwards. The server
        // of the case "untrusted certificate" makes its own certificate, which is not added here
        // and so stays unknown.
        QSslConfiguration::setDefaultConfiguration(tls);
    }
    void cleanupTestCase() { server.reset(); }

    void versionLines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The lines end differently, one with CR LF and one with LF; neither ending may leak into
        // the version or the platform.
        QTest::newRow("hash lines") << QString(HASH) + "KVST-v1.1.8-windows.zip\r\n" + HASH +
                                           "KVST-v1.1.8-linux.tar.gz\n"
                                    << "1.1.8 windows, 1.1.8 linux";
        // The version ends at the first dash after "KVST-v"; the platform follows the last dash,
        // ends at the next dot and is put in lower case. The parts between, "beta" and "3", are
        // dropped.
        QTest::newRow("further parts, capitals") << "KVST-v2.0.0-beta-3-LINUX.tar.gz"
                                                 << "2.0.0 linux";
        // The version comes from the first package name, 1.2, but the platform from behind the
        // last dash of the whole line, so the result mixes the two names.
        QTest::newRow("first occurrence on the line") << "x KVST-v1.2-mac.dmg KVST-v9.9-linux.zip"
                                                      << "1.2 linux";
        // The second line lacks the "v" after "KVST-", so it does not count as a version line
        // either.
        QTest::newRow("other lines") << "readme.txt\nKVST-1.1.8-linux.zip\n"
                                     << "";
        // Without a dash the text after "KVST-v" is first and last part at once: the version is
        // all of "1.1.8.zip", and the platform is what stands before its first dot, "1".
        QTest::newRow("no dash") << "KVST-v1.1.8.zip"
                                 << "1.1.8.zip 1";
    }
    void versionLines() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QStringList found;
        for (const VersionLine& line : VersionCheck::versionLines(text))
            found << line.version + " " + line.platform;
        QCOMPARE(found.join(", "), expected);
    }

    void newerVersion_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("own");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("expected");  // "" none, "!" the comparison fails
        // Compared as texts, "1.1.10" would come before "1.1.9" and no update would be found.
        QTest::newRow("10 against 9 as numbers") << "KVST-v1.1.10-windows.zip"
                                                 << "1.1.9"
                                                 << "windows"
                                                 << "1.1.10";
        QTest::newRow("other platform") << "KVST-v1.1.10-linux.tar.gz"
                                        << "1.1.9"
                                        << "windows"
                                        << "";
        QTest::newRow("own newer") << "KVST-v1.1.9-windows.zip"
                                   << "1.1.10"
                                   << "windows"
                                   << "";
        QTest::newRow("same") << "KVST-v1.1.9-windows.zip"
                              << "1.1.9"
                              << "windows"
                              << "";
        // The first three parts are equal, so the extra fourth part decides for the remote
        // version; the next row is the reverse.
        QTest::newRow("remote has more parts") << "KVST-v1.1.9.1-linux.zip"
                                               << "1.1.9"
                                               << "linux"
                                               << "1.1.9.1";
        QTest::newRow("own has more parts") << "KVST-v1.1.9-linux.zip"
                                            << "1.1.9.1"
                                            << "linux"
                                            << "";
        // The second parts, 0 against 1, settle it. The third, where 20 is greater than 0, must no
        // longer count.
        QTest::newRow("a smaller part ends it") << "KVST-v1.0.20-linux.zip"
                                                << "1.1.0"
                                                << "linux"
                                                << "";
        // 2 against 1 settles it at once, although both later parts are smaller than the own 9.
        QTest::newRow("a greater part ends it") << "KVST-v2.0.0-linux.zip"
                                                << "1.9.9"
                                                << "linux"
                                                << "2.0.0";
        QTest::newRow("platform in capitals") << "KVST-v1.2.0-Linux.zip"
                                              << "1.1.9"
                                              << "linux"
                                              << "1.2.0";
        // 1.1.8 is passed over as older and 1.2.0 ends the search. The list is not searched for
        // its highest version, so 1.3.0 is not reported.
        QTest::newRow("first newer line wins")
            << "KVST-v1.1.8-linux.zip\nKVST-v1.2.0-linux.zip\nKVST-v1.3.0-linux.zip"
            << "1.1.9"
            << "linux"
            << "1.2.0";
        QTest::newRow("not a number") << "KVST-v1.x.0-linux.zip"
                                      << "1.1.9"
                                      << "linux"
                                      << "!";
        QTest::newRow("own not a number") << "KVST-v1.2.0-linux.zip"
                                          << "testing"
                                          << "linux"
                                          << "!";
        // "junk" would fail as a number, so an empty result shows that the platform is filtered
        // before the version is read.
        QTest::newRow("other platform is not evaluated") << "KVST-vjunk-windows.zip"
                                                         << "1.1.9"
                                                         << "linux"
                                                         << "";
        QTest::newRow("mac") << "KVST-v1.2.0-mac.dmg"
                             << "1.1.9"
                             << "mac"
                             << "1.2.0";
    }
    void newerVersion() {
        QFETCH(QString, text);
        QFETCH(QString, own);
        QFETCH(QString, platform);
        QFETCH(QString, expected);
        // A row marked "!" must end in std::invalid_argument: an ordinary return fails at the
        // first check, and an exception in any other row fails in the handler with its message. An
        // absent result is turned into an empty string to match the table.
        try {
            const std::optional<QString> newer = VersionCheck::newerVersion(text, own, platform);
            QVERIFY2(expected != "!", "the comparison should have failed");
            QCOMPARE(newer.value_or(QString()), expected);
        } catch (const std::invalid_argument& failure) {
            QVERIFY2(expected == "!", failure.what());
        }
    }

    // Without a "build" to compare with, a line for the platform cannot be evaluated; lines of
    // other platforms need none.
    void noOwnBuild() {
        QVERIFY_EXCEPTION_THROWN(VersionCheck::newerVersion("KVST-v1.2.0-linux.zip", std::nullopt, "linux"),
                                 std::invalid_argument);
        QVERIFY(!VersionCheck::newerVersion("KVST-v1.2.0-mac.dmg", std::nullopt, "linux"));
    }

    // The expected name is fixed, so this test holds only for a Linux build, as do the cases that
    // expect a notice for a Linux package.
    void platform() { QCOMPARE(VersionCheck::platformName(), QStringLiteral("linux")); }

    // The server comes from the data file; one that is missing or names no https address is
    // reported naming the file, and there is no server to ask.
    void configuredServer() {
        DataFolder data;
        data.setServer(QUrl("https://docs.example.test/base"));
        QCOMPARE(VersionCheck::configuredServer().value_or(QUrl()), QUrl("https://docs.example.test/base"));
        // In order: an address without TLS, a file without the expected key, and JSON that breaks
        // off. All three must lead to the same log line.
        for (const QByteArray& bad :
             {QByteArray("{\"documentation_server\": \"http://docs.example.test\"}"),
              QByteArray("{\"server\": \"https://docs.example.test\"}"), QByteArray("{")}) {
            // A new capture for each file, so that the line logged for the one before cannot
            // satisfy the check.
            hlapi::LogCapture log;
            data.setServer(bad);
            QVERIFY2(!VersionCheck::configuredServer(), bad.constData());
            QVERIFY2(anyLineContains(log, QStringLiteral("version_server.json names no https address")),
                     qPrintable(logText(log)));
        }
    }

    // Against the test's HTTPS server: the file is fetched from the folder "KVST"; only a newer
    // package for this platform shows the notice.
    void againstTheServer_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("notice");  // the latest version the notice names, or ""
        QTest::addColumn<QString>("error");   // the error line expected, or ""
        // The Windows line comes first and is just as new; the notice must come from the Linux
        // line.
        QTest::newRow("newer") << QByteArray(HASH) + "KVST-v1.1.10-windows.zip\n" + HASH +
                                      "KVST-v1.1.10-linux.tar.gz\n"
                               << "1.1.10"
                               << "";
        QTest::newRow("same") << QByteArray(HASH) + "KVST-v1.1.9-linux.tar.gz\n"
                              << ""
                              << "";
        // The Mac package is newer than 1.1.9 but belongs to another platform, so it causes no
        // notice.
        QTest::newRow("older") << QByteArray(HASH) + "KVST-v1.1.8-linux.tar.gz\n" + HASH +
                                      "KVST-v1.1.10-mac.dmg"
                               << ""
                               << "";
        QTest::newRow("no package lines") << QByteArray("<html>maintenance</html>") << ""
                                          << "";
        // The first parts are equal, 1 and 1, so the comparison goes on to "one" and fails there.
        QTest::newRow("garbage version")
            << QByteArray(HASH) + "KVST-v1.one.2-linux.tar.gz\n"
            << ""
            << "Could not parse version data from " + RANGE.address(1) + " (version part";
        // The bytes 0xFF and 0xFE never occur in UTF-8. The whole file is refused, although the
        // package name before them is valid and newer, and it is logged as a failed connection,
        // not as a parse error.
        QTest::newRow("not UTF-8") << QByteArray("KVST-v1.2.0-linux.zip \xff\xfe\n") << ""
                                   << "Could not connect to " + RANGE.address(1) +
                                          " (the file is not UTF-8 text)";
    }
    void againstTheServer() {
        QFETCH(QByteArray, body);
        QFETCH(QString, notice);
        QFETCH(QString, error);
        // Generous: these answers must arrive within the time-out even on a loaded machine.
        hlapi::ScopedClockScale clock(20);
        DataFolder data;
        data.setServer(server->url(SERVER_ADDRESS));
        server->serve(body.toStdString());
        hlapi::LogCapture log;
        ScriptedPrompts prompts;
        // A notice is scripted only where one is expected. Below, pending() shows that it did
        // appear, and the size of asked() that nothing else did.
        if (!notice.isEmpty()) prompts.ok(QStringLiteral("the latest version is %1.").arg(notice));
        QLabel label;
        kvst::apptest::TestDataFolders folders;

        VersionCheck::runConfigured(nullptr, &label, *folders.settings());

        QCOMPARE(label.text(), QStringLiteral("v1.1.9"));
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(prompts.asked().size(), notice.isEmpty() ? 0 : 1);
        if (!notice.isEmpty())
            QVERIFY(prompts.asked()[0].text.contains(QStringLiteral("You are running version 1.1.9")));
        QVERIFY(anyLineContains(log, QStringLiteral("Checking for updates...")));
        if (error.isEmpty()) {
            QVERIFY2(!anyLineContains(log, QStringLiteral("Could not")), qPrintable(logText(log)));
        } else {
            QVERIFY2(anyLineContains(log, error), qPrintable(logText(log)));
        }
        // Earlier rows have left their paths in the list, so only the last one is looked at.
        QCOMPARE(server->paths().back(), std::string("/KVST/md5_hash.txt"));
    }

    // Turned off, by the setting or by the environment (which wins), the check looks up and
    // contacts nothing, shows no notice, and says in the log that it is off; the label still
    // shows the own version.
    void turnedOff_data() {
        QTest::addColumn<QVariant>("setting");     // invalid: nothing stored
        QTest::addColumn<QString>("environment");  // "-": not set
        QTest::addColumn<bool>("checks");
        QTest::newRow("default") << QVariant() << "-" << true;
        QTest::newRow("setting 0") << QVariant(0) << "-" << false;
        QTest::newRow("setting 2") << QVariant(2) << "-" << true;
        // A stored text "0" must turn the check off just like the number in the row "setting 0".
        QTest::newRow("setting 0 as text") << QVariant("0") << "-" << false;
        QTest::newRow("environment 0") << QVariant(2) << "0" << false;
        // The word counts like 0, and its capital letter makes no difference.
        QTest::newRow("environment off") << QVariant() << "Off" << false;
        QTest::newRow("environment on wins") << QVariant(0) << "1" << true;
    }
    void turnedOff() {
        QFETCH(QVariant, setting);
        QFETCH(QString, environment);
        QFETCH(bool, checks);
        hlapi::ScopedClockScale clock(20);
        DataFolder data;
        data.setServer(server->url(SERVER_ADDRESS));
        // Far above the own 1.1.9, so a check that runs although it is turned off would also give
        // itself away by a notice.
        server->serve("KVST-v9.0.0-linux.tar.gz");
        kvst::apptest::TestDataFolders folders;
        const std::unique_ptr<Settings> settings = folders.settings();
        if (setting.isValid()) settings->setValue(QString::fromLatin1(VersionCheck::ENABLED_KEY), setting);
        if (environment != "-") qputenv(VersionCheck::ENVIRONMENT, environment.toUtf8());
        // The list already holds the requests of earlier cases, so the case counts growth: exactly
        // one request when the check is on, none when it is off.
        const size_t before = server->paths().size();
        hlapi::LogCapture log;
        ScriptedPrompts prompts;
        if (checks) prompts.ok(QStringLiteral("the latest version is 9.0.0."));
        QLabel label;
        VersionCheck::runConfigured(nullptr, &label, *settings);
        // Removed before the first comparison, because a failing QCOMPARE leaves the function at
        // once and the variable would then affect the cases that follow.
        qunsetenv(VersionCheck::ENVIRONMENT);

        QCOMPARE(label.text(), QStringLiteral("v1.1.9"));
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(server->paths().size(), before + (checks ? 1 : 0));
        QCOMPARE(anyLineContains(log, QStringLiteral("The check for a newer version is turned off")),
                 !checks);
        QCOMPARE(anyLineContains(log, QStringLiteral("Checking for updates...")), checks);
    }

    // A server folder given with a path and a final "/" keeps that path.
    void serverWithAPath() {
        hlapi::ScopedClockScale clock(20);
        server->serve("KVST-v1.1.9-linux.tar.gz");
        // The server answers this path with 404, since it serves only "/KVST/md5_hash.txt", but it
        // records the path first, and that record is all the case looks at. The final "/" must not
        // lead to a double one.
        VersionCheck(QUrl(server->url(SERVER_ADDRESS).toString() + "/docs/")).fetch();
        QCOMPARE(server->paths().back(), std::string("/docs/KVST/md5_hash.txt"));
    }

    // Unreachable, refusing to serve, a certificate nobody vouches for: "Could not connect to"
    // the host, and no notice.
    void failures_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("status");
        QTest::newRow("nothing listens") << CLOSED_ADDRESS << 200;
        QTest::newRow("not found") << QString::fromStdString(SERVER_ADDRESS) << 404;
        QTest::newRow("untrusted certificate") << QString::fromStdString(UNTRUSTED_ADDRESS) << 200;
    }
    void failures() {
        QFETCH(QString, host);
        QFETCH(int, status);
        hlapi::ScopedClockScale clock(20);
        // The body names a newer version in every row, so a failure that was ignored would show up
        // as a notice.
        server->serve("KVST-v9.0.0-linux.tar.gz", status);
        std::unique_ptr<VersionServer> untrusted;
        QUrl url = server->url(host);
        // The shared server's certificate is trusted, so this row needs a second server with its
        // own certificate, and the URL must take that server's port.
        if (host.toStdString() == UNTRUSTED_ADDRESS) {
            untrusted = std::make_unique<VersionServer>(UNTRUSTED_ADDRESS);
            untrusted->serve("KVST-v9.0.0-linux.tar.gz");
            url = untrusted->url(host);
        }
        hlapi::LogCapture log;
        ScriptedPrompts prompts;
        VersionCheck(url).run(nullptr, nullptr);
        QCOMPARE(prompts.asked().size(), 0);
        QVERIFY2(anyLineContains(log, QStringLiteral("Could not connect to %1 (").arg(host)),
                 qPrintable(logText(log)));
        // An empty list shows that the connection ended in the TLS handshake, before any request
        // was sent.
        if (untrusted) QVERIFY(untrusted->paths().empty());
    }

    // Start-up's last step with a server that accepts and never answers: the check gives up
    // after its time-out (the time-out's own line), and the window is shown.
    void startUpGoesOnWhenTheServerNeverAnswers() {
        // Shortens the real wait for the time-out; the log line checked below still names the
        // unscaled 3 s.
        hlapi::ScopedClockScale clock(0.01);
        SilentServer silent;
        DataFolder data;
        data.setServer(silent.url());
        kvst::apptest::TestDataFolders folders;
        const std::unique_ptr<Settings> settings = folders.settings();
        UserInterface window(*settings);
        hlapi::LogCapture log;
        ScriptedPrompts prompts;

        present_main_window(window);

        // Shows that the check really reached the server and waited, since a refused connection
        // would also let the window appear.
        QVERIFY(silent.contacted());
        QVERIFY2(anyLineContains(log, "Could not connect to " + RANGE.address(2) + " (no answer within 3 s)"),
                 qPrintable(logText(log)));
        QVERIFY(window.isVisible());
        QCOMPARE(window.findChild<QLabel*>("versionLabel")->text(), QStringLiteral("v1.1.9"));
        QCOMPARE(prompts.asked().size(), 0);
    }

    // A meta.txt without "build": the label says "testing"; a line for this platform cannot be
    // compared.
    void withoutBuild() {
        hlapi::ScopedClockScale clock(20);
        DataFolder data;
        // Replaces the meta.txt written by the constructor of DataFolder, which has a build.
        data.setMeta("name = KVST\n");
        data.setServer(server->url(SERVER_ADDRESS));
        // The package is for this platform, so the comparison cannot be skipped and has to fail
        // for lack of an own version.
        server->serve("KVST-v1.2.0-linux.tar.gz");
        hlapi::LogCapture log;
        ScriptedPrompts prompts;
        QLabel label;
        kvst::apptest::TestDataFolders folders;
        VersionCheck::runConfigured(nullptr, &label, *folders.settings());
        QCOMPARE(label.text(), QStringLiteral("vtesting"));
        QVERIFY2(anyLineContains(log, "Could not parse version data from " + RANGE.address(1)),
                 qPrintable(logText(log)));
        QCOMPARE(prompts.asked().size(), 0);
    }
};

// The cases create a QLabel and the main window, which need a full QApplication.
QTEST_MAIN(TestVersionCheck)
#include "test_version_check.moc"
