// The network scan dialog and its worker against in-process simulated masters on this file's
// loopback range, 127.0.112.0/24: the validation order with every message, the default-credentials
// warning, help, tab order and alignment, a scan of the whole /24 finding exactly the masters with
// the parameters handed on, the no-connection message, cancelling (every probe accounted for and
// closed), the main window's scan buttons, the controls' accessible names and the accessibility
// walk in every state, Enter and Escape from every control and during a scan, and the screenshots
// with the text-fit check.
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWhatsThis>

#include <algorithm>
#include <memory>
#include <thread>

#include "app/common/settings.h"
#include "app/common/ui_prompts.h"
#include "app/scan/d_network_scan.h"
#include "app/scan/scan_preset_model.h"
#include "app/scan/scan_targets.h"
#include "app/widgets/labelled_combo_box.h"
#include "app/window/user_interface.h"
#include "hlapi/log.h"
#include "sim/simulator.h"
#include "support/accessibility.h"
#include "support/focus_walk.h"
#include "support/loopback.h"
#include "support/modal_driver.h"
#include "support/screenshots.h"
#include "support/test_folders.h"
#include "tests/support/sim_scenario.h"

using kvst::apptest::DialogHandle;
using kvst::apptest::require;

namespace {

// Drives DNetworkScan, and in two tests its worker PDUScanner directly, against servers started
// inside the test process. init gives each test function and data row fresh folders and settings,
// and cleanup drops them. DNetworkScan::run blocks until the dialog closes, so the steps inside it
// are queued on a ModalDriver beforehand, and the message boxes are answered by ScriptedPrompts in
// the order they were scripted. To look at a running scan in a steady state, several tests use a
// master whose web side answers after 3600 seconds, which leaves exactly one probe open until the
// test cancels.
constexpr kvst::apptest::LoopbackRange RANGE(112);
// Sixteen characters, a length the validation accepts; the rejected 15-character row is made by
// cutting one off.
const QString KEY = QStringLiteral("1121121121121121");
// Distinctive enough that finding it in a log line means the password itself was written there.
const QString PASSWORD = QStringLiteral("Scan-secret-112");

// Builds the scenario entry of one master. A port of 0 lets the system choose a free one, which
// the caller reads back from the running simulator; no port at all means a master without a web
// side. The latency is in seconds.
hlapi::Value masterAt(int host, bool ipapi, std::optional<int> webapiPort, double webLatency = 0) {
    kvst::testing::scenario::Master master(RANGE.host(host));
    if (ipapi) {
        master.ipapi(KEY.toStdString(), 7783);
    } else {
        master.withoutIpapi();
    }
    // Tests whether a port was given, not its value: 0 is a given port and still turns the web
    // side on.
    if (webapiPort) {
        master.webapi("admin", PASSWORD.toStdString(), 2, *webapiPort);
    } else {
        master.account(2, "admin", PASSWORD.toStdString());
    }
    if (webLatency > 0) master.with("faults", {{"webapi", {{"latency", webLatency}}}});
    return master;
}

// Wraps the masters in one scenario and starts it before returning, so the caller can ask for the
// chosen ports at once. The caller owns the simulator and has to keep it for as long as the
// masters should answer.
std::unique_ptr<kvst::sim::Simulator> simulate(const std::vector<hlapi::Value>& masters) {
    hlapi::Value scenario = {{"masters", hlapi::Value::array()}};
    for (const hlapi::Value& master : masters) scenario["masters"].push_back(master);
    auto sim = std::make_unique<kvst::sim::Simulator>(scenario);
    sim->start();
    return sim;
}

// Answers every HTTP request with status 200 and a user id but no time: no device.
class WordlessWebServer : public QTcpServer {
public:
    // Listens on the port the real masters use, because the scan probes one WEBAPI port on each
    // address and would otherwise not meet this server.
    WordlessWebServer(const QString& address, quint16 port) {
        listen(QHostAddress(address), port);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QTcpSocket* socket = nextPendingConnection()) {
                // The socket is the context object, so the connection to the lambda ends with it.
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    // The length of 8 is exactly that of the body "userid=2". With a complete and
                    // valid reply, the absence of a time is the only thing that tells it from a
                    // device.
                    socket->write(
                        "HTTP/1.1 200 OK\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: 8\r\nConnection: close\r\n\r\nuserid=2");
                    // Closes after the pending bytes are written, so the reply is not cut off.
                    socket->disconnectFromHost();
                });
            }
        });
    }
};

// The site of the scan: masters with both protocols at .11 and .12, IPAPI only at .13, WEBAPI only
// at .14, all WEBAPI on one port; at .15 a web server that is no device.
struct Site {
    // The order matters: the first master starts on a free port, and the others are then started
    // on that same port. They do not collide, since each has its own loopback address.
    Site() {
        first = simulate({masterAt(11, true, 0)});
        port = first->master(0).webapiPort();
        rest =
            simulate({masterAt(12, true, port), masterAt(13, true, std::nullopt), masterAt(14, false, port)});
        wordless = std::make_unique<WordlessWebServer>(RANGE.address(15), port);
    }
    std::unique_ptr<kvst::sim::Simulator> first;
    std::unique_ptr<kvst::sim::Simulator> rest;
    std::unique_ptr<WordlessWebServer> wordless;
    int port = 0;
};

// Filling alters the fields of the Default preset, so the scan that follows first asks
// PRESET_MODIFIED_MESSAGE. Tests that press Scan after this have to script an answer to it.
void fillCredentials(DialogHandle& d, const QString& targets, int port) {
    d.fill("f_ip", targets)
        .fill("f_user", "admin")
        .fill("f_password", PASSWORD)
        .fill("f_http_port", QString::number(port))
        .fill("f_rc4", KEY);
}

// The controls a running scan disables. Help and Cancel are left out; Cancel in particular has to
// stay usable, since it is how a scan is stopped.
const char* const SCAN_FIELDS[] = {"f_ip",           "f_user",         "f_password",
                                   "f_rc4",          "f_http_port",    "b_scan",
                                   "i_login_picker", "btn_preset_add", "btn_preset_remove"};

// True only if each listed control is in the wanted state. With false it therefore means that the
// whole list is disabled, which is stricter than the negation of the call with true.
bool fieldsEnabled(DialogHandle& d, bool enabled) {
    for (const char* name : SCAN_FIELDS) {
        if (d.child<QWidget>(name)->isEnabled() != enabled) return false;
    }
    return true;
}

// Computes the text the dialog should show: probes divided by connections, times the time-out,
// rounded down. With 508 probes, 200 connections and 5 seconds that is 2.54 * 5 = 12.7, shown as
// 12; dividing as integers would give 10.
QString expectedEstimate(int probes, int addresses, int timeout) {
    // The number of connections follows from this machine's open-file limit, so the expected text
    // is worked out here and not written as a constant.
    const int n = scanConnections(openFileLimit());
    return QStringLiteral(
               "Worst case scan time is ~%1 s. for %2 addresses with a timeout of %3 s. Values can be "
               "adjusted in settings tab.")
        .arg(static_cast<long long>(std::floor(double(probes) / n * timeout)))
        .arg(addresses)
        .arg(timeout);
}

// Three stored presets without secrets, two of them recently used, so the picker has a separator.
void storeThreePresets(Settings& settings) {
    // The lock spans the whole array, because beginWriteArray and setArrayIndex change the current
    // position inside the settings object until endArray.
    std::lock_guard lock(settings.mutex());
    settings.beginWriteArray("scan-presets", 3);
    const std::vector<std::pair<QString, int>> stored = {{"Data hall 2", 2}, {"Lab", 1}, {"Rack row C", 0}};
    for (int i = 0; i < 3; ++i) {
        settings.setArrayIndex(i);
        settings.setValue("name", stored[i].first);
        settings.setValue("ip_input", "10.20." + QString::number(i) + ".0/24");
        settings.setValue("webapi_user", "admin");
        settings.setValue("webapi_port", "80");
        settings.setValue("recently-used", stored[i].second);
    }
    settings.endArray();
    settings.sync();
}

// The reading order of the dialog's controls, which Tab follows.
const QStringList READING = {"i_login_picker", "btn_preset_add", "btn_preset_remove", "f_ip",
                             "f_user",         "f_password",     "f_http_port",       "f_rc4",
                             "b_help",         "b_scan",         "b_cancel"};

// Puts the state's name before each problem, so that lists from several states can be joined and
// still say where each one arose.
QStringList problemsIn(QWidget* window, const QString& state) {
    QStringList problems;
    for (const QString& problem : kvst::apptest::accessibilityProblems(window))
        problems << state + ": " + problem;
    return problems;
}

}  // namespace

// One slot for each behaviour, run by QtTest between init and cleanup. The two static helpers
// start a scan from within a driver handler and return while one probe is still open; the caller
// must then cancel, or the dialog stays up.
class TestNetworkScanDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<kvst::apptest::TestDataFolders> folders;
    // Declared after folders, so it is destroyed before them; its file lies in them.
    std::unique_ptr<Settings> settings;

    // A scan of the site that gets as far as the one probe held open: the WEBAPI probe of a
    // master whose web side answers after an hour. Leaves the handle's dialog scanning.
    static void scanUntilHeld(DialogHandle& d, int port) {
        fillCredentials(d, RANGE.network(), port);
        d.press("b_scan");
        auto* progress = d.child<QProgressBar>("i_progress");
        // Waits until one probe is left. For the whole /24 the maximum is 508, so this is the
        // moment the bar shows 507.
        d.waitFor([progress] { return progress->value() == progress->maximum() - 1; });
    }

    // The same with one address, the held master's: its IPAPI probe answers, its WEBAPI one waits.
    static void scanOneHeldMaster(DialogHandle& d, int host, int port) {
        // One address has two probes, one for each protocol, so the bar's maximum is 2 and the
        // wait ends at 1.
        fillCredentials(d, RANGE.address(host), port);
        d.press("b_scan");
        auto* progress = d.child<QProgressBar>("i_progress");
        d.waitFor([progress] { return progress->value() == progress->maximum() - 1; });
    }

private slots:
    // Runs once before the tests and sets process-wide state: unattended prompts, no proxies and a
    // fixed local address.
    void initTestCase() {
        UiPrompts::setUnattended(true);
        // A proxy variable in the environment could divert the HTTP probes, which must go straight
        // to the loopback servers.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
        DNetworkScan::setLocalAddressSource([] { return std::optional<QString>("192.168.5.17"); });
    }
    // Called before each test function and again for each data row, so that presets and time-outs
    // stored by one do not reach the next.
    void init() {
        folders = std::make_unique<kvst::apptest::TestDataFolders>();
        settings = folders->settings();
    }
    // The settings go first, while the folder that holds their file still exists.
    void cleanup() {
        settings.reset();
        folders.reset();
    }

    // answers: "ok|fragment", "yes|fragment", "no|fragment" in the order the boxes come.
    void validationOrder_data() {
        // Each row fills the five fields, lists the boxes that must appear with their answers, and
        // gives the outcome. Yes to a missing login goes on without that protocol, and No ends the
        // validation.
        QTest::addColumn<QStringList>("fields");  // ip, user, password, port, key
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QString>("result");  // protocols of the credentials map, or "fails"
        const QString no_ip = DNetworkScan::NO_IP_MESSAGE;
        QTest::newRow("all given") << QStringList{"10.0.0.1", "admin", "pw", "80", KEY} << QStringList{}
                                   << "WEBAPI,IPAPI";
        QTest::newRow("empty targets")
            << QStringList{"", "admin", "pw", "80", KEY} << QStringList{"ok|" + no_ip} << "fails";
        QTest::newRow("host bits set")
            << QStringList{"10.0.0.5/24", "admin", "pw", "80", KEY}
            << QStringList{"ok|" + no_ip + " 10.0.0.5/24 has host bits set"} << "fails";
        // The first target is valid, so the message has to name the second one. A /8 stands for
        // 16,777,216 addresses.
        QTest::newRow("over the bound by name")
            << QStringList{"10.0.0.1, 10.0.0.0/8", "admin", "pw", "80", KEY}
            << QStringList{"ok|" + no_ip + " 10.0.0.0/8 stands for"} << "fails";
        // The port is read before anything is skipped: an empty one always fails.
        QTest::newRow("empty port, nothing else")
            << QStringList{"10.0.0.1", "", "", "", ""} << QStringList{"ok|Invalid input"} << "fails";
        // The second character is the letter o, not a zero.
        QTest::newRow("port not a number") << QStringList{"10.0.0.1", "admin", "pw", "8o", KEY}
                                           << QStringList{"ok|Invalid input"} << "fails";
        // Above 65535, the highest port number.
        QTest::newRow("port out of range") << QStringList{"10.0.0.1", "admin", "pw", "70000", KEY}
                                           << QStringList{"ok|Invalid input"} << "fails";
        QTest::newRow("no password, go on") << QStringList{"10.0.0.1", "admin", "", "80", KEY}
                                            << QStringList{"yes|WEBAPI username or password"} << "IPAPI";
        QTest::newRow("no user, stop") << QStringList{"10.0.0.1", "", "pw", "80", KEY}
                                       << QStringList{"no|WEBAPI username or password"} << "fails";
        QTest::newRow("no key, go on") << QStringList{"10.0.0.1", "admin", "pw", "80", ""}
                                       << QStringList{"yes|IPAPI RC4 key"} << "WEBAPI";
        QTest::newRow("no key, stop")
            << QStringList{"10.0.0.1", "admin", "pw", "80", ""} << QStringList{"no|IPAPI RC4 key"} << "fails";
        // Each gap may be skipped on its own, but skipping both leaves nothing to probe, so a
        // third box follows the two questions.
        QTest::newRow("both skipped")
            << QStringList{"10.0.0.1", "", "", "80", ""}
            << QStringList{"yes|WEBAPI username", "yes|IPAPI RC4 key", "ok|" + DNetworkScan::NO_PROTOCOL}
            << "fails";
        QTest::newRow("15-character key")
            << QStringList{"10.0.0.1", "admin", "pw", "80", KEY.left(15)}
            << QStringList{"ok|" + DNetworkScan::INVALID_RC4_KEY_MESSAGE} << "fails";
        // Sixteen characters with the blank counted, so it is the blank that fails the key and not
        // its length.
        QTest::newRow("key with a blank inside")
            << QStringList{"10.0.0.1", "admin", "pw", "80", "0123456 89abcdef"}
            << QStringList{"ok|" + DNetworkScan::INVALID_RC4_KEY_MESSAGE} << "fails";
    }
    // Calls validate_input directly with a field map, without showing the dialog or starting a
    // scan. The boxes are scripted from the row, and pending() must be 0 afterwards, so a box that
    // did not come fails the row.
    void validationOrder() {
        QFETCH(QStringList, fields);
        QFETCH(QStringList, answers);
        QFETCH(QString, result);
        DNetworkScan dialog(*settings);
        ScriptedPrompts prompts;
        for (const QString& answer : answers) {
            const QString kind = answer.section('|', 0, 0);
            // Takes everything after the first bar, so the fragment itself may contain bars.
            const QString fragment = answer.section('|', 1);
            if (kind == "ok") prompts.ok(fragment);
            if (kind == "yes") prompts.yes(fragment);
            if (kind == "no") prompts.no(fragment);
        }
        const ScanFields input = {{"f_ip", fields[0]},
                                  {"f_user", fields[1]},
                                  {"f_password", fields[2]},
                                  {"f_http_port", fields[3]},
                                  {"f_rc4", fields[4]}};
        const auto credentials = dialog.validate_input(input);
        QCOMPARE(prompts.pending(), 0);
        // Questions are titled "Confirm" and plain messages "Info".
        for (const PromptRecord& asked : prompts.asked())
            QCOMPARE(asked.title, QString(asked.kind == PromptKind::Question ? "Confirm" : "Info"));
        if (result == "fails") {
            QVERIFY(!credentials);
            return;
        }
        QVERIFY(credentials);
        QStringList protocols;
        for (const auto& [protocol, params] : *credentials) protocols << scanProtocolName(protocol);
        // The credentials are listed in their own iteration order, WEBAPI before IPAPI.
        QCOMPARE(protocols.join(','), result);
        for (const auto& [protocol, params] : *credentials) {
            // The port was entered as the text "80" and must come out as the number 80. The dumps
            // are compared so that a mismatch prints both sides.
            const hlapi::Value expected =
                protocol == ScanProtocol::WEBAPI
                    ? hlapi::Value{{"webapi_user", "admin"}, {"webapi_pass", "pw"}, {"webapi_port", 80}}
                    : hlapi::Value{{"ipapi_key", KEY.toStdString()}};
            QCOMPARE(QString::fromStdString(params.dump()), QString::fromStdString(expected.dump()));
        }
    }

    // A failed validation gives the fields back; the fields' own texts are validated by default.
    void failedValidationReenablesTheFields() {
        DNetworkScan dialog(*settings);
        dialog.show();
        DialogHandle d(&dialog);
        QCOMPARE(d.child<QLineEdit>("f_ip")->text(), QString("192.168.5.0/24"));
        QCOMPARE(d.child<QLineEdit>("f_http_port")->text(), QString("80"));
        ScriptedPrompts prompts;
        // The Default preset holds neither login, so both questions come; with both skipped there
        // is no protocol left and the scan is refused.
        prompts.yes("WEBAPI").yes("IPAPI").ok(DNetworkScan::NO_PROTOCOL);
        d.press("b_scan");
        QCOMPARE(prompts.pending(), 0);
        QVERIFY(fieldsEnabled(d, true));
        // No worker may have been created, since the validation comes before the start of the
        // scan.
        QVERIFY(dialog.scan_thread() == nullptr);
        QVERIFY(dialog.isVisible());
    }

    void defaultCredentialsWarning() {
        DNetworkScan dialog(*settings);
        dialog.show();
        DialogHandle d(&dialog);
        auto* warning = d.child<QLabel>("l_warning");
        // The expected text is read from a freshly loaded form. The temporary owner lives until
        // the end of the statement, so the label still exists when text() copies its string.
        const QString formText =
            UiLoader::child<QLabel>(std::unique_ptr<QWidget>(UiLoader::loadForm("NetworkScan.ui")).get(),
                                    "l_warning")
                ->text();
        QVERIFY(warning->isHidden());
        // Each factory word shows the warning, and the same word with a "1" added hides it again:
        // "super" matches and "super1" does not, so the comparison is on the whole text.
        for (const char* factory : {"super", "admin", "power", "user", "viewer"}) {
            d.fill("f_password", factory);
            QVERIFY2(warning->isVisible(), factory);
            QCOMPARE(warning->text(), formText);
            d.fill("f_password", QString(factory) + "1");
            QVERIFY(warning->isHidden());
        }
        // The two keys differ in the last digit alone, which shows that the key too is compared as
        // a whole.
        d.fill("f_rc4", "5183927461538294");
        QVERIFY(warning->isVisible());
        d.fill("f_rc4", "5183927461538295");
        QVERIFY(warning->isHidden());
    }

    void helpButtonAndWhatsThis() {
        DNetworkScan dialog(*settings);
        dialog.show();
        QVERIFY(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
        ScriptedPrompts prompts;
        // Two boxes are scripted, the first for the Help button and the second for the title bar's
        // button further down.
        prompts.ok("KVST Discover menu").ok("KVST Discover menu");
        DialogHandle(&dialog).press("b_help");
        QCOMPARE(prompts.asked().size(), 1);
        QCOMPARE(prompts.asked()[0].text, DNetworkScan::HELP_TEXT);
        QVERIFY(DNetworkScan::HELP_TEXT.endsWith("in the web interface. "));
        // The title bar button: help instead of what's-this mode.
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QWhatsThis::enterWhatsThisMode();
        // Waits because the help is shown from the event loop. The mode must also have been left,
        // or the next click in the dialog would be taken as a question about a control.
        QTRY_COMPARE(prompts.asked().size(), 2);
        QVERIFY(!QWhatsThis::inWhatsThisMode());
    }

    // Follows the focus chain from the first control and notes the known ones in the order they
    // are met. The chain also holds widgets that are not in the list, so those are passed over.
    void tabOrderFollowsReading() {
        DNetworkScan dialog(*settings);
        const QStringList& reading = READING;
        QStringList order;
        QWidget* w = UiLoader::child<QWidget>(&dialog, reading.front());
        // The chain is a ring without an end, so the step limit stops the walk if one of the names
        // does not turn up.
        for (int steps = 0; steps < 200 && order.size() < reading.size(); ++steps) {
            if (reading.contains(w->objectName()) && !order.contains(w->objectName()))
                order << w->objectName();
            w = w->nextInFocusChain();
        }
        QCOMPARE(order, reading);
    }

    // The fields of the three group boxes, and the preset picker above them, start at one line.
    void fieldsOfTheThreeGroupsLineUp() {
        DNetworkScan dialog(*settings);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const auto left = [&](const char* name) {
            QWidget* field = UiLoader::child<QWidget>(&dialog, name);
            // The fields sit in different group boxes, each with its own coordinates, so their
            // left edges are compared in those of the dialog.
            return field->mapTo(&dialog, QPoint(0, 0)).x();
        };
        QCOMPARE(left("f_user"), left("f_ip"));
        QCOMPARE(left("f_rc4"), left("f_ip"));
        QCOMPARE(left("f_http_port"), left("f_ip"));
        QCOMPARE(left("i_login_picker"), left("f_ip"));
    }

    // What a screen reader announces for the controls a keyboard user meets first; the picker
    // by its label, not by the preset it shows.
    void namesOfTheControls_data() {
        QTest::addColumn<QString>("control");  // object name, or "<object name> <part>"
        QTest::addColumn<QString>("name");
        QTest::newRow("picker") << "i_login_picker"
                                << "Preset:";
        QTest::newRow("picker's line edit") << "i_login_picker edit"
                                            << "Preset:";
        QTest::newRow("save preset") << "btn_preset_add"
                                     << "Save preset";
        QTest::newRow("remove preset") << "btn_preset_remove"
                                       << "Remove preset";
        QTest::newRow("addresses") << "f_ip"
                                   << "IP address(es):";
        QTest::newRow("clear button of the addresses") << "f_ip clear"
                                                       << "Clear address";
        QTest::newRow("user") << "f_user"
                              << "Username:";
        QTest::newRow("password") << "f_password"
                                  << "Password:";
        QTest::newRow("port") << "f_http_port"
                              << "Port:";
        QTest::newRow("key") << "f_rc4"
                             << "RC4 key:";
        QTest::newRow("help") << "b_help"
                              << "Help";
        QTest::newRow("scan") << "b_scan"
                              << "Scan";
        QTest::newRow("cancel") << "b_cancel"
                                << "Cancel";
    }
    void namesOfTheControls() {
        QFETCH(QString, control);
        QFETCH(QString, name);
        DNetworkScan dialog(*settings);
        dialog.show();
        DialogHandle d(&dialog);
        // "f_ip clear" splits into the object f_ip and the part clear; a name without a blank
        // leaves the part empty and means the control itself.
        const QString object = control.section(' ', 0, 0);
        const QString part = control.section(' ', 1);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(d.child<QWidget>(object));
        if (part == "edit")
            iface = QAccessible::queryAccessibleInterface(d.child<QComboBox>(object)->lineEdit());
        if (part == "clear") {
            // Reached as a screen reader reaches it: a child of the field, shown once it has text.
            QAccessibleInterface* field = iface;
            // Cleared first, so that a field without a button child fails the null check below and
            // does not pass with the field's own interface.
            iface = nullptr;
            for (int i = 0; i < field->childCount(); ++i)
                if (field->child(i)->role() == QAccessible::Button) iface = field->child(i);
        }
        QVERIFY(iface != nullptr);
        QCOMPARE(iface->text(QAccessible::Name), name);
    }

    // Qt's own combo box is announced by the entry it shows, even with an accessible name, and
    // the walk says so; labelComboBox gives it, its list and its line edit the label's name.
    void comboBoxesAreAnnouncedByTheirLabel() {
        // Runs once with a plain and once with an editable combo box, because the editable one has
        // a line edit that needs the name as well.
        for (const bool editable : {false, true}) {
            QWidget window;
            auto* layout = new QHBoxLayout(&window);
            auto* label = new QLabel("&Version:", &window);
            auto* combo = new QComboBox(&window);
            combo->setEditable(editable);
            combo->addItems({"3.2.1", "3.1.0"});
            // The buddy link is where the name comes from. The "&" marks the shortcut key and is
            // not part of the name, so "&Version:" is announced as "Version:".
            label->setBuddy(combo);
            layout->addWidget(label);
            layout->addWidget(combo);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // The state before labelComboBox is checked too, so the test shows that the call makes
            // the difference.
            QCOMPARE(kvst::apptest::accessibleName(combo), QString("3.2.1"));
            QVERIFY(kvst::apptest::accessibilityProblems(&window).join('\n').contains("by its current text"));
            labelComboBox(combo);
            QCOMPARE(kvst::apptest::accessibleName(combo), QString("Version:"));
            QCOMPARE(QAccessible::queryAccessibleInterface(combo)->text(QAccessible::Value),
                     QString("3.2.1"));
            QCOMPARE(kvst::apptest::accessibleName(combo->view()), QString("Version:"));
            if (editable) QCOMPARE(kvst::apptest::accessibleName(combo->lineEdit()), QString("Version:"));
            QCOMPARE(kvst::apptest::accessibilityProblems(&window), QStringList());
        }
    }

    // The picker stays a combo box to assistive technology: its preset is its value, its list
    // and line edit its children, and its action opens the list. The clear button clears.
    void pickerAndClearButtonWorkThroughAssistiveTechnology() {
        DNetworkScan dialog(*settings);
        dialog.show();
        DialogHandle d(&dialog);
        auto* picker = d.child<QComboBox>("i_login_picker");
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(picker);
        QCOMPARE(iface->role(), QAccessible::ComboBox);
        QCOMPARE(iface->text(QAccessible::Value), QString("Default"));
        QVERIFY(iface->state().editable);
        // The list is child 0 and the line edit child 1, and indexOfChild must agree with that
        // order.
        QCOMPARE(iface->childCount(), 2);
        QCOMPARE(iface->child(0)->object(), static_cast<QObject*>(picker->view()));
        QCOMPARE(iface->child(1)->object(), static_cast<QObject*>(picker->lineEdit()));
        QCOMPARE(iface->indexOfChild(iface->child(1)), 1);
        QVERIFY(!iface->state().expanded);
        iface->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
        QTRY_VERIFY(picker->view()->isVisible());
        QVERIFY(iface->state().expanded);
        // The same action works as a toggle: the first call opened the list and this one closes
        // it.
        iface->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
        QTRY_VERIFY(!picker->view()->isVisible());

        QAccessibleInterface* field = QAccessible::queryAccessibleInterface(d.child<QLineEdit>("f_ip"));
        // The field starts with the proposed network in it, so its clear button is present as the
        // first child.
        QAccessibleInterface* clear = field->child(0);
        QCOMPARE(clear->role(), QAccessible::Button);
        clear->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(d.child<QLineEdit>("f_ip")->text(), QString());
    }

    // Every focusable control named in each state a user meets: no presets, stored presets with
    // the list open, the default-credentials warning, after a failed validation, and scanning.
    void accessibleInEveryState() {
        // Collected over the states and checked once at the end, so that one run reports the
        // problems of each state together.
        QStringList problems;
        {
            DNetworkScan dialog(*settings);
            dialog.show();
            problems += problemsIn(&dialog, "empty");
        }
        // Stored after the first dialog is gone and before the next is built, so the first shows
        // the picker without presets and the second with them.
        storeThreePresets(*settings);
        {
            DNetworkScan dialog(*settings);
            dialog.show();
            DialogHandle d(&dialog);
            problems += problemsIn(&dialog, "with presets");
            auto* picker = d.child<QComboBox>("i_login_picker");
            picker->showPopup();
            QTRY_VERIFY(picker->view()->isVisible());
            problems += problemsIn(&dialog, "list open");
            picker->hidePopup();
            d.fill("f_password", "super");
            problems += problemsIn(&dialog, "default credentials");
            ScriptedPrompts prompts;
            prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE).ok(DNetworkScan::NO_IP_MESSAGE);
            d.fill("f_user", "admin").fill("f_ip", "10.0.0.5/24").press("b_scan");
            QCOMPARE(prompts.pending(), 0);
            problems += problemsIn(&dialog, "after an error");
        }
        auto held = simulate({masterAt(23, true, 0, 3600)});
        // The time-out is as long as the master's latency. With the default of 5 seconds the held
        // probe could end while the dialog is still being examined.
        settings->writeConfig({{"ipapi_timeout", 3600}});
        ScriptedPrompts prompts;
        prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE);
        kvst::apptest::ModalDriver driver;
        driver.on("NetworkScan.ui", [&](DialogHandle& d) {
            scanOneHeldMaster(d, 23, held->master(0).webapiPort());
            problems += problemsIn(d.window(), "scanning");
            // Needed to let run() return: the held probe would otherwise keep the dialog scanning
            // for an hour.
            d.press("b_cancel");
        });
        DNetworkScan::run(nullptr, *settings);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    // Tab and Shift+Tab walk the dialog in reading order, round to the start; the dialog opens
    // with the keyboard at its first control.
    void tabWalksInReadingOrder() {
        DNetworkScan dialog(*settings);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QCOMPARE(kvst::apptest::focusedName(&dialog), READING.front());
        // The walk starts on the first control, so the names come shifted by one: the second
        // control first and, after eleven steps, the first one again.
        QCOMPARE(kvst::apptest::tabWalk(&dialog, READING.size()), READING.mid(1) + READING.mid(0, 1));
        // The forward walk ended on the first control, so going back meets Cancel first and comes
        // to the picker last, which is the reading order reversed.
        QStringList backward = READING;
        std::reverse(backward.begin(), backward.end());
        QCOMPARE(kvst::apptest::tabWalk(&dialog, READING.size(), true), backward);
    }

    // Enter and Escape from every control of the idle dialog, as the table says. "scan": the scan
    // starts (the Default preset has no WEBAPI login, so its question comes first and No ends
    // it, with the keyboard back where it was); on a secondary button Enter presses that button.
    void enterAndEscapeFromEveryControl_data() {
        // The rows pair a control and a key with one of five effects: scan, save, remove, help or
        // close. The keypad's Enter is a key of its own in Qt and so has its own rows.
        QTest::addColumn<QString>("focused");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("effect");
        for (const char* field : {"i_login_picker", "f_ip", "f_user", "f_password", "f_http_port", "f_rc4"}) {
            QTest::addRow("Enter in %s", field) << field << int(Qt::Key_Return) << "scan";
            QTest::addRow("keypad Enter in %s", field) << field << int(Qt::Key_Enter) << "scan";
            QTest::addRow("Escape in %s", field) << field << int(Qt::Key_Escape) << "close";
        }
        QTest::newRow("Enter on Scan") << "b_scan" << int(Qt::Key_Return) << "scan";
        QTest::newRow("Enter on Save") << "btn_preset_add" << int(Qt::Key_Return) << "save";
        QTest::newRow("Enter on Remove") << "btn_preset_remove" << int(Qt::Key_Return) << "remove";
        QTest::newRow("Enter on Help") << "b_help" << int(Qt::Key_Return) << "help";
        QTest::newRow("Enter on Cancel") << "b_cancel" << int(Qt::Key_Return) << "close";
        for (const char* button : {"b_scan", "btn_preset_add", "btn_preset_remove", "b_help", "b_cancel"})
            QTest::addRow("Escape on %s", button) << button << int(Qt::Key_Escape) << "close";
    }
    void enterAndEscapeFromEveryControl() {
        QFETCH(QString, focused);
        QFETCH(int, key);
        QFETCH(QString, effect);
        DNetworkScan dialog(*settings);
        QVERIFY(kvst::apptest::focusByKeyboard(UiLoader::child<QWidget>(&dialog, focused)));
        ScriptedPrompts prompts;
        // Each effect other than close shows exactly one box. The scripted message tells which
        // action ran, so a wrong action would meet a text it does not match.
        if (effect == "scan") prompts.no(DNetworkScan::NO_WEBAPI_MESSAGE);
        if (effect == "save") prompts.ok(DNetworkScan::PRESET_NAME_MESSAGE);  // "Default" is no name
        if (effect == "remove") prompts.ok(DNetworkScan::PRESET_DEFAULT_REMOVE_MESSAGE);
        if (effect == "help") prompts.ok(DNetworkScan::HELP_TEXT);
        // The key goes to the widget that really has the focus, which in a composite control such
        // as the picker may be an inner one.
        QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(prompts.asked().size(), effect == "close" ? 0 : 1);
        QCOMPARE(dialog.isVisible(), effect != "close");
        // No key may leave a worker or a result behind, not even in the "scan" rows, because No to
        // the question ends the attempt before a thread is made.
        QVERIFY(dialog.scan_thread() == nullptr);
        QVERIFY(dialog.scan_result().empty());
        if (effect != "close") {
            // After its box is closed the keyboard must be back on the control it came from.
            QCOMPARE(kvst::apptest::focusedName(&dialog), focused);
            DialogHandle d(&dialog);
            QVERIFY(fieldsEnabled(d, true));
        }
    }

    // The open list keeps its own keys: Escape closes the list only, Enter chooses.
    void escapeAndEnterInTheOpenList() {
        storeThreePresets(*settings);
        DNetworkScan dialog(*settings);
        auto* picker = UiLoader::child<QComboBox>(&dialog, "i_login_picker");
        QVERIFY(kvst::apptest::focusByKeyboard(picker));
        // Nothing is scripted: neither key may reach the dialog and start a scan or raise a
        // question.
        ScriptedPrompts none;
        // Alt+Down opens the list of a combo box from the keyboard.
        QTest::keyClick(picker, Qt::Key_Down, Qt::AltModifier);
        QTRY_VERIFY(picker->view()->isVisible());
        // Sent to the focused widget, since the open list takes the keyboard while it is shown.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!picker->view()->isVisible());
        QVERIFY(dialog.isVisible());
        QTest::keyClick(picker, Qt::Key_Down, Qt::AltModifier);
        QTRY_VERIFY(picker->view()->isVisible());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(!picker->view()->isVisible());
        QVERIFY(dialog.isVisible());
        QCOMPARE(picker->currentText(), QString("Data hall 2"));
        QCOMPARE(UiLoader::child<QLineEdit>(&dialog, "f_ip")->text(), QString("10.20.0.0/24"));
        QCOMPARE(kvst::apptest::focusedName(&dialog), QString("i_login_picker"));
    }

    // A scan started with Enter gives the keyboard to Cancel; Escape, or Enter or Space on
    // Cancel, stops it and closes the dialog with nothing found and no message.
    void keysDuringAScan_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Escape") << int(Qt::Key_Escape);
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void keysDuringAScan() {
        QFETCH(int, key);
        auto held = simulate({masterAt(24, true, 0, 3600)});
        // Keeps the held probe from timing out by itself, so only the key under test can end the
        // scan.
        settings->writeConfig({{"ipapi_timeout", 3600}});
        hlapi::LogCapture log;
        ScriptedPrompts prompts;  // no other box may appear
        prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE);
        kvst::apptest::ModalDriver driver;
        driver.on("NetworkScan.ui", [&](DialogHandle& d) {
            fillCredentials(d, RANGE.address(24), held->master(0).webapiPort());
            // Starts the scan by Enter in place of a press on Scan, since the move of the focus to
            // Cancel is part of what is tested.
            d.key(Qt::Key_Return);
            auto* progress = d.child<QProgressBar>("i_progress");
            d.waitFor([progress] { return progress->value() == progress->maximum() - 1; });
            // QVERIFY would merely return from this lambda and leave the dialog open; require
            // makes the driver record the failure and reject the dialog.
            require(qobject_cast<DNetworkScan*>(d.window())->scan_thread() != nullptr, "scanning");
            require(kvst::apptest::focusedName(d.window()) == "b_cancel", "the keyboard is on Cancel");
            d.key(key);
        });
        const hlapi::Helper::Targets found = DNetworkScan::run(nullptr, *settings);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.pending(), 0);
        QVERIFY(found.empty());
        QVERIFY(log.contains("Cancelled networkscan."));
        // The one box is the question about the preset. A second would mean that the cancelled
        // scan had reported that nothing was found.
        QCOMPARE(prompts.asked().size(), 1);
    }

    void scanFindsExactlyTheMasters() {
        Site site;
        settings->writeConfig({{"ipapi_timeout", 5}});
        hlapi::LogCapture log;
        ScriptedPrompts prompts;
        prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE);  // the Default preset's fields were changed
        kvst::apptest::ModalDriver driver;
        int probes = 0;
        QString estimate;
        driver.on("NetworkScan.ui", [&](DialogHandle& d) {
            fillCredentials(d, RANGE.network(), site.port);
            d.press("b_scan");
            // Read right after the press, while the dialog is scanning: the values are kept in
            // locals because the dialog is gone when run() returns.
            probes = d.child<QProgressBar>("i_progress")->maximum();
            estimate = d.child<QLabel>("l_warning")->text();
        });
        const hlapi::Helper::Targets found = DNetworkScan::run(nullptr, *settings);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.pending(), 0);
        // A /24 has 254 host addresses, and each is probed on two protocols: 254 * 2 = 508.
        QCOMPARE(probes, 508);
        QCOMPARE(estimate, expectedEstimate(508, 254, 5));
        QVERIFY(log.contains(
            QStringLiteral("Scan starting on 127.0.112.0/24 with %1 connections with a timeout of 5 s.")
                .arg(scanConnections(openFileLimit()))
                .toStdString()));

        // Every address that answered on either protocol, once, with the parameters of both.
        const hlapi::Value params = {{"dontUse", hlapi::Value::array()},
                                     {"webapi_user", "admin"},
                                     {"webapi_pass", PASSWORD.toStdString()},
                                     {"webapi_port", site.port},
                                     {"ipapi_key", KEY.toStdString()}};
        // Put into maps so that the comparison does not depend on the order in which the addresses
        // answered.
        std::map<std::string, std::string> result;
        for (const auto& [address, p] : found) result[address] = p.dump();
        std::map<std::string, std::string> expected;
        // Host 13 answers IPAPI only and host 14 WEBAPI only, yet both carry the full parameters.
        // Host 15 is left out: it answers, but not as a device.
        for (int host : {11, 12, 13, 14}) expected[RANGE.host(host)] = params.dump();
        // Compares the size of found itself, because the map would fold an address that was listed
        // twice into one.
        QCOMPARE(found.size(), expected.size());
        QVERIFY(result == expected);

        // The probes: a form-encoded POST of the user name; nothing sent over IPAPI.
        const auto requests = site.first->master(0).receivedWebRequests();
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(QString::fromStdString(requests[0].method), QString("POST"));
        QCOMPARE(QString::fromStdString(requests[0].path), QString("/userid"));
        QCOMPARE(QString::fromStdString(requests[0].body), QString("user=admin"));
        QCOMPARE(QString::fromStdString(requests[0].contentType),
                 QString("application/x-www-form-urlencoded"));
        // For IPAPI an accepted connection is the whole probe: one was made, and no frame came
        // over it.
        QVERIFY(site.first->master(0).connectionCount() >= 1);
        QVERIFY(site.first->master(0).receivedFrames().empty());
    }

    void skippedProtocolIsNamedInDontUse() {
        Site site;
        kvst::apptest::ModalDriver driver;
        ScriptedPrompts prompts;
        // Scripted in the order they come: the question about the changed preset, then the one
        // about the empty key.
        prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE).yes(DNetworkScan::NO_RC4_KEY_MESSAGE);
        driver.on("NetworkScan.ui", [&](DialogHandle& d) {
            fillCredentials(d, RANGE.address(11) + "," + RANGE.address(13) + "," + RANGE.address(14),
                            site.port);
            // Empties the key that fillCredentials has just set; the other fields stay valid, so
            // one protocol is skipped.
            d.fill("f_rc4", "").press("b_scan");
        });
        const hlapi::Helper::Targets found = DNetworkScan::run(nullptr, *settings);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        // .13 answers IPAPI only, which was not probed.
        QCOMPARE(found.size(), size_t(2));
        for (const auto& [address, p] : found) {
            QVERIFY(address == RANGE.host(11) || address == RANGE.host(14));
            QCOMPARE(QString::fromStdString(p.dump()), QString::fromStdString(hlapi::Value{
                                                           {"dontUse", {"IPAPI"}},
                                                           {"webapi_user", "admin"},
                                                           {"webapi_pass", PASSWORD.toStdString()},
                                                           {"webapi_port",
                                                            site.port}}.dump()));
        }
        // The logged form leaves the secrets out.
        const std::string logged = loggableTargets(found).dump();
        // The name of the user stays in the logged form, so the check also shows that the entry
        // was filtered and not dropped as a whole.
        QVERIFY(logged.find("webapi_pass") == std::string::npos);
        QVERIFY(logged.find(PASSWORD.toStdString()) == std::string::npos);
        QVERIFY(logged.find("webapi_user") != std::string::npos);
    }

    void emptyNetworkShowsNoConnection() {
        kvst::apptest::ModalDriver driver;
        ScriptedPrompts prompts;
        prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE).ok(DNetworkScan::NO_CONNECTION_MESSAGE);
        driver.on("NetworkScan.ui", [&](DialogHandle& d) {
            // A /32 is a single address. Nothing listens there, and loopback refuses a connection
            // at once, so the scan ends without using up its time-out.
            fillCredentials(d, RANGE.address(40) + "/32", 80);
            d.press("b_scan");
        });
        QVERIFY(DNetworkScan::run(nullptr, *settings).empty());
        QCOMPARE(prompts.pending(), 0);
        // Box 0 is the question about the preset, so the message that nothing was found is box 1.
        QCOMPARE(prompts.asked()[1].title, QString("Info"));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
    }

    // The probe time-out is the configured IPAPI time-out in whole seconds, else 5.
    void timeoutFromSettings_data() {
        // The value is stored as given, as a number or as text: "9" counts as 9, while "abc",
        // "2.5" and 0 fall back to 5.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("timeout");
        QTest::newRow("missing") << QVariant() << 5;
        QTest::newRow("7") << QVariant(7) << 7;
        QTest::newRow("text 9") << QVariant("9") << 9;
        QTest::newRow("not a number") << QVariant("abc") << 5;
        QTest::newRow("not whole") << QVariant("2.5") << 5;
        QTest::newRow("no time") << QVariant(0) << 5;
    }
    void timeoutFromSettings() {
        QFETCH(QVariant, stored);
        QFETCH(int, timeout);
        // An invalid variant stands for the missing entry, so nothing is stored and the setting
        // stays absent.
        if (stored.isValid()) settings->setValue("ipapi_timeout", stored);
        hlapi::LogCapture log;
        ScriptedPrompts prompts;
        prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE).ok(DNetworkScan::NO_CONNECTION_MESSAGE);
        kvst::apptest::ModalDriver driver;
        driver.on("NetworkScan.ui", [&](DialogHandle& d) {
            fillCredentials(d, RANGE.address(41) + "/32", 80);
            d.press("b_scan");
        });
        DNetworkScan::run(nullptr, *settings);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        // The time-out is read from the log line at the start of the scan, so the test need not
        // wait for one to run out.
        QVERIFY(
            log.contains(QStringLiteral("connections with a timeout of %1 s.").arg(timeout).toStdString()));
    }

    // Cancels a scan of the whole network through the dialog with 507 probes done and one open,
    // and checks the dialog during the scan, while it stops and after it has closed.
    void cancelMidScan() {
        auto held = simulate({masterAt(21, true, 0, 3600)});
        settings->writeConfig({{"ipapi_timeout", 3600}});
        hlapi::LogCapture log;
        ScriptedPrompts prompts;  // no other box may appear
        prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE);
        kvst::apptest::ModalDriver driver;
        // A guarded pointer that turns null when the scanner is deleted, which is how the test can
        // see after run() that the worker is gone.
        QPointer<PDUScanner> scanner;
        driver.on("NetworkScan.ui", [&](DialogHandle& d) {
            auto* dialog = qobject_cast<DNetworkScan*>(d.window());
            scanUntilHeld(d, held->master(0).webapiPort());
            scanner = dialog->scan_thread();
            require(scanner != nullptr && scanner->isRunning(), "the worker runs");
            require(fieldsEnabled(d, false), "the fields are disabled during the scan");
            require(d.child<QProgressBar>("i_progress")->isVisible(), "the progress bar is shown");
            // Same 508 probes and 254 addresses as in the full scan, but with the time-out of 3600
            // seconds.
            require(d.child<QLabel>("l_warning")->text() == expectedEstimate(508, 254, 3600), "the estimate");
            // An Enter that reaches the dialog starts nothing (Enter on the focused Cancel button
            // cancels: keysDuringAScan).
            QTest::keyClick(dialog, Qt::Key_Enter);
            require(dialog->scan_thread() == scanner, "Enter started nothing");
            d.press("b_cancel");
            // Cancel does not close the dialog at once: it stays while the threads stop. In the
            // format Qt replaces %v by the value and %m by the maximum.
            require(d.child<QProgressBar>("i_progress")->format() == "Stopping threads %v/%m",
                    "stopping text");
        });
        const hlapi::Helper::Targets found = DNetworkScan::run(nullptr, *settings);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QVERIFY(found.empty());
        QVERIFY(scanner.isNull());  // ended and gone with the dialog
        QVERIFY(log.contains("Cancelled networkscan."));
        QCOMPARE(prompts.asked().size(), 1);
    }

    // Straight on the worker: one permit, one probe held by a peer that never answers and the
    // rest waiting; a cancel from another thread ends the scan, reports every target and closes
    // the held connection.
    void scannerCancelReportsEveryProbe() {
        QTcpServer silent;
        // No port is given, so the system picks a free one, which goes into the target's
        // parameters.
        QVERIFY(silent.listen(QHostAddress(RANGE.address(31))));
        std::vector<ScanTarget> targets;
        const hlapi::Value web = {
            {"webapi_user", "admin"}, {"webapi_pass", "x"}, {"webapi_port", silent.serverPort()}};
        targets.push_back({ScanProtocol::WEBAPI, RANGE.address(31), web});
        // Hosts 32 to 39 make eight more targets, nine in all. With one permit they have to wait
        // for as long as the first probe is held.
        for (int host = 32; host < 40; ++host)
            targets.push_back({ScanProtocol::IPAPI, RANGE.address(host), {{"ipapi_key", KEY.toStdString()}}});
        PDUScanner scanner(targets, {{ScanProtocol::WEBAPI, web}}, 1, 3600);
        std::vector<ScanHit> reported;  // queued to this thread
        // The scanner reports from outside the test's thread. With this object as the context the
        // lambda runs in the test's thread, so the vector needs no lock.
        connect(&scanner, &PDUScanner::connection_done, this,
                [&](const ScanHit& hit) { reported.push_back(hit); });
        scanner.start();
        // Makes sure the first probe is under way before the cancel; an earlier cancel would not
        // test the closing of an open connection.
        QVERIFY(silent.waitForNewConnection(30000));
        QTcpSocket* peer = silent.nextPendingConnection();
        // Set up before the cancel, so that a disconnect is not missed.
        QSignalSpy closed(peer, &QTcpSocket::disconnected);
        std::thread other([&] { scanner.cancel_scan(); });
        other.join();
        // The 30 seconds are far below the probe's hour, so an end within them comes from the
        // cancel. The wait runs no event loop, so the queued reports arrive only in the QTRY that
        // follows.
        QVERIFY(scanner.wait(30000));
        QTRY_COMPARE(reported.size(), targets.size());
        for (const ScanHit& hit : reported) QVERIFY(!hit.found);
        QVERIFY(scanner.results().empty());
        QCOMPARE(scanner.outcome(), PDUScanner::Outcome::Cancelled);
        // The disconnect may already have been delivered during the QTRY above, and wait() would
        // not see it again, so the count is looked at first.
        QVERIFY(closed.count() > 0 || closed.wait(30000));
        // Cancelling again does nothing.
        scanner.cancel_scan();
        // Runs the event loop once, so that reports queued by the second cancel would arrive and
        // show up in the size.
        QTest::qWait(0);
        QCOMPARE(reported.size(), targets.size());
    }

    // A peer that answers "/userid" with an endless body is read only up to the probe's bound,
    // then counted as no unit; the scan ends without waiting for its time-out.
    void endlessWebapiReplyIsCutAtTheBound() {
        QTcpServer endless;
        QVERIFY(endless.listen(QHostAddress(RANGE.address(41))));
        // One HTTP chunk: "400" is hexadecimal for 1024, the length of the data. "userid time" has
        // 11 characters and replaces 11, so the length stays right. The words are there so that
        // the reply is not turned down merely for lacking them.
        const QByteArray chunk = "400\r\n" + QByteArray(0x400, 'u').replace(0, 11, "userid time") + "\r\n";
        qint64 sent = 0;
        connect(&endless, &QTcpServer::newConnection, this, [&] {
            QTcpSocket* peer = endless.nextPendingConnection();
            // The lambda runs long after this slot has returned, so it copies the local peer
            // pointer. The chunk and the count belong to the test function and outlive it.
            auto more = [&, peer] {
                // Keeps about four chunks queued, refilled by bytesWritten, so the data does not
                // pile up in memory. The total of 64 times the bound is far more than the scanner
                // should read and still ends the sending.
                while (peer->bytesToWrite() < 4 * chunk.size() && sent < 64 * PDUScanner::MAX_REPLY_BYTES)
                    sent += peer->write(chunk);
            };
            // The header promises no length, since the body is chunked, and the closing chunk of
            // length zero is not sent. To the client the reply has no end.
            connect(peer, &QTcpSocket::readyRead, peer, [peer, more] {
                peer->readAll();
                peer->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n");
                more();
            });
            connect(peer, &QTcpSocket::bytesWritten, peer, more);
        });
        const hlapi::Value web = {
            {"webapi_user", "admin"}, {"webapi_pass", "x"}, {"webapi_port", endless.serverPort()}};
        PDUScanner scanner({{ScanProtocol::WEBAPI, RANGE.address(41), web}}, {{ScanProtocol::WEBAPI, web}}, 1,
                           3600);
        scanner.start();
        // Only the bound ends this probe: its time-out is an hour.
        QTRY_VERIFY_WITH_TIMEOUT(scanner.isFinished(), 120000);
        QVERIFY(scanner.results().empty());
        // Reaching the bound ends the probe and not the scan, so the outcome is Completed and not
        // Cancelled.
        QCOMPARE(scanner.outcome(), PDUScanner::Outcome::Completed);
    }

    // The main window's two scan buttons open the dialog and hand what it found to the device
    // manager; the logged map has no secrets. b_scan_2 first: it sits on the graph tab's start
    // page, which a load replaces with the graph.
    void mainWindowScanButtons() {
        Site site;
        hlapi::LogCapture log;
        UserInterface window(*settings);
        window.show();
        for (const char* button : {"b_scan_2", "b_scan_1"}) {
            // Cleared for each button, so that the second round cannot pass on the lines of the
            // first.
            log.clear();
            ScriptedPrompts prompts;
            prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE);
            kvst::apptest::ModalDriver driver;
            driver.on("NetworkScan.ui", [&](DialogHandle& d) {
                fillCredentials(d, RANGE.address(11) + "," + RANGE.address(12), site.port);
                d.press("b_scan");
            });
            // Returns after the modal dialog has closed, so the handler and the prompts have to be
            // in place before it.
            DialogHandle(&window).press(button);
            QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
            QCOMPARE(driver.handled(), QStringList{"NetworkScan.ui"});
            QVERIFY(log.contains("NetworkScanner returned {"));
            // The devices are loaded after the press has returned, so this waits for the manager's
            // line. It comes before the next round, which starts another scan.
            QTRY_VERIFY_WITH_TIMEOUT(log.contains("DeviceManager devices added/updated"), 60000);
            for (const std::string& line : log.lines()) {
                // Only the line with the scan's result is examined. It has to hold the address and
                // the user name, and neither the secrets nor the names of their fields.
                if (line.find("NetworkScanner returned") == std::string::npos) continue;
                QVERIFY(line.find(RANGE.host(11)) != std::string::npos);
                QVERIFY(line.find("webapi_user") != std::string::npos);
                for (const char* secret : {"webapi_pass", "ipapi_key"})
                    QVERIFY(line.find(secret) == std::string::npos);
                QVERIFY(line.find(PASSWORD.toStdString()) == std::string::npos);
                QVERIFY(line.find(KEY.toStdString()) == std::string::npos);
            }
        }
        // A cancelled dialog hands nothing on.
        log.clear();
        kvst::apptest::ModalDriver driver;
        driver.on("NetworkScan.ui", [&](DialogHandle& d) { d.press("b_cancel"); });
        DialogHandle(&window).press("b_scan_1");
        // Shows that the dialog did open and was handled, so the missing log line is due to the
        // cancel.
        QCOMPARE(driver.pending(), 0);
        QVERIFY(!log.contains("NetworkScanner returned"));
    }

    // The dialog empty, with the default-credentials warning, with the picker open showing its
    // separator, with the keyboard focus on a button, and scanning; each at its default and
    // minimum size, every text fitting. Pictures are saved when KVST_SCREENSHOT_DIR is set
    // (scripts/screenshots).
    void screenshots() {
        storeThreePresets(*settings);
        kvst::apptest::Screenshots shots;
        // The problems of the pictures are gathered and checked at the end, so one cramped text
        // does not keep the remaining states from being captured.
        QStringList problems;
        {
            DNetworkScan dialog(*settings);
            problems += shots.capture(&dialog, "NetworkScan_empty");
            DialogHandle d(&dialog);
            d.fill("f_user", "super").fill("f_password", "super");
            problems += shots.capture(&dialog, "NetworkScan_default_credentials");
            auto* picker = d.child<QComboBox>("i_login_picker");
            // The callback opens the list as part of the capture, so the picture shows the popup
            // and not the closed picker.
            problems += shots.capture(&dialog, "NetworkScan_presets", [picker] { picker->showPopup(); });
            picker->hidePopup();
        }
        {
            // Tabbed from the picker to the Save button: the focus frame a keyboard user follows.
            DNetworkScan dialog(*settings);
            auto* picker = UiLoader::child<QComboBox>(&dialog, "i_login_picker");
            problems += shots.capture(&dialog, "NetworkScan_keyboard_focus", [&dialog, picker] {
                // Starts on the picker and makes one step with Tab, which lands on Save. The check
                // after the capture confirms it, since a picture without the focus frame would
                // otherwise go unnoticed.
                kvst::apptest::focusByKeyboard(picker);
                kvst::apptest::tabWalk(&dialog, 1);
            });
            if (kvst::apptest::focusedName(&dialog) != "btn_preset_add")
                problems << "no keyboard focus on Save";
        }
        auto held = simulate({masterAt(21, true, 0, 3600)});
        // The probe's time-out is 60 seconds here, so the picture has to be taken within that
        // time, and the estimate it shows is worked out from 60.
        settings->writeConfig({{"ipapi_timeout", 60}});
        ScriptedPrompts prompts;
        prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE);
        kvst::apptest::ModalDriver driver;
        driver.on("NetworkScan.ui", [&](DialogHandle& d) {
            scanUntilHeld(d, held->master(0).webapiPort());
            problems += shots.capture(d.window(), "NetworkScan_scanning");
            d.press("b_cancel");
        });
        DNetworkScan::run(nullptr, *settings);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }
};

// Supplies main(). The moc output for the Q_OBJECT class in this .cpp follows it.
QTEST_MAIN(TestNetworkScanDialog)
#include "test_network_scan_dialog.moc"
