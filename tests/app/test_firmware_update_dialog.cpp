// The firmware update dialog against in-process simulated masters on this file's loopback range,
// 127.0.207.0/24, on a scaled clock: the picker with the packaged images, the plan overview with
// its colours, locks, check boxes and separator rows, the broadcast choice of a hybrid master, the
// image file source with its folder in the native settings (a throwaway XDG_CONFIG_HOME per case),
// a whole update shown live to its end, abort, the dialog's result for every way out, and the
// screenshots with the text-fit check.
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "app/common/settings.h"
#include "app/common/ui_prompts.h"
#include "app/firmware/d_firmware_update.h"
#include "app/graph/graph_handler.h"
#include "app/window/table_handler.h"
#include "app/window/user_interface.h"
#include "hlapi/clock.h"
#include "hlapi/device_manager.h"
#include "hlapi/log.h"
#include "hlapi/managers/firmware_update_manager.h"
#include "sim/simulator.h"
#include "support/accessibility.h"
#include "support/loopback.h"
#include "support/modal_driver.h"
#include "support/screenshots.h"
#include "support/test_folders.h"
#include "tests/support/sim_scenario.h"

using kvst::apptest::DialogHandle;
using kvst::apptest::require;
using Dialog = DFirmwareUpdate;
using Selection = QVector<QPair<int, int>>;

namespace {

constexpr kvst::apptest::LoopbackRange RANGE(207);
constexpr const char* KEY = "2072072072072072";
constexpr const char* PASSWORD = "Firmware-207";
// The register a firmware block is written to.
constexpr uint16_t FIRMWARE_BLOCK = 10100;

// Host numbers of the site's masters.
enum Host {
    RING = 11,    // three hybrid units in mode 7: updated by one broadcast
    ALONE = 12,   // a hybrid master (mode 5) alone on its ring: updated addressed ("fast")
    MIXED = 13,   // a hybrid unit at 252 and a classic zPDU
    HEADED = 14,  // a hybrid master (mode 5) heading a ring with a unit in mode 7
};

hlapi::Value unit(const char* kind, int address, int ethmod, int firmware = 0) {
    hlapi::Value registers = hlapi::Value::object();
    if (std::string(kind) != "zpdu") registers["ethmod"] = ethmod;
    hlapi::Value u = kvst::testing::scenario::unit(kind, address, "", std::move(registers));
    if (firmware) u["firmware"] = firmware;
    return u;
}

hlapi::Value master(int host, hlapi::Value units) {
    for (auto& u : units)
        u["hardware_id"] = "207-" + std::to_string(host) + "-" + std::to_string(int(u["address"]));
    return kvst::testing::scenario::Master(RANGE.host(host), std::move(units))
        .ipapi(KEY, 7783)
        .webapi("admin", PASSWORD);
}

// The simulated site, identified by a device manager over the case's settings.
struct Site {
    explicit Site(Settings& settings) {
        hlapi::Value masters = hlapi::Value::array();
        masters.push_back(master(RING, {unit("mpdu", 1, 7), unit("mpdu", 2, 7), unit("mpdu", 3, 7)}));
        masters.push_back(master(ALONE, {unit("mpdu", 1, 5)}));
        masters.push_back(master(MIXED, {unit("mpdu", 1, 7, 252), unit("zpdu", 2, 0)}));
        masters.push_back(master(HEADED, {unit("mpdu", 1, 5), unit("mpdu", 2, 7)}));
        sim = std::make_unique<kvst::sim::Simulator>(hlapi::Value{{"masters", masters}});
        sim->start();
        settings.writeConfig(
            {{"ipapi_port", 7783}, {"ipapi_timeout", 5}, {"webapi_timeout", 20}, {"scan_timeout", 12}});
        for (size_t i = 0; i < sim->masterCount(); ++i) {
            const auto& m = sim->master(i);
            targets.emplace_back(m.address(), kvst::testing::scenario::params(m, KEY, "admin", PASSWORD));
        }
        devices = std::make_unique<hlapi::DeviceManager>(settings);
        devices->loadInterfaces(targets);
    }

    hlapi::DevicePtr device(int host, int unitAddress) const {
        auto d = devices->getDevice(RANGE.host(host), unitAddress);
        if (!d) qFatal("unit %d of %s not identified", unitAddress, qPrintable(RANGE.address(host)));
        return d;
    }
    kvst::sim::Master& at(int host) const { return sim->master(RANGE.host(host)); }

    std::unique_ptr<kvst::sim::Simulator> sim;
    // What a scan of the site gives.
    hlapi::Helper::Targets targets;
    std::unique_ptr<hlapi::DeviceManager> devices;
};

// What one overview row shows.
struct Row {
    QString ip, type, unit, current, target;
    QColor background;  // of the type ... target cells and behind the box
    QColor targetText;  // invalid: the default colour
    bool checked = false;
    bool boxUsable = false;
};

QTableWidgetItem* boxOf(QTableWidget* table, int row) {
    QTableWidgetItem* cell = table->item(row, Dialog::BROADCAST_COLUMN);
    return cell && cell->data(Qt::CheckStateRole).isValid() ? cell : nullptr;
}

// A click where the box of that row is drawn, as a user's.
void clickBox(QTableWidget* table, int row) {
    const QRect cell = table->visualItemRect(table->item(row, Dialog::BROADCAST_COLUMN));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
}

// A cell as the accessible table lists it.
QAccessibleInterface* accessibleCell(QTableWidget* table, int row, int column) {
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(table);
    return view && view->tableInterface() ? view->tableInterface()->cellAt(row, column) : nullptr;
}

QColor backgroundOf(QTableWidgetItem* item) {
    return item->background().style() == Qt::NoBrush ? QColor() : item->background().color();
}

bool isSeparator(QTableWidget* table, int row) {
    return table->rowHeight(row) == 1 && backgroundOf(table->item(row, 0)) == Dialog::SEPARATOR_BACKGROUND;
}

// The rows of the overview as unit@address (the address on a ring's first row only); "-" for a
// separator row.
QStringList rowKinds(QTableWidget* table) {
    QStringList out;
    for (int r = 0; r < table->rowCount(); ++r)
        out << (isSeparator(table, r) ? QStringLiteral("-")
                                      : table->item(r, Dialog::UNIT_COLUMN)->text() + QLatin1Char('@') +
                                            table->item(r, Dialog::IP_COLUMN)->text());
    return out;
}

Row rowAt(QTableWidget* table, int r) {
    Row row;
    row.ip = table->item(r, Dialog::IP_COLUMN)->text();
    row.type = table->item(r, Dialog::TYPE_COLUMN)->text();
    row.unit = table->item(r, Dialog::UNIT_COLUMN)->text();
    row.current = table->item(r, Dialog::CURRENT_COLUMN)->text();
    QTableWidgetItem* target = table->item(r, Dialog::TARGET_COLUMN);
    row.target = target->text();
    row.background = backgroundOf(target);
    if (target->foreground().style() != Qt::NoBrush) row.targetText = target->foreground().color();
    QTableWidgetItem* box = boxOf(table, r);
    row.checked = box && box->checkState() == Qt::Checked;
    row.boxUsable = box && (box->flags() & Qt::ItemIsEnabled) && (box->flags() & Qt::ItemIsUserCheckable);
    return row;
}

QString describe(const Row& r) {
    return QStringLiteral("[%1|%2|%3|%4|%5|bg %6|fg %7|%8|%9]")
        .arg(r.ip, r.type, r.unit, r.current, r.target,
             r.background.isValid() ? r.background.name(QColor::HexArgb) : "-",
             r.targetText.isValid() ? r.targetText.name() : "-", r.checked ? "on" : "off",
             r.boxUsable ? "usable" : "locked");
}

// The row backgrounds and box states of one row agree with its target cell everywhere but the
// address cell.
bool backgroundIsUniform(QTableWidget* table, int r) {
    const QColor bg = backgroundOf(table->item(r, Dialog::TARGET_COLUMN));
    for (int c = Dialog::TYPE_COLUMN; c <= Dialog::BROADCAST_COLUMN; ++c)
        if (backgroundOf(table->item(r, c)) != bg) return false;
    return !backgroundOf(table->item(r, Dialog::IP_COLUMN)).isValid();
}

// The progress table as "label|version|status|bar text"; a failed row ends in "|failed".
QStringList progressRows(QTableWidget* table) {
    QStringList out;
    for (int r = 0; r < table->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < 4; ++c) cells << (table->item(r, c) ? table->item(r, c)->text() : "(none)");
        if (table->item(r, 0) && backgroundOf(table->item(r, 0)) == Dialog::INCOMPATIBLE_BACKGROUND)
            cells << "failed";
        out << cells.join('|');
    }
    return out;
}

QString packagedImage(int version) {
    const QDir folder(QString::fromLatin1(KVST_SOURCE_DIR) + QStringLiteral("/firmware"));
    const QStringList names = folder.entryList({QStringLiteral("KVFW-0%1-*.bin").arg(version)});
    return names.isEmpty() ? QString() : folder.filePath(names.first());
}

}  // namespace

class TestFirmwareUpdateDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<kvst::apptest::TestDataFolders> folders;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Site> site;
    std::unique_ptr<hlapi::ScopedClockScale> clock;

    // A dialog over the selection, shown as a window of its own.
    std::unique_ptr<Dialog> open(const std::vector<std::pair<int, int>>& selection) {
        std::vector<hlapi::DevicePtr> devices;
        for (const auto& [host, unitAddress] : selection) devices.push_back(site->device(host, unitAddress));
        auto dialog = std::make_unique<Dialog>(devices, *site->devices, *settings);
        dialog->show();
        if (!QTest::qWaitFor([&] { return !dialog->planning(); }, 30000)) qFatal("the plan was never shown");
        return dialog;
    }
    // The same for a dialog a modal driver got.
    static void planned(DialogHandle& d) {
        auto* dialog = qobject_cast<Dialog*>(d.window());
        d.waitFor([dialog] { return !dialog->planning(); });
    }
    // The ring's answers take half a second each, under a time-out that lets them come, and what
    // the plan reads is read anew.
    void slowPlanReads() {
        settings->writeConfig(
            {{"ipapi_port", 7783}, {"ipapi_timeout", 1000}, {"webapi_timeout", 20}, {"scan_timeout", 12}});
        site->devices->applySettingsAllDevices();
        for (const auto& device : site->devices->devices())
            for (const char* mnemonic : {"idfwvs", "ethmod", "idchip", "idfwbd"})
                device->clearFromCache(mnemonic);
        auto slow = site->at(RING).faults();
        slow.ipapi.latency = 50;
        site->at(RING).setFaults(slow);
    }
    static QTableWidget* table(Dialog& d) { return d.findChild<QTableWidget*>(QStringLiteral("t_overview")); }

private slots:
    void initTestCase() {
        // The names start-up gives the application: the native settings live under them.
        QCoreApplication::setOrganizationName(QStringLiteral("Varmolen"));
        QCoreApplication::setApplicationName(QStringLiteral("KVST"));
        UiPrompts::setUnattended(true);
    }
    void init() {
        clock = std::make_unique<hlapi::ScopedClockScale>(0.01);
        folders = std::make_unique<kvst::apptest::TestDataFolders>();
        settings = folders->settings();
        site = std::make_unique<Site>(*settings);
        Dialog::setPackagedFolder(QString());
    }
    void cleanup() {
        Dialog::setPackagedFolder(QString());
        site.reset();
        settings.reset();
        folders.reset();
        clock.reset();
    }

    // The picker offers "Latest", then every packaged image, classic first, as version_extra.
    void pickerListsThePackagedImages() {
        auto dialog = open({{RING, 2}});
        auto* picker = dialog->findChild<QComboBox*>(QStringLiteral("c_version_picker"));
        QStringList entries;
        for (int i = 0; i < picker->count(); ++i) entries << picker->itemText(i);
        QCOMPARE(entries,
                 (QStringList{Dialog::LATEST_ENTRY, "150_Firmware", "250_200611PL2114_PL2114",
                              "252_201020PL2290_PL2290", "258_210503PL2571_PL2571", "262_211130PL2803_PL2803",
                              "264_220414PL2942_PL2942", "266_220822PL3018_PL3018", "268_221107PL3107_PL3107",
                              "270_230213PL3205_PL3205"}));
        QCOMPARE(picker->currentIndex(), 0);
        QVERIFY(picker->isEnabled());
        QVERIFY(!dialog->findChild<QPushButton*>(QStringLiteral("b_browse"))->isEnabled());
        QVERIFY(dialog->findChild<QRadioButton*>(QStringLiteral("r_internal"))->isChecked());
        QVERIFY(!dialog->chosenFirmware());
    }

    // The rows of a plan, case by case: the selection, the picker entry, and what each row shows.
    void overviewRows_data() {
        QTest::addColumn<Selection>("selection");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QStringList>("rows");
        const QString y = Dialog::COLLATERAL_BACKGROUND.name(QColor::HexArgb);
        const QString red = Dialog::INCOMPATIBLE_BACKGROUND.name(QColor::HexArgb);
        const QString ip = RANGE.address(RING), mixed = RANGE.address(MIXED), alone = RANGE.address(ALONE);
        // One member of a hybrid ring selected: the others join as yellow, locked broadcast rows.
        QTest::newRow("ring member, latest")
            << Selection{{RING, 2}} << Dialog::LATEST_ENTRY
            << QStringList{"[" + ip + "|MPDU|2|262|270|bg -|fg #006400|on|usable]",
                           "[|MPDU|1|262|270|bg " + y + "|fg -|on|locked]",
                           "[|MPDU|3|262|270|bg " + y + "|fg -|on|locked]"};
        // An older image: red text; an equal one with no comparable build numbers: no colour.
        QTest::newRow("ring member, older")
            << Selection{{RING, 2}} << "258_210503PL2571_PL2571"
            << QStringList{"[" + ip + "|MPDU|2|262|258|bg -|fg #c80000|on|usable]",
                           "[|MPDU|1|262|258|bg " + y + "|fg -|on|locked]",
                           "[|MPDU|3|262|258|bg " + y + "|fg -|on|locked]"};
        QTest::newRow("hybrid master, same version")
            << Selection{{ALONE, 1}} << "262_211130PL2803_PL2803"
            << QStringList{"[" + alone + "|MPDU (fast)|1|262|262|bg -|fg -|off|usable]"};
        // Below 258 to above it, and a classic unit (never a usable box): red, locked.
        QTest::newRow("incompatible")
            << Selection{{MIXED, 1}, {MIXED, 2}} << Dialog::LATEST_ENTRY
            << QStringList{"[" + mixed + "|MPDU|1|252|270|bg " + red + "|fg -|on|locked]",
                           "[|ZPDU|2|150|150|bg " + red + "|fg -|on|locked]"};
    }
    void overviewRows() {
        QFETCH(Selection, selection);
        QFETCH(QString, entry);
        QFETCH(QStringList, rows);
        std::vector<std::pair<int, int>> chosen;
        for (const auto& [host, unitAddress] : selection) chosen.emplace_back(host, unitAddress);
        auto dialog = open(chosen);
        DialogHandle d(dialog.get());
        if (entry != Dialog::LATEST_ENTRY) d.choose("c_version_picker", entry);
        QTRY_VERIFY(!dialog->planning());
        QTableWidget* t = table(*dialog);
        QStringList shown;
        for (int r = 0; r < t->rowCount(); ++r) {
            QVERIFY2(backgroundIsUniform(t, r), qPrintable(QString("row %1").arg(r)));
            shown << describe(rowAt(t, r));
        }
        QCOMPARE(shown, rows);
        const bool anyUsable =
            std::any_of(rows.begin(), rows.end(), [](const QString& r) { return r.contains("usable"); });
        QCOMPARE(d.child<QPushButton>("b_update")->isEnabled(), anyUsable);
        const bool anyRed = rows.join(' ').contains(Dialog::INCOMPATIBLE_BACKGROUND.name(QColor::HexArgb));
        QCOMPARE(d.child<QLabel>("l_fw_message")->text(),
                 anyRed ? Dialog::INCOMPATIBLE_MESSAGE : Dialog::ADVICE_MESSAGE);
    }

    // With "Latest" and no packaged hybrid image, a hybrid unit's target is 0: red, locked, and
    // nothing can be started.
    void latestWithoutHybridImageLocksTheRow() {
        QTemporaryDir packaged;
        QVERIFY(QFile::copy(packagedImage(150), packaged.filePath(QFileInfo(packagedImage(150)).fileName())));
        Dialog::setPackagedFolder(packaged.path());
        auto dialog = open({{ALONE, 1}});
        DialogHandle d(dialog.get());
        auto* picker = d.child<QComboBox>("c_version_picker");
        QCOMPARE(picker->count(), 2);
        QCOMPARE(picker->itemText(1), QStringLiteral("150_Firmware"));
        QTableWidget* t = table(*dialog);
        QCOMPARE(t->rowCount(), 1);
        QCOMPARE(describe(rowAt(t, 0)), "[" + RANGE.address(ALONE) + "|MPDU (fast)|1|262|0|bg " +
                                            Dialog::INCOMPATIBLE_BACKGROUND.name(QColor::HexArgb) +
                                            "|fg -|off|locked]");
        QVERIFY(!d.child<QPushButton>("b_update")->isEnabled());
        auto* message = d.child<QLabel>("l_fw_message");
        QCOMPARE(message->text(), Dialog::INCOMPATIBLE_MESSAGE);
        QVERIFY(message->styleSheet().contains("red"));
    }

    // Rings are parted by one-pixel rows of six cells; none after the last ring; the address
    // stands on the first row of each ring only.
    void separatorRowsPartTheRings() {
        auto dialog = open({{RING, 2}, {ALONE, 1}, {HEADED, 2}});
        QTableWidget* t = table(*dialog);
        QCOMPARE(rowKinds(t),
                 (QStringList{"2@" + RANGE.address(RING), "1@", "3@", "-", "1@" + RANGE.address(ALONE), "-",
                              "2@" + RANGE.address(HEADED), "1@"}));
        for (int r : {3, 5}) {
            QCOMPARE(t->rowHeight(r), 1);
            for (int c = 0; c < Dialog::OVERVIEW_COLUMNS; ++c) {
                QVERIFY(t->item(r, c)->text().isEmpty());
                QCOMPARE(backgroundOf(t->item(r, c)), Dialog::SEPARATOR_BACKGROUND);
            }
            QVERIFY(!boxOf(t, r));
        }
        QVERIFY(t->rowHeight(0) > 10);
    }

    // A hybrid master goes on its own ("fast") until its box is checked, which puts its ring on a
    // broadcast (the other unit joins in yellow); unchecking it makes it fast again.
    void broadcastChoiceOfAHybridMaster() {
        auto dialog = open({{HEADED, 1}});
        QTableWidget* t = table(*dialog);
        QCOMPARE(t->rowCount(), 1);
        QCOMPARE(rowAt(t, 0).type, QStringLiteral("MPDU (fast)"));
        QVERIFY(rowAt(t, 0).boxUsable);
        QVERIFY(!rowAt(t, 0).checked);

        clickBox(t, 0);
        QTRY_COMPARE(t->rowCount(), 2);
        QTRY_VERIFY(!dialog->planning());
        QCOMPARE(describe(rowAt(t, 0)),
                 "[" + RANGE.address(HEADED) + "|MPDU|1|262|270|bg -|fg #006400|on|usable]");
        QCOMPARE(rowAt(t, 1).background, Dialog::COLLATERAL_BACKGROUND);
        QVERIFY(hlapi::entryFlag(dialog->plan().at(RANGE.host(HEADED)).devices[0].args, "broadcast"));

        clickBox(t, 0);
        QTRY_COMPARE(t->rowCount(), 1);
        QTRY_VERIFY(!dialog->planning());
        QCOMPARE(rowAt(t, 0).type, QStringLiteral("MPDU (fast)"));
        QVERIFY(!rowAt(t, 0).checked);
        QVERIFY(rowAt(t, 0).boxUsable);

        // A locked box shows its state, greyed, and a click leaves it (and the plan) alone.
        auto ring = open({{RING, 2}});
        QTableWidget* ringTable = table(*ring);
        QVERIFY(!rowAt(ringTable, 1).boxUsable);
        QVERIFY(rowAt(ringTable, 1).checked);
        clickBox(ringTable, 1);
        QVERIFY(rowAt(ringTable, 1).checked);
        QCoreApplication::processEvents();
        QVERIFY(!ring->planning());
    }

    // An image file: its path is shown, its folder kept in the native settings and offered the
    // next time; a name out of the format and a cancelled box return to the packaged images.
    void imageFileSource() {
        QTemporaryDir files;
        const QString good = files.filePath("KVFW-0262-00080BFC-9089-211130PL4000.bin");
        const QString bad = files.filePath("firmware-262.bin");
        for (const QString& path : {good, bad}) QVERIFY(QFile::copy(packagedImage(262), path));
        auto dialog = open({{RING, 2}});
        DialogHandle d(dialog.get());
        ScriptedPrompts prompts;
        prompts.path(good);
        d.check("r_external", true);
        QTRY_VERIFY(!dialog->planning());
        QCOMPARE(prompts.asked().size(), 1);
        QCOMPARE(prompts.asked()[0].title, QStringLiteral("Open File"));
        QCOMPARE(prompts.asked()[0].options, (QStringList{QString(), QStringLiteral("BIN(*.bin)")}));
        QVERIFY(dialog->isExternalSource());
        QCOMPARE(dialog->chosenFirmware()->version, 262);
        QCOMPARE(d.child<QLabel>("l_path")->toolTip(), good);
        QVERIFY(!d.child<QComboBox>("c_version_picker")->isEnabled());
        QVERIFY(d.child<QPushButton>("b_browse")->isEnabled());
        // Equal versions: the build number 4000 of the file beats the unit's 3205.
        QCOMPARE(describe(rowAt(table(*dialog), 0)),
                 "[" + RANGE.address(RING) + "|MPDU|2|262|262|bg -|fg #006400|on|usable]");
        QSettings native(QSettings::NativeFormat, QSettings::UserScope, "Varmolen", "KVST");
        QVERIFY2(native.fileName().startsWith(folders->configHome()), qPrintable(native.fileName()));
        QCOMPARE(native.value(Dialog::DEFAULT_FW_DIR_KEY).toString(), QFileInfo(good).absolutePath());

        prompts.path(bad).ok(Dialog::OPEN_FAILED_MESSAGE);
        d.press("b_browse");
        QTRY_VERIFY(!dialog->planning());
        QCOMPARE(prompts.asked()[1].options[0], QFileInfo(good).absolutePath());
        QCOMPARE(prompts.asked()[2].text, Dialog::OPEN_FAILED_MESSAGE);
        QVERIFY(d.child<QRadioButton>("r_internal")->isChecked());
        QVERIFY(!dialog->isExternalSource());
        QVERIFY(d.child<QComboBox>("c_version_picker")->isEnabled());
        QVERIFY(!d.child<QPushButton>("b_browse")->isEnabled());
        QVERIFY(d.child<QLabel>("l_path")->text().isEmpty());
        QCOMPARE(rowAt(table(*dialog), 0).target, QStringLiteral("270"));

        prompts.cancel();
        d.check("r_external", true);
        QTRY_VERIFY(!dialog->planning());
        QVERIFY(d.child<QRadioButton>("r_internal")->isChecked());
        QVERIFY(d.child<QComboBox>("c_version_picker")->isEnabled());
        QCOMPARE(prompts.pending(), 0);
    }

    // A file whose bytes are not the ones its name promises (cut short, or other bytes under the
    // same name) is refused before it can be planned, naming the file and what differs; the
    // dialog goes back to the packaged images.
    void imageFilesThatDoNotMatchTheirNamesAreRefused_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("says");
        QTest::newRow("truncated") << "cut"
                                   << "checksum of the bytes";
        QTest::newRow("random") << "random"
                                << "checksum of the bytes";
        QTest::newRow("empty") << "empty"
                               << "the file is empty";
    }
    void imageFilesThatDoNotMatchTheirNamesAreRefused() {
        QFETCH(QString, kind);
        QFETCH(QString, says);
        QFile packaged(packagedImage(262));
        QVERIFY(packaged.open(QIODevice::ReadOnly));
        QByteArray bytes = packaged.readAll();
        if (kind == "cut") bytes.truncate(bytes.size() / 2);
        if (kind == "random")
            for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        if (kind == "empty") bytes.clear();
        QTemporaryDir files;
        // The name of the packaged image: its checksum and CRC, which these bytes do not have.
        const QString path = files.filePath("KVFW-0262-00080BFC-9089-" + kind + ".bin");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        auto dialog = open({{RING, 2}});
        DialogHandle d(dialog.get());
        ScriptedPrompts prompts;
        prompts.path(path).ok(Dialog::OPEN_FAILED_MESSAGE);
        d.check("r_external", true);
        QTRY_VERIFY(!dialog->planning());
        QCOMPARE(prompts.asked().size(), 2);
        const QString text = prompts.asked()[1].text;
        QVERIFY2(text.startsWith(Dialog::OPEN_FAILED_MESSAGE + "\n\n" + path + ": " + says),
                 qPrintable(text));
        QVERIFY(d.child<QRadioButton>("r_internal")->isChecked());
        QVERIFY(!dialog->isExternalSource());
        QCOMPARE(rowAt(table(*dialog), 0).target, QStringLiteral("270"));
    }

    // A ring by broadcast and a hybrid master on its own, updated to the end: the table shows the
    // run until "Done" and "Success", the units have the new version, and the dialog closes
    // accepted.
    void wholeUpdateShownToTheEnd() {
        std::vector<hlapi::DevicePtr> devices{site->device(RING, 2), site->device(ALONE, 1)};
        kvst::apptest::ModalDriver driver;
        QStringList shown;
        hlapi::LogCapture log;
        driver.on("FirmwareUpdate.ui", [&](DialogHandle& d) {
            planned(d);
            d.press("b_update");
            auto* t = d.child<QTableWidget>("t_overview");
            require(t->columnCount() == 4, "four progress columns");
            for (auto* name :
                 {"b_update", "r_internal", "r_external", "c_version_picker", "l_path", "b_browse"})
                require(!d.child<QWidget>(name)->isEnabled(), QString(name) + " disabled");
            auto* cancel = d.child<QPushButton>("b_cancel");
            d.waitFor([&] { return cancel->text() == "Close"; });
            // The refresh after the tracker stopped shows every line in its final state.
            d.waitFor([&] { return progressRows(t).join(' ').count("100%") == 2; });
            shown = progressRows(t);
            QStringList headers;
            for (int c = 0; c < 4; ++c) headers << t->horizontalHeaderItem(c)->text();
            require(headers == Dialog::PROGRESS_HEADERS, "headers " + headers.join(','));
            require(t->horizontalHeader()->sectionResizeMode(0) == QHeaderView::Stretch, "stretched");
            require(cancel->isDefault() && cancel->isEnabled(), "Close is the default button");
            d.waitFor([&] { return d.child<QLabel>("l_fw_message")->text() == Dialog::ALL_UPDATED_MESSAGE; });
            d.press("b_cancel");
        });
        QVERIFY(Dialog::run(devices, *site->devices, *settings));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.pending(), 0);
        QCOMPARE(shown, (QStringList{RANGE.address(RING) + "|270|Done|100%",
                                     RANGE.address(ALONE) + "#1|270|Success|100%"}));
        for (size_t i = 0; i < 3; ++i) QCOMPARE(site->at(RING).unit(i).value("idfwvs").get<int>(), 270);
        QCOMPARE(site->at(ALONE).unit(0).value("idfwvs").get<int>(), 270);
        QVERIFY(log.contains("Feeding update scheme into FirmwareUpdate: "));
    }

    // Transfers that do not bring their units to the version end with the true outcome: a ring
    // silent from the sixth block restarts onto nothing new, a ring that never comes back from
    // the final restart cannot be checked, a unit that refuses every block is never restarted.
    // Each shows its failed row (for a ring, one more per unit that is not updated), never
    // "Done", the run ends by itself and the message below says why.
    void failedTransfersShowTheirTrueOutcome_data() {
        QTest::addColumn<int>("host");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("why");
        // What the units hold in the end: a ring that never came back took the image all the same.
        QTest::addColumn<int>("held");
        const QString ring = RANGE.address(RING), alone = RANGE.address(ALONE);
        const auto unitRows = [&](const QString& status) {
            QStringList rows;
            for (int u = 1; u <= 3; ++u)
                rows << ring + "#" + QString::number(u) + "|270|" + status + "|not updated|failed";
            return rows;
        };
        QTest::newRow("silent from the sixth block")
            << int(RING) << "silent"
            << QStringList{ring + "|270|Update or reboot failed|100%|failed"} +
                   unitRows("Still on version 262")
            << ring + "#1 reports version 262" << 262;
        QTest::newRow("never back after the final restart")
            << int(RING) << "never back"
            << QStringList{ring + "|270|Update or reboot failed|100%|failed"} +
                   unitRows("No answer after restart")
            << ring + "#1 did not answer after the restart" << 270;
        QTest::newRow("every block refused")
            << int(ALONE) << "nak" << QStringList{alone + "#1|270|IPAPI error|0%|failed"}
            << "the unit refused block 0 of" << 262;
    }
    void failedTransfersShowTheirTrueOutcome() {
        QFETCH(int, host);
        QFETCH(QString, fault);
        QFETCH(QStringList, rows);
        QFETCH(QString, why);
        QFETCH(int, held);
        auto& master = site->at(Host(host));
        auto faults = master.faults();
        if (fault == "silent") faults.ipapi.silentFromFirmwareBlock = 5;
        // The first restart prepares the ring; the second one is the final one.
        if (fault == "never back") faults.ipapi.neverBackFromRestart = 2;
        if (fault == "nak") faults.ipapi.nakFirmwareBlocks = true;
        master.setFaults(faults);
        std::vector<unsigned> restarts;
        for (size_t i = 0; i < master.unitCount(); ++i) restarts.push_back(master.unit(i).restartCount());
        kvst::apptest::ModalDriver driver;
        QStringList shown;
        QString message;
        driver.on("FirmwareUpdate.ui", [&](DialogHandle& d) {
            planned(d);
            d.press("b_update");
            auto* t = d.child<QTableWidget>("t_overview");
            auto* text = d.child<QLabel>("l_fw_message");
            // The run ends by itself: nobody aborts it.
            d.waitFor(
                [&] {
                    return d.child<QPushButton>("b_cancel")->text() == "Close" && !text->text().isEmpty();
                },
                120000);
            shown = progressRows(t);
            message = text->text();
            // The reason of a failed row is also its description.
            const QString described =
                t->item(0, Dialog::STATUS_COLUMN)->data(Qt::AccessibleDescriptionRole).toString();
            require(described.startsWith("Failed: ") && described.contains(why), "described: " + described);
            d.press("b_cancel");
        });
        QVERIFY(Dialog::run({site->device(Host(host), host == RING ? 2 : 1)}, *site->devices, *settings));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(shown, rows);
        QVERIFY2(message.startsWith(Dialog::NOT_ALL_UPDATED_MESSAGE) && message.contains(why),
                 qPrintable(message));
        QVERIFY(!shown.join(' ').contains("Done"));
        for (size_t i = 0; i < master.unitCount(); ++i) {
            QCOMPARE(master.unit(i).value("idfwvs").get<int>(), held);
            QCOMPARE(master.unit(i).firmware().applied, held == 270);
        }
        // A unit that refused its blocks was never restarted.
        if (fault == "nak") QCOMPARE(master.unit(0).restartCount(), restarts[0]);
    }

    // What the plan needs of the units is read on a worker: meanwhile the bar counts the units,
    // everything but Cancel is disabled, and the window goes on answering (Cancel closes it at
    // once).
    void planningReadsTheUnitsOffTheGuiThread() {
        auto& ring = site->at(RING);
        for (const bool cancel : {false, true}) {
            slowPlanReads();
            auto dialog = std::make_unique<Dialog>(std::vector<hlapi::DevicePtr>{site->device(RING, 2)},
                                                   *site->devices, *settings);
            DialogHandle d(dialog.get());
            auto* bar = d.child<QProgressBar>("p_planning");
            // The planning waits in an event loop of its own: what the window shows meanwhile is
            // looked at by a timer, which runs in that loop as every event does.
            QStringList problems;
            bool seen = false;
            QTimer probe;
            connect(&probe, &QTimer::timeout, [&] {
                // Once the worker has counted the units to read.
                if (seen || !bar->isVisible() || bar->maximum() != 3) return;
                seen = true;
                if (!dialog->planning()) problems << "the bar outside a planning";
                for (const char* name :
                     {"b_update", "r_internal", "r_external", "c_version_picker", "t_overview"})
                    if (d.child<QWidget>(name)->isEnabled()) problems << QString(name) + " enabled";
                if (!d.child<QPushButton>("b_cancel")->isEnabled()) problems << "b_cancel disabled";
                if (cancel) {
                    d.press("b_cancel");
                    if (dialog->isVisible()) problems << "still shown after Cancel";
                }
                ring.setFaults(kvst::sim::Faults{});
            });
            probe.start(1);
            dialog->show();
            QVERIFY(QTest::qWaitFor([&] { return seen && !dialog->planning(); }, 60000));
            probe.stop();
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
            QVERIFY(!bar->isVisible());
            QCOMPARE(table(*dialog)->rowCount(), 3);
            QVERIFY(d.child<QPushButton>("b_update")->isEnabled());
        }
    }

    // A unit that cannot tell its firmware version stays in the plan: version 0, red and locked,
    // with the reason.
    void aUnitWithoutAReadableVersionIsShownNotUpdated() {
        auto& alone = site->at(ALONE);
        site->device(ALONE, 1)->clearAllCache();
        // The master answers nothing any more on either protocol, and nothing of it is cached.
        auto faults = alone.faults();
        faults.ipapi.noReply = true;
        faults.webapi.status = 500;
        faults.webapi.includeUserid = true;
        alone.setFaults(faults);
        auto dialog = open({{ALONE, 1}});
        QTableWidget* t = table(*dialog);
        QCOMPARE(t->rowCount(), 1);
        QCOMPARE(describe(rowAt(t, 0)), "[" + RANGE.address(ALONE) + "|MPDU|1|0|270|bg " +
                                            Dialog::INCOMPATIBLE_BACKGROUND.name(QColor::HexArgb) +
                                            "|fg -|off|locked]");
        QCOMPARE(t->item(0, Dialog::CURRENT_COLUMN)->toolTip(),
                 QStringLiteral("Not updated: the firmware version cannot be read"));
        QVERIFY(!DialogHandle(dialog.get()).child<QPushButton>("b_update")->isEnabled());
    }

    // Every way out before an update ends rejected.
    void resultOfEachWayOut_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancel button") << "b_cancel";
        QTest::newRow("escape") << "escape";
        QTest::newRow("frame") << "frame";
    }
    void resultOfEachWayOut() {
        QFETCH(QString, how);
        kvst::apptest::ModalDriver driver;
        driver.on("FirmwareUpdate.ui", [&](DialogHandle& d) {
            planned(d);
            if (how == "b_cancel") d.press("b_cancel");
            if (how == "escape") d.key(Qt::Key_Escape);
            if (how == "frame") d.window()->close();
        });
        QVERIFY(!Dialog::run({site->device(RING, 2)}, *site->devices, *settings));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.pending(), 0);
        QCOMPARE(site->at(RING).unit(1).value("idfwvs").get<int>(), 262);
    }

    // Enter starts; Escape while the blocks go out aborts the transfer (its line "Aborted", the
    // button becomes "Close"), the unit is never restarted onto the part it got, and the dialog
    // ends accepted.
    void abortOfARunningUpdate() {
        // Each answer comes late: the transfer is still in its blocks when Escape comes.
        auto faults = site->at(ALONE).faults();
        faults.ipapi.latency = 2;
        site->at(ALONE).setFaults(faults);
        auto& alone = site->at(ALONE);
        const auto blockArrived = [&alone] {
            const auto frames = alone.receivedFrames();
            return std::any_of(frames.begin(), frames.end(),
                               [](const auto& f) { return f.frameOk && f.start == FIRMWARE_BLOCK; });
        };
        kvst::apptest::ModalDriver driver;
        QStringList shown;
        driver.on("FirmwareUpdate.ui", [&](DialogHandle& d) {
            planned(d);
            d.key(Qt::Key_Enter);
            auto* t = d.child<QTableWidget>("t_overview");
            d.waitFor(blockArrived);
            auto* cancel = d.child<QPushButton>("b_cancel");
            require(cancel->text() == "Cancel", "still running");
            d.key(Qt::Key_Escape);
            require(cancel->text() == "Close" && cancel->isEnabled(), "Close after the abort");
            shown = progressRows(t);
            d.press("b_cancel");
        });
        QVERIFY(Dialog::run({site->device(ALONE, 1)}, *site->devices, *settings));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith(RANGE.address(ALONE) + "#1|270|Aborted|"), qPrintable(shown[0]));
        QVERIFY2(!shown[0].endsWith("|100%"), qPrintable(shown[0]));
        QCOMPARE(alone.unit(0).value("idfwvs").get<int>(), 262);
        QCOMPARE(alone.unit(0).restartCount(), 0u);
    }

    // The main window's firmware button opens the dialog over the list's selection: cancelling
    // leaves everything as it was; an update leads to new connections, cleared caches and a new
    // identification of every address, which finds the new firmware.
    void mainWindowRescansAfterAnUpdateOnly() {
        UserInterface window(*settings);
        window.resize(1180, 760);
        window.show();
        window.networkScanned(site->targets);
        window.findChild<QTabWidget*>(QStringLiteral("tab_bar"))->setCurrentIndex(1);
        hlapi::DevicePtr selected = window.deviceManager().getDevice(RANGE.host(ALONE), 1);
        QVERIFY(selected);
        window.tableHandler().selectDevice(selected);
        QCOMPARE(window.tableHandler().getSelection(), std::vector<hlapi::DevicePtr>{selected});
        auto& alone = site->at(ALONE);

        kvst::apptest::ModalDriver driver;
        driver.on("FirmwareUpdate.ui", [&](DialogHandle& d) {
            planned(d);
            require(describe(rowAt(d.child<QTableWidget>("t_overview"), 0))
                        .startsWith("[" + RANGE.address(ALONE)),
                    "the selected unit");
            d.press("b_cancel");
        });
        hlapi::LogCapture log;
        alone.clearReceived();
        DialogHandle(&window).press("b_list_firmwareupdate");
        QCOMPARE(driver.pending(), 0);
        QVERIFY(!log.contains("Reset all interface connections"));
        // Ring scans of the master, by either protocol.
        const auto scans = [&alone] {
            const auto frames = alone.receivedFrames();
            const auto requests = alone.receivedWebRequests();
            return std::count_if(frames.begin(), frames.end(),
                                 [](const auto& f) { return f.command == 0x90; }) +
                   std::count_if(requests.begin(), requests.end(),
                                 [](const auto& r) { return r.path == "/scan"; });
        };
        QCOMPARE(scans(), 0);

        driver.on("FirmwareUpdate.ui", [&](DialogHandle& d) {
            planned(d);
            d.press("b_update");
            d.waitFor([&] { return d.child<QPushButton>("b_cancel")->text() == "Close"; });
            d.press("b_cancel");
        });
        DialogHandle(&window).press("b_list_firmwareupdate");
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.pending(), 0);
        for (const char* line : {"Reset all interface connections", "Reset all device cache",
                                 "DeviceManager devices added/updated"})
            QVERIFY2(log.contains(line), line);
        QVERIFY(scans() > 0);
        const auto reloaded = window.deviceManager().getDevice(RANGE.host(ALONE), 1);
        QVERIFY(reloaded);
        QCOMPARE(reloaded->read("idfwvs", "single", true, true), std::optional<hlapi::Value>(270));
    }

    // The graph's "Firmware Update..." entry opens the dialog over its one device.
    void graphMenuOpensTheDialogForItsDevice() {
        UserInterface window(*settings);
        window.show();
        window.networkScanned(site->targets);
        const hlapi::DevicePtr device = window.deviceManager().getDevice(RANGE.host(RING), 3);
        QVERIFY(device);
        const auto menu = window.graphHandler().buildContextMenu(device);
        QAction* entry = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("Firmware Update...")) entry = action;
        QVERIFY(entry);
        QVERIFY(entry->isEnabled());
        QStringList rows;
        kvst::apptest::ModalDriver driver;
        driver.on("FirmwareUpdate.ui", [&](DialogHandle& d) {
            planned(d);
            rows = rowKinds(d.child<QTableWidget>("t_overview"));
            d.key(Qt::Key_Escape);
        });
        entry->trigger();
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(rows, (QStringList{"3@" + RANGE.address(RING), "1@", "2@"}));
    }

    void help() {
        auto dialog = open({{RING, 2}});
        ScriptedPrompts prompts;
        prompts.ok("Yellow rows represent devices");
        DialogHandle(dialog.get()).press("b_help");
        QCOMPARE(prompts.asked().size(), 1);
        QCOMPARE(prompts.asked()[0].text, Dialog::HELP_TEXT);
    }

    // What a screen-reader user meets: the plan with yellow and red rows (their meaning also in
    // words), the image file source, the progress table while it runs and at its end.
    void accessibleInEveryState() {
        QStringList problems;
        const auto walk = [&problems](QWidget* window, const QString& state) {
            for (const QString& problem : kvst::apptest::accessibilityProblems(window))
                problems << state + ": " + problem;
        };
        {
            auto dialog = open({{RING, 2}, {ALONE, 1}, {MIXED, 1}, {MIXED, 2}});
            walk(dialog.get(), "plan");
            QTableWidget* t = table(*dialog);
            const auto meaning = [t](int row, int column) {
                return t->item(row, column)->data(Qt::AccessibleDescriptionRole).toString();
            };
            QCOMPARE(meaning(0, Dialog::TARGET_COLUMN), QStringLiteral("Newer than the current firmware"));
            for (int column = Dialog::TYPE_COLUMN; column <= Dialog::BROADCAST_COLUMN; ++column) {
                QVERIFY(meaning(1, column).startsWith("Not in your selection"));      // yellow
                QVERIFY(meaning(6, column).startsWith("Not updated: incompatible"));  // red
            }
            QVERIFY(meaning(1, Dialog::IP_COLUMN).isEmpty());
            QVERIFY(meaning(6, Dialog::TYPE_COLUMN).endsWith("(version 252 must first be updated to 258)"));
            // The boxes are cells of the accessible table, with their names and states: the
            // selected unit's usable and checked, a yellow row's checked and fixed, the lone
            // master's usable and not checked.
            struct Box {
                int row;
                QString name;
                bool checked, usable;
            };
            const QString ring = RANGE.address(RING), alone = RANGE.address(ALONE);
            for (const Box& box :
                 {Box{0, "Broadcast update of unit 2 at " + ring, true, true},
                  Box{1, "Broadcast update of unit 1 at " + ring + ", fixed by the plan", true, false},
                  Box{4, "Broadcast update of unit 1 at " + alone, false, true}}) {
                QAccessibleInterface* cell = accessibleCell(t, box.row, Dialog::BROADCAST_COLUMN);
                QVERIFY2(cell, qPrintable(box.name));
                QCOMPARE(cell->text(QAccessible::Name), box.name);
                QVERIFY(cell->state().checkable);
                QCOMPARE(bool(cell->state().checked), box.checked);
                QCOMPARE(bool(t->item(box.row, Dialog::BROADCAST_COLUMN)->flags() & Qt::ItemIsEnabled),
                         box.usable);
            }
            QTemporaryDir files;
            const QString image = files.filePath("KVFW-0262-00080BFC-9089-211130PL4000.bin");
            QVERIFY(QFile::copy(packagedImage(262), image));
            ScriptedPrompts prompts;
            prompts.path(image);
            DialogHandle(dialog.get()).check("r_external", true);
            walk(dialog.get(), "image file");
        }
        auto dialog = open({{RING, 2}, {HEADED, 1}});
        DialogHandle d(dialog.get());
        auto slow = site->at(HEADED).faults();
        slow.ipapi.latency = 5;
        site->at(HEADED).setFaults(slow);
        d.press("b_update");
        auto* t = d.child<QTableWidget>("t_overview");
        d.waitFor([&] { return t->rowCount() == 2 && t->item(1, Dialog::PERCENT_COLUMN); });
        walk(dialog.get(), "updating");
        QCOMPARE(kvst::apptest::accessibleName(t), QStringLiteral("Firmware update progress"));
        // A bar is read as its cell: whose transfer it is and how far.
        for (int row = 0; row < 2; ++row) {
            QAccessibleInterface* bar = accessibleCell(t, row, Dialog::PERCENT_COLUMN);
            QVERIFY(bar);
            const QString label = t->item(row, Dialog::LABEL_COLUMN)->text();
            QCOMPARE(bar->text(QAccessible::Name),
                     "Progress of " + label + ": " + t->item(row, Dialog::PERCENT_COLUMN)->text());
            QVERIFY(t->item(row, Dialog::PERCENT_COLUMN)->text().endsWith('%'));
        }
        QVERIFY(accessibleCell(t, 0, Dialog::LABEL_COLUMN)->text(QAccessible::Name) == RANGE.address(RING));
        d.key(Qt::Key_Escape);
        walk(dialog.get(), "aborted");
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    // The names the platform reads for the controls a user has to find.
    void controlNames_data() {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("name");
        QTest::newRow("picker") << "c_version_picker"
                                << "Packaged firmware version";
        QTest::newRow("packaged") << "r_internal"
                                  << "Packaged firmware:";
        QTest::newRow("file") << "r_external"
                              << "Firmware file:";
        QTest::newRow("plan") << "t_overview"
                              << "Firmware update plan";
        QTest::newRow("update") << "b_update"
                                << "Update";
        QTest::newRow("planning") << "p_planning"
                                  << "Reading the units for the plan";
    }
    void controlNames() {
        QFETCH(QString, object);
        QFETCH(QString, name);
        auto dialog = open({{RING, 2}});
        QCOMPARE(kvst::apptest::accessibleName(DialogHandle(dialog.get()).child<QWidget>(object)), name);
    }

    // Enter starts the update with the focus in any field, and does nothing while no row can be
    // updated; a focused button takes Enter itself; Escape cancels from anywhere.
    void enterStartsEscapeCancels_data() {
        QTest::addColumn<int>("host");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("started");
        for (const char* focus : {"c_version_picker", "r_internal", "t_overview", "b_help"}) {
            if (QByteArray(focus) != "b_help")
                QTest::addRow("Enter in %s", focus) << int(ALONE) << focus << int(Qt::Key_Enter) << true;
            QTest::addRow("Escape in %s", focus) << int(ALONE) << focus << int(Qt::Key_Escape) << false;
        }
        QTest::newRow("Enter on b_help") << int(ALONE) << "b_help" << int(Qt::Key_Enter) << false;
        // An incompatible pair: nothing to update.
        QTest::newRow("Enter, nothing to update")
            << int(MIXED) << "t_overview" << int(Qt::Key_Enter) << false;
    }
    void enterStartsEscapeCancels() {
        QFETCH(int, host);
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(bool, started);
        const int before = site->at(Host(host)).unit(0).value("idfwvs").get<int>();
        ScriptedPrompts prompts;
        if (focus == "b_help" && key == Qt::Key_Enter) prompts.ok("Yellow rows represent devices");
        kvst::apptest::ModalDriver driver;
        bool stayedOpen = false;
        driver.on("FirmwareUpdate.ui", [&](DialogHandle& d) {
            planned(d);
            QWidget* target = d.child<QWidget>(focus);
            target->setFocus(Qt::TabFocusReason);
            require(d.window()->focusWidget() == target, "focus on " + focus);
            d.key(key);
            if (!started && key == Qt::Key_Enter) {
                stayedOpen = d.window()->isVisible() && d.child<QPushButton>("b_cancel")->text() == "Cancel";
                d.key(Qt::Key_Escape);
                return;
            }
            if (!started) return;
            auto* cancel = d.child<QPushButton>("b_cancel");
            require(d.window()->focusWidget() == cancel, "the keyboard on cancel once started");
            d.waitFor([&] { return cancel->text() == "Close"; });
            d.key(Qt::Key_Enter);
        });
        QCOMPARE(Dialog::run({site->device(Host(host), 1)}, *site->devices, *settings), started);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.pending(), 0);
        QCOMPARE(site->at(Host(host)).unit(0).value("idfwvs").get<int>(), started ? 270 : before);
        if (!started && key == Qt::Key_Enter) QVERIFY(stayedOpen);
        QCOMPARE(prompts.pending(), 0);
    }

    // Tab walks the dialog top to bottom; in the table the current cell is the first usable
    // broadcast box. Down on the packaged source chooses the file source, whose file box opens at
    // once; Space on the current box changes the plan, and the current cell stays on the box of
    // that unit in the rebuilt overview, the keyboard on the table.
    void tabAndSpaceOnTheBroadcastBoxes() {
        auto dialog = open({{HEADED, 1}, {RING, 2}});
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        QTableWidget* t = table(*dialog);
        DialogHandle(dialog.get()).child<QWidget>("r_internal")->setFocus(Qt::TabFocusReason);
        QStringList order;
        QString currentInTable;
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focused = QApplication::focusWidget();
            order << focused->objectName();
            if (focused == t) currentInTable = t->currentIndex().data(Qt::AccessibleTextRole).toString();
        }
        const QString ring = RANGE.address(RING);
        // The source's radio buttons are one stop, the checked one; the arrows choose between them.
        QCOMPARE(order, (QStringList{"c_version_picker", "t_overview", "b_help", "b_update", "b_cancel",
                                     "r_internal"}));
        QCOMPARE(currentInTable, "Broadcast update of unit 2 at " + ring);
        ScriptedPrompts prompts;
        prompts.cancel();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QCOMPARE(prompts.asked().size(), 1);
        QCOMPARE(prompts.asked()[0].title, QStringLiteral("Open File"));
        QVERIFY(DialogHandle(dialog.get()).child<QRadioButton>("r_internal")->isChecked());
        QTRY_VERIFY(!dialog->planning());
        // The headed ring's master alone ("fast"); Space puts its ring on a broadcast.
        t->setFocus(Qt::TabFocusReason);
        t->setCurrentCell(4, Dialog::BROADCAST_COLUMN);
        QCOMPARE(rowAt(t, 4).type, QStringLiteral("MPDU (fast)"));
        QTest::keyClick(t, Qt::Key_Space);
        QTRY_COMPARE(t->rowCount(), 6);
        QTRY_VERIFY(!dialog->planning());
        QCOMPARE(rowAt(t, 4).type, QStringLiteral("MPDU"));
        QCOMPARE(QApplication::focusWidget(), t);
        QCOMPARE(t->currentRow(), 4);
        QCOMPARE(t->currentColumn(), int(Dialog::BROADCAST_COLUMN));
        QTest::keyClick(t, Qt::Key_Space);
        QTRY_COMPARE(t->rowCount(), 5);
        QTRY_VERIFY(!dialog->planning());
        QCOMPARE(rowAt(t, 4).type, QStringLiteral("MPDU (fast)"));
        QCOMPARE(QApplication::focusWidget(), t);
        QCOMPARE(t->currentRow(), 4);
    }

    // The plan with yellow, red and separator rows, the plan while the units are read, the
    // progress table while it runs, and a run whose ring failed, at its end.
    void screenshots() {
        kvst::apptest::Screenshots shots;
        QStringList problems;
        {
            auto dialog = open({{RING, 2}, {ALONE, 1}, {MIXED, 1}, {MIXED, 2}});
            problems << shots.capture(dialog.get(), "FirmwareUpdate_plan");
        }
        {
            // While the units are read (in the planning's own event loop, where the timer runs).
            slowPlanReads();
            Dialog dialog({site->device(RING, 2)}, *site->devices, *settings);
            auto* bar = DialogHandle(&dialog).child<QProgressBar>("p_planning");
            bool seen = false;
            QTimer probe;
            connect(&probe, &QTimer::timeout, [&] {
                if (seen || !bar->isVisible() || bar->maximum() != 3) return;
                seen = true;
                problems << shots.capture(&dialog, "FirmwareUpdate_planning");
                site->at(RING).setFaults(kvst::sim::Faults{});
            });
            probe.start(1);
            dialog.show();
            QVERIFY(QTest::qWaitFor([&] { return seen && !dialog.planning(); }, 60000));
        }
        {
            // A ring whose units stop taking blocks from the sixth one and a unit that refuses every
            // block: both failed, the ring with its units, and why below.
            for (Host host : {RING, ALONE}) site->at(host).setFaults(kvst::sim::Faults{});
            auto silent = site->at(RING).faults();
            silent.ipapi.silentFromFirmwareBlock = 5;
            site->at(RING).setFaults(silent);
            auto refusing = site->at(ALONE).faults();
            refusing.ipapi.nakFirmwareBlocks = true;
            site->at(ALONE).setFaults(refusing);
            auto dialog = open({{RING, 2}, {ALONE, 1}});
            DialogHandle d(dialog.get());
            d.press("b_update");
            auto* text = d.child<QLabel>("l_fw_message");
            d.waitFor([&] { return text->text().startsWith(Dialog::NOT_ALL_UPDATED_MESSAGE); }, 120000);
            problems << shots.capture(dialog.get(), "FirmwareUpdate_failed");
            d.press("b_cancel");
        }
        for (Host host : {RING, ALONE}) site->at(host).setFaults(kvst::sim::Faults{});
        {
            // The ring's broadcast ends; the lone master's transfer fails; the headed ring's master,
            // updated on its own, answers each block late and is still under way by then.
            auto dialog = open({{RING, 2}, {ALONE, 1}, {HEADED, 1}});
            DialogHandle d(dialog.get());
            auto slow = site->at(HEADED).faults();
            slow.ipapi.latency = 5;
            site->at(HEADED).setFaults(slow);
            auto alone = site->at(ALONE).faults();
            alone.ipapi.closeAtFirmwareBlock = 3;
            site->at(ALONE).setFaults(alone);
            d.press("b_update");
            auto* t = d.child<QTableWidget>("t_overview");
            d.waitFor([&] {
                const QString rows = progressRows(t).join(' ');
                return rows.contains("Done") && rows.contains("IPAPI error");
            });
            problems << shots.capture(dialog.get(), "FirmwareUpdate_progress");
            d.press("b_cancel");
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }
};

QTEST_MAIN(TestFirmwareUpdateDialog)
#include "test_firmware_update_dialog.moc"
