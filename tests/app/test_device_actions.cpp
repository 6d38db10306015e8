// Reboot, locate and locate reset of the selected devices against a simulated ring on this
// file's loopback range: the question, the restart order read from the frames the master
// received, the texts the buttons show on the way, and stblsu set and cleared on every unit;
// then the same through the main window's buttons on the rows selected in its device list, and
// its report button.
#include <QDir>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/common/settings.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/window/locate_action.h"
#include "app/window/reboot_action.h"
#include "app/window/table_handler.h"
#include "app/window/user_interface.h"
#include "hlapi/clock.h"
#include "hlapi/communication/frame.h"
#include "hlapi/device_manager.h"
#include "hlapi/log.h"
#include "hlapi/managers/reset_manager.h"
#include "sim/simulator.h"
#include "support/loopback.h"
#include "support/test_folders.h"
#include "tests/support/sim_scenario.h"
#include "window_site.h"

namespace {

constexpr kvst::apptest::LoopbackRange RANGE(144);
constexpr const char* KEY = "1441441441441441";

hlapi::Value site(int units) {
    hlapi::Value ring = hlapi::Value::array();
    for (int a = 1; a <= units; ++a)
        ring.push_back(kvst::testing::scenario::unit("mpdu", a, "144-11-" + std::to_string(a)));
    return {
        {"masters", {hlapi::Value(kvst::testing::scenario::Master(RANGE.host(11), ring).ipapi(KEY, 7783))}}};
}

// The unit addresses the master was sent an addressed rsboot write for, in arrival order.
std::vector<int> rebootedUnits(const kvst::sim::Master& master) {
    std::vector<int> units;
    for (const kvst::sim::ReceivedFrame& f : master.receivedFrames())
        if (f.frameOk && f.start && *f.start == hlapi::ResetManager::REBOOT_REGISTER_ADDRESS &&
            f.command == hlapi::CMD_WRITE[0] && f.unit)
            units.push_back(int(*f.unit));
    return units;
}

std::vector<hlapi::Value> locateValues(const kvst::sim::Master& master) {
    std::vector<hlapi::Value> values;
    for (size_t i = 0; i < master.unitCount(); ++i) values.push_back(master.unit(i).value("stblsu"));
    return values;
}

QPushButton* button(const QWidget* window, const char* name) {
    return UiLoader::child<QPushButton>(window, QString::fromLatin1(name));
}

// Selects the rows of the devices in the window's device list (and nothing else).
void selectRows(UserInterface& window, const std::vector<hlapi::DevicePtr>& devices) {
    auto* table = UiLoader::child<QTableWidget>(&window, QStringLiteral("device_table"));
    window_site::selectRowsWhere(table, [&](int row) {
        for (const hlapi::DevicePtr& device : devices)
            if (table->item(row, 2)->text().toStdString() == device->ip &&
                table->item(row, 3)->text().toInt() == device->unitAddress().value_or(-1))
                return true;
        return false;
    });
}

}  // namespace

class TestDeviceActions : public QObject {
    Q_OBJECT

    // The scan's wait for ring replies, the reboot's wait before reconnecting and the master's
    // answers all run on the library clock.
    hlapi::ScopedClockScale clock{0.01};

    std::unique_ptr<kvst::apptest::TestDataFolders> folders;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<kvst::sim::Simulator> sim;
    std::unique_ptr<hlapi::DeviceManager> manager;
    std::vector<hlapi::DevicePtr> list;

    // An answer held back (holdSecondLocateWrite) must outlast any stall of the window's polls:
    // the client's time-out is then only a backstop.
    static constexpr double HELD_TIMEOUT = 3000;

    void startSite(int units, double ipapiTimeout = 60) {
        sim = std::make_unique<kvst::sim::Simulator>(site(units));
        sim->start();
        settings->writeConfig({{"ipapi_port", 7783}, {"ipapi_timeout", ipapiTimeout}, {"webapi_timeout", 5}});
    }

    void load(int units, double ipapiTimeout = 60) {
        startSite(units, ipapiTimeout);
        manager = std::make_unique<hlapi::DeviceManager>(*settings);
        manager->loadInterfaces(hlapi::Value{
            {RANGE.host(11), {{"ipapi_key", KEY}, {"dontUse", hlapi::Value::array({"WEBAPI"})}}}});
        list = manager->devices();
        QCOMPARE(list.size(), size_t(units));
        // A closed ring: the manager restarts the units of the address in the order given.
        for (const hlapi::DevicePtr& device : list) device->setRingStatus(-1);
        sim->master(0).clearReceived();
    }

private slots:
    void init() {
        folders = std::make_unique<kvst::apptest::TestDataFolders>();
        settings = folders->settings();
    }
    void cleanup() {
        list.clear();
        manager.reset();
        sim.reset();
        settings.reset();
        folders.reset();
    }

    void rebootOrderIsTheListReversed() {
        load(3);
        const auto ordered = RebootAction::rebootOrder({list[0], list[2], list[1]}, list);
        QVERIFY(ordered == (std::vector<hlapi::DevicePtr>{list[2], list[1], list[0]}));
    }

    // Answered No: no frame, no hook, the button as it was.
    void rebootAnsweredNo() {
        load(2);
        QPushButton button("Reboot...");
        int hookCalls = 0;
        RebootAction reboot(*settings, &button,
                            {[&](bool) { ++hookCalls; }, [&] { ++hookCalls; }, [&] { ++hookCalls; }},
                            nullptr);
        QStringList texts;
        connect(&reboot, &RebootAction::buttonTextChanged, [&](const QString& text) { texts << text; });
        ScriptedPrompts prompts;
        prompts.no("Are you sure you want to reboot all selected devices.");

        reboot.doReboot(list, list);

        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(prompts.asked().value(0).title, QStringLiteral("Confirm"));
        QCOMPARE(prompts.asked().value(0).text, RebootAction::QUESTION);
        QCOMPARE(hookCalls, 0);
        QCOMPARE(texts, QStringList());
        QCOMPARE(button.text(), QStringLiteral("Reboot..."));
        QVERIFY(rebootedUnits(sim->master(0)).empty());
        QCOMPARE(sim->master(0).unit(0).restartCount(), 0u);
    }

    // Answered Yes for the units listed as A (unit 1), B (unit 2): B is restarted first. The
    // button, disabled throughout, reads "Rebooting...", then its progress, "Reconnecting..."
    // during the wait before the reconnection, and its own text again after the list refresh.
    void rebootAnsweredYes() {
        hlapi::ScopedClockScale clock(0.05);
        load(2);
        QPushButton button("Reboot...");
        QStringList events;
        RebootAction reboot(
            *settings, &button,
            {[&](bool on) { events << (on ? "rebooting" : "not rebooting"); }, [&] { events << "refresh"; },
             [&] {
                 events << "selection";
                 button.setEnabled(true);
             }},
            nullptr);
        QStringList texts;
        bool enabledWhileBusy = false;
        connect(&reboot, &RebootAction::buttonTextChanged, [&](const QString& text) {
            texts << text;
            if (text != "Reboot..." && button.isEnabled()) enabledWhileBusy = true;
        });
        hlapi::LogCapture log;
        ScriptedPrompts prompts;
        prompts.yes("Rebooting will not affect outlet switching.");

        reboot.doReboot({list[0], list[1]}, list);

        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(rebootedUnits(sim->master(0)), (std::vector<int>{2, 1}));
        QCOMPARE(sim->master(0).unit(0).restartCount(), 1u);
        QCOMPARE(sim->master(0).unit(1).restartCount(), 1u);
        QVERIFY(!enabledWhileBusy);
        // Every stage in order, however fast the units took the restart.
        QCOMPARE(texts, (QStringList{"Rebooting...", "Rebooting... 0%", "Reconnecting...", "Reboot..."}));
        QCOMPARE(events, (QStringList{"rebooting", "refresh", "not rebooting", "selection"}));
        QVERIFY(log.contains("ResetManager done"));
        QVERIFY(log.contains("Resetting connection to " + RANGE.host(11)));
    }

    void progressTexts() {
        QCOMPARE(RebootAction::progressText(0), QStringLiteral("Rebooting... 0%"));
        QCOMPARE(RebootAction::progressText(50), QStringLiteral("Rebooting... 50%"));
        QCOMPARE(RebootAction::progressText(100), QStringLiteral("Reconnecting..."));
    }

    // One stage per poll, never beyond what the reboot has reached: a poll that comes late still
    // shows the stages it missed, one after the other.
    void progressStages() {
        const struct {
            int shown;
            int64_t progress, target;
            int next;
            int percentage;
        } cases[] = {
            {-1, 0, 1, 0, 0}, {-1, 1, 1, 0, 0}, {0, 1, 1, 1, 100},   {1, 1, 1, 1, 100},
            {-1, 3, 3, 0, 0}, {0, 3, 3, 1, 33}, {1, 3, 3, 2, 66},    {2, 3, 3, 3, 100},
            {0, 0, 2, 0, 0},  {0, 1, 2, 1, 50}, {-1, 0, 0, -1, 100},
        };
        for (const auto& c : cases) {
            const hlapi::ProgressStatus status{"run", 0, c.progress, c.target};
            const QByteArray what =
                QByteArray::fromStdString(std::to_string(c.shown) + " at " + status.toString());
            const int next = RebootAction::nextStage(c.shown, status);
            QVERIFY2(next == c.next, what.constData());
            if (next >= 0)
                QVERIFY2(RebootAction::stagePercentage(next, c.target) == c.percentage, what.constData());
        }
    }

    // Three units: stblsu becomes 1 on each, the locate button reads "Locating... 33%" on the
    // way (the master holds its answer to the second write until the button has shown it) and
    // "Locate selection" at the end; the reset clears stblsu again with "Resetting... 33%" on the
    // way. Both buttons are disabled while either runs.
    void locateAndReset() {
        load(3, HELD_TIMEOUT);
        QPushButton locate(LocateAction::LOCATE_TEXT);
        QPushButton reset(LocateAction::RESET_TEXT);
        int selectionCalls = 0;
        LocateAction action(*settings, &locate, &reset, [&] { ++selectionCalls; });
        QStringList texts;
        bool enabledWhileBusy = false;
        connect(&action, &LocateAction::buttonTextChanged, [&](QPushButton* button, const QString& text) {
            texts << button->text();
            QCOMPARE(button->text(), text);
            if (text.contains('%') && (locate.isEnabled() || reset.isEnabled())) enabledWhileBusy = true;
            if (text.endsWith(QStringLiteral("... 33%"))) sim->master(0).answerHold().release();
        });
        hlapi::LogCapture log;

        window_site::holdSecondLocateWrite(sim->master(0));
        action.doLocate({list[2], list[0], list[1]}, list);
        QCOMPARE(locateValues(sim->master(0)), (std::vector<hlapi::Value>{1, 1, 1}));
        QVERIFY2(texts.contains("Locating... 33%"), qPrintable(texts.join(" | ")));
        QCOMPARE(texts.back(), QStringLiteral("Locate selection"));
        QVERIFY(locate.isEnabled() && reset.isEnabled());
        QCOMPARE(selectionCalls, 1);
        QVERIFY(log.contains("Locating done"));

        texts.clear();
        window_site::holdSecondLocateWrite(sim->master(0));
        action.doLocateReset(list, list);
        QCOMPARE(locateValues(sim->master(0)), (std::vector<hlapi::Value>{0, 0, 0}));
        QVERIFY2(texts.contains("Resetting... 33%"), qPrintable(texts.join(" | ")));
        QCOMPARE(texts.back(), QStringLiteral("Deactivate locate"));
        QCOMPARE(locate.text(), QStringLiteral("Locate selection"));
        QVERIFY(!enabledWhileBusy);
        QCOMPARE(selectionCalls, 2);
    }

    // The window's buttons act on the rows selected in its list: the reboot of the first two
    // listed units restarts the second first and gives the button back; locate and its reset of
    // all three; the report button writes the archive the chooser named.
    void windowButtons() {
        startSite(3, HELD_TIMEOUT);
        UserInterface window(*settings);
        window.show();
        window.loadAppData(
            {{RANGE.host(11), {{"ipapi_key", KEY}, {"dontUse", hlapi::Value::array({"WEBAPI"})}}}});
        const std::vector<hlapi::DevicePtr> listed = window.deviceManager().devices();
        QCOMPARE(listed.size(), size_t(3));
        for (const hlapi::DevicePtr& device : listed) device->setRingStatus(-1);
        UiLoader::child<QTabWidget>(&window, QStringLiteral("tab_bar"))->setCurrentIndex(1);
        sim->master(0).clearReceived();

        selectRows(window, {listed[0], listed[1]});
        QCOMPARE(window.tableHandler().getSelection().size(), size_t(2));
        QVERIFY(button(&window, "b_list_reboot")->isEnabled());
        ScriptedPrompts prompts;
        prompts.yes(RebootAction::QUESTION);
        QStringList rebootTexts;
        connect(&window.rebootAction(), &RebootAction::buttonTextChanged, [&](const QString& text) {
            rebootTexts << text;
            if (text != "Reboot..." &&
                (button(&window, "b_list_reboot")->isEnabled() || !window.isRebooting()))
                rebootTexts << "<enabled or not rebooting>";
        });
        button(&window, "b_list_reboot")->click();
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(rebootedUnits(sim->master(0)),
                 (std::vector<int>{*listed[1]->unitAddress(), *listed[0]->unitAddress()}));
        QVERIFY2(!rebootTexts.contains("<enabled or not rebooting>"), qPrintable(rebootTexts.join(" | ")));
        QCOMPARE(rebootTexts.value(0), QStringLiteral("Rebooting..."));
        QCOMPARE(button(&window, "b_list_reboot")->text(), QStringLiteral("Reboot..."));
        QVERIFY(!window.isRebooting());

        QStringList locateTexts;
        connect(&window.locateAction(), &LocateAction::buttonTextChanged,
                [&](QPushButton*, const QString& text) {
                    locateTexts << text;
                    if (text.endsWith(QStringLiteral("... 33%"))) sim->master(0).answerHold().release();
                });
        selectRows(window, listed);
        QCOMPARE(window.tableHandler().getSelection().size(), size_t(3));
        window_site::holdSecondLocateWrite(sim->master(0));
        button(&window, "b_list_locate")->click();
        QCOMPARE(locateValues(sim->master(0)), (std::vector<hlapi::Value>{1, 1, 1}));
        selectRows(window, listed);
        window_site::holdSecondLocateWrite(sim->master(0));
        button(&window, "b_list_locate_reset")->click();
        QCOMPARE(locateValues(sim->master(0)), (std::vector<hlapi::Value>{0, 0, 0}));
        QVERIFY2(locateTexts.contains("Locating... 33%") && locateTexts.contains("Resetting... 33%"),
                 qPrintable(locateTexts.join(" | ")));
        QCOMPARE(button(&window, "b_list_locate")->text(), QStringLiteral("Locate selection"));
        QCOMPARE(button(&window, "b_list_locate_reset")->text(), QStringLiteral("Deactivate locate"));

        QTemporaryDir target;
        prompts.path(QDir(target.path()).filePath("KVSTReport.zip")).ok("A report has been saved to");
        QVERIFY(button(&window, "b_generate_report")->isEnabled());
        button(&window, "b_generate_report")->click();
        QCOMPARE(prompts.pending(), 0);
        QVERIFY(QFileInfo::exists(QDir(target.path()).filePath("KVSTReport.zip")));
        QCOMPARE(button(&window, "b_generate_report")->text(), QStringLiteral("Generate report..."));
        QVERIFY(UiLoader::child<QTabWidget>(&window, QStringLiteral("tab_bar"))->isEnabled());
    }

    // No devices: nothing is written and nothing changes.
    void locateWithoutSelection() {
        load(1);
        QPushButton locate(LocateAction::LOCATE_TEXT);
        QPushButton reset(LocateAction::RESET_TEXT);
        int selectionCalls = 0;
        LocateAction action(*settings, &locate, &reset, [&] { ++selectionCalls; });
        int texts = 0;
        connect(&action, &LocateAction::buttonTextChanged, [&] { ++texts; });
        action.doLocate({}, list);
        QCOMPARE(texts, 0);
        QCOMPARE(selectionCalls, 0);
        QVERIFY(sim->master(0).receivedFrames().empty());
    }
};

QTEST_MAIN(TestDeviceActions)
#include "test_device_actions.moc"
