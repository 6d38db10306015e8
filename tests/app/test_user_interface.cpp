// The main window against kvst-sim in-process over real sockets, on a scaled clock: loads fill the
// device list (rows, columns, headers, status icons and their tool tips, type texts), a gateway
// that serves the WEBAPI as well leads its ring, the addresses that gave no units are named with
// the reason, a load that finds nothing returns to the empty state, an add of known units refreshes, abort
// during identification clears everything, the "Please wait" refusals, sorting across refreshes, selection,
// the web interface and the maker's links through the prompt facade, reload with its options, and the column
// sizing; for assistive technology and the keyboard: the accessibility walk of every state and the names of
// the controls, what the status cells announce, F5, the tab order and Enter on an address. Every master of
// this file lives on 127.0.135.x.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <map>

#include "app/common/data_files.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/graph/graph_handler.h"
#include "app/widgets/table_fitter.h"
#include "app/window/d_reload_options.h"
#include "app/window/table_handler.h"
#include "app/window/user_interface.h"
#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/log.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/progress_manager.h"
#include "support/accessibility.h"
#include "support/modal_driver.h"
#include "window_site.h"

using namespace window_site;
using hlapi::Value;
using kvst::apptest::accessibilityProblems;
using kvst::apptest::accessibleName;
using kvst::apptest::DialogHandle;
using kvst::apptest::require;

namespace {

const QString NO_IPAPI_TIP = QStringLiteral(
    "Device online\nNo IPAPI connection. Some features such as firmware updating,\n"
    "writing settings and reading databus information will not work.");
const QString NO_WEBAPI_TIP = QStringLiteral(
    "Device online\nNo WEBAPI connection. Some features such as reading/writing network,\n"
    "communication, SNMP and login settings will not work.");

template <class T>
T* get(const QWidget* root, const char* name) {
    return UiLoader::child<T>(root, QString::fromLatin1(name));
}

// The mixed site: an mPDU ring with both protocols (units 1, 2, 10, 11; unit 2 on 262, the
// others on the packaged 270), a master reached by WEBAPI only (iaenab 0) and a gateway on
// IPAPI only with a power meter behind it.
Value mixedSite(int base) {
    const auto at = [base](int i) { return "127.0.135." + std::to_string(base + i); };
    return Value::array(
        {master(at(0), {unit("mpdu", 1, "135-1-1", {{"idfwvs", 270}}), unit("mpdu", 2, "135-1-2"),
                        unit("mpdu", 10, "135-1-10", {{"idfwvs", 270}}),
                        unit("mpdu", 11, "135-1-11", {{"idfwvs", 270}})}),
         master(at(1), {unit("mpdu", 1, "135-2-1", {{"idfwvs", 270}, {"iaenab", 0}})}),
         gateway(at(2), {unit("mtrb", 1, "135-3-1")})});
}

// A preset holding the firmware version and serial number, chosen as the last one used.
const Value LIST_COLUMNS = {{"presets", {{"List", {"idsnbr", "idfwvs"}}}}, {"last_preset_used", "List"}};

struct Cell {
    QString image;
    QString tip;
    QString type;
    // What a screen reader announces for the status cell: its name and its description.
    QString spoken;
    QString description{};  // read back only: the tool tip is expected
};

// uid -> what column 0 and 1 show, and what the status cell says through the accessibility layer.
// The status is the cell's own icon, the same picture selected or not: no widget lies over the cell.
std::map<QString, Cell> rowsByUid(QTableWidget* table) {
    std::map<QString, Cell> out;
    QAccessibleTableInterface* cells = QAccessible::queryAccessibleInterface(table)->tableInterface();
    for (int r = 0; r < table->rowCount(); ++r) {
        const QTableWidgetItem* status = table->item(r, 0);
        QString image;
        for (const char* name : {"status_green.png", "status_red.png", "status_orange.png",
                                 "status_no_ipapi.png", "status_no_webapi.png"}) {
            const QImage file = QPixmap(dataFilePath(QStringLiteral("images/") + name)).toImage();
            const QImage shown = status->icon().pixmap(file.size()).toImage();
            // A selected row shows the same picture, not one greyed by the style.
            const QImage selected = status->icon().pixmap(file.size(), QIcon::Selected).toImage();
            if (!table->cellWidget(r, 0) && !file.isNull() && shown == file && selected == file) image = name;
        }
        QAccessibleInterface* spoken = cells->cellAt(r, 0);
        out[table->item(r, 2)->text() + "#" + table->item(r, 3)->text()] = {
            image, status->toolTip(), table->item(r, 1)->text(), spoken->text(QAccessible::Name),
            spoken->text(QAccessible::Description)};
    }
    return out;
}

QList<int> unitColumn(QTableWidget* table) {
    QList<int> out;
    for (int r = 0; r < table->rowCount(); ++r) out << table->item(r, 3)->data(Qt::DisplayRole).toInt();
    return out;
}

void clickHeader(QTableWidget* table, int section) {
    QHeaderView* header = table->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                             header->height() / 2));
}

void doubleClick(QTableWidget* table, QTableWidgetItem* item) {
    const QPoint at = table->visualItemRect(item).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
}

// Every status a unit can show online: up to date, outdated (262 against the packaged 270),
// outdated behind a master reached by WEBAPI only, a gateway and its unit without WEBAPI.
Value statusSite(int base) {
    const auto at = [base](int i) { return "127.0.135." + std::to_string(base + i); };
    return Value::array(
        {master(at(0), {unit("mpdu", 1, "135-81-1", {{"idfwvs", 270}}), unit("mpdu", 2, "135-81-2")}),
         master(at(1), {unit("mpdu", 1, "135-82-1", {{"iaenab", 0}})}),
         gateway(at(2), {unit("mtrb", 1, "135-83-1")})});
}

// The controls a screen reader must call by name: object name -> accessible name.
const std::pair<const char*, const char*> ACCESSIBLE_NAMES[] = {
    {"device_table", "Devices"},
    {"tab_bar", "Device views"},
    // The tab widget's bar reads as its current tab.
    {"qt_tabwidget_tabbar", "Device list"},
    {"b_reload", "Reload"},
    {"b_scan_1", "Network scan..."},
    {"b_add_device", "Add devices..."},
    {"b_clear", "Clear"},
    {"b_settings", "Settings..."},
    {"b_generate_report", "Generate report..."},
    {"b_list_read", "Read..."},
    {"b_list_write", "Write..."},
    {"b_list_firmwareupdate", "Firmware update..."},
    {"b_list_reboot", "Reboot..."},
    {"b_list_locate", "Locate selection"},
    {"b_list_locate_reset", "Deactivate locate"},
    {"b_list_viewoptions", "Columns..."},
    {"b_list_abort", "Abort"},
    {"b_help_list", "Help"},
    {"b_scan_2", "Network scan..."},
    {"b_website", "Website"},
    {"b_contact", "Contact Varmolen"},
};

// Presses a key on whatever holds the keyboard focus, as a user does.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target ? target : QApplication::activeWindow(), key, modifiers);
}

// The widgets Tab visits from the one holding the focus, until it comes back there.
QStringList tabWalk() {
    QStringList out;
    QWidget* start = QApplication::focusWidget();
    for (int i = 0; i < 64; ++i) {
        press(Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        out << (now ? now->objectName() : QStringLiteral("(nothing)"));
        if (now == start || !now) break;
    }
    return out;
}

// The names of a reading order that take focus by Tab now, enabled (a tab widget's focus is its
// bar's).
QStringList focusTakers(const QWidget* root, const QStringList& order) {
    QStringList out;
    for (const QString& name : order) {
        auto* w = get<QWidget>(root, name.toLatin1().constData());
        if (QWidget* proxy = w->focusProxy()) w = proxy;
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled()) out << w->objectName();
    }
    return out;
}

class Window {
public:
    explicit Window(Settings& settings) : ui(settings) {
        ui.resize(1180, 760);
        ui.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));
    }
    // Keys go to the active window only.
    bool activate() {
        ui.activateWindow();
        return QTest::qWaitForWindowActive(&ui);
    }
    QTableWidget* table() const { return get<QTableWidget>(&ui, "device_table"); }
    int listPage() const { return get<QStackedWidget>(&ui, "s_device_list")->currentIndex(); }
    int graphPage() const { return get<QStackedWidget>(&ui, "s_interfaces")->currentIndex(); }
    int tab() const { return get<QTabWidget>(&ui, "tab_bar")->currentIndex(); }
    bool enabled(const char* button) const { return get<QPushButton>(&ui, button)->isEnabled(); }
    QString counter() const { return get<QLabel>(&ui, "l_counter")->text(); }

    UserInterface ui;
};

}  // namespace

class TestUserInterface : public QObject {
    Q_OBJECT

    hlapi::ScopedClockScale clock{CLOCK_SCALE};

private slots:
    void initTestCase() { UiPrompts::setUnattended(true); }

    // Construction: the branding, the version, the counter and the empty state; the actions on
    // devices are disabled until there is a selection.
    void firstStart() {
        TestSettings s;
        ScriptedPrompts prompts;
        Window w(*s.settings);
        QCOMPARE(get<QPushButton>(&w.ui, "b_contact")->text(), QStringLiteral("Contact Varmolen"));
        QCOMPARE(get<QLabel>(&w.ui, "versionLabel")->text(),
                 QStringLiteral("v") + readMetaData().value(QStringLiteral("build")));
        QVERIFY(get<QLabel>(&w.ui, "versionLabel")->text().size() > 1);
        QCOMPARE(w.ui.windowTitle(), QStringLiteral("KVST - Varmolen"));
        QCOMPARE(w.counter(), QStringLiteral("0 Device(s) selected\nTotal: 0"));
        QCOMPARE(w.listPage(), 0);
        QCOMPARE(w.graphPage(), 0);
        QCOMPARE(w.tab(), 0);
        for (const char* name :
             {"b_clear", "b_reload", "b_generate_report", "b_list_read", "b_list_write",
              "b_list_firmwareupdate", "b_list_reboot", "b_list_locate", "b_list_locate_reset"})
            QVERIFY2(!w.enabled(name), name);
        QVERIFY(w.enabled("b_settings"));
        QVERIFY(w.enabled("b_list_viewoptions"));
        // A selection brings every action on devices to life.
        w.ui.setSelectionButtons(true);
        w.ui.setAppDataButtons(true);
        for (const char* name : {"b_list_read", "b_list_write", "b_list_firmwareupdate", "b_list_reboot",
                                 "b_list_locate", "b_list_locate_reset", "b_generate_report"})
            QVERIFY2(w.enabled(name), name);
        QVERIFY(w.enabled("b_clear"));
        QVERIFY(w.enabled("b_reload"));
        QVERIFY(w.ui.testAttribute(Qt::WA_QuitOnClose));
    }

    // A scan fills the list: one row per unit, the chosen columns with their names and
    // descriptions, a status icon per device with its accumulated tool tip, the type texts.
    void scanFillsTheList() {
        TestSettings s(LIST_COLUMNS);
        Site site(mixedSite(1));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        hlapi::LogCapture log;
        w.ui.networkScanned(site.targets());
        QCOMPARE(prompts.asked().size(), 0);

        QTableWidget* table = w.table();
        QCOMPARE(table->rowCount(), 7);
        QCOMPARE(table->columnCount(), 6);
        QStringList header, tips;
        for (int c = 0; c < table->columnCount(); ++c) {
            header << table->horizontalHeaderItem(c)->text();
            tips << table->horizontalHeaderItem(c)->toolTip();
        }
        QCOMPARE(header, QStringList({"", "Type", "IP", "Unit", "firmwareVersion", "serialNumber"}));
        QCOMPARE(tips.mid(0, 4),
                 QStringList({"Status", "Device type", "Network IP address", "Unit address"}));
        QVERIFY(!tips[4].isEmpty() && !tips[5].isEmpty());

        const auto rows = rowsByUid(table);
        // The icon's meaning is the status cell's accessible name, its tool tip the description.
        const std::map<QString, Cell> expected = {
            {"127.0.135.1#1", {"status_green.png", "Device online", "PDU (master)", "Device online"}},
            {"127.0.135.1#2",
             {"status_orange.png", "Device online\nA firmware update is available!", "PDU",
              "Device online, firmware update available"}},
            {"127.0.135.1#10", {"status_green.png", "Device online", "PDU", "Device online"}},
            {"127.0.135.1#11", {"status_green.png", "Device online", "PDU", "Device online"}},
            {"127.0.135.2#1",
             {"status_no_ipapi.png", NO_IPAPI_TIP, "PDU (master)", "Device online, no IPAPI connection"}},
            {"127.0.135.3#0", {"status_green.png", "Device online", "GATEWAY (master)", "Device online"}},
            {"127.0.135.3#1",
             {"status_no_webapi.png", NO_WEBAPI_TIP, "MTRB", "Device online, no WEBAPI connection"}},
        };
        for (const auto& [uid, cell] : expected) {
            QVERIFY2(rows.count(uid), qPrintable(uid));
            QCOMPARE(rows.at(uid).image, cell.image);
            QCOMPARE(rows.at(uid).tip, cell.tip);
            QCOMPARE(rows.at(uid).type, cell.type);
            QCOMPARE(rows.at(uid).spoken, cell.spoken);
            QCOMPARE(rows.at(uid).description, cell.tip);
        }
        // The status column's header has no text to show: a cell announces the header's tool tip.
        QAccessibleTableInterface* cells = QAccessible::queryAccessibleInterface(table)->tableInterface();
        const auto headers = cells->cellAt(0, 0)->tableCellInterface()->columnHeaderCells();
        QCOMPARE(headers.size(), 1);
        QCOMPARE(headers.front()->text(QAccessible::Name), QStringLiteral("Status"));
        QCOMPARE(headers.front()->text(QAccessible::Description), QStringLiteral("Status"));
        // Whole numbers stay numbers; texts are texts.
        for (int r = 0; r < table->rowCount(); ++r) {
            QCOMPARE(table->item(r, 3)->data(Qt::DisplayRole).userType(), int(QMetaType::Int));
            QVERIFY(table->item(r, 4)->data(Qt::DisplayRole).canConvert<qlonglong>());
            QCOMPARE(table->item(r, 5)->data(Qt::DisplayRole).userType(), int(QMetaType::QString));
        }

        QCOMPARE(w.tab(), 0);
        QCOMPARE(w.listPage(), 2);
        QCOMPARE(w.graphPage(), 2);
        QVERIFY(w.ui.graphHandler().getGraph().has_value());
        QCOMPARE(w.counter(), QStringLiteral("0 Device(s) selected\nTotal: 7"));
        QVERIFY(w.enabled("b_clear"));
        QVERIFY(w.enabled("b_reload"));
        QVERIFY(w.enabled("b_generate_report"));
        QVERIFY(w.ui.savedLogin().has_value());
        QCOMPARE(w.ui.savedLogin()->size(), size_t(3));
        QVERIFY(log.contains("7 DeviceManager devices added/updated"));
        QVERIFY(log.contains("Table load done, filling..."));
        // The logged targets keep the secrets out.
        QVERIFY(log.contains("NetworkScanner returned {"));
        QVERIFY(!log.contains(PASSWORD));
        QVERIFY(!log.contains(KEY));
        QVERIFY(!w.ui.listLoadProgress());
        QVERIFY(!w.ui.graphLoadProgress());

        // Selection: a row counts once however many of its cells are selected.
        table->selectRow(0);
        QCOMPARE(w.ui.tableHandler().getSelection().size(), size_t(1));
        QCOMPARE(w.ui.tableHandler().selectedDevices().size(), size_t(1));
        QCOMPARE(w.counter(), QStringLiteral("1 device(s) selected\nTotal: 7"));
        auto device = w.ui.tableHandler().rowToDevice(3);
        QVERIFY(device);
        w.ui.tableHandler().selectDevice(device);
        QCOMPARE(table->currentRow(), 3);
        QCOMPARE(w.ui.tableHandler().getSelection().front(), device);
    }

    // With no preset chosen the list has no register columns; after a reset they are the
    // firmware version and the serial number.
    void columnsByPresetAndReset() {
        TestSettings s;
        Site site(Value::array({master("127.0.135.11", {unit("mpdu", 1, "135-11-1")}, false)}));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        w.ui.networkScanned(site.targets());
        QCOMPARE(w.table()->columnCount(), 4);
        w.ui.reset();
        QCOMPARE(w.listPage(), 0);
        QCOMPARE(w.tab(), 0);
        QVERIFY(w.ui.deviceManager().devices().empty());
        QVERIFY(!w.enabled("b_clear"));
        w.ui.networkScanned(site.targets());
        QCOMPARE(w.table()->columnCount(), 6);
        QCOMPARE(w.table()->horizontalHeaderItem(4)->text(), QStringLiteral("firmwareVersion"));
        QCOMPARE(w.table()->item(0, 4)->data(Qt::DisplayRole).toInt(), 262);
    }

    // A unit read from a device cache file has no connection: red, "Device offline".
    void offlineDeviceFromCacheFileIsRed() {
        TestSettings s(LIST_COLUMNS);
        const std::string file = s.path("devices.json").toStdString();
        {
            Site site(Value::array({master("127.0.135.21", {unit("mpdu", 1, "135-21-1")}, false)}));
            hlapi::DeviceManager manager(*s.settings);
            manager.loadInterfaces(site.targets());
            QCOMPARE(manager.devices().size(), size_t(1));
            QVERIFY(manager.saveFile(file));
        }
        ScriptedPrompts prompts;
        Window w(*s.settings);
        w.ui.deviceManager().loadFile(file);
        w.ui.tableLoadGUI();
        const auto rows = rowsByUid(w.table());
        QCOMPARE(rows.size(), size_t(1));
        QCOMPARE(rows.at("127.0.135.21#1").image, QStringLiteral("status_red.png"));
        QCOMPARE(rows.at("127.0.135.21#1").tip, QStringLiteral("Device offline"));
        QCOMPARE(rows.at("127.0.135.21#1").spoken, QStringLiteral("Device offline"));
        QCOMPARE(rows.at("127.0.135.21#1").description, QStringLiteral("Device offline"));
        QCOMPARE(w.table()->item(0, 4)->text(), QStringLiteral("262"));
    }

    // A scan that finds nothing: the address that gave no units with the reason, the message,
    // then the empty state.
    void scanFindingNothingReturnsToTheEmptyState() {
        TestSettings s;
        ScriptedPrompts prompts;
        prompts.ok(UserInterface::NO_UNITS_TEXT + QStringLiteral("\n\n127.0.135.29: IPAPI: "));
        prompts.ok(UserInterface::NO_DEVICE_TEXT);
        Window w(*s.settings);
        w.ui.networkScanned({{"127.0.135.29", Value{{"dontUse", {"WEBAPI"}}, {"ipapi_key", KEY}}}});
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(w.listPage(), 0);
        QCOMPARE(w.graphPage(), 0);
        QCOMPARE(w.tab(), 0);
        QVERIFY(!w.enabled("b_clear"));
        QVERIFY(!w.enabled("b_reload"));
        QCOMPARE(w.counter(), QStringLiteral("0 Device(s) selected\nTotal: 0"));
    }

    // A databus gateway that serves the WEBAPI as well, which then answers the ring scan: the
    // gateway still leads its ring, in the list and in the graph, with the ring status it
    // reports. A master whose ring scan brings nothing is named with the reason, and the units
    // of the others are shown.
    void gatewayServingWebapiAndAMasterWhoseScanBringsNothing() {
        TestSettings s;
        const std::string gatewayAddress = "127.0.135.101", silentAddress = "127.0.135.102";
        Value silent = master(silentAddress, {unit("mpdu", 1, "135-102-1")}, false);
        silent["faults"] = {{"ipapi", {{"no_scan_reply", true}}}};
        Site site(
            Value::array({kvst::testing::scenario::Master(
                              gatewayAddress, {unit("mtrb", 1, "135-101-1"), unit("mpdu", 2, "135-101-2")})
                              .ipapi(KEY, IPAPI_PORT)
                              .webapi(USER, PASSWORD)
                              .gateway(),
                          silent}));
        ScriptedPrompts prompts;
        prompts.ok(UserInterface::NO_UNITS_TEXT + QStringLiteral("\n\n127.0.135.102: ring scan: no answer"));
        Window w(*s.settings);
        hlapi::LogCapture log;
        w.ui.networkScanned(site.targets());
        QCOMPARE(prompts.pending(), 0);
        QVERIFY(log.contains("Scanning 127.0.135.101 using WEBAPI"));

        const auto rows = rowsByUid(w.table());
        QCOMPARE(rows.size(), size_t(3));
        QCOMPARE(rows.at("127.0.135.101#0").type, QStringLiteral("GATEWAY (master)"));
        QCOMPARE(rows.at("127.0.135.101#1").type, QStringLiteral("MTRB"));
        QCOMPARE(rows.at("127.0.135.101#2").type, QStringLiteral("PDU"));
        const auto graph = w.ui.graphHandler().getGraph();
        QVERIFY(graph.has_value());
        QCOMPARE(graph->size(), size_t(1));
        QCOMPARE(graph->front().uid, std::string("127.0.135.101#0"));
        QCOMPARE(graph->front().ring_status, -1);  // closed, as the gateway says
        QCOMPARE(graph->front().nodes.front().device->devType(), std::string("gateway"));
    }

    // An add of units already known refreshes them; an add that finds nothing new says so and
    // keeps showing the devices there are.
    void addOfKnownUnits() {
        TestSettings s;
        Site site(Value::array(
            {master("127.0.135.31", {unit("mpdu", 1, "135-31-1"), unit("mpdu", 2, "135-31-2")}, false)}));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        w.ui.networkScanned(site.targets());
        QCOMPARE(w.table()->rowCount(), 2);
        site.sim.master(0).clearReceived();
        w.ui.devicesAdded(site.targets());
        QCOMPARE(prompts.asked().size(), 0);
        QCOMPARE(w.table()->rowCount(), 2);
        QVERIFY(!site.sim.master(0).receivedFrames().empty());
        QCOMPARE(w.listPage(), 2);

        prompts.ok(UserInterface::NO_UNITS_TEXT + QStringLiteral("\n\n127.0.135.39: IPAPI: "));
        prompts.ok(UserInterface::NO_DEVICE_TEXT);
        w.ui.devicesAdded({{"127.0.135.39", Value{{"dontUse", {"WEBAPI"}}, {"ipapi_key", KEY}}}});
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(w.listPage(), 2);
        QCOMPARE(w.tab(), 0);
        QCOMPARE(w.table()->rowCount(), 2);
        QCOMPARE(w.counter(), QStringLiteral("0 Device(s) selected\nTotal: 2"));
        QVERIFY(w.enabled("b_clear"));
    }

    // Pressing the list tab's abort button while the rings are still being scanned: the load
    // ends and everything is cleared. The units never answer, so the scan cannot finish first.
    void abortDuringIdentificationClearsEverything() {
        TestSettings s(Value{{"ipapi_timeout", 100000}});
        Site site(Value::array({master("127.0.135.41", {unit("mpdu", 1, "135-41-1")}, false)}));
        kvst::sim::Faults faults;
        faults.ipapi.noReply = true;
        site.sim.master(0).setFaults(faults);
        ScriptedPrompts prompts;
        Window w(*s.settings);
        hlapi::LogCapture log;
        bool pressed = false;
        when(
            &w.ui,
            [&] {
                return w.listPage() == 1 && w.ui.listLoadProgress() && w.ui.listLoadProgress()->isRunning();
            },
            [&] {
                QCOMPARE(w.graphPage(), 1);
                get<QPushButton>(&w.ui, "b_list_abort")->click();
                pressed = true;
            });
        // Once the window has seen the abort, the requests still waiting for an answer end with
        // their connections (stopped earlier, the scan could end before the window looks).
        when(
            &w.ui, [&] { return log.contains("DeviceManager aborted or an error occured"); },
            [&] { site.sim.stop(); });
        w.ui.networkScanned(site.targets());
        QVERIFY(pressed);
        QVERIFY(log.contains("DeviceManager aborted or an error occured"));
        QVERIFY(w.ui.deviceManager().devices().empty());
        QCOMPARE(w.listPage(), 0);
        QCOMPARE(w.graphPage(), 0);
        QCOMPARE(w.tab(), 0);
        QVERIFY(!w.enabled("b_clear"));
        QVERIFY(!w.ui.listLoadProgress());
        QCOMPARE(prompts.asked().size(), 0);
    }

    // While the graph tab shows a running load the list refuses to refresh; while the list is
    // being read the graph refuses. An aborted list read says so on both progress pages.
    void refreshesRefuseWhileTheOtherViewIsPrepared() {
        TestSettings s(Value{{"ipapi_timeout", 100000}});
        Site site(Value::array({master("127.0.135.51", {unit("mpdu", 1, "135-51-1")}, false)}));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        w.ui.networkScanned(site.targets());
        QCOMPARE(w.table()->rowCount(), 1);

        for (const auto& device : w.ui.deviceManager().devices()) device->clearAllCache();
        kvst::sim::Faults faults;
        faults.ipapi.noReply = true;
        site.sim.master(0).setFaults(faults);
        prompts.ok("Please wait for table load to finish and try again.");
        when(
            &w.ui, [&] { return w.ui.listLoadProgress() && w.ui.listLoadProgress()->isRunning(); },
            [&] {
                w.ui.graphLoadGUI();
                get<QPushButton>(&w.ui, "b_list_abort")->click();
            });
        when(
            &w.ui,
            [&] {
                return get<QLabel>(&w.ui, "l_progress_list")->text() ==
                       QStringLiteral("TableHandler aborted or an error occured");
            },
            [&] { site.sim.stop(); });
        w.ui.tableLoadGUI();
        QCOMPARE(prompts.pending(), 0);
        for (const char* label : {"l_progress_list", "l_progress_interfaces"})
            QCOMPARE(get<QLabel>(&w.ui, label)->text(),
                     QStringLiteral("TableHandler aborted or an error occured"));
        for (const char* bar : {"p_progress_list", "p_progress_interfaces"})
            QCOMPARE(get<QProgressBar>(&w.ui, bar)->value(), 0);
        QCOMPARE(w.listPage(), 1);
    }

    void listRefusesWhileAScanRuns() {
        TestSettings s(Value{{"ipapi_timeout", 100000}});
        Site site(Value::array({master("127.0.135.55", {unit("mpdu", 1, "135-55-1")}, false)}));
        kvst::sim::Faults faults;
        faults.ipapi.noReply = true;
        site.sim.master(0).setFaults(faults);
        ScriptedPrompts prompts;
        prompts.ok("Please wait for graph generation to finish and try again.");
        Window w(*s.settings);
        hlapi::LogCapture log;
        when(
            &w.ui, [&] { return w.ui.graphLoadProgress() && w.ui.graphLoadProgress()->isRunning(); },
            [&] {
                w.ui.tableLoadGUI();
                get<QPushButton>(&w.ui, "b_graph_abort")->click();
            });
        when(
            &w.ui, [&] { return log.contains("DeviceManager aborted or an error occured"); },
            [&] { site.sim.stop(); });
        w.ui.networkScanned(site.targets());
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(w.listPage(), 0);
    }

    // "Unit" sorts 2, 10, 11 as numbers; a refresh keeps the column and the order; after a
    // reset the next fill sorts by IP ascending.
    void unitColumnSortsNumericallyAcrossRefreshes() {
        TestSettings s;
        Site site(Value::array({master("127.0.135.61",
                                       {unit("mpdu", 1, "135-61-1"), unit("mpdu", 11, "135-61-11"),
                                        unit("mpdu", 2, "135-61-2"), unit("mpdu", 10, "135-61-10")},
                                       false)}));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        w.ui.networkScanned(site.targets());
        QTableWidget* table = w.table();
        QCOMPARE(table->horizontalHeader()->sortIndicatorSection(), 2);

        clickHeader(table, 3);
        QCOMPARE(unitColumn(table), QList<int>({1, 2, 10, 11}));
        w.ui.tableLoadGUI();
        QCOMPARE(unitColumn(table), QList<int>({1, 2, 10, 11}));
        QCOMPARE(table->horizontalHeader()->sortIndicatorSection(), 3);

        clickHeader(table, 3);
        QCOMPARE(unitColumn(table), QList<int>({11, 10, 2, 1}));
        w.ui.tableLoadGUI();
        QCOMPARE(unitColumn(table), QList<int>({11, 10, 2, 1}));
        QCOMPARE(w.ui.tableHandler().currentSortOrder(), std::optional<Qt::SortOrder>(Qt::DescendingOrder));

        w.ui.reset();
        w.ui.networkScanned(site.targets());
        QCOMPARE(table->horizontalHeader()->sortIndicatorSection(), 2);
        QCOMPARE(table->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
    }

    // After any sort a selected row stands for the device its cells name: the row holds its
    // device; selecting all (what Ctrl+A does) gives every device once.
    void selectionFollowsTheRowsAfterSorting() {
        TestSettings s(LIST_COLUMNS);
        Site site(mixedSite(71));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        w.ui.networkScanned(site.targets());
        QTableWidget* table = w.table();
        QCOMPARE(table->rowCount(), 7);
        const auto uidOfRow = [&](int row) {
            return table->item(row, 2)->text() + "#" + table->item(row, 3)->text();
        };
        const auto uidsOf = [](const std::vector<hlapi::DevicePtr>& devices) {
            QStringList out;
            for (const auto& d : devices) out << QString::fromStdString(d->getUid().value_or("?"));
            out.sort();
            return out;
        };
        // (column clicked, clicks): each click turns the order round.
        const std::pair<int, int> sorts[] = {{3, 1}, {3, 2}, {1, 1}, {5, 2}, {2, 1}};
        for (const auto& [column, clicks] : sorts) {
            for (int i = 0; i < clicks; ++i) clickHeader(table, column);
            selectRowsWhere(table, [](int row) { return row == 0 || row == 2 || row == 5; });
            QStringList shown{uidOfRow(0), uidOfRow(2), uidOfRow(5)};
            shown.sort();
            QCOMPARE(uidsOf(w.ui.tableHandler().getSelection()), shown);
            QCOMPARE(uidsOf(w.ui.tableHandler().selectedDevices()), shown);
            for (int row = 0; row < table->rowCount(); ++row)
                QCOMPARE(QString::fromStdString(w.ui.tableHandler().rowToDevice(row)->getUid().value_or("?")),
                         uidOfRow(row));
        }
        w.ui.tableLoadGUI();
        table->selectAll();
        const auto all = w.ui.tableHandler().getSelection();
        QCOMPARE(all.size(), size_t(7));
        QCOMPARE(uidsOf(all).removeDuplicates(), 0);
        QCOMPARE(w.counter(), QStringLiteral("7 device(s) selected\nTotal: 7"));
    }

    // On a site reached by IPAPI only, a load asks the units for what the list and the graph show
    // once: a refresh of the list and the graph after the shown register and the ring status were
    // forgotten reads that register from every unit and the ring status from the first unit of
    // each address, nothing more; the ring-master decision tries no read of the mode, which IPAPI
    // cannot give. A refresh with everything cached asks nothing, and refreshes leave no widgets
    // behind.
    void oneReadOfTheUnitsPerLoad() {
        TestSettings s({{"presets", {{"Names", {"stdvnm"}}}}, {"last_preset_used", "Names"}});
        const auto at = [](int i) { return "127.0.135." + std::to_string(91 + i); };
        Site site(Value::array(
            {master(at(0),
                    {unit("mpdu", 1, "135-91-1"), unit("mpdu", 2, "135-91-2"), unit("mpdu", 3, "135-91-3")},
                    false),
             master(at(1), {unit("mpdu", 1, "135-92-1"), unit("mpdu", 2, "135-92-2")}, false)}));
        const auto exchanges = [&] {
            size_t sum = 0;
            for (size_t i = 0; i < site.sim.masterCount(); ++i) {
                const auto e = site.sim.master(i).exchanges();
                sum += e.ipapi + e.webapi;
            }
            return sum;
        };
        ScriptedPrompts prompts;
        Window w(*s.settings);
        w.ui.networkScanned(site.targets());
        QTableWidget* table = w.table();
        QCOMPARE(table->rowCount(), 5);
        QCOMPARE(w.ui.graphHandler().getGraph()->size(), size_t(2));
        const int widgets = table->findChildren<QWidget*>().size();

        const auto devices = w.ui.deviceManager().devices();
        const auto forget = [&] {
            for (const auto& d : devices) {
                d->clearFromCache("stdvnm");
                d->clearFromCache("horist");
                d->setRingStatus(std::nullopt);
            }
        };
        // What the library itself asks for the same: the column from every unit (as kvst-cli reads
        // it), the ring status from the first unit of each address.
        forget();
        size_t before = exchanges();
        hlapi::MultiReadWrite(*s.settings, devices).readAll({"stdvnm"});
        const auto groups = hlapi::bundleDevicesByCommunicator(devices);
        QCOMPARE(groups.size(), size_t(2));
        for (const auto& group : groups) group.front()->read("horist", "single", true, true);
        const size_t library = exchanges() - before;
        QVERIFY(library > 0);

        forget();
        hlapi::LogCapture log;
        before = exchanges();
        w.ui.tableLoadGUI();
        w.ui.graphLoadGUI();
        QCOMPARE(exchanges() - before, library);
        QVERIFY(!log.contains("ethmod"));
        QStringList types;
        for (int r = 0; r < table->rowCount(); ++r) types << table->item(r, 1)->text();
        QCOMPARE(types.count(QStringLiteral("PDU (master)")), 2);
        QCOMPARE(types.count(QStringLiteral("PDU")), 3);
        QCOMPARE(table->item(0, 4)->text(), QStringLiteral("Unit 1"));

        const size_t cached = exchanges();
        for (int i = 0; i < 3; ++i) {
            w.ui.tableLoadGUI();
            w.ui.graphLoadGUI();
        }
        QCOMPARE(exchanges(), cached);
        QCOMPARE(table->findChildren<QWidget*>().size(), widgets);
        QCOMPARE(table->rowCount(), 5);
    }

    // A double click on an address opens the unit's web page, an IPv6 address in brackets; any
    // other cell does nothing.
    void webInterfaceOfAnAddressCell() {
        Site site(Value::array({{{"address", "::1"},
                                 {"ipapi_port", 0},
                                 {"key", KEY},
                                 {"units", {unit("mpdu", 1, "135-6-1")}}}}));
        TestSettings s(Value{{"ipapi_port", site.sim.master(0).ipapiPort()}});
        ScriptedPrompts prompts;
        Window w(*s.settings);
        w.ui.networkScanned({{"::1", Value{{"dontUse", {"WEBAPI"}}, {"ipapi_key", KEY}}}});
        QTableWidget* table = w.table();
        QCOMPARE(table->rowCount(), 1);
        prompts.opened("http://[::1]/");
        doubleClick(table, table->item(0, 2));
        QCOMPARE(prompts.pending(), 0);
        doubleClick(table, table->item(0, 3));
        QCOMPARE(prompts.asked().size(), 1);
        QCOMPARE(prompts.asked().front().kind, PromptKind::OpenUrl);
        QCOMPARE(prompts.asked().front().text, QStringLiteral("http://[::1]/"));

        auto item = std::make_unique<QTableWidgetItem>(QStringLiteral("10.1.2.3"));
        prompts.opened("http://10.1.2.3/");
        w.ui.tableHandler().openWebInterface(item.get());
        QCOMPARE(prompts.pending(), 0);
    }

    // The website, the contact mail with its encoded subject and body, and the help text.
    void linksAndHelp() {
        TestSettings s;
        ScriptedPrompts prompts;
        Window w(*s.settings);
        prompts.opened("https://www.varmolen.com");
        get<QPushButton>(&w.ui, "b_website")->click();
        prompts.opened(
            "mailto:support@varmolen.com?subject=Contact&body=%5BAttach%20the%20previously%20generated%20"
            "report%20here%5D");
        get<QPushButton>(&w.ui, "b_contact")->click();
        prompts.ok(UserInterface::HELP_TEXT);
        get<QPushButton>(&w.ui, "b_help_list")->click();
        prompts.ok(UserInterface::HELP_TEXT);
        get<QPushButton>(&w.ui, "b_help_graph")->click();
        QCOMPARE(prompts.pending(), 0);
        const auto asked = prompts.asked();
        QCOMPARE(asked.size(), 4);
        QCOMPARE(
            asked[1].text,
            QStringLiteral("mailto:support@varmolen.com?subject=Contact&body=%5BAttach%20the%20previously%20"
                           "generated%20report%20here%5D"));
        QCOMPARE(asked[2].title, QStringLiteral("Info"));
        QVERIFY(
            asked[2].text.contains("this is normal behaviour.\n\nIf this is the only (Varmolen Products) API "
                                   "operating on the network,\ntry decreasing"));
    }

    // Reload: cancelling the options does nothing; executing them reconnects, clears the caches
    // and rescans every known address, then refreshes the list.
    void reloadWithItsOptions() {
        TestSettings s;
        Site site(Value::array(
            {master("127.0.135.71", {unit("mpdu", 1, "135-71-1"), unit("mpdu", 2, "135-71-2")}, false)}));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        w.ui.networkScanned(site.targets());
        hlapi::LogCapture log;
        kvst::sim::Master& m = site.sim.master(0);

        kvst::apptest::ModalDriver driver;
        driver.on("ReloadOptions.ui", [](DialogHandle& d) {
            require(d.window()->windowTitle() == QStringLiteral("Reload"), "titled Reload");
            d.press("b_cancel");
        });
        m.clearReceived();
        DialogHandle(&w.ui).press("b_reload");
        QVERIFY(!log.contains("Reloading application data"));
        QVERIFY(m.receivedFrames().empty());

        const size_t connections = m.connectionCount();
        driver.on("ReloadOptions.ui", [](DialogHandle& d) {
            d.check("c_reset", true).check("c_reload", true).check("c_rescan", true).press("b_execute");
        });
        DialogHandle(&w.ui).press("b_reload");
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.handled(), QStringList({"ReloadOptions.ui", "ReloadOptions.ui"}));
        for (const char* line :
             {"Reloading application data", "Reset all interface connections", "Reset all device cache",
              "0 DeviceManager devices added/updated", "Table load done, filling..."})
            QVERIFY2(log.contains(line), line);
        const auto frames = m.receivedFrames();
        QVERIFY(std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.command == 0x90; }));
        QVERIFY(m.connectionCount() > connections);
        QCOMPARE(get<QPushButton>(&w.ui, "b_reload")->text(), QStringLiteral("\u21BB"));
        QVERIFY(w.enabled("b_reload"));
        QVERIFY(w.enabled("b_clear"));
        QCOMPARE(w.table()->rowCount(), 2);
        QCOMPARE(w.listPage(), 2);
        QCOMPARE(prompts.asked().size(), 0);
    }

    // The window as a screen reader meets it, in every state a user sees on either tab: empty,
    // loading (the progress pages) and loaded, and the names of the controls it is worked by.
    void accessibleInEveryState() {
        TestSettings s(Value{{"ipapi_timeout", 100000},
                             {"presets", {{"List", {"idsnbr", "idfwvs"}}}},
                             {"last_preset_used", "List"}});
        Site silent(Value::array({master("127.0.135.85", {unit("mpdu", 1, "135-85-1")}, false)}));
        kvst::sim::Faults faults;
        faults.ipapi.noReply = true;
        silent.sim.master(0).setFaults(faults);
        Site site(statusSite(81));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        auto* tabs = get<QTabWidget>(&w.ui, "tab_bar");
        QStringList problems;
        const auto walk = [&](const char* state, std::initializer_list<int> shown) {
            for (int tab : shown) {
                tabs->setCurrentIndex(tab);
                for (const QString& p : accessibilityProblems(&w.ui))
                    problems << QStringLiteral("%1, tab %2: %3").arg(QLatin1String(state)).arg(tab).arg(p);
            }
        };
        walk("empty", {0, 1});

        hlapi::LogCapture log;
        bool loading = false;
        when(
            &w.ui,
            [&] {
                return w.listPage() == 1 && w.ui.listLoadProgress() && w.ui.listLoadProgress()->isRunning();
            },
            [&] {
                walk("loading", {0, 1});
                loading = true;
                get<QPushButton>(&w.ui, "b_list_abort")->click();
            });
        when(
            &w.ui, [&] { return log.contains("DeviceManager aborted or an error occured"); },
            [&] { silent.sim.stop(); });
        w.ui.networkScanned(silent.targets());
        QVERIFY(loading);

        w.ui.networkScanned(site.targets());
        QCOMPARE(w.table()->rowCount(), 5);
        w.table()->selectRow(0);
        walk("loaded", {0, 1});
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));

        for (const auto& [object, name] : ACCESSIBLE_NAMES)
            QCOMPARE(accessibleName(get<QWidget>(&w.ui, object)), QString::fromUtf8(name));
        const auto rows = rowsByUid(w.table());
        QCOMPARE(rows.at("127.0.135.82#1").spoken,
                 QStringLiteral("Device online, no IPAPI connection, firmware update available"));
        QCOMPARE(rows.at("127.0.135.82#1").description,
                 QStringLiteral("Device online\nA firmware update is available!") + NO_IPAPI_TIP.mid(13));
        QCOMPARE(prompts.asked().size(), 0);
    }

    // F5 presses the reload button, wherever the focus is: the reload options, then the reload.
    // It does nothing while the button is disabled: with nothing loaded and while the reload's
    // own rescan runs.
    void reloadKey() {
        TestSettings s(Value{{"ipapi_timeout", 100000}});
        Site site(Value::array({master("127.0.135.91", {unit("mpdu", 1, "135-91-1")}, false)}));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        QVERIFY(w.activate());
        kvst::apptest::ModalDriver driver;
        press(Qt::Key_F5);
        QCOMPARE(driver.handled(), QStringList());

        w.ui.networkScanned(site.targets());
        QVERIFY(w.activate());
        w.table()->setFocus(Qt::TabFocusReason);
        // The rescan waits for the master, which has stopped answering, until F5 has been tried.
        kvst::sim::Faults faults;
        faults.ipapi.noReply = true;
        site.sim.master(0).setFaults(faults);
        driver.on("ReloadOptions.ui", [](DialogHandle& d) {
            require(d.window()->windowTitle() == QStringLiteral("Reload"), "titled Reload");
            d.check("c_reset", false).check("c_reload", true).check("c_rescan", true).press("b_execute");
        });
        hlapi::LogCapture log;
        bool refused = false;
        when(
            &w.ui,
            [&] {
                // Back from the reload options, the window takes the keys again.
                if (QApplication::activeWindow() != &w.ui) w.ui.activateWindow();
                return QApplication::activeWindow() == &w.ui && log.contains("Reloading application data") &&
                       w.ui.listLoadProgress() && w.ui.listLoadProgress()->isRunning();
            },
            [&] {
                auto* button = get<QPushButton>(&w.ui, "b_reload");
                QVERIFY(!button->isEnabled());
                QCOMPARE(button->text(), QStringLiteral("..."));
                QCOMPARE(accessibleName(button), QStringLiteral("Reload"));
                press(Qt::Key_F5);
                refused = true;
                get<QPushButton>(&w.ui, "b_list_abort")->click();
            });
        when(
            &w.ui, [&] { return log.contains("DeviceManager aborted or an error occured"); },
            [&] { site.sim.stop(); });
        press(Qt::Key_F5);
        QVERIFY(refused);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.handled(), QStringList({"ReloadOptions.ui"}));
        QVERIFY(log.contains("Reloading application data"));
        QCOMPARE(get<QPushButton>(&w.ui, "b_reload")->text(), QStringLiteral("\u21BB"));
    }

    // By keyboard alone: Tab walks the window in reading order and reaches every control of the
    // tab shown (the list's actions once Space has selected a row); Enter on an address cell
    // opens the unit's web page, on any other cell nothing.
    void keyboardOnly() {
        TestSettings s;
        Site site(Value::array(
            {master("127.0.135.95", {unit("mpdu", 1, "135-95-1"), unit("mpdu", 2, "135-95-2")}, false)}));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        QVERIFY(w.activate());
        const QStringList toolbar = {"b_scan_1",   "b_add_device",      "b_reload", "b_clear",
                                     "b_settings", "b_generate_report", "tab_bar"};
        const QStringList footer = {"b_website", "b_contact"};
        get<QPushButton>(&w.ui, "b_scan_1")->setFocus(Qt::OtherFocusReason);
        QCOMPARE(tabWalk(), focusTakers(&w.ui, {"b_add_device", "b_settings", "tab_bar", "b_scan_2",
                                                "b_website", "b_contact", "b_scan_1"}));

        w.ui.networkScanned(site.targets());
        QCOMPARE(w.tab(), 0);
        const QStringList graph = {"b_graph_viewoptions", "b_graph_zoomin", "b_graph_zoomout",
                                   "b_graph_fit",         "c_compact_mode", "device_graph"};
        get<QPushButton>(&w.ui, "b_scan_1")->setFocus(Qt::OtherFocusReason);
        QCOMPARE(tabWalk(), focusTakers(&w.ui, toolbar.mid(1) + graph + footer + QStringList{"b_scan_1"}));

        // Right on the tab bar shows the list; Tab enters the list at its first row.
        get<QTabWidget>(&w.ui, "tab_bar")->tabBar()->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Right);
        QCOMPARE(w.tab(), 1);
        press(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w.table());
        press(Qt::Key_Space);
        QCOMPARE(w.ui.tableHandler().getSelection().size(), size_t(1));
        const QStringList list = {"b_list_read",   "b_list_write",  "b_list_firmwareupdate",
                                  "b_list_reboot", "b_list_locate", "b_list_locate_reset",
                                  "device_table"};
        QCOMPARE(focusTakers(&w.ui, list), list);
        QCOMPARE(tabWalk(), focusTakers(&w.ui, QStringList{"b_list_viewoptions"} + footer + toolbar + list));

        // From the status cell to the address cell; Enter (and Return) open its page.
        press(Qt::Key_Right);
        press(Qt::Key_Right);
        QCOMPARE(w.table()->currentColumn(), 2);
        prompts.opened("http://127.0.135.95/");
        press(Qt::Key_Enter);
        prompts.opened("http://127.0.135.95/");
        press(Qt::Key_Return);
        QCOMPARE(prompts.pending(), 0);
        press(Qt::Key_Right);
        press(Qt::Key_Enter);
        press(Qt::Key_Left);
        press(Qt::Key_Left);
        press(Qt::Key_Left);
        press(Qt::Key_Enter);
        QCOMPARE(prompts.asked().size(), 2);
    }

    // Closing the window clears everything and says so.
    void closeClearsEverything() {
        TestSettings s;
        Site site(Value::array({master("127.0.135.75", {unit("mpdu", 1, "135-75-1")}, false)}));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        w.ui.networkScanned(site.targets());
        hlapi::LogCapture log;
        w.ui.close();
        QVERIFY(w.ui.deviceManager().devices().empty());
        QVERIFY(
            log.contains("All clear, application should exit now. Last window to close (should be "
                         "UserInterface): ["));
    }

    // Columns share the table's width in proportion to their contents; a table too narrow for
    // them gets a scroll bar; a resize that the sizing itself causes does nothing.
    void tableResizeShares() {
        QTableWidget table(1, 3);
        table.setFrameShape(QFrame::NoFrame);
        table.setShowGrid(false);
        table.verticalHeader()->hide();
        table.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table.setHorizontalHeaderLabels({"", "", ""});
        const int widths[] = {100, 300, 100};
        for (int c = 0; c < 3; ++c) {
            auto* item = new QTableWidgetItem;
            item->setData(Qt::SizeHintRole, QSize(widths[c], 20));
            table.setItem(0, c, item);
        }
        table.resize(1000, 200);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        QCOMPARE(table.viewport()->width(), 1000);
        bool lock = false;
        TableFitter::tableResize(&table, lock);
        QCOMPARE(table.columnWidth(0), 200);
        QCOMPARE(table.columnWidth(1), 600);
        QCOMPARE(table.columnWidth(2), 200);
        QCOMPARE(table.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(!lock);
        QVERIFY(table.isSortingEnabled());

        lock = true;
        table.resize(500, 200);
        TableFitter::tableResize(&table, lock);
        QCOMPARE(table.columnWidth(1), 600);

        lock = false;
        TableFitter::tableResize(&table, lock, false);
        QCOMPARE(table.horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QCOMPARE(table.columnWidth(1), 300);
        QVERIFY(!table.isSortingEnabled());
    }
};

QTEST_MAIN(TestUserInterface)

#include "test_user_interface.moc"
