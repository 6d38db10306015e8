// The write dialog, its results window and the restart worker against in-process simulated
// masters on this file's loopback range, 127.0.204.0/24, on a scaled clock: a workbook exported
// from the site and edited with openpyxl written back (overview, the writes in the simulator, the
// renumbering through temporary addresses, all "success"); the unit-address cases; the restart
// question; selection and workbook that differ; import failures; closing refused while writing;
// the same workbook loaded twice; screenshots with the text-fit check.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/common/settings.h"
#include "app/common/ui_prompts.h"
#include "app/graph/graph_handler.h"
#include "app/widgets/elided_text.h"
#include "app/window/user_interface.h"
#include "app/write/d_write.h"
#include "app/write/d_write_result.h"
#include "app/write/reboot.h"
#include "hlapi/clock.h"
#include "hlapi/device_manager.h"
#include "hlapi/helper.h"
#include "hlapi/log.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/managers/unit_renumbering.h"
#include "hlapi/uid.h"
#include "sim/simulator.h"
#include "spreadsheet/xlsx_file.h"
#include "support/accessibility.h"
#include "support/focus_walk.h"
#include "support/loopback.h"
#include "support/modal_driver.h"
#include "support/screenshots.h"
#include "support/test_folders.h"
#include "tests/support/sim_scenario.h"

using hlapi::Value;
using kvst::apptest::DialogHandle;
using kvst::apptest::require;
namespace scenario = kvst::testing::scenario;

namespace {

// Every address in the tests is built from this range: RANGE.host(11) is 127.0.204.11. The tests
// use hosts 11 and 12, and "host - 10" turns them into the master numbers 1 and 2 that appear in
// the hardware ids.
constexpr kvst::apptest::LoopbackRange RANGE(204);
const std::string KEY = "2042042042042042";
const std::string PASSWORD = "Write-secret-204";

// Master A (127.0.204.11): an mPDU ring with IPAPI and WEBAPI; master B (127.0.204.12): a zPDU
// ring with IPAPI only. Three units each, hardware ids "204-<master>-<address>". Each master is
// a simulator of its own, so that one can be stopped while the other goes on.
Value masterScenario(int host, bool webapi) {
    Value units = Value::array();
    // Unit addresses start equal to the last part of the hardware id. Renumbering changes the
    // address but not the hardware id, so a test can still tell which unit it is looking at. The
    // names given here, such as "Unit 11-3", are what later checks compare with to prove that a
    // unit was left alone.
    for (int a = 1; a <= 3; ++a)
        units.push_back(scenario::unit(webapi ? "mpdu" : "zpdu", a,
                                       "204-" + std::to_string(host - 10) + "-" + std::to_string(a),
                                       {{"stdvnm", "Unit " + std::to_string(host) + "-" + std::to_string(a)},
                                        {"stdvlc", "Hall 2 row " + std::to_string(host - 10)},
                                        {"stolnm", "Outlet"}}));
    scenario::Master master(RANGE.host(host), units);
    master.ipapi(KEY, 7783);
    if (webapi) master.webapi("admin", PASSWORD);
    return {{"masters", {Value(master)}}};
}

// Two running simulators and a device manager that knows them, built afresh by the tests that need
// a network. Tests address a unit in two ways: device() and uid() go by unit address, which a
// renumbering changes, while unit() goes by hardware id, which stays.
struct Site {
    // load: identify the site in a device manager of its own (the main window has its own).
    explicit Site(Settings& settings, double ipapiTimeout = 20, bool load = true) {
        // Both simulators run and the configuration is written before the manager is built,
        // because loadInterfaces below talks to the masters over the network with these settings.
        a = std::make_unique<kvst::sim::Simulator>(masterScenario(11, true));
        b = std::make_unique<kvst::sim::Simulator>(masterScenario(12, false));
        a->start();
        b->start();
        // Only the IPAPI time-out varies. Tests that hold a master pass 6000 instead of 20, so
        // that the unanswered write is still waiting while they inspect the windows.
        settings.writeConfig({{"ipapi_port", 7783},
                              {"ipapi_timeout", ipapiTimeout},
                              {"webapi_timeout", 20},
                              {"scan_timeout", 12}});
        // The same parameters are passed for both masters, although only host 11 was set up with a
        // WebAPI. The targets are kept as a member because mainWindowWrites hands them to the main
        // window instead of loading them here.
        for (const auto* sim : {a.get(), b.get()})
            targets.emplace_back(sim->master(0).address(),
                                 scenario::params(sim->master(0), KEY, "admin", PASSWORD));
        manager = std::make_unique<hlapi::DeviceManager>(settings);
        if (load) manager->loadInterfaces(targets);
    }

    // Anything other than 11 selects master B, so callers pass 11 or 12.
    kvst::sim::Master& master(int host) const { return (host == 11 ? a : b)->master(0); }
    // Static, so that row() and the tests can build an expected uid without a site. The uid
    // consists of the master's address and the unit address, so after a swap the same uid names a
    // different physical unit.
    static std::string uid(int host, int unit) { return hlapi::Helper::formatUid(RANGE.host(host), unit); }
    hlapi::DevicePtr device(int host, int unit) const { return manager->getDevice(RANGE.host(host), unit); }
    std::vector<hlapi::DevicePtr> devices() const { return manager->devices(); }
    // Keeps the order of the given pairs, which rebootReportsItsProgress relies on: it passes
    // units 1, 3, 2 and expects the worker to sort them.
    std::vector<hlapi::DevicePtr> select(const std::vector<std::pair<int, int>>& units) const {
        std::vector<hlapi::DevicePtr> out;
        for (const auto& [host, unit] : units) out.push_back(device(host, unit));
        return out;
    }
    // The simulated unit with hardware id 204-<host - 10>-<n>.
    kvst::sim::UnitState& unit(int host, int n) const {
        // n is the number the unit was created with, 1 to 3, not its present address: after units
        // 2 and 3 of master 12 have been swapped, unit(12, 2) is the one that answers at address
        // 3.
        return *master(host).unitByHardwareId("204-" + std::to_string(host - 10) + "-" + std::to_string(n));
    }

    // Members are destroyed from the last to the first, so the manager goes while both simulators
    // still exist. Keep the manager declared after them.
    std::unique_ptr<kvst::sim::Simulator> a;
    std::unique_ptr<kvst::sim::Simulator> b;
    hlapi::Helper::Targets targets;
    std::unique_ptr<hlapi::DeviceManager> manager;
};

// The workbook of a bulk read of the devices, as the read dialog exports it.
void exportRead(hlapi::ConfigProvider& config, const std::vector<hlapi::DevicePtr>& devices,
                const std::vector<std::string>& mnemonics, const QString& path) {
    // The workbook holds what the units really report, so an edited copy differs from the site in
    // the edited cells alone.
    hlapi::MultiReadWrite reader(config, devices);
    const auto read = reader.readAll(mnemonics);
    QVERIFY(read.has_value());
    QVERIFY(kvst::spreadsheet::XLSXFile().exportFile(path.toStdString(), *read));
}

// A workbook of the given rows: uid -> mnemonic -> value.
void exportRows(const std::vector<std::pair<std::string, Value>>& rows, const QString& path) {
    // No device is attached to the entries: the export gets just the uid and the values. That lets
    // a test write rows for units outside the selection, or values no unit would report, such as
    // the address 70000.
    hlapi::ResultMap data;
    for (const auto& [uid, values] : rows) data[uid] = hlapi::DeviceEntry{nullptr, values};
    QVERIFY(kvst::spreadsheet::XLSXFile().exportFile(path.toStdString(), data));
}

// Edits the workbook with openpyxl: [uid, mnemonic, channel or null, value] per cell.
void editWithOpenpyxl(const QString& path, const Value& edits) {
    // The workbook is saved by another library than the one that exported it, so the import is
    // tried on a file KVST did not write itself. The edits travel as one JSON argument. Channels
    // count from 1 there: an edit of channel 3 of "stolnm" arrives at index 2 of the unit's value.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(KVST_SOURCE_DIR "/tests/app/edit_workbook.py"), path,
                  QString::fromStdString(edits.dump())});
    QVERIFY(python.waitForFinished(60000));
    // When the script fails, its error output becomes the test's message.
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
}

// Comparing the text form lets QCOMPARE print both values when they differ.
QString dump(const Value& value) {
    return QString::fromStdString(value.dump());
}

// The overview as text: per row "uid | writable | not writable", line breaks shown as "/".
QStringList overview(QTableWidget* table) {
    // Works for both windows: the write overview has three columns, the results table two, as in
    // "uid | success". A cell without an item becomes "?", so a missing cell shows up as a
    // readable difference rather than a null access.
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < table->columnCount(); ++c)
            cells << (table->item(r, c) ? table->item(r, c)->text().replace('\n', '/') : QString("?"));
        rows << cells.join(QStringLiteral(" | "));
    }
    return rows;
}

QStringList resultRows(DWriteResult* window) {
    return overview(UiLoader::child<QTableWidget>(window, QStringLiteral("t_overview")));
}

// The expected text of one overview row. With the default for the last column, row(11, 1,
// "deviceName") gives the uid followed by " | deviceName | -", the dash standing for nothing
// refused.
QString row(int host, int unit, const QString& writable, const QString& refused = QStringLiteral("-")) {
    return QString::fromStdString(Site::uid(host, unit)) + " | " + writable + " | " + refused;
}

// Presses Browse with the path scripted, then the information boxes expected (their text
// fragments), and waits until the dialog is idle again.
void load(DialogHandle& d, DWrite& dialog, ScriptedPrompts& prompts, const QString& path,
          const QStringList& boxes = {}) {
    // The answers are queued before the press, because the file chooser and the boxes ask for them
    // as soon as the button is handled. After a fatal finding the dialog is closed and no longer
    // busy, so the wait ends in that case too.
    prompts.path(path);
    for (const QString& box : boxes) prompts.ok(box);
    d.press("b_browse");
    d.waitFor([&] { return !dialog.busy(); }, 120000);
}

// The results window already exists while the write is running, and its close button is enabled
// only at the end. Waiting for the window alone would therefore be too early. Before a write there
// is no window, and the test for null makes this false.
bool resultsShown(DWrite& dialog) {
    DWriteResult* window = dialog.resultWindow();
    return window && UiLoader::child<QPushButton>(window, QStringLiteral("b_close"))->isEnabled();
}

// The addresses sent by hardware id (IPAPI set-address frames), in order.
std::map<std::string, std::vector<int>> addressesSent(const kvst::sim::Master& master) {
    // Keyed by hardware id because the address is the very thing that changes. A swapped unit
    // collects its temporary address first and its final one last, for example a number above 3
    // and then 3. Frames that set no address are skipped.
    std::map<std::string, std::vector<int>> out;
    for (const auto& frame : master.receivedFrames())
        if (frame.newAddress) out[frame.hardwareId].push_back(*frame.newAddress);
    return out;
}

// The object names of the widgets Tab reaches, pressed steps times from start.
QStringList tabWalk(QWidget* window, const char* start, int steps) {
    // A start widget that cannot take the focus gives a one-entry list, so the caller's comparison
    // fails with a readable reason.
    if (!kvst::apptest::focusByKeyboard(UiLoader::child<QWidget>(window, QString::fromLatin1(start))))
        return {"(no focus)"};
    return kvst::apptest::tabWalk(window, steps);
}

}  // namespace

// Each test builds its own site, workbook and dialog and shares nothing with the others but the
// fixture below. The usual course is to write a workbook, script the prompts, load it, write, wait
// for resultsShown() and then compare the tables with what the simulated units hold.
class TestWriteDialog : public QObject {
    Q_OBJECT

    hlapi::ScopedClockScale clock{0.01};
    std::unique_ptr<kvst::apptest::TestDataFolders> folders;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<QTemporaryDir> files;

    QString file(const QString& name) const { return files->filePath(name); }

private slots:
    // Runs once for the whole program, while init and cleanup run around each test function and
    // each data row. The two answers of restartQuestion therefore start from fresh settings and an
    // empty folder.
    void initTestCase() { UiPrompts::setUnattended(true); }
    void init() {
        folders = std::make_unique<kvst::apptest::TestDataFolders>();
        settings = folders->settings();
        files = std::make_unique<QTemporaryDir>();
    }
    // Released in the reverse order of init: the settings come from the folders object, so they go
    // before it.
    void cleanup() {
        files.reset();
        settings.reset();
        folders.reset();
    }

    // A workbook exported from the site, edited with openpyxl (a device name, an outlet name
    // channel, two unit addresses swapped), written back from the modal dialog: the overview, the
    // values in the units, the swap through temporary addresses, every row "success", and the
    // close button asking for the full reload.
    void writesAnEditedWorkbookBack() {
        Site site(*settings);
        const QString book = file("site.xlsx");
        // Reading "idaddr" along with the names puts a unit address in every row, including those
        // of master 11 where none is edited.
        exportRead(*settings, site.devices(), {"stdvnm", "idaddr", "stolnm"}, book);
        // Addresses 1 to 3 of master 12 are all in use, and units 2 and 3 each want the address
        // the other still holds. Neither can move straight to its target, which forces the detour
        // through temporary addresses.
        editWithOpenpyxl(book,
                         Value::array({Value::array({Site::uid(11, 1), "stdvnm", nullptr, "Rack A renamed"}),
                                       Value::array({Site::uid(11, 2), "stolnm", 3, "Server 3"}),
                                       Value::array({Site::uid(12, 2), "idaddr", nullptr, 3}),
                                       Value::array({Site::uid(12, 3), "idaddr", nullptr, 2})}));
        // Drops the frames of the identification and the bulk read, so that addressesSent() below
        // sees what the dialog caused.
        site.master(12).clearReceived();

        DWrite dialog(site.devices(), *site.manager);
        QSignalSpy reload(&dialog, &DWrite::reloadRequested);
        ScriptedPrompts prompts;
        kvst::apptest::ModalDriver driver;
        QStringList shown, results;
        int barMaximum = 0, barValue = 0;
        // exec() blocks until the dialog closes, so everything done inside it is registered
        // beforehand and runs from the modal loop. Failures in here are collected by the driver
        // and checked after exec() returns. The tables and the bar are copied into outer
        // variables, because QCOMPARE inside the lambda would leave the lambda and not the test.
        driver.on("Write.ui", [&](DialogHandle& d) {
            require(d.child<QLabel>("l_title")->text() == "Write data to 6 device(s)", "title");
            require(!d.child<QPushButton>("b_write")->isEnabled(), "write disabled before a workbook");
            require(!d.child<QProgressBar>("p_progress")->isVisible(), "bar hidden");
            load(d, dialog, prompts, book);
            require(ElidedText::fullText(d.child<QLabel>("l_path")) == book, "path shown");
            shown = overview(d.child<QTableWidget>("t_overview"));
            d.press("b_write");
            d.waitFor([&] { return resultsShown(dialog); }, 240000);
            results = resultRows(dialog.resultWindow());
            barMaximum = d.child<QProgressBar>("p_progress")->maximum();
            barValue = d.child<QProgressBar>("p_progress")->value();
            // Closing the results also ends the dialog, which lets exec() return with Accepted.
            DialogHandle(dialog.resultWindow()).press("b_close");
        });
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(prompts.pending(), 0);

        // The expected text has the unit address first, although the workbook was read with
        // "stdvnm" ahead of "idaddr". Master 11's rows list it as writable as well, even though
        // their addresses are unchanged.
        const QString all = "unitAddress, deviceName, outletName";
        QCOMPARE(shown, (QStringList{row(11, 1, all), row(11, 2, all), row(11, 3, all), row(12, 1, all),
                                     row(12, 2, all), row(12, 3, all)}));
        QStringList success;
        for (int host : {11, 12})
            for (int u = 1; u <= 3; ++u) success << QString::fromStdString(Site::uid(host, u)) + " | success";
        QCOMPARE(results, success);
        // A run with unit addresses ends at 200. deviceNameToThreeUnits, whose workbook has no
        // addresses, ends at 100.
        QCOMPARE(barMaximum, 200);
        QCOMPARE(barValue, 200);
        QCOMPARE(reload.count(), 1);

        // These checks look into the simulated units by hardware id, so they do not depend on what
        // the dialog reports.
        QCOMPARE(dump(site.unit(11, 1).value("stdvnm")), dump(Value("Rack A renamed")));
        QCOMPARE(dump(site.unit(11, 2).value("stolnm")[2]), dump(Value("Server 3")));
        QCOMPARE(dump(site.unit(12, 2).value("idaddr")), dump(Value(3)));
        QCOMPARE(dump(site.unit(12, 3).value("idaddr")), dump(Value(2)));
        // Each moved unit went to a temporary address above every address in use first.
        const auto sent = addressesSent(site.master(12));
        QCOMPARE(sent.size(), size_t(2));
        // Addresses 1 to 3 were in use, so a first move above 3 must be a temporary one. The last
        // move must be the address from the workbook: 3 for 204-2-2 and 2 for 204-2-3. Unit
        // 204-2-1 keeps its address and receives no frame, hence two entries above.
        for (const auto& [hardwareId, moves] : sent) {
            QVERIFY2(moves.size() >= 2 && moves.front() > 3, hardwareId.c_str());
            QCOMPARE(moves.back(), hardwareId == "204-2-2" ? 3 : 2);
        }
        // The device set was loaded again with the new addresses.
        const auto moved = site.device(12, 3)->read("idchip", "single", true, true);
        // Asks the device now listed at address 3 for its hardware id. Getting 204-2-2 back proves
        // that the manager's entry and the unit behind it belong together after the swap.
        QVERIFY(moved);
        QCOMPARE(hlapi::UnitRenumbering::hardwareIdText(*moved).value_or("?"), std::string("204-2-2"));
        const auto result = dialog.getResult();
        QVERIFY(result);
        QCOMPARE(result->size(), size_t(6));
        // The outcome of the address change sits in the same entry as the outcomes of the values,
        // one boolean per mnemonic.
        QCOMPARE(result->at(Site::uid(12, 2)).data.dump(),
                 Value({{"stdvnm", true}, {"stolnm", true}, {"idaddr", true}}).dump());
    }

    // The main window's write button writes the list's selection; closing the results reloads
    // everything, so the list holds the renumbered units. The graph's "Write to..." opens the
    // dialog for its one device.
    void mainWindowWrites() {
        // The site's own manager stays unloaded here: the main window identifies the masters with
        // its own manager when it is handed the targets.
        Site site(*settings, 20, false);
        UserInterface ui(*settings);
        ui.resize(1180, 760);
        ui.show();
        ui.networkScanned(site.targets);
        QCOMPARE(ui.deviceManager().devices().size(), size_t(6));
        const QString book = file("window.xlsx");
        exportRead(*settings, ui.deviceManager().devices(), {"stdvnm", "idaddr"}, book);
        editWithOpenpyxl(book, Value::array({Value::array({Site::uid(12, 1), "stdvnm", nullptr, "Rack B"}),
                                             Value::array({Site::uid(12, 2), "idaddr", nullptr, 3}),
                                             Value::array({Site::uid(12, 3), "idaddr", nullptr, 2})}));
        UiLoader::child<QTabWidget>(&ui, "tab_bar")->setCurrentIndex(1);
        auto* list = UiLoader::child<QTableWidget>(&ui, "device_table");
        list->selectAll();
        auto* write = UiLoader::child<QPushButton>(&ui, "b_list_write");
        QVERIFY(write->isEnabled());

        ScriptedPrompts prompts;
        // Capturing begins after the first identification, so the two reset messages checked below
        // come from the reload that follows the write.
        hlapi::LogCapture log;
        kvst::apptest::ModalDriver driver;
        driver.on("Write.ui", [&](DialogHandle& d) {
            // The main window creates this dialog, so the test reaches it through the handle. The
            // reference is valid only inside the handler.
            auto& dialog = *qobject_cast<DWrite*>(d.window());
            require(d.child<QLabel>("l_title")->text() == "Write data to 6 device(s)", "the selection");
            load(d, dialog, prompts, book);
            d.press("b_write");
            d.waitFor([&] { return resultsShown(dialog); }, 240000);
            DialogHandle(dialog.resultWindow()).press("b_close");
        });
        // The press returns once the modal dialog has been closed again, so the checks below can
        // follow directly.
        DialogHandle(&ui).press("b_list_write");
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.pending(), 0);
        QVERIFY(log.contains("Reset all interface connections"));
        QVERIFY(log.contains("Reset all device cache"));
        QCOMPARE(dump(site.unit(12, 1).value("stdvnm")), dump(Value("Rack B")));
        // Looked up again after the reload rather than kept from before, since the unit now at
        // address 3 is the one that used to be at 2.
        const auto moved = ui.deviceManager().getDevice(RANGE.host(12), 3);
        QVERIFY(moved);
        QCOMPARE(hlapi::UnitRenumbering::hardwareIdText(*moved->read("idchip", "single", true, true))
                     .value_or("?"),
                 std::string("204-2-2"));
        QCOMPARE(list->rowCount(), 6);

        const auto device = ui.deviceManager().getDevice(RANGE.host(11), 2);
        QVERIFY(device);
        const std::unique_ptr<QMenu> menu = ui.graphHandler().buildContextMenu(device);
        // Stays null when the menu has no such entry, which the QVERIFY below catches before the
        // entry is triggered.
        QAction* entry = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == "Write to...") entry = action;
        QVERIFY(entry && entry->isEnabled());
        // The first handler has been used up by the first dialog, so the second one needs its own.
        driver.on("Write.ui", [&](DialogHandle& d) {
            require(d.child<QLabel>("l_title")->text() == "Write data to 1 device(s)", "one device");
            d.press("b_cancel");
        });
        entry->trigger();
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.pending(), 0);
    }

    // The unit-address check of the workbook, case by case: what each row shows, or the fatal
    // finding that closes the dialog.
    void unitAddressCases() {
        // One site serves all cases, because they load workbooks and never press the write button,
        // so no case changes the units for the next.
        Site site(*settings);
        // A case expects either overview rows or a fatal message. With a fatal one, the rows stay
        // empty and the entry count is not looked at.
        struct Case {
            const char* name;
            std::vector<std::pair<int, int>> selection;
            std::vector<std::pair<std::pair<int, int>, Value>> addresses;  // row -> idaddr
            QStringList rows;                                              // or
            QString fatal;
            // Expected length of the renumbering list. Units that keep their address count as
            // well: in the duplicate and the 70000 cases all three units are listed although one
            // address was refused. When no address changes, the list is present but empty.
            size_t entries;
        };
        const QString name = "deviceName";
        const QString both = "unitAddress, deviceName";
        // Units start at their own numbers. Given 1, 1, 3, unit 2 is the second to claim 1 and
        // falls back to its present 2, which nobody else wants. Given 2, 2, 3, unit 2 is again the
        // duplicate, but unit 1 is about to take address 2, so there is nothing to fall back to
        // and the finding is fatal. In the unselected case, unit 1 wants address 3 while unit 3
        // holds it and is not part of the selection, so it cannot be moved out of the way.
        const std::vector<Case> cases = {
            {"every address as it is",
             {{11, 1}, {11, 2}, {11, 3}},
             {{{11, 1}, 1}, {{11, 2}, 2}, {{11, 3}, 3}},
             {row(11, 1, name, "unitAddress (write not required)"),
              row(11, 2, name, "unitAddress (write not required)"),
              row(11, 3, name, "unitAddress (write not required)")},
             {},
             0},
            {"duplicate keeps the current address",
             {{11, 1}, {11, 2}, {11, 3}},
             {{{11, 1}, 1}, {{11, 2}, 1}, {{11, 3}, 3}},
             {row(11, 1, both), row(11, 2, name, "unitAddress (duplicate unit address)"), row(11, 3, both)},
             {},
             3},
            {"duplicate whose current address is claimed",
             {{11, 1}, {11, 2}, {11, 3}},
             {{{11, 1}, 2}, {{11, 2}, 2}, {{11, 3}, 3}},
             {},
             "Error: Duplicate unit address in XLSX file, keeping current address will also conflict: "
             "another "
             "device will receive this address, please resolve.",
             0},
            {"70000",
             {{11, 1}, {11, 2}, {11, 3}},
             {{{11, 1}, 70000}, {{11, 2}, 2}, {{11, 3}, 3}},
             {row(11, 1, name, "unitAddress (invalid input)"), row(11, 2, both), row(11, 3, both)},
             {},
             3},
            {"an unselected unit holds the address",
             {{11, 1}, {11, 2}},
             {{{11, 1}, 3}, {{11, 2}, 2}},
             {},
             "Error: An unselected device in ring causes duplicate unit address, please resolve.",
             0},
            // Unit addresses are unique per ring: the other ring's 1 and 2 do not clash.
            {"two rings with the same addresses",
             {{11, 1}, {11, 2}, {12, 1}, {12, 2}},
             {{{11, 1}, 2}, {{11, 2}, 1}, {{12, 1}, 1}, {{12, 2}, 2}},
             {row(11, 1, both), row(11, 2, both), row(12, 1, both), row(12, 2, both)},
             {},
             4},
        };
        for (const Case& c : cases) {
            // The case name gives each case a workbook of its own, with spaces turned into
            // underscores.
            const QString book = file(QString::fromLatin1(c.name).replace(' ', '_') + ".xlsx");
            std::vector<std::pair<std::string, Value>> rows;
            // Each row also carries a device name, so that it still has something writable when
            // its address is refused or not needed.
            for (const auto& [unit, address] : c.addresses)
                rows.emplace_back(Site::uid(unit.first, unit.second),
                                  Value{{"idaddr", address}, {"stdvnm", "Renamed"}});
            exportRows(rows, book);
            DWrite dialog(site.select(c.selection), *site.manager);
            dialog.show();
            DialogHandle d(&dialog);
            ScriptedPrompts prompts;
            // A fatal finding is announced in a box, which has to be scripted before the load that
            // raises it.
            load(d, dialog, prompts, book, c.fatal.isEmpty() ? QStringList() : QStringList{c.fatal});
            QCOMPARE(prompts.pending(), 0);
            // The dialog has closed itself by now, with Rejected and no result, so there is no
            // overview to compare.
            if (!c.fatal.isEmpty()) {
                QVERIFY2(!dialog.isVisible(), c.name);
                QCOMPARE(dialog.result(), int(QDialog::Rejected));
                QVERIFY(!dialog.getResult());
                continue;
            }
            QCOMPARE(overview(d.child<QTableWidget>("t_overview")), c.rows);
            QVERIFY2(dialog.plan()->addresses.renumber_list.has_value(), c.name);
            QCOMPARE(dialog.plan()->addresses.renumber_list->size(), c.entries);
            // Unit addresses never travel with the ordinary values. They go through the
            // renumbering list, which can order the moves, while the write scheme holds the rest.
            for (const auto& [uid, values] : dialog.plan()->writeScheme) QVERIFY(!values.contains("idaddr"));
            // The column of refused values has its own colour and alignment even where it shows
            // just a dash, as in the case of the two rings.
            const auto* refused = d.child<QTableWidget>("t_overview")->item(0, 2);
            QCOMPARE(refused->foreground().color(), QColor(200, 0, 0));
            QCOMPARE(int(refused->textAlignment()), int(Qt::AlignLeft | Qt::AlignTop));
        }
    }

    // The device name to three units without addresses: three "success" rows and the bar at 100.
    // Enter writes; once the results are shown, Escape closes the results window, and then the
    // dialog as the results window's close button does.
    void deviceNameToThreeUnits() {
        Site site(*settings);
        const QString book = file("names.xlsx");
        exportRows({{Site::uid(11, 1), {{"stdvnm", "One"}}},
                    {Site::uid(11, 2), {{"stdvnm", "Two"}}},
                    {Site::uid(11, 3), {{"stdvnm", "Three"}}}},
                   book);
        DWrite dialog(site.select({{11, 1}, {11, 2}, {11, 3}}), *site.manager);
        QSignalSpy reload(&dialog, &DWrite::reloadRequested);
        dialog.show();
        DialogHandle d(&dialog);
        ScriptedPrompts prompts;
        load(d, dialog, prompts, book);
        // Enter stands in for the write button here. The close button of the results is covered by
        // the tests that press it.
        d.key(Qt::Key_Enter);
        d.waitFor([&] { return resultsShown(dialog); }, 120000);
        QCOMPARE(resultRows(dialog.resultWindow()),
                 (QStringList{QString::fromStdString(Site::uid(11, 1)) + " | success",
                              QString::fromStdString(Site::uid(11, 2)) + " | success",
                              QString::fromStdString(Site::uid(11, 3)) + " | success"}));
        QCOMPARE(d.child<QProgressBar>("p_progress")->maximum(), 100);
        QCOMPARE(d.child<QProgressBar>("p_progress")->value(), 100);
        QCOMPARE(dump(site.unit(11, 3).value("stdvnm")), dump(Value("Three")));
        // Escape closes the results window only; the dialog then closes as its button would.
        DialogHandle(dialog.resultWindow()).key(Qt::Key_Escape);
        QVERIFY(!dialog.resultWindow()->isVisible());
        QVERIFY(dialog.isVisible());
        // Closing the results with Escape does not ask for the reload yet. The signal comes once,
        // when the dialog itself closes.
        QCOMPARE(reload.count(), 0);
        d.key(Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(reload.count(), 1);
        QCOMPARE(dialog.getResult()->size(), size_t(3));
    }

    // A register that needs a restart: "Cancel" still writes and restarts nothing; "Restart CPUs"
    // restarts the unit and the close button reads "Close" again at the end.
    void restartQuestion_data() {
        // The answer is the text of the button to press, and the second column is how often the
        // unit must have restarted by the end. The values carry a "u" because their type has to
        // match the unsigned column.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<unsigned>("restarts");
        QTest::newRow("Cancel") << DWrite::REBOOT_REJECT << 0u;
        QTest::newRow("Restart CPUs") << DWrite::REBOOT_ACCEPT << 1u;
    }
    void restartQuestion() {
        QFETCH(QString, answer);
        QFETCH(unsigned, restarts);
        Site site(*settings);
        const QString book = file("trap.xlsx");
        exportRows({{Site::uid(11, 1), {{"sndst1", "10.9.9.9"}}}}, book);
        DWrite dialog(site.select({{11, 1}}), *site.manager);
        dialog.show();
        DialogHandle d(&dialog);
        ScriptedPrompts prompts;
        load(d, dialog, prompts, book);
        QCOMPARE(overview(d.child<QTableWidget>("t_overview")), QStringList{row(11, 1, "trapDestination1")});
        // Scripted after the load and before the write, since the question comes up during the
        // write.
        prompts.button(answer, "require a reboot to properly function");
        d.press("b_write");
        d.waitFor([&] { return resultsShown(dialog); }, 120000);
        QCOMPARE(prompts.pending(), 0);
        // The first recorded prompt is the file chooser of the load, so the restart question is
        // the last one.
        const PromptRecord asked = prompts.asked().last();
        QCOMPARE(asked.title, DWrite::REBOOT_TITLE);
        QCOMPARE(asked.text, DWrite::REBOOT_MESSAGE);
        QCOMPARE(asked.options, (QStringList{"Cancel", "Restart CPUs"}));
        // The register is written whichever answer was given: the answer decides about the restart
        // and not about the write.
        QCOMPARE(dump(site.unit(11, 1).value("sndst1")), dump(Value("10.9.9.9")));
        QCOMPARE(resultRows(dialog.resultWindow()),
                 QStringList{QString::fromStdString(Site::uid(11, 1)) + " | success"});
        // The restart is over by the time resultsShown() holds, because the close button stays
        // disabled until then. The count can therefore be compared without another wait.
        QCOMPARE(site.unit(11, 1).restartCount(), restarts);
        QCOMPARE(UiLoader::child<QPushButton>(dialog.resultWindow(), "b_close")->text(), QString("Close"));
    }

    // The restart worker on its own thread: last first by the device manager's order, a text for
    // the close button at every poll, "Close" last, then finished.
    void rebootReportsItsProgress() {
        Site site(*settings);
        // This worker is never run. It is asked only for its order: units picked as 1, 3, 2 must
        // come out as 3, 2, 1.
        Reboot order(site.select({{12, 1}, {12, 3}, {12, 2}}), *site.manager, *settings);
        QCOMPARE(order.restartOrder(), site.select({{12, 3}, {12, 2}, {12, 1}}));

        auto* thread = new QThread;
        auto* reboot = new Reboot(site.select({{12, 2}}), *site.manager, *settings);
        QStringList texts;
        // The receiver lives in the test's thread, so the worker's signals are queued and the
        // lambda runs here, never beside the checks on the list. Declared after the list, it is
        // destroyed first, which also ends the connection.
        QObject receiver;
        connect(reboot, &Reboot::progress, &receiver, [&](const QString& text) { texts << text; });
        // Both spies are in place before the worker starts, so that no signal can be missed.
        QSignalSpy finished(reboot, &Reboot::finished);
        QSignalSpy ended(thread, &QThread::finished);
        Reboot::runOn(thread, reboot);
        // The wait runs the event loop, which also delivers the queued progress texts.
        QVERIFY(ended.wait(120000));
        QCOMPARE(finished.count(), 1);
        QVERIFY(!texts.isEmpty());
        QCOMPARE(texts.last(), QString("Close"));
        // Stops one short of the end, since the last text is the "Close" checked above. The others
        // must be the reconnecting text or a percentage such as "Wait for reboot... 40%".
        for (int i = 0; i + 1 < texts.size(); ++i)
            QVERIFY2(texts[i] == "Rebooted, reconnecting..." ||
                         QRegularExpression("^Wait for reboot\\.\\.\\. \\d+%$").match(texts[i]).hasMatch(),
                     qPrintable(texts[i]));
        // Only the selected unit was restarted; its neighbour in the same ring was not touched.
        QCOMPARE(site.unit(12, 2).restartCount(), 1u);
        QCOMPARE(site.unit(12, 1).restartCount(), 0u);
    }

    // A renumbering that cannot start (no room for temporary addresses below 65535) shows its
    // error and closes the dialog; the values were written and the full reload is asked for.
    void renumberingErrorClosesTheDialog() {
        Site site(*settings);
        const QString book = file("high.xlsx");
        // The workbook check accepts 65534, so the load raises no box. The error appears only when
        // the renumbering looks for temporary addresses, after the values have been written.
        exportRows({{Site::uid(11, 1), {{"idaddr", 65534}, {"stdvnm", "High"}}}}, book);
        DWrite dialog(site.select({{11, 1}}), *site.manager);
        QSignalSpy reload(&dialog, &DWrite::reloadRequested);
        dialog.show();
        DialogHandle d(&dialog);
        ScriptedPrompts prompts;
        load(d, dialog, prompts, book);
        prompts.ok("Error: Maximum temporary unit address size exceeds 65535");
        d.press("b_write");
        // Waits for the dialog to disappear and not for resultsShown(), because this path closes
        // both windows without anyone pressing the close button.
        d.waitFor([&] { return !dialog.isVisible(); }, 120000);
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(reload.count(), 1);
        QVERIFY(!dialog.resultWindow()->isVisible());
        QCOMPARE(dump(site.unit(11, 1).value("stdvnm")), dump(Value("High")));
        QCOMPARE(dump(site.unit(11, 1).value("idaddr")), dump(Value(1)));
        const auto result = dialog.getResult();
        QVERIFY(result);
        // Partial success stays visible in the result: the name was written and the address was
        // not. The unit itself agrees, with the new name and still address 1.
        QCOMPARE(dump(result->at(Site::uid(11, 1)).data), dump(Value({{"stdvnm", true}, {"idaddr", false}})));
    }

    // A selection and a workbook that differ: both messages, and the rows that match are written.
    void selectionAndWorkbookDiffer() {
        Site site(*settings);
        const QString book = file("differ.xlsx");
        // Units 1 and 2 are selected while the workbook has 1 and 3. Unit 1 is the overlap that
        // gets written, unit 2 has no row, and unit 3 has a row nobody selected.
        exportRows({{Site::uid(11, 1), {{"stdvnm", "Kept"}}}, {Site::uid(11, 3), {{"stdvnm", "Outside"}}}},
                   book);
        DWrite dialog(site.select({{11, 1}, {11, 2}}), *site.manager);
        dialog.show();
        DialogHandle d(&dialog);
        ScriptedPrompts prompts;
        // Captured from before the load to the end of the write. The log may name the units that
        // do not match, but it must not contain the values from the workbook.
        hlapi::LogCapture log;
        load(d, dialog, prompts, book,
             {DWrite::NOT_IN_XLSX_MESSAGE + QString::fromStdString(Site::uid(11, 2)),
              DWrite::NOT_IN_SELECTION_MESSAGE + QString::fromStdString(Site::uid(11, 3))});
        QCOMPARE(prompts.pending(), 0);
        QVERIFY(log.contains("Not in XLSX: " + Site::uid(11, 2)));
        QVERIFY(log.contains("Not in selection: " + Site::uid(11, 3)));
        QVERIFY(!log.contains("Kept"));
        QCOMPARE(overview(d.child<QTableWidget>("t_overview")), QStringList{row(11, 1, "deviceName")});
        d.press("b_write");
        d.waitFor([&] { return resultsShown(dialog); }, 120000);
        QCOMPARE(resultRows(dialog.resultWindow()),
                 QStringList{QString::fromStdString(Site::uid(11, 1)) + " | success"});
        QCOMPARE(dump(site.unit(11, 1).value("stdvnm")), dump(Value("Kept")));
        // The row outside the selection had no effect: the unit still has the name the scenario
        // gave it.
        QCOMPARE(dump(site.unit(11, 3).value("stdvnm")), dump(Value("Unit 11-3")));
        for (const auto& line : log.lines())
            QVERIFY2(line.find("Outside") == std::string::npos, line.c_str());
    }

    // What is not a workbook shows the import's message and keeps the write disabled; choosing no
    // file disables it again; Escape before writing closes with no result.
    void importFailureAndCancel() {
        // The name ends in .xlsx and the content is plain text, so it is the content that must be
        // rejected and not the extension.
        Site site(*settings);
        const QString bad = file("notes.xlsx");
        QFile notes(bad);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("not a workbook");
        notes.close();
        const QString book = file("names.xlsx");
        exportRows({{Site::uid(11, 1), {{"stdvnm", "One"}}}}, book);

        DWrite dialog(site.select({{11, 1}}), *site.manager);
        dialog.show();
        DialogHandle d(&dialog);
        ScriptedPrompts prompts;
        load(d, dialog, prompts, bad, {"File is not a valid XLSX format"});
        QVERIFY(!d.child<QPushButton>("b_write")->isEnabled());
        // The failed import leaves the dialog usable: a proper workbook can be loaded next without
        // opening it again.
        load(d, dialog, prompts, book);
        QVERIFY(d.child<QPushButton>("b_write")->isEnabled());
        // Leaves the chooser without a file, so there is no import to wait for and load() is not
        // used. The workbook loaded before must not stay writable behind the user's back.
        prompts.cancel();
        d.press("b_browse");
        QVERIFY(!d.child<QPushButton>("b_write")->isEnabled());
        QCOMPARE(prompts.pending(), 0);
        const PromptRecord chooser = prompts.asked().first();
        QCOMPARE(chooser.title, QString("Open File"));
        // For a file chooser the record holds the starting folder and the file filter as its
        // options.
        QCOMPARE(chooser.options, (QStringList{QDir::currentPath(), "XLSX(*.xlsx)"}));
        d.key(Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QVERIFY(!dialog.getResult());
        QCOMPARE(dump(site.unit(11, 1).value("stdvnm")), dump(Value("Unit 11-1")));
    }

    // Loading the same workbook twice gives the same overview and the same plan.
    void sameWorkbookTwice() {
        Site site(*settings);
        const QString book = file("twice.xlsx");
        // One row of each kind: unit 1 has an address out of range, units 2 and 3 swap theirs, and
        // all three carry the firmware version, which cannot be written. The second load must not
        // add to, or clear, what the first one found.
        exportRows({{Site::uid(11, 1), {{"idaddr", 70000}, {"stdvnm", "A"}, {"idfwvs", 262}}},
                    {Site::uid(11, 2), {{"idaddr", 3}, {"stdvnm", "B"}, {"idfwvs", 262}}},
                    {Site::uid(11, 3), {{"idaddr", 2}, {"stdvnm", "C"}, {"idfwvs", 262}}}},
                   book);
        DWrite dialog(site.select({{11, 1}, {11, 2}, {11, 3}}), *site.manager);
        dialog.show();
        DialogHandle d(&dialog);
        ScriptedPrompts prompts;
        load(d, dialog, prompts, book);
        const QStringList first = overview(d.child<QTableWidget>("t_overview"));
        // A copy and not a reference, because the second load replaces the dialog's plan.
        const auto entries = dialog.plan()->addresses.renumber_list;
        load(d, dialog, prompts, book);
        QCOMPARE(overview(d.child<QTableWidget>("t_overview")), first);
        const QString readOnly = "firmwareVersion (not writable)";
        QCOMPARE(first, (QStringList{row(11, 1, "deviceName", "unitAddress (invalid input), " + readOnly),
                                     row(11, 2, "unitAddress, deviceName", readOnly),
                                     row(11, 3, "unitAddress, deviceName", readOnly)}));
        // The lengths are compared first, which also keeps the index of the loop below within both
        // lists.
        QCOMPARE(dialog.plan()->addresses.renumber_list->size(), entries->size());
        for (size_t i = 0; i < entries->size(); ++i)
            QCOMPARE(dialog.plan()->addresses.renumber_list->at(i).NewUnitAddress,
                     entries->at(i).NewUnitAddress);
    }

    // While the write runs, neither Escape, Enter nor the window frame closes either window.
    void closingRefusedWhileWriting() {
        // The long time-out keeps the write to master 12 pending through all the attempts to
        // close.
        Site site(*settings, 6000);
        const QString book = file("held.xlsx");
        exportRows({{Site::uid(11, 1), {{"stdvnm", "A"}}}, {Site::uid(12, 1), {{"stdvnm", "B"}}}}, book);
        DWrite dialog(site.select({{11, 1}, {12, 1}}), *site.manager);
        dialog.show();
        DialogHandle d(&dialog);
        ScriptedPrompts prompts;
        load(d, dialog, prompts, book);
        // Held only after the site has been identified and the workbook loaded, so the write is
        // what goes unanswered.
        holdMaster(site, 12);
        d.press("b_write");
        auto* bar = d.child<QProgressBar>("p_progress");
        // One unit on each of two masters: at 50 master 11 is done and master 12 is still waiting.
        // That is the moment when both windows are open and the write is certainly running.
        d.waitFor([&] { return bar->value() == 50 && dialog.resultWindow(); }, 120000);
        d.key(Qt::Key_Escape);
        d.key(Qt::Key_Enter);
        // close() takes the same path as the window frame's close button, so it covers what the
        // keys do not.
        dialog.close();
        DialogHandle(dialog.resultWindow()).key(Qt::Key_Escape);
        DialogHandle(dialog.resultWindow()).key(Qt::Key_Enter);
        dialog.resultWindow()->close();
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.resultWindow()->isVisible());
        for (const char* name : {"b_browse", "b_write", "b_cancel"})
            QVERIFY(!d.child<QPushButton>(name)->isEnabled());
        site.b->stop();  // the held write fails at once
        d.waitFor([&] { return resultsShown(dialog); }, 120000);
        // The unit on the stopped master is reported with the name of the value that failed, and
        // the other keeps its success.
        QCOMPARE(resultRows(dialog.resultWindow()),
                 (QStringList{QString::fromStdString(Site::uid(11, 1)) + " | success",
                              QString::fromStdString(Site::uid(12, 1)) + " | fail(s): deviceName"}));
    }

    // What a screen-reader user meets in both windows: before a workbook, with its overview,
    // while writing (the results pending) and with the results; Tab walks the write dialog top to
    // bottom.
    void accessibleInEveryState() {
        Site site(*settings, 6000);
        const QString book = file("accessible.xlsx");
        exportRows({{Site::uid(11, 1), {{"stdvnm", "A"}}}, {Site::uid(12, 1), {{"stdvnm", "B"}}}}, book);
        DWrite dialog(site.select({{11, 1}, {12, 1}}), *site.manager);
        dialog.show();
        // The keyboard focus needs an active window, and the Tab walk below depends on it.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QStringList problems;
        // Gathers the findings of every state, with the state in front, and leaves the verdict to
        // the end. One failing run then lists them all.
        const auto walk = [&problems](QWidget* window, const QString& state) {
            for (const QString& problem : kvst::apptest::accessibilityProblems(window))
                problems << state + ": " + problem;
        };
        walk(&dialog, "no workbook");
        DialogHandle d(&dialog);
        ScriptedPrompts prompts;
        load(d, dialog, prompts, book);
        walk(&dialog, "loaded");
        // Walked with a workbook loaded, since Tab skips disabled buttons and the write button is
        // disabled before. Four steps lead back to the start, which shows that the cycle is closed
        // and holds nothing else.
        QCOMPARE(tabWalk(&dialog, "b_browse", 4),
                 (QStringList{"t_overview", "b_write", "b_cancel", "b_browse"}));
        // Master 12 stops answering, so the "writing" and "results pending" states last long
        // enough to be inspected.
        holdMaster(site, 12);
        d.press("b_write");
        d.waitFor([&] { return d.child<QProgressBar>("p_progress")->value() == 50 && dialog.resultWindow(); },
                  120000);
        walk(&dialog, "writing");
        walk(dialog.resultWindow(), "results pending");
        site.b->stop();
        d.waitFor([&] { return resultsShown(dialog); }, 120000);
        walk(&dialog, "done");
        walk(dialog.resultWindow(), "results");
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    // The names the platform reads for the overview tables and the buttons.
    void controlNames_data() {
        // Selects the window to look in. The column is needed because both windows have a table
        // called "t_overview", each with its own accessible name.
        QTest::addColumn<bool>("results");
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("name");
        QTest::newRow("write overview") << false << "t_overview"
                                        << "Write overview";
        QTest::newRow("browse") << false << "b_browse"
                                << "Browse...";
        QTest::newRow("write") << false << "b_write"
                               << "Write";
        QTest::newRow("cancel") << false << "b_cancel"
                                << "Cancel";
        QTest::newRow("results") << true << "t_overview"
                                 << "Write results";
        QTest::newRow("close") << true << "b_close"
                               << "Close";
    }
    void controlNames() {
        QFETCH(bool, results);
        QFETCH(QString, object);
        QFETCH(QString, name);
        // The names do not depend on any device, so an empty selection and a manager that loaded
        // nothing are enough, and no simulator is started.
        hlapi::DeviceManager manager(*settings);
        DWrite dialog({}, manager);
        DWriteResult window;
        // The cast gives both branches a common type: two pointers to different classes derived
        // from QWidget cannot be mixed in one conditional expression.
        QWidget* shown = results ? static_cast<QWidget*>(&window) : &dialog;
        shown->show();
        QCOMPARE(kvst::apptest::accessibleName(UiLoader::child<QWidget>(shown, object)), name);
    }

    // Enter writes once a workbook is loaded and Escape cancels, with the focus in any field; a
    // focused button takes Enter itself; without a workbook Enter does nothing. Enter in the
    // results window closes both windows as its close button does.
    void enterWritesEscapeCancels_data() {
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        // "open" means that nothing happened, "closed" that the dialog went away without writing,
        // "browsed" that the file chooser came up again, and "written" that the write ran to its
        // end.
        QTest::addColumn<QString>("outcome");
        QTest::newRow("no workbook, Enter in the table")
            << false << "t_overview" << int(Qt::Key_Enter) << "open";
        QTest::newRow("no workbook, Escape in the table")
            << false << "t_overview" << int(Qt::Key_Escape) << "closed";
        // The browse and cancel buttons are missing from this list because Enter presses them
        // instead. They have rows of their own at the end.
        for (const char* focus : {"t_overview", "b_write"})
            QTest::addRow("loaded, Enter in %s", focus) << true << focus << int(Qt::Key_Enter) << "written";
        for (const char* focus : {"t_overview", "b_browse", "b_write"})
            QTest::addRow("loaded, Escape in %s", focus) << true << focus << int(Qt::Key_Escape) << "closed";
        QTest::newRow("loaded, Enter on b_cancel") << true << "b_cancel" << int(Qt::Key_Enter) << "closed";
        QTest::newRow("loaded, Enter on b_browse") << true << "b_browse" << int(Qt::Key_Enter) << "browsed";
    }
    void enterWritesEscapeCancels() {
        QFETCH(bool, loaded);
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(QString, outcome);
        Site site(*settings);
        const QString book = file("keys.xlsx");
        exportRows({{Site::uid(11, 1), {{"stdvnm", "Keyed"}}}}, book);
        DWrite dialog(site.select({{11, 1}}), *site.manager);
        QSignalSpy reload(&dialog, &DWrite::reloadRequested);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        DialogHandle d(&dialog);
        ScriptedPrompts prompts;
        if (loaded) load(d, dialog, prompts, book);
        QVERIFY(kvst::apptest::focusByKeyboard(d.child<QWidget>(focus)));
        // Queued for this outcome alone. In any other row the answer would stay unused and the
        // check for pending prompts would fail.
        if (outcome == "browsed") prompts.cancel();
        d.key(key);
        // Still visible for "written" as well: the key has only started the write, and the dialog
        // stays open until the results are closed.
        QCOMPARE(dialog.isVisible(), outcome != "closed");
        // The file chooser of the load, and of the browse.
        QCOMPARE(prompts.asked().size(), (loaded ? 1 : 0) + (outcome == "browsed" ? 1 : 0));
        QCOMPARE(prompts.pending(), 0);
        // The results window is created by a write, so its absence shows that none was started.
        // The unit still having its first name confirms it.
        if (outcome != "written") {
            QVERIFY(!dialog.resultWindow());
            QVERIFY(!dialog.getResult());
            QCOMPARE(dump(site.unit(11, 1).value("stdvnm")), dump(Value("Unit 11-1")));
            return;
        }
        d.waitFor([&] { return resultsShown(dialog); }, 120000);
        QCOMPARE(dump(site.unit(11, 1).value("stdvnm")), dump(Value("Keyed")));
        // The key goes to the widget that has the focus, as a real key press would, and to the
        // window itself when none has it.
        QTest::keyClick(dialog.resultWindow()->focusWidget() ? dialog.resultWindow()->focusWidget()
                                                             : dialog.resultWindow(),
                        Qt::Key_Enter);
        // Enter closes both windows and asks for the reload. Escape, as deviceNameToThreeUnits
        // shows, closes the results alone.
        QVERIFY(!dialog.resultWindow()->isVisible());
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(reload.count(), 1);
    }

    void screenshots() {
        kvst::apptest::Screenshots shots;
        QStringList problems;
        Site site(*settings, 6000);
        // The long folder name gives the path label something hard to fit into the dialog.
        const QString folder = "Site surveys/Data hall 2 - rows A to F/Exported from KVST";
        // The folders must exist before the export can create a file in them.
        QDir(files->path()).mkpath(folder);
        const QString book = file(folder + "/hall-2-power-units-edited.xlsx");
        exportRead(*settings, site.devices(), {"idfwvs", "stdvnm", "stdvlc", "idaddr", "stolnm"}, book);
        // The first picture needs variety: a renamed unit, an address that is refused, an edited
        // outlet, and the firmware version read above, which sameWorkbookTwice expects as not
        // writable.
        editWithOpenpyxl(book,
                         Value::array({Value::array({Site::uid(11, 1), "stdvnm", nullptr, "Rack A master"}),
                                       Value::array({Site::uid(11, 3), "idaddr", nullptr, 70000}),
                                       Value::array({Site::uid(12, 2), "stolnm", 4, "Storage 4"})}));
        {
            DWrite dialog(site.devices(), *site.manager);
            dialog.show();
            DialogHandle d(&dialog);
            ScriptedPrompts prompts;
            load(d, dialog, prompts, book);
            problems += shots.capture(&dialog, "Write_overview");
        }
        // Writing while the second ring does not answer: the bar stands at the first ring's half.
        const QString names = file(folder + "/hall-2-names.xlsx");
        // Without "idaddr" there is no renumbering, so the bar runs to 100 and its half is the
        // first ring.
        exportRead(*settings, site.devices(), {"idfwvs", "stdvnm", "stdvlc", "stolnm"}, names);
        DWrite dialog(site.devices(), *site.manager);
        ScriptedPrompts prompts;
        kvst::apptest::ModalDriver driver;
        driver.on("Write.ui", [&](DialogHandle& d) {
            load(d, dialog, prompts, names);
            // Held after the load and before the write, so that the pictures of the running write
            // do not depend on timing.
            holdMaster(site, 12);
            d.press("b_write");
            auto* bar = d.child<QProgressBar>("p_progress");
            d.waitFor([&] { return bar->value() == 50 && dialog.resultWindow(); }, 120000);
            problems += shots.capture(&dialog, "Write_writing");
            problems += shots.capture(dialog.resultWindow(), "WriteResult_pending");
            // Ends the held write so that the last picture can be taken. The rows of the second
            // ring then show failures.
            site.b->stop();
            d.waitFor([&] { return resultsShown(dialog); }, 240000);
            problems += shots.capture(dialog.resultWindow(), "WriteResult_done");
            DialogHandle(dialog.resultWindow()).press("b_close");
        });
        dialog.exec();
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        // Text that does not fit in any of the four pictures fails the test here, after all of
        // them have been taken.
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

private:
    // Every later IPAPI exchange of the master gets no answer: the writes there wait for the
    // (long) time-out of this site, until the master is stopped.
    static void holdMaster(Site& site, int host) {
        // Changes one setting in the master's present faults and puts them back, so that other
        // faults stay as they were. The callers end the wait by stopping the simulator.
        kvst::sim::Faults faults = site.master(host).faults();
        faults.ipapi.noReply = true;
        site.master(host).setFaults(faults);
    }
};

// Creates the application object and runs the private slots above as tests. The include after it
// is needed because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestWriteDialog)
#include "test_write_dialog.moc"
