// The register selection dialog and the read dialog against a copy of the demo site (in-process
// simulator over real sockets on 127.0.180.x): the list and its tool tips, preset detection, the
// picker, preset maintenance with its confirmations, the save warning, the ten-register limit, the
// search, the keys; the read into a workbook that openpyxl reads back with the simulator's values,
// the login pairing, the refusals, an aborted and a cancelled read; screenshots with the
// text-fit check.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "app/common/settings.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/graph/graph_handler.h"
#include "app/registers/d_read.h"
#include "app/registers/d_select_registers.h"
#include "app/registers/presets.h"
#include "app/window/table_handler.h"
#include "app/window/user_interface.h"
#include "hlapi/clock.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/log.h"
#include "hlapi/progress_manager.h"
#include "hlapi/uid.h"
#include "sim/simulator.h"
#include "support/accessibility.h"
#include "support/focus_walk.h"
#include "support/loopback.h"
#include "support/modal_driver.h"
#include "support/screenshots.h"
#include "support/test_folders.h"
#include "support/workbook_rows.h"
#include "window_site.h"

using hlapi::Value;
using RegisterList = DSelectRegisters::RegisterList;

namespace {

constexpr kvst::apptest::LoopbackRange RANGE(180);
constexpr double CLOCK_SCALE = 0.05;

// The demo site with its masters moved into this file's range and WEBAPI on ephemeral ports.
Value demoSiteCopy() {
    std::ifstream in(KVST_SOURCE_DIR "/demo/site.json");
    Value site = Value::parse(in);
    for (Value& master : site["masters"]) {
        std::string address = master["address"].get<std::string>();
        master["address"] = RANGE.host(std::stoi(address.substr(address.rfind('.') + 1)));
        if (master.contains("webapi_port")) master["webapi_port"] = 0;
    }
    return site;
}

RegisterList registers(std::initializer_list<const char*> mnemonics) {
    RegisterList out;
    for (const char* m : mnemonics) out.push_back(hlapi::RegisterHelper::registerLookup(m));
    return out;
}

QStringList mnemonics(const RegisterList& list) {
    QStringList out;
    for (const hlapi::Register* reg : list) out << QString::fromStdString(reg->Mnemonic);
    return out;
}

QListWidgetItem* itemOf(DSelectRegisters& dialog, const char* mnemonic) {
    const RegisterList& all = dialog.registerList();
    const auto it = std::find(all.begin(), all.end(), hlapi::RegisterHelper::registerLookup(mnemonic));
    if (it == all.end()) return nullptr;
    return UiLoader::child<QListWidget>(&dialog, "readItemList")->item(static_cast<int>(it - all.begin()));
}

void check(DSelectRegisters& dialog, const char* mnemonic, bool on) {
    itemOf(dialog, mnemonic)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

QPushButton* button(QWidget& dialog, const char* name) {
    return UiLoader::child<QPushButton>(&dialog, name);
}

QComboBox* picker(QWidget& dialog) {
    return UiLoader::child<QComboBox>(&dialog, "c_presets");
}

void click(QWidget& dialog, const char* name) {
    QPushButton* b = button(dialog, name);
    QVERIFY2(b->isEnabled(), name);
    QTest::mouseClick(b, Qt::LeftButton);
}

QString lastPresetUsed(Settings& settings) {
    return QString::fromStdString(settings.getConfig("last_preset_used").get<std::string>());
}

}  // namespace

class TestSelectRegisters : public QObject {
    Q_OBJECT

    hlapi::ScopedClockScale clock{CLOCK_SCALE};
    std::unique_ptr<kvst::apptest::TestDataFolders> site_folders;
    std::unique_ptr<Settings> site_settings;
    std::unique_ptr<kvst::sim::Simulator> sim;
    std::unique_ptr<hlapi::DeviceManager> manager;
    std::unique_ptr<kvst::apptest::TestDataFolders> folders;
    std::unique_ptr<Settings> store;
    std::unique_ptr<QTemporaryDir> scratch;

    hlapi::Helper::Targets targets() const {
        hlapi::Helper::Targets out;
        for (size_t i = 0; i < sim->masterCount(); ++i) {
            const kvst::sim::Master& m = sim->master(i);
            Value params = {{"dontUse", Value::array()}, {"ipapi_key", m.key()}};
            if (m.hasWebapi()) {
                const kvst::sim::AccountSpec& account = m.scenario().accounts.at(0);
                params["webapi_port"] = m.webapiPort();
                params["webapi_user"] = account.name;
                params["webapi_pass"] = account.password;
            } else {
                params["dontUse"] = {"WEBAPI"};
            }
            out.emplace_back(m.address(), params);
        }
        return out;
    }

    // Every IPAPI and WEBAPI answer of the site waits this many nominal seconds; the caches are
    // emptied so that a read has to ask the units.
    void slowSite(double latency) {
        for (size_t i = 0; i < sim->masterCount(); ++i) {
            kvst::sim::Faults faults = sim->master(i).faults();
            faults.ipapi.latency = latency;
            faults.webapi.latency = latency;
            sim->master(i).setFaults(faults);
        }
        for (const auto& device : manager->devices()) device->clearAllCache();
    }

private slots:
    void initTestCase() {
        UiPrompts::setUnattended(true);
        site_folders = std::make_unique<kvst::apptest::TestDataFolders>();
        site_settings = site_folders->settings();
        site_settings->writeConfig(
            {{"ipapi_timeout", 40}, {"webapi_timeout", 40}, {"scan_timeout", 8}, {"cache_expire", 100000}});
        sim = std::make_unique<kvst::sim::Simulator>(demoSiteCopy());
        sim->start();
        manager = std::make_unique<hlapi::DeviceManager>(*site_settings);
        manager->loadInterfaces(targets());
        // The unnumbered unit and the one whose address clashes stay unidentified.
        QCOMPARE(manager->devices().size(), size_t(12));
    }
    void cleanupTestCase() {
        manager.reset();
        sim.reset();
        site_settings.reset();
        site_folders.reset();
    }
    void init() {
        folders = std::make_unique<kvst::apptest::TestDataFolders>();
        store = folders->settings();
        scratch = std::make_unique<QTemporaryDir>();
    }
    void cleanup() {
        scratch.reset();
        store.reset();
        folders.reset();
        slowSite(0);
    }

    void listsEveryReadableRegisterWithItsDescription() {
        DSelectRegisters dialog({}, *store);
        auto* list = UiLoader::child<QListWidget>(&dialog, "readItemList");
        RegisterList readable;
        for (const hlapi::Register& reg : hlapi::Registers())
            if (reg.Read != "-") readable.push_back(&reg);
        QCOMPARE(dialog.registerList(), readable);
        QCOMPARE(list->count(), static_cast<int>(readable.size()));
        QVERIFY(!itemOf(dialog, "uspswd"));  // Read "-"
        for (int row = 0; row < list->count(); ++row) {
            QCOMPARE(list->item(row)->text(), QString::fromStdString(readable[row]->Name));
            QCOMPARE(list->item(row)->toolTip(), QString::fromStdString(readable[row]->Description));
            QCOMPARE(list->item(row)->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        }
        QCOMPARE(UiLoader::child<QLabel>(&dialog, "l_title")->text(),
                 QString("Select registers to be displayed (10 maximum):"));
        QCOMPARE(button(dialog, "b_read")->text(), QString("Activate preset"));
        QVERIFY(UiLoader::child<QProgressBar>(&dialog, "p_progress")->isHidden());
        QCOMPARE(picker(dialog)->itemText(0), QString("Default template"));
        QCOMPARE(picker(dialog)->count(), 9);
    }

    void detectsThePresetOfThePreSelection_data() {
        QTest::addColumn<QStringList>("preSelected");
        QTest::addColumn<QString>("picked");
        // Order does not matter: the set of "Basic Settings 2" in another order.
        QTest::newRow("stored preset")
            << QStringList{"starsa", "idkvdt", "stmaxt", "stdiso", "stcddt", "stsnsa", "stunlo"}
            << "Basic Settings 2";
        QTest::newRow("other set") << QStringList{"stdvnm", "idfwvs"} << "Default template";
        QTest::newRow("nothing") << QStringList{} << "Default template";
        // The preset names omuwhs, which is no register: its other registers never match it.
        QTest::newRow("unknown mnemonic")
            << QStringList{"omkwht", "omkwhs", "ompfac", "omcrac", "omcrpk", "omvoac"} << "Default template";
    }
    void detectsThePresetOfThePreSelection() {
        QFETCH(QStringList, preSelected);
        QFETCH(QString, picked);
        RegisterList pre;
        for (const QString& m : preSelected)
            pre.push_back(hlapi::RegisterHelper::registerLookup(m.toStdString()));
        const RegisterList callers = pre;
        hlapi::LogCapture log;
        DSelectRegisters dialog(pre, *store);
        QCOMPARE(picker(dialog)->currentText(), picked);
        QCOMPARE(log.contains("Detected current preset"), picked != "Default template");
        // The pre-selected registers are shown checked, in table order.
        RegisterList expected = pre;
        std::sort(expected.begin(), expected.end(),
                  [](auto* a, auto* b) { return a->RegisterStart < b->RegisterStart; });
        QCOMPARE(dialog.checkedRegisters(), expected);
        QVERIFY(!button(dialog, "b_preset_update")->isEnabled());
        QCOMPARE(button(dialog, "b_preset_delete")->isEnabled(), picked != "Default template");
        ScriptedPrompts prompts;
        dialog.show();
        click(dialog, "b_cancel");
        QVERIFY(!dialog.isVisible());
        QVERIFY(!dialog.getResult());
        QCOMPARE(pre, callers);
        QCOMPARE(prompts.asked().size(), 0);
    }

    void runsModally() {
        kvst::apptest::ModalDriver driver;
        driver.on("SelectRegisters.ui", [](kvst::apptest::DialogHandle& d) {
            d.choose("c_presets", "Configuration").key(Qt::Key_Enter);
        });
        driver.on("SelectRegisters.ui", [](kvst::apptest::DialogHandle& d) { d.key(Qt::Key_Escape); });
        DSelectRegisters chosen({}, *store);
        QCOMPARE(chosen.exec(), int(QDialog::Accepted));
        QCOMPARE(mnemonics(*chosen.getResult()),
                 QStringList({"cfnrph", "cfnrno", "cfnrso", "cfnrmo", "cfamps"}));
        QCOMPARE(lastPresetUsed(*store), QString("Configuration"));
        DSelectRegisters cancelled(registers({"stdvnm"}), *store);
        QCOMPARE(cancelled.exec(), int(QDialog::Rejected));
        QVERIFY(!cancelled.getResult());
        QCOMPARE(driver.pending(), 0);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
    }

    void choosingPresetsAndTheUpdateButton() {
        DSelectRegisters dialog(registers({"stdvnm"}), *store);
        QLineEdit* search = UiLoader::child<QLineEdit>(&dialog, "f_search");
        search->setText("volt");
        picker(dialog)->setCurrentText("Sensors");
        QCOMPARE(search->text(), QString());  // every item shown again
        QCOMPARE(mnemonics(dialog.checkedRegisters()), QStringList({"pditem", "pdetem", "pdinpk", "pdexpk",
                                                                    "snstyp", "snsval", "snsnme", "snsenm"}));
        QVERIFY(!button(dialog, "b_preset_update")->isEnabled());
        QVERIFY(button(dialog, "b_preset_delete")->isEnabled());
        check(dialog, "snsval", false);
        QVERIFY(button(dialog, "b_preset_update")->isEnabled());
        check(dialog, "snsval", true);
        QVERIFY(!button(dialog, "b_preset_update")->isEnabled());
        check(dialog, "stdvnm", true);
        QVERIFY(button(dialog, "b_preset_update")->isEnabled());
        // A preset with an unknown mnemonic never matches the checked registers.
        picker(dialog)->setCurrentText("Output Measurements");
        QCOMPARE(dialog.checkedRegisters().size(), size_t(6));
        QVERIFY(button(dialog, "b_preset_update")->isEnabled());
        picker(dialog)->setCurrentIndex(0);
        QVERIFY(dialog.checkedRegisters().empty());
        QVERIFY(!button(dialog, "b_preset_update")->isEnabled());
        QVERIFY(!button(dialog, "b_preset_delete")->isEnabled());
    }

    void eleventhRegisterWarnsAndStaysOpen() {
        DSelectRegisters dialog({}, *store);
        dialog.show();
        const RegisterList& all = dialog.registerList();
        for (int i = 0; i < 11; ++i) itemOf(dialog, all[i]->Mnemonic.c_str())->setCheckState(Qt::Checked);
        {
            ScriptedPrompts prompts;
            prompts.ok("more than 10 registers");
            click(dialog, "b_read");
            QCOMPARE(prompts.asked().size(), 1);
            QCOMPARE(prompts.asked()[0].title, QString("Info"));
            QCOMPARE(prompts.asked()[0].text, DSelectRegisters::MORE_THAN_MAX_WARNING);
        }
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.getResult());
        check(dialog, all[3]->Mnemonic.c_str(), false);
        ScriptedPrompts none;
        click(dialog, "b_read");
        QVERIFY(!dialog.isVisible());
        QVERIFY(dialog.getResult());
        RegisterList expected(all.begin(), all.begin() + 11);
        expected.erase(expected.begin() + 3);
        QCOMPARE(*dialog.getResult(), expected);
        QCOMPARE(lastPresetUsed(*store), QString("Default template"));
    }

    void searchShowsMatchesAndKeepsHiddenChecks() {
        DSelectRegisters dialog(registers({"stdvnm"}), *store);
        dialog.show();
        QLineEdit* search = UiLoader::child<QLineEdit>(&dialog, "f_search");
        search->setFocus();
        QTest::keyClicks(search, "VoLt");
        auto* list = UiLoader::child<QListWidget>(&dialog, "readItemList");
        int shown = 0;
        for (int row = 0; row < list->count(); ++row) {
            const hlapi::Register& reg = *dialog.registerList()[row];
            const bool match = QString::fromStdString(reg.Name).contains("volt", Qt::CaseInsensitive) ||
                               QString::fromStdString(reg.Mnemonic).contains("volt", Qt::CaseInsensitive);
            QCOMPARE(!list->item(row)->isHidden(), match);
            shown += match ? 1 : 0;
        }
        QVERIFY(shown > 0);
        QVERIFY(itemOf(dialog, "stdvnm")->isHidden());
        check(dialog, "imvoac", true);
        ScriptedPrompts none;
        click(dialog, "b_read");
        QCOMPARE(mnemonics(*dialog.getResult()), QStringList({"stdvnm", "imvoac"}));
    }

    // Delete on the preset picker deletes the preset it shows, asking first as the Delete button
    // does; on the default template it asks nothing and deletes nothing.
    void deleteKeyOnThePicker() {
        Settings& settings = *store;
        DSelectRegisters dialog(registers({"stdvnm", "stdvlc"}), settings);
        dialog.show();
        QVERIFY(kvst::apptest::focusByKeyboard(picker(dialog)));
        picker(dialog)->setCurrentText("Sensors");
        ScriptedPrompts prompts;
        prompts.no("Are you sure you want to delete Sensors preset?").yes("delete Sensors preset?");
        QTest::keyClick(picker(dialog), Qt::Key_Delete);
        QVERIFY(Presets(settings).getPreset("Sensors"));
        QTest::keyClick(picker(dialog), Qt::Key_Delete);
        QCOMPARE(prompts.pending(), 0);
        QVERIFY(!Presets(settings).getPreset("Sensors"));
        QCOMPARE(picker(dialog)->currentText(), QString("Default template"));
        QTest::keyClick(picker(dialog), Qt::Key_Delete);
        QCOMPARE(prompts.asked().size(), 2);
        QCOMPARE(picker(dialog)->currentText(), QString("Default template"));
    }

    void presetMaintenance() {
        Settings& settings = *store;
        DSelectRegisters dialog(registers({"stdvnm", "stdvlc"}), settings);
        dialog.show();
        ScriptedPrompts prompts;
        // A new preset goes to the end under the name as typed, and becomes current.
        prompts.text(" Rack names ");
        click(dialog, "b_preset_new");
        QCOMPARE(picker(dialog)->currentText(), QString(" Rack names "));
        QCOMPARE(picker(dialog)->count(), 10);
        QCOMPARE(picker(dialog)->itemText(9), QString(" Rack names "));
        QCOMPARE(*Presets(settings).getPreset(" Rack names "), QStringList({"stdvnm", "stdvlc"}));
        QVERIFY(button(dialog, "b_preset_delete")->isEnabled());
        // A known name, an empty name and a dismissed box add nothing.
        prompts.text("Sensors").ok("A preset with this name already exists!").text("").cancel();
        for (int i = 0; i < 3; ++i) click(dialog, "b_preset_new");
        QCOMPARE(Presets(settings).getKeys().size(), 9);
        // Update asks first; No keeps the stored registers (and shows them again).
        check(dialog, "idfwvs", true);
        prompts.no("Are you sure you want to update  Rack names  preset?");
        click(dialog, "b_preset_update");
        QCOMPARE(*Presets(settings).getPreset(" Rack names "), QStringList({"stdvnm", "stdvlc"}));
        QCOMPARE(mnemonics(dialog.checkedRegisters()), QStringList({"stdvnm", "stdvlc"}));
        check(dialog, "idfwvs", true);
        prompts.yes("update  Rack names  preset?");
        click(dialog, "b_preset_update");
        QCOMPARE(*Presets(settings).getPreset(" Rack names "), QStringList({"idfwvs", "stdvnm", "stdvlc"}));
        QVERIFY(!button(dialog, "b_preset_update")->isEnabled());
        // Deleting leaves "Default template" with nothing checked and delete disabled.
        prompts.no("Are you sure you want to delete  Rack names  preset?");
        click(dialog, "b_preset_delete");
        QCOMPARE(picker(dialog)->currentText(), QString(" Rack names "));
        prompts.yes("delete  Rack names  preset?");
        click(dialog, "b_preset_delete");
        QCOMPARE(picker(dialog)->currentText(), QString("Default template"));
        QVERIFY(dialog.checkedRegisters().empty());
        QVERIFY(!button(dialog, "b_preset_delete")->isEnabled());
        QVERIFY(!button(dialog, "b_preset_update")->isEnabled());
        QVERIFY(!Presets(settings).getPreset(" Rack names "));
        QCOMPARE(picker(dialog)->count(), 9);
        QCOMPARE(prompts.pending(), 0);
        // Maintenance never touches the last preset used.
        QVERIFY(!settings.to_dict("hlapi").contains("last_preset_used"));
    }

    void saveWarningBeforeCancelAndApply() {
        Settings& settings = *store;
        const QString question =
            "The preset Configuration has been changed.\n Do you want to update this preset to "
            "match the current selection?";
        {
            DSelectRegisters dialog(registers({"cfnrph", "cfnrno", "cfnrso", "cfnrmo", "cfamps"}), settings);
            dialog.show();
            check(dialog, "cfamps", false);
            ScriptedPrompts prompts;
            prompts.no(question);
            QTest::keyClick(&dialog, Qt::Key_Escape);
            QVERIFY(!dialog.isVisible());
            QVERIFY(!dialog.getResult());
            QCOMPARE(Presets(settings).getPreset("Configuration")->size(), 5);
        }
        {
            DSelectRegisters dialog(registers({"cfnrph", "cfnrno", "cfnrso", "cfnrmo", "cfamps"}), settings);
            dialog.show();
            check(dialog, "cfamps", false);
            ScriptedPrompts prompts;
            prompts.yes(question).yes("Are you sure you want to update Configuration preset?");
            QTest::keyClick(button(dialog, "b_read"), Qt::Key_Enter);
            QVERIFY(!dialog.isVisible());
            QCOMPARE(*Presets(settings).getPreset("Configuration"),
                     QStringList({"cfnrph", "cfnrno", "cfnrso", "cfnrmo"}));
            QCOMPARE(mnemonics(*dialog.getResult()), QStringList({"cfnrph", "cfnrno", "cfnrso", "cfnrmo"}));
            QCOMPARE(lastPresetUsed(settings), QString("Configuration"));
        }
    }

    void loginPairing_data() {
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QStringList>("read");
        QTest::newRow("name alone") << QStringList{"stdvnm", "usname"}
                                    << QStringList{"stdvnm", "usname", "uspswd"};
        QTest::newRow("password alone") << QStringList{"uspswd"} << QStringList{"uspswd", "usname"};
        QTest::newRow("both") << QStringList{"usname", "uspswd"} << QStringList{"usname", "uspswd"};
        QTest::newRow("neither") << QStringList{"stdvnm"} << QStringList{"stdvnm"};
    }
    void loginPairing() {
        QFETCH(QStringList, checked);
        QFETCH(QStringList, read);
        RegisterList list;
        for (const QString& m : checked)
            list.push_back(hlapi::RegisterHelper::registerLookup(m.toStdString()));
        QStringList got;
        for (const std::string& m : DRead::readMnemonics(list)) got << QString::fromStdString(m);
        QCOMPARE(got, read);
    }

    void readWritesTheWorkbook() {
        const auto devices = manager->devices();
        DRead dialog(devices, *store, *manager);
        QCOMPARE(dialog.windowTitle(), QString("Read"));
        QCOMPARE(UiLoader::child<QLabel>(&dialog, "l_title")->text(),
                 QString("Select registers to be read from 12 device(s)."));
        QCOMPARE(button(dialog, "b_read")->text(), QString("Read"));
        dialog.show();
        // A preset and more: far more than ten registers.
        picker(dialog)->setCurrentText("Unit Identification");
        for (const char* m : {"stdvnm", "stdvlc", "imvoac", "usname"}) check(dialog, m, true);
        const QString path = scratch->filePath("site.xlsx");
        ScriptedPrompts prompts;
        prompts.no("The preset Unit Identification has been changed.")
            .path(path)
            .ok("Done writing to XLSX file.");
        click(dialog, "b_read");
        QVERIFY(!dialog.isVisible());
        QCOMPARE(prompts.pending(), 0);
        const PromptRecord chooser = prompts.asked()[1];
        QCOMPARE(chooser.kind, PromptKind::SaveFile);
        QCOMPARE(chooser.title, QString("Choose save location"));
        QCOMPARE(chooser.options, QStringList({QDir::homePath() + "/export.xlsx", "XLSX(*.xlsx)"}));
        QCOMPARE(UiLoader::child<QProgressBar>(&dialog, "p_progress")->value(), 100);
        QVERIFY(dialog.readProgress()->isDone());

        const QJsonArray rows = kvst::apptest::readWorkbookRows(path);
        QCOMPARE(rows.size(), 2 + 12);
        const QJsonArray header = rows[0].toArray();
        QCOMPARE(header[0].toString(), QString("DO NOT EDIT RED CELLS"));
        QStringList heads;
        for (const auto& cell : header) heads << cell.toString();
        const QStringList order = {"idkvdm", "idfwvs", "idonbr", "idpart", "idsnbr", "idchip", "idaddr",
                                   "idfwbd", "idmaca", "stdvnm", "stdvlc", "imvoac", "usname", "uspswd"};
        int last = -1;
        for (const QString& m : order) {
            QVERIFY2(heads.indexOf(m) > last, qPrintable(m));  // register order, the password paired in
            last = static_cast<int>(heads.indexOf(m));
        }
        const int nameCol = static_cast<int>(heads.indexOf("stdvnm"));
        const int unitCol = static_cast<int>(heads.indexOf("idaddr"));
        const int voltCol = static_cast<int>(heads.indexOf("imvoac"));
        QCOMPARE(rows[1].toArray()[nameCol].toString(), QString("deviceName"));
        // One row per unit in address and unit order, each with the simulator's values.
        std::vector<std::string> uids;
        for (const auto& device : devices) uids.push_back(*device->getUid());
        uids = hlapi::Helper::sortUIDs(uids);
        for (size_t r = 0; r < uids.size(); ++r) {
            const QJsonArray row = rows[static_cast<int>(r) + 2].toArray();
            const auto uid = *hlapi::Helper::parseUid(uids[r]);
            QCOMPARE(row[0].toString(), QString::fromStdString(uids[r]));
            const kvst::sim::Master& master = sim->master(uid.address);
            if (*uid.unit == 0 && master.gateway()) {
                // A gateway has no device name: what a read does not obtain is "None".
                QCOMPARE(row[nameCol].toString(), QString("None"));
                continue;
            }
            const kvst::sim::UnitState* unit = master.unitForAddress(static_cast<uint16_t>(*uid.unit));
            QVERIFY(unit);
            QCOMPARE(row[nameCol].toString(),
                     QString::fromStdString(unit->value("stdvnm").get<std::string>()));
            QCOMPARE(row[unitCol].toString(), QString::number(*uid.unit));
            const Value volts = unit->value("imvoac");
            for (size_t c = 0; c < volts.size(); ++c)
                QCOMPARE(row[voltCol + 1 + static_cast<int>(c)].toString().toDouble(),
                         volts[c].get<double>());
        }
    }

    void refusalsCloseTheDialog_data() {
        QTest::addColumn<bool>("chosen");
        QTest::addColumn<bool>("anyChecked");
        QTest::addColumn<QString>("message");
        QTest::newRow("no path") << false << true << "Please enter a valid path.";
        QTest::newRow("no registers") << true << false << "No registers selected.";
        QTest::newRow("unwritable") << true << true << DRead::WRITE_FAILED_MESSAGE;
    }
    void refusalsCloseTheDialog() {
        QFETCH(bool, chosen);
        QFETCH(bool, anyChecked);
        QFETCH(QString, message);
        DRead dialog(manager->devices(), *store, *manager);
        dialog.show();
        if (anyChecked) check(dialog, "stdvnm", true);
        // The unwritable case names a file in a folder that does not exist.
        const QString path = scratch->filePath(anyChecked ? "missing/out.xlsx" : "out.xlsx");
        ScriptedPrompts prompts;
        if (chosen) {
            prompts.path(path);
        } else {
            prompts.cancel();
        }
        prompts.ok(message);
        click(dialog, "b_read");
        QVERIFY(!dialog.isVisible());
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(prompts.asked().last().text, message);
        QVERIFY(!QFile::exists(path));
    }

    // A read stopped while it runs: aborted by its tracker it only logs and the dialog stays
    // open with its read button disabled; cancelled, the dialog closes. No file either way.
    void interruptedRead_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("aborted") << false;
        QTest::newRow("cancelled") << true;
    }
    void interruptedRead() {
        QFETCH(bool, cancel);
        slowSite(4);
        DRead dialog(manager->devices(), *store, *manager);
        dialog.show();
        check(dialog, "stdvnm", true);
        const QString path = scratch->filePath("interrupted.xlsx");
        ScriptedPrompts prompts;
        prompts.path(path);
        hlapi::LogCapture log;
        window_site::when(
            &dialog, [&] { return dialog.readProgress() && dialog.readProgress()->isRunning(); },
            [&] {
                if (cancel) {
                    QTest::mouseClick(button(dialog, "b_cancel"), Qt::LeftButton);
                } else {
                    dialog.readProgress()->abort();
                }
            });
        click(dialog, "b_read");
        QCOMPARE(dialog.isVisible(), !cancel);
        QVERIFY(!button(dialog, "b_read")->isEnabled());
        QVERIFY(dialog.readProgress()->isAborted());
        QVERIFY(log.contains("MultiReadWrite aborted or an error occured"));
        QCOMPARE(prompts.asked().size(), 1);  // the file chooser only: no message
        QVERIFY(!QFile::exists(path));
        if (!cancel) {
            click(dialog, "b_cancel");
            QVERIFY(!dialog.isVisible());
        }
    }

    // What a screen-reader user meets, in each state of both dialogs: every focusable control
    // named, the register descriptions (the items' tool tips) exposed as accessible descriptions.
    void accessibleInEveryState() {
        QStringList problems;
        const auto walk = [&problems](QWidget* window, const QString& state) {
            for (const QString& problem : kvst::apptest::accessibilityProblems(window))
                problems << state + ": " + problem;
        };
        {
            DSelectRegisters dialog({}, *store);
            dialog.show();
            walk(&dialog, "nothing checked");
            picker(dialog)->setCurrentText("Sensors");
            QTest::keyClicks(UiLoader::child<QLineEdit>(&dialog, "f_search"), "temp");
            walk(&dialog, "a preset, searching");
        }
        slowSite(10);
        DRead dialog(manager->devices(), *store, *manager);
        dialog.show();
        walk(&dialog, "read");
        check(dialog, "stdvnm", true);
        ScriptedPrompts prompts;
        prompts.path(scratch->filePath("accessible.xlsx"));
        window_site::when(
            &dialog, [&] { return dialog.readProgress() && dialog.readProgress()->isRunning(); },
            [&] {
                walk(&dialog, "reading");
                QTest::mouseClick(button(dialog, "b_cancel"), Qt::LeftButton);
            });
        click(dialog, "b_read");
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    // The names the platform reads for the controls a user has to find, in both dialogs; the
    // list's instruction is its description, and each register's tool tip its item's.
    void controlNames_data() {
        QTest::addColumn<bool>("read");
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("name");
        for (const bool read : {false, true}) {
            const char* dialog = read ? "read: " : "selection: ";
            QTest::addRow("%s search", dialog) << read << "f_search"
                                               << "Search registers";
            QTest::addRow("%s list", dialog) << read << "readItemList"
                                             << "Registers";
            QTest::addRow("%s picker", dialog) << read << "c_presets"
                                               << "Preset:";
            QTest::addRow("%s new preset", dialog) << read << "b_preset_new"
                                                   << "New...";
            QTest::addRow("%s apply", dialog) << read << "b_read" << (read ? "Read" : "Activate preset");
        }
    }
    void controlNames() {
        QFETCH(bool, read);
        QFETCH(QString, object);
        QFETCH(QString, name);
        std::unique_ptr<DSelectRegisters> dialog;
        if (read) {
            dialog = std::make_unique<DRead>(manager->devices(), *store, *manager);
        } else {
            dialog = std::make_unique<DSelectRegisters>(RegisterList{}, *store);
        }
        dialog->show();
        QCOMPARE(kvst::apptest::accessibleName(UiLoader::child<QWidget>(dialog.get(), object)), name);
        auto* list = UiLoader::child<QListWidget>(dialog.get(), "readItemList");
        QCOMPARE(kvst::apptest::accessibleDescription(list),
                 UiLoader::child<QLabel>(dialog.get(), "l_title")->text());
        QListWidgetItem* item = itemOf(*dialog, "stdvnm");
        QCOMPARE(item->data(Qt::AccessibleDescriptionRole).toString(), item->toolTip());
    }

    // Enter applies and Escape cancels with the focus in any field; a focused button takes Enter
    // itself. The preset of the pre-selection stays unchanged, so nothing asks to update it.
    void enterAppliesEscapeCancels_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("outcome");
        for (const char* focus :
             {"f_search", "readItemList", "c_presets", "b_preset_new", "b_read", "b_cancel"})
            QTest::addRow("Escape in %s", focus) << focus << int(Qt::Key_Escape) << "cancelled";
        for (const char* focus : {"f_search", "readItemList", "c_presets", "b_read"})
            QTest::addRow("Enter in %s", focus) << focus << int(Qt::Key_Enter) << "applied";
        QTest::newRow("Return in f_search") << "f_search" << int(Qt::Key_Return) << "applied";
        QTest::newRow("Enter on b_cancel") << "b_cancel" << int(Qt::Key_Enter) << "cancelled";
        QTest::newRow("Enter on b_preset_new") << "b_preset_new" << int(Qt::Key_Enter) << "name asked";
    }
    void enterAppliesEscapeCancels() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(QString, outcome);
        ScriptedPrompts prompts;
        if (outcome == "name asked") prompts.cancel();
        kvst::apptest::ModalDriver driver;
        driver.on("SelectRegisters.ui", [&](kvst::apptest::DialogHandle& d) {
            d.child<QWidget>(focus)->setFocus(Qt::TabFocusReason);
            kvst::apptest::require(d.window()->focusWidget() == d.child<QWidget>(focus), "focus on " + focus);
            d.key(key);
            if (outcome != "name asked") return;
            kvst::apptest::require(d.window()->isVisible(), "still open after the name box");
            d.key(Qt::Key_Escape);
        });
        DSelectRegisters dialog(registers({"cfnrph", "cfnrno", "cfnrso", "cfnrmo", "cfamps"}), *store);
        const bool applied = outcome == "applied";
        QCOMPARE(dialog.exec(), int(applied ? QDialog::Accepted : QDialog::Rejected));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(dialog.getResult().has_value(), applied);
        if (applied) QCOMPARE(dialog.getResult()->size(), size_t(5));
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(prompts.asked().size(), outcome == "name asked" ? 1 : 0);
        if (outcome == "name asked") QCOMPARE(prompts.asked()[0].title, QString("New preset"));
    }

    // Ctrl+F, from anywhere in the dialog, puts the keyboard in the search with its text selected,
    // so that typing replaces it.
    void findKeyFocusesTheSearch() {
        DRead dialog(manager->devices(), *store, *manager);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto* search = UiLoader::child<QLineEdit>(&dialog, "f_search");
        QCOMPARE(QApplication::focusWidget(), search);  // where the dialog opens
        QTest::keyClicks(search, "volt");
        for (const char* from : {"readItemList", "c_presets", "b_cancel", "f_search"}) {
            UiLoader::child<QWidget>(&dialog, from)->setFocus();
            search->deselect();
            QTest::keySequence(QApplication::focusWidget(), QKeySequence::Find);
            QVERIFY2(QApplication::focusWidget() == search, from);
            QCOMPARE(search->selectedText(), QString("volt"));
        }
        QTest::keyClicks(search, "temp");
        QCOMPARE(search->text(), QString("temp"));
        QVERIFY(dialog.isVisible());
    }

    // From the search, Tab goes to the list, where Space checks and unchecks the current register
    // (the first one shown) and the arrows move among the registers shown.
    void spaceTogglesARegister() {
        DSelectRegisters dialog({}, *store);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto* list = UiLoader::child<QListWidget>(&dialog, "readItemList");
        QTest::keyClicks(QApplication::focusWidget(), "volt");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), list);
        QStringList shown;
        for (int row = 0; row < list->count(); ++row)
            if (!list->item(row)->isHidden())
                shown << QString::fromStdString(dialog.registerList()[row]->Mnemonic);
        QVERIFY(shown.size() >= 2);
        QTest::keyClick(list, Qt::Key_Space);
        QCOMPARE(mnemonics(dialog.checkedRegisters()), QStringList{shown[0]});
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Space);
        QCOMPARE(mnemonics(dialog.checkedRegisters()), (QStringList{shown[0], shown[1]}));
        QTest::keyClick(list, Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Space);
        QCOMPARE(mnemonics(dialog.checkedRegisters()), QStringList{shown[1]});
    }

    // Tab walks the dialog top to bottom, passing over disabled buttons, and back to the start.
    void tabOrderReadsTopToBottom() {
        DSelectRegisters dialog(registers({"cfnrph", "cfnrno", "cfnrso", "cfnrmo", "cfamps"}), *store);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        picker(dialog)->setFocus(Qt::TabFocusReason);
        QStringList order;
        for (int i = 0; i < 7; ++i) {
            order << QApplication::focusWidget()->objectName();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        // The preset is unchanged: update is disabled, delete is not.
        QCOMPARE(order, (QStringList{"c_presets", "b_preset_new", "b_preset_delete", "f_search",
                                     "readItemList", "b_read", "b_cancel"}));
        QCOMPARE(QApplication::focusWidget(), picker(dialog));
    }

    // The main window's column button, read button and graph menu open these dialogs.
    void mainWindowOpensTheDialogs() {
        store->writeConfig({{"ipapi_timeout", 40}, {"webapi_timeout", 40}, {"scan_timeout", 8}});
        ScriptedPrompts prompts;
        UserInterface window(*store);
        window.resize(1180, 760);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The two racks: units that need no renumbering.
        hlapi::Helper::Targets racks = targets();
        racks.resize(2);
        window.devicesAdded(racks);
        QTableWidget* table = UiLoader::child<QTableWidget>(&window, "device_table");
        QCOMPARE(table->rowCount(), 5);

        kvst::apptest::ModalDriver driver;
        driver.on("SelectRegisters.ui", [](kvst::apptest::DialogHandle& d) {
            kvst::apptest::require(d.window()->windowTitle() == "Register selection",
                                   "the column choice's title");
            d.choose("c_presets", "Configuration").key(Qt::Key_Enter);
        });
        QTest::mouseClick(UiLoader::child<QPushButton>(&window, "b_list_viewoptions"), Qt::LeftButton);
        QCOMPARE(mnemonics(window.tableHandler().deviceListRegisters()),
                 QStringList({"cfnrph", "cfnrno", "cfnrso", "cfnrmo", "cfamps"}));
        QCOMPARE(table->columnCount(), 4 + 5);
        QCOMPARE(table->horizontalHeaderItem(4)->text(), QString("nrPhases"));

        table->selectAll();
        const QString path = scratch->filePath("window.xlsx");
        prompts.path(path).ok("Done writing to XLSX file.");
        driver.on("SelectRegisters.ui", [](kvst::apptest::DialogHandle& d) {
            kvst::apptest::require(d.window()->windowTitle() == "Read to file", "the read's title");
            kvst::apptest::require(
                d.child<QLabel>("l_title")->text() == "Select registers to be read from 5 device(s).",
                "the read's instruction");
            itemOf(*qobject_cast<DSelectRegisters*>(d.window()), "stdvnm")->setCheckState(Qt::Checked);
            d.press("b_read");
        });
        QTest::mouseClick(UiLoader::child<QPushButton>(&window, "b_list_read"), Qt::LeftButton);
        QCOMPARE(kvst::apptest::readWorkbookRows(path).size(), 2 + 5);

        // The graph's "Read from..." reads its one device.
        driver.on("SelectRegisters.ui", [](kvst::apptest::DialogHandle& d) {
            kvst::apptest::require(
                d.child<QLabel>("l_title")->text() == "Select registers to be read from 1 device(s).",
                "the graph read's instruction");
            d.key(Qt::Key_Escape);
        });
        emit window.graphHandler().readRequested(window.deviceManager().devices().front());
        driver.on("Settings.ui", [](kvst::apptest::DialogHandle& d) { d.key(Qt::Key_Escape); });
        QTest::mouseClick(UiLoader::child<QPushButton>(&window, "b_settings"), Qt::LeftButton);
        QCOMPARE(driver.pending(), 0);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(prompts.pending(), 0);
    }

    void screenshots() {
        {
            DSelectRegisters dialog(
                registers({"pditem", "pdetem", "pdinpk", "pdexpk", "snstyp", "snsval", "snsnme", "snsenm"}),
                *store);
            QCOMPARE(picker(dialog)->currentText(), QString("Sensors"));
            const QStringList problems =
                kvst::apptest::Screenshots().capture(&dialog, "SelectRegisters_preset");
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        }
        {
            // By keyboard: a search typed, Tab into the list, a register checked with Space; the
            // current register shows the focus.
            DSelectRegisters dialog({}, *store);
            dialog.show();
            dialog.activateWindow();  // under a display without a window manager too
            QVERIFY(QTest::qWaitForWindowActive(&dialog));
            QTest::keyClicks(QApplication::focusWidget(), "volt");
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            const QStringList problems =
                kvst::apptest::Screenshots().capture(&dialog, "SelectRegisters_keyboard");
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        }
        slowSite(10);
        DRead dialog(manager->devices(), *store, *manager);
        dialog.setWindowTitle("Read to file");
        dialog.show();
        picker(dialog)->setCurrentText("Basic Settings 1");
        ScriptedPrompts prompts;
        prompts.path(scratch->filePath("shot.xlsx"));
        QStringList problems;
        window_site::when(
            &dialog,
            [&] {
                const auto progress = dialog.readProgress();
                return progress && progress->isRunning() && progress->getStatus()->progress > 0 &&
                       UiLoader::child<QProgressBar>(&dialog, "p_progress")->value() > 0;
            },
            [&] {
                problems = kvst::apptest::Screenshots().capture(&dialog, "Read_in_progress");
                QTest::mouseClick(button(dialog, "b_cancel"), Qt::LeftButton);
            });
        click(dialog, "b_read");
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        QVERIFY(!dialog.isVisible());
    }
};

QTEST_MAIN(TestSelectRegisters)
#include "test_select_registers.moc"
