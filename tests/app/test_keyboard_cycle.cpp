// A whole scan-read cycle with the keyboard alone, as someone who uses no mouse works: from the
// main window Tab to "Scan" and press Space; in the scan dialog type the address and the
// credentials, moving by Tab, and press Enter; once the site is loaded, switch to the device list
// with Ctrl+Tab, select every unit with Ctrl+A, Tab to "Read" and press Space; in the register
// selection press Ctrl+F, type a register's name, go down to it, check it with Space and press
// Enter. The file chooser and the closing message come through the prompt facade, as the
// platform's own boxes (which are keyboard-driven already). Every master lives on 127.0.150.x.
#include <QApplication>
#include <QJsonArray>
#include <QListWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/scan/d_network_scan.h"
#include "app/window/table_handler.h"
#include "app/window/user_interface.h"
#include "hlapi/clock.h"
#include "hlapi/log.h"
#include "support/focus_walk.h"
#include "support/loopback.h"
#include "support/modal_driver.h"
#include "support/workbook_rows.h"
#include "window_site.h"

using kvst::apptest::DialogHandle;
using kvst::apptest::require;

// Presses Tab in the window until the named widget has the focus, failing the test where the
// focus never gets there.
#define TAB_TO(window, name)                                                        \
    do {                                                                            \
        const QString failure = kvst::apptest::tabTo(window, QStringLiteral(name)); \
        QVERIFY2(failure.isEmpty(), qPrintable(failure));                           \
    } while (false)

namespace {

constexpr kvst::apptest::LoopbackRange RANGE(150);

// The widget that has the keyboard focus in window (also while the window is not the active one,
// which the offscreen platform does not always make it).
QWidget* focusIn(QWidget* window) {
    QWidget* focused = window->focusWidget();
    return focused ? focused : window;
}

void key(QWidget* window, int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(focusIn(window), static_cast<Qt::Key>(k), modifiers);
}

void type(QWidget* window, const QString& text) {
    QTest::keyClicks(focusIn(window), text);
}

void requireTabTo(QWidget* window, const QString& name) {
    const QString failure = kvst::apptest::tabTo(window, name);
    require(failure.isEmpty(), failure);
}

// Fills the scan dialog by keys: the address, the WEBAPI account and port, the RC4 key; then Enter.
void scanByKeys(DialogHandle& d, const window_site::Site& site) {
    QWidget* dialog = d.window();
    const std::vector<std::pair<const char*, QString>> fields = {
        {"f_ip", QString::fromStdString(site.sim.master(0).address())},
        {"f_user", QString::fromLatin1(window_site::USER)},
        {"f_password", QString::fromLatin1(window_site::PASSWORD)},
        {"f_http_port", QString::number(site.sim.master(0).webapiPort())},
        {"f_rc4", QString::fromLatin1(window_site::KEY)},
    };
    for (const auto& [name, text] : fields) {
        requireTabTo(dialog, QString::fromLatin1(name));
        key(dialog, Qt::Key_A, Qt::ControlModifier);  // what the field held goes
        type(dialog, text);
    }
    key(dialog, Qt::Key_Return);
}

// Checks one register found by its name with the search, then reads.
void readByKeys(DialogHandle& d, const QString& search) {
    QWidget* dialog = d.window();
    key(dialog, Qt::Key_F, Qt::ControlModifier);
    require(kvst::apptest::focusIsOn(dialog, QStringLiteral("f_search")),
            "Ctrl+F puts the focus in the register search");
    type(dialog, search);
    requireTabTo(dialog, QStringLiteral("readItemList"));
    key(dialog, Qt::Key_Home);
    key(dialog, Qt::Key_Space);
    auto* list = d.child<QListWidget>("readItemList");
    require(list->currentItem() && list->currentItem()->checkState() == Qt::Checked,
            "Space checks the register the list's focus is on");
    key(dialog, Qt::Key_Return);
}

}  // namespace

class TestKeyboardCycle : public QObject {
    Q_OBJECT

    hlapi::ScopedClockScale clock{window_site::CLOCK_SCALE};

private slots:
    void initTestCase() { UiPrompts::setUnattended(true); }

    void scanAndReadWithKeysOnly() {
        using kvst::testing::scenario::unit;
        window_site::Site site(hlapi::Value::array({window_site::master(
            RANGE.host(11), {unit("mpdu", 1, "150-1-1", {{"stdvnm", "Rack A top"}}),
                             unit("mpdu", 2, "150-1-2", {{"stdvnm", "Rack A bottom"}})})}));
        window_site::TestSettings s;
        QTemporaryDir scratch;
        const QString book = scratch.filePath(QStringLiteral("keyboard.xlsx"));
        ScriptedPrompts prompts;
        prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE).path(book).ok("Done writing to XLSX file.");
        hlapi::LogCapture log;

        UserInterface window(*s.settings);
        window.resize(1180, 760);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        kvst::apptest::ModalDriver driver;
        driver.on("NetworkScan.ui", [&](DialogHandle& d) { scanByKeys(d, site); });
        TAB_TO(&window, "b_scan_1");
        key(&window, Qt::Key_Space);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.handled(), QStringList{"NetworkScan.ui"});
        auto* table = UiLoader::child<QTableWidget>(&window, QStringLiteral("device_table"));
        QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 2, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!window.listLoadProgress() && !window.graphLoadProgress(), 60000);

        // To the device list, every unit selected, then Read.
        auto* tabs = UiLoader::child<QTabWidget>(&window, QStringLiteral("tab_bar"));
        TAB_TO(&window, "tab_bar");
        while (tabs->currentWidget()->objectName() != QLatin1String("tab_device_list")) {
            const int before = tabs->currentIndex();
            key(&window, Qt::Key_Tab, Qt::ControlModifier);
            QVERIFY2(tabs->currentIndex() != before, "Ctrl+Tab moves to the next tab");
        }
        TAB_TO(&window, "device_table");
        key(&window, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(window.tableHandler().getSelection().size(), size_t(2));

        driver.on("SelectRegisters.ui", [&](DialogHandle& d) { readByKeys(d, QStringLiteral("stdvnm")); });
        TAB_TO(&window, "b_list_read");
        key(&window, Qt::Key_Space);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.pending(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(prompts.pending(), 0, 60000);

        // The workbook holds the two units with the register chosen by keys.
        const QJsonArray rows = kvst::apptest::readWorkbookRows(book);
        QCOMPARE(rows.size(), 2 + 2);
        QStringList names;
        for (int r = 2; r < rows.size(); ++r)
            for (const auto& cell : rows[r].toArray()) names << cell.toVariant().toString();
        QVERIFY2(names.contains("Rack A top") && names.contains("Rack A bottom"),
                 qPrintable(names.join(',')));
    }
};

QTEST_MAIN(TestKeyboardCycle)
#include "test_keyboard_cycle.moc"
