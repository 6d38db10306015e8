// The main window in its real states, driven against the demo site (demo/site.json, moved to
// 127.0.137.x) in kvst-sim in-process: first start, a scan in progress, the renumbering dialog
// with a green, a red and a yellow row, the loaded site on the list tab and on the graph tab, the
// empty state after a scan that found nothing, a reboot and a locate in progress, the list worked by
// keyboard (a row chosen with the arrow keys, the focus frame on the action button Tab went to). Each is
// checked at the window's default width of 1180 px and at its 900 px minimum: every visible text fits its
// widget, the list's action row fits the longest texts its buttons take while they work, and the columns fill
// the list.
//
// scripts/screenshots runs screenshots() under Xvfb with KVST_SCREENSHOT_DIR set, which saves
// every state as a PNG for people to look at; ctest runs the same checks offscreen.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/window/locate_action.h"
#include "app/window/reboot_action.h"
#include "app/window/user_interface.h"
#include "app/write/d_unit_renumbering.h"
#include "hlapi/clock.h"
#include "hlapi/device_manager.h"
#include "hlapi/log.h"
#include "support/modal_driver.h"
#include "support/screenshots.h"
#include "window_site.h"

using namespace window_site;
using hlapi::Value;
using kvst::apptest::DialogHandle;
using kvst::apptest::require;

namespace {

constexpr const char* DEMO_KEY = "4711471147114711";
constexpr int DEFAULT_WIDTH = 1180;
constexpr int MINIMUM_WIDTH = 900;

template <class T>
T* get(const QWidget* root, const char* name) {
    return UiLoader::child<T>(root, QString::fromLatin1(name));
}

// The demo site on this file's addresses.
Value demoMasters() {
    QFile file(QStringLiteral(KVST_SOURCE_DIR "/demo/site.json"));
    if (!file.open(QIODevice::ReadOnly)) qFatal("Cannot read %s", qPrintable(file.fileName()));
    const QByteArray moved = file.readAll().replace("127.0.0.", "127.0.137.");
    return Value::parse(moved.toStdString()).at("masters");
}

// What a scan of the demo site gives: WEBAPI where a master serves it, the site's key.
hlapi::Helper::Targets demoTargets(const Site& site) {
    hlapi::Helper::Targets out;
    for (size_t i = 0; i < site.sim.masterCount(); ++i) {
        const kvst::sim::Master& m = site.sim.master(i);
        Value p = {{"dontUse", {"WEBAPI"}}, {"ipapi_key", DEMO_KEY}};
        if (m.hasWebapi())
            p = {{"dontUse", Value::array()},
                 {"webapi_port", m.webapiPort()},
                 {"webapi_user", "admin"},
                 {"webapi_pass", "demo-admin"},
                 {"ipapi_key", DEMO_KEY}};
        out.emplace_back(m.address(), p);
    }
    return out;
}

// The columns the demo shows: name, location, firmware, serial number, voltages.
const Value DEMO_COLUMNS = {
    {"presets", {{"Demo columns", {"stdvnm", "stdvlc", "idfwvs", "idsnbr", "imvoac"}}}},
    {"last_preset_used", "Demo columns"},
    // One ring after the other: the renumbering rows come in address order.
    {"max_threads", 1}};

// The window at its default size (the first window is clamped to a smaller screen).
class Window {
public:
    explicit Window(Settings& settings) : ui(settings) {
        QCOMPARE(ui.minimumWidth(), MINIMUM_WIDTH);
        ui.resize(DEFAULT_WIDTH, 760);
        ui.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));
        // A platform whose screen is smaller keeps the window to it (offscreen: 800x600).
        if (ui.screen()->availableGeometry().width() >= DEFAULT_WIDTH) QCOMPARE(ui.width(), DEFAULT_WIDTH);
    }
    UserInterface ui;
};

// The whole demo site, its three units without a usable address renumbered on the way.
void loadDemoSite(Window& w, const Site& site) {
    kvst::apptest::ModalDriver driver;
    driver.on("UnitRenumbering.ui", [](DialogHandle& d) { d.press("b_renumber").press("b_renumber"); });
    w.ui.networkScanned(demoTargets(site));
}

// The screen check says nothing on a screen smaller than the window's own default size (the
// offscreen platform's 800x600): there the window is shown larger on purpose.
QStringList withoutSmallScreen(QStringList problems, QWidget* window) {
    const QScreen* screen = window->screen();
    if (screen && screen->availableGeometry().width() < DEFAULT_WIDTH)
        problems.erase(
            std::remove_if(problems.begin(), problems.end(),
                           [](const QString& p) { return p.contains("is larger than the screen"); }),
            problems.end());
    return problems;
}

// The columns fill the list but for the cut-off fractions, or (with fonts that draw wider) they
// need more and the list scrolls.
QString columnsProblem(QTableWidget* table) {
    int sum = 0;
    for (int c = 0; c < table->columnCount(); ++c) sum += table->columnWidth(c);
    const int room = table->viewport()->width();
    const bool fits = table->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff;
    if (fits ? sum <= room && sum > room - table->columnCount() : sum >= room) return {};
    return QStringLiteral("device_table columns %1 wide in %2").arg(sum).arg(room);
}

}  // namespace

class TestWindowScreens : public QObject {
    Q_OBJECT

    hlapi::ScopedClockScale clock{CLOCK_SCALE};
    kvst::apptest::Screenshots shots;
    QStringList problems;

    void startAndEmptyState() {
        TestSettings s;
        ScriptedPrompts prompts;
        Window w(*s.settings);
        problems += withoutSmallScreen(shots.capture(&w.ui, QStringLiteral("Main_start")), &w.ui);
        prompts.ok(UserInterface::NO_UNITS_TEXT + QStringLiteral("\n\n127.0.137.99: IPAPI: "));
        prompts.ok(UserInterface::NO_DEVICE_TEXT);
        w.ui.networkScanned({{"127.0.137.99", Value{{"dontUse", {"WEBAPI"}}, {"ipapi_key", DEMO_KEY}}}});
        QCOMPARE(prompts.pending(), 0);
        problems += withoutSmallScreen(shots.capture(&w.ui, QStringLiteral("Main_empty_after_scan")), &w.ui);
    }

    // A scan of the demo site whose last ring does not answer: the progress stays part-way.
    void scanInProgress() {
        TestSettings s(Value{{"ipapi_timeout", 100000}});
        Site site(demoMasters());
        kvst::sim::Faults faults;
        faults.ipapi.noReply = true;
        site.sim.master(4).setFaults(faults);
        ScriptedPrompts prompts;
        Window w(*s.settings);
        hlapi::LogCapture log;
        bool shown = false;
        when(
            &w.ui,
            [&] {
                const auto status = w.ui.deviceManager().progress->getStatus();
                return status && status->progress >= 4 &&
                       get<QLabel>(&w.ui, "l_progress_interfaces")->text().contains("Evaluated");
            },
            [&] {
                problems += withoutSmallScreen(shots.capture(&w.ui, QStringLiteral("Main_scanning")), &w.ui);
                shown = true;
                get<QPushButton>(&w.ui, "b_graph_abort")->click();
            });
        // Once the window has seen the abort, the requests still waiting end with their connections.
        when(
            &w.ui, [&] { return log.contains("DeviceManager aborted or an error occured"); },
            [&] { site.sim.stop(); });
        w.ui.networkScanned(demoTargets(site));
        QVERIFY(shown);
    }

    // The demo site's first load: three units to renumber. One is sent and confirmed (green), one
    // sits behind a ring that stopped answering (red), one is given an address its ring already
    // uses (yellow). Continuing anyway goes on with what was identified.
    void renumberingDialog() {
        TestSettings s(DEMO_COLUMNS);
        Site site(demoMasters());
        ScriptedPrompts prompts;
        prompts.ok("already exists in ring 127.0.137.25");
        Window w(*s.settings);
        kvst::apptest::ModalDriver driver;
        driver.on("UnitRenumbering.ui", [&](DialogHandle& d) {
            auto* table = d.child<QTableWidget>("t_overview");
            require(table->rowCount() == 3, "three rows");
            require(table->item(0, 0)->text() == QStringLiteral("127.0.137.24"), "the gateway's unit first");
            require(table->item(2, 0)->text() == QStringLiteral("127.0.137.25"), "the clash last");
            qobject_cast<QLineEdit*>(table->cellWidget(2, 2))->setText(QStringLiteral("1"));
            kvst::sim::Faults faults;
            faults.ipapi.nakEverything = true;
            site.sim.master(4).setFaults(faults);
            d.press("b_renumber");
            problems += shots.capture(d.window(), QStringLiteral("UnitRenumbering_rows"));
            d.press("b_continueAnyway");
        });
        w.ui.networkScanned(demoTargets(site));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.handled(), QStringList{"UnitRenumbering.ui"});
        QCOMPARE(prompts.pending(), 0);
    }

    // The whole demo site once its units are renumbered: the graph tab, then the list tab, then the
    // list worked by keyboard (Shift+Tab from the column choice into the list, Down to the next
    // row, Shift+Tab to the last action button, which shows the focus frame); the action row fits
    // the longest texts its buttons show while they work.
    void demoSiteLoaded() {
        TestSettings s(DEMO_COLUMNS);
        Site site(demoMasters());
        ScriptedPrompts prompts;
        Window w(*s.settings);
        loadDemoSite(w, site);
        QCOMPARE(w.ui.deviceManager().devices().size(), size_t(15));
        QCOMPARE(get<QTabWidget>(&w.ui, "tab_bar")->currentIndex(), 0);
        QCOMPARE(get<QStackedWidget>(&w.ui, "s_interfaces")->currentIndex(), 2);
        problems += withoutSmallScreen(shots.capture(&w.ui, QStringLiteral("Main_graph_demo_site")), &w.ui);

        get<QTabWidget>(&w.ui, "tab_bar")->setCurrentIndex(1);
        auto* table = get<QTableWidget>(&w.ui, "device_table");
        table->selectRow(1);
        problems +=
            withoutSmallScreen(shots.capture(&w.ui, QStringLiteral("Main_list"),
                                             [&] {
                                                 if (const QString p = columnsProblem(table); !p.isEmpty())
                                                     problems << p;
                                             }),
                               &w.ui);

        w.ui.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w.ui));
        get<QPushButton>(&w.ui, "b_list_viewoptions")->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), table);
        QTest::keyClick(table, Qt::Key_Down);
        QCOMPARE(table->currentRow(), 2);
        QTest::keyClick(table, Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), get<QPushButton>(&w.ui, "b_list_locate_reset"));
        problems += withoutSmallScreen(shots.capture(&w.ui, QStringLiteral("Main_keyboard_focus")), &w.ui);

        const std::pair<const char*, const char*> longest[] = {{"b_list_reboot", "Rebooting... 99%"},
                                                               {"b_list_locate", "Locating... 99%"},
                                                               {"b_list_locate_reset", "Resetting... 99%"}};
        for (const auto& [name, text] : longest)
            get<QPushButton>(&w.ui, name)->setText(QString::fromLatin1(text));
        get<QLabel>(&w.ui, "l_counter")->setText(QStringLiteral("999 device(s) selected\nTotal: 999"));
        if (w.ui.centralWidget()->minimumSizeHint().width() > MINIMUM_WIDTH)
            problems << QStringLiteral("the longest button texts widen the window beyond its minimum");
        problems +=
            withoutSmallScreen(shots.capture(&w.ui, QStringLiteral("Main_list_longest_texts")), &w.ui);
    }

    // Rebooting the two units of one ring (while they come back: "Reconnecting..."), then locating
    // the three units of another, caught while the second one is written ("Locating... 33%": the
    // master holds its answer until the picture is taken; the time-out is only a backstop).
    void rebootingAndLocating() {
        Value values = DEMO_COLUMNS;
        values["ipapi_timeout"] = 600;
        TestSettings s(values);
        Site site(demoMasters());
        ScriptedPrompts prompts;
        Window w(*s.settings);
        loadDemoSite(w, site);
        get<QTabWidget>(&w.ui, "tab_bar")->setCurrentIndex(1);
        auto* table = get<QTableWidget>(&w.ui, "device_table");
        const auto selectRing = [&](const QString& address) {
            selectRowsWhere(table, [&](int row) { return table->item(row, 2)->text() == address; });
        };

        selectRing(QStringLiteral("127.0.137.22"));
        prompts.yes(RebootAction::QUESTION);
        // Both stages of the button: the restarts sent (every one is shown, in order), then the wait.
        bool restarting = false, rebooting = false;
        connect(&w.ui.rebootAction(), &RebootAction::buttonTextChanged, &w.ui, [&](const QString& text) {
            if (text == RebootAction::progressText(0) && !restarting) {
                restarting = true;
                problems +=
                    withoutSmallScreen(shots.capture(&w.ui, QStringLiteral("Main_rebooting_sent")), &w.ui);
            }
            if (text != RebootAction::RECONNECTING_TEXT || rebooting) return;
            rebooting = true;
            problems += withoutSmallScreen(shots.capture(&w.ui, QStringLiteral("Main_rebooting")), &w.ui);
        });
        get<QPushButton>(&w.ui, "b_list_reboot")->click();
        QVERIFY(restarting);
        QVERIFY(rebooting);

        selectRing(QStringLiteral("127.0.137.21"));
        QCOMPARE(site.sim.master(0).address(), std::string("127.0.137.21"));
        bool locating = false;
        connect(&w.ui.locateAction(), &LocateAction::buttonTextChanged, &w.ui,
                [&](QPushButton*, const QString& text) {
                    if (locating || text != QStringLiteral("Locating... 33%")) return;
                    locating = true;
                    problems +=
                        withoutSmallScreen(shots.capture(&w.ui, QStringLiteral("Main_locating")), &w.ui);
                    site.sim.master(0).answerHold().release();
                });
        holdSecondLocateWrite(site.sim.master(0));
        get<QPushButton>(&w.ui, "b_list_locate")->click();
        QVERIFY(locating);
        QCOMPARE(prompts.pending(), 0);
    }

    // A master reached by WEBAPI only and one reached by IPAPI only: the two status icons of a
    // missing protocol side by side.
    void protocolIcons() {
        TestSettings s(DEMO_COLUMNS);
        Site site(Value::array(
            {master("127.0.137.41", {unit("mpdu", 1, "137-41-1", {{"iaenab", 0}})}),
             master("127.0.137.42", {unit("mpdu", 1, "137-42-1"), unit("mpdu", 2, "137-42-2")}, false)}));
        ScriptedPrompts prompts;
        Window w(*s.settings);
        w.ui.networkScanned(site.targets());
        QCOMPARE(w.ui.deviceManager().devices().size(), size_t(3));
        get<QTabWidget>(&w.ui, "tab_bar")->setCurrentIndex(1);
        problems += withoutSmallScreen(shots.capture(&w.ui, QStringLiteral("Main_list_protocols")), &w.ui);
    }

private slots:
    void initTestCase() { UiPrompts::setUnattended(true); }

    void screenshots() {
        startAndEmptyState();
        scanInProgress();
        renumberingDialog();
        demoSiteLoaded();
        protocolIcons();
        rebootingAndLocating();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }
};

QTEST_MAIN(TestWindowScreens)

#include "test_window_screens.moc"
