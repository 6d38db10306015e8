// The credential store where the session bus has no usable Secret Service. ctest runs this test
// in a session bus of its own with nothing on it (bare-session-bus.conf); each case looks at it
// bare, then with the Secret Service's name owned by a process that never answers
// (kvst_test_silent_bus_name). Either way the store is found missing once, with one warning in
// the log, and every call fails at once with the reason: none waits for the bus's time-out, and
// none reaches the service that hangs. The scan dialog opens with its saved presets and tells
// once that their secrets will not be remembered.
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "app/common/credential_store.h"
#include "app/common/secret_service_probe.h"
#include "app/common/settings.h"
#include "app/common/ui_prompts.h"
#include "app/scan/d_network_scan.h"
#include "hlapi/log.h"
#include "support/modal_driver.h"
#include "support/test_folders.h"

using kvst::apptest::DialogHandle;

namespace {

const QString SECRET_SERVICE = QString::fromLatin1(SecretServiceProbe::SECRET_SERVICE);

// The Secret Service's name, owned by a process that answers no call to it.
class SilentService {
public:
    SilentService() {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(KVST_SILENT_BUS_NAME), {SECRET_SERVICE});
        // The name is its own once it says so; a generous backstop only.
        while (!process_.canReadLine() && process_.waitForReadyRead(60000)) {
        }
        owned_ = process_.readLine().trimmed() == "owned";
    }
    ~SilentService() {
        process_.kill();
        process_.waitForFinished();
    }
    bool owned() const { return owned_; }

    // The calls that reached the service, in order. Asked on the application's own connection,
    // after everything it sent before: the service has seen all of that when it answers.
    QStringList received() const {
        const QDBusMessage call = QDBusMessage::createMethodCall(SECRET_SERVICE, QStringLiteral("/"),
                                                                 QStringLiteral("org.kvst.test.Silent"),
                                                                 QStringLiteral("Received"));
        const QDBusReply<QStringList> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 60000);
        return reply.isValid() ? reply.value() : QStringList{"<no answer: " + reply.error().message() + ">"};
    }

private:
    QProcess process_;
    bool owned_ = false;
};

const QString PROBE_CALL = QStringLiteral("org.freedesktop.DBus.Properties.Get");

int linesWith(const hlapi::LogCapture& log, const std::string& fragment) {
    const auto lines = log.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(fragment) != std::string::npos;
    }));
}

}  // namespace

class TestCredentialStore : public QObject {
    Q_OBJECT

    std::unique_ptr<kvst::apptest::TestDataFolders> folders;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<SilentService> silent;

    // The case's bus: bare, or with the service that never answers.
    void setUpBus(bool hangs) {
        if (!qEnvironmentVariableIsSet("KVST_BARE_SESSION_BUS"))
            QSKIP("needs a session bus of its own (ctest runs it in one through dbus-run-session)");
        if (hangs) {
            silent = std::make_unique<SilentService>();
            QVERIFY(silent->owned());
        }
        CredentialStore::setProbeService({});  // the platform's usual names, found out afresh
    }

    static void addBuses() {
        QTest::addColumn<bool>("hangs");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no secret service")
            << false << "nothing on the D-Bus session bus provides " + SECRET_SERVICE;
        QTest::newRow("one that never answers") << true << SECRET_SERVICE + " did not answer";
    }

private slots:
    void initTestCase() { UiPrompts::setUnattended(true); }

    void init() {
        folders = std::make_unique<kvst::apptest::TestDataFolders>();
        settings = folders->settings();
    }
    void cleanup() {
        settings.reset();
        folders.reset();
        silent.reset();
    }

    // Found out once, while the events go on; then every call fails at once with the reason, and
    // the log and the notice say it once.
    void everyCallFailsAtOnce_data() { addBuses(); }
    void everyCallFailsAtOnce() {
        QFETCH(bool, hangs);
        QFETCH(QString, reason);
        setUpBus(hangs);
        hlapi::LogCapture log;
        bool eventsWentOn = false;
        QTimer::singleShot(0, this, [&] { eventsWentOn = true; });
        QVERIFY(!CredentialStore::available());
        QVERIFY(eventsWentOn);

        for (int round = 0; round < 2; ++round) {
            QString writeError, readError, removeError;
            QVERIFY(!CredentialStore::write(QStringLiteral("site/webapi_password"), QStringLiteral("s"),
                                            &writeError));
            QVERIFY(!CredentialStore::read(QStringLiteral("site/webapi_password"), &readError));
            QVERIFY(!CredentialStore::remove(QStringLiteral("site/webapi_password"), &removeError));
            for (const QString& error : {writeError, readError, removeError}) {
                QVERIFY2(error.startsWith("No credential store: " + reason), qPrintable(error));
            }
        }
        QCOMPARE(linesWith(log, "No credential store"), 1);
        QVERIFY(log.contains("the passwords and RC4 keys of scan presets will not be remembered"));

        const std::optional<QString> notice = CredentialStore::takeUnavailableNotice();
        QVERIFY(notice);
        QVERIFY2(notice->contains("will not be remembered"), qPrintable(*notice));
        QVERIFY2(notice->contains(reason), qPrintable(*notice));
        QVERIFY(!CredentialStore::takeUnavailableNotice());
        // The one call that reached the service is the probe's own.
        if (silent) QCOMPARE(silent->received(), QStringList{PROBE_CALL});
    }

    // Two saved presets: the dialog opens with them (their secrets empty, from nowhere), tells
    // once that secrets will not be remembered, and asks the store nothing; the next opening
    // tells nothing.
    void scanDialogOpensWithItsPresets_data() { addBuses(); }
    void scanDialogOpensWithItsPresets() {
        QFETCH(bool, hangs);
        setUpBus(hangs);
        hlapi::Value presets = hlapi::Value::array();
        for (const char* name : {"Hall A", "Hall B"})
            presets.push_back(
                {{"name", name}, {"ip_input", std::string("10.1.1.") + (name[5] == 'A' ? "1" : "2")}});
        settings->writeScanPresets(presets);  // the secrets cannot go anywhere: the file holds the rest

        ScriptedPrompts prompts;
        prompts.ok("will not be remembered");
        for (int opening = 0; opening < 2; ++opening) {
            DNetworkScan dialog(*settings);
            dialog.show();
            DialogHandle d(&dialog);
            d.choose("i_login_picker", "Hall B");
            QCOMPARE(d.child<QLineEdit>("f_ip")->text(), QStringLiteral("10.1.1.2"));
            QCOMPARE(d.child<QLineEdit>("f_password")->text(), QString());
            QCOMPARE(d.child<QLineEdit>("f_rc4")->text(), QString());
            QTRY_COMPARE_WITH_TIMEOUT(prompts.pending(), 0, 30000);
        }
        const QList<PromptRecord> asked = prompts.asked();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.front().kind, PromptKind::Information);
        QCOMPARE(asked.front().title, QString::fromLatin1(CredentialStore::NOTICE_TITLE));
        if (silent) QCOMPARE(silent->received(), QStringList{PROBE_CALL});
    }
};

QTEST_MAIN(TestCredentialStore)
#include "test_credential_store.moc"
