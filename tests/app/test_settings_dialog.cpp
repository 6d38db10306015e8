// The settings dialog over a real settings store in a data folder of each test: the fields filled
// from the store, the input checks while typing, the integer and range messages on apply as one
// table, everything stored with the log level changed at once, cancel, the aligned field columns
// and the height, clearing the caches of units loaded from an in-process simulator in this
// file's loopback range, the log, the user folder, deleting the configuration, the export with its time
// stamp, the legacy import; every control named, Tab in reading order, Enter and Escape from every
// control; screenshots with the text-fit check.
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <memory>

#include "app/common/app_paths.h"
#include "app/common/settings.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/window/d_settings.h"
#include "hlapi/clock.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/log.h"
#include "sim/simulator.h"
#include "support/accessibility.h"
#include "support/focus_walk.h"
#include "support/loopback.h"
#include "support/modal_driver.h"
#include "support/screenshots.h"
#include "support/test_folders.h"
#include "test_files.h"
#include "tests/support/sim_scenario.h"

using hlapi::Value;

namespace {

// Only clearCache uses the range. Its simulated master and the manager's target both take
// RANGE.host(11), and the two must name the same host for the units to be found.
constexpr kvst::apptest::LoopbackRange RANGE(181);
// One fixed moment replaces the clock, so the tests can write out whole file names: 14:03:27 on 5
// November becomes 05112019_140327, day before month and each part padded to two digits. Day and
// month differ, and so do hour, minute and second, so a swapped pair would show.
const QDateTime NOVEMBER_5 = QDateTime(QDate(2019, 11, 5), QTime(14, 3, 27));

// Finds a line edit by its object name. Callers dereference the result at once, so the name has to
// exist in the dialog with exactly this spelling.
QLineEdit* field(QWidget& dialog, const QString& name) {
    return UiLoader::child<QLineEdit>(&dialog, name);
}

// Sends a real left click to the middle of the button, so a disabled button would not react as it
// would to a direct call of its handler. The tests check the outcome straight after this call, so
// any scripted answer has to be queued before it.
void click(QWidget& dialog, const char* name) {
    QTest::mouseClick(UiLoader::child<QPushButton>(&dialog, name), Qt::LeftButton);
}

// The button box hands out its OK button by standard role, so neither an object name nor the
// button's caption matters here.
void pressOk(QWidget& dialog) {
    QTest::mouseClick(UiLoader::child<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Ok),
                      Qt::LeftButton);
}

// Configuration values compared, both shown when they differ.
#define QCOMPARE_VALUE(actual, expected)                                                            \
    do {                                                                                            \
        const Value a_ = (actual);                                                                  \
        const Value e_ = (expected);                                                                \
        QVERIFY2(a_ == e_, qPrintable(QString::fromStdString(a_.dump() + " is not " + e_.dump()))); \
    } while (false)

// Restores the root log level after a test changed it.
class KeepLogLevel {
public:
    // QCOMPARE and QVERIFY leave a test by returning, and the destructor still runs then. Without
    // it a failed test would hand its log level on to the tests after it.
    ~KeepLogLevel() { hlapi::Logger::root().setLevel(level_); }

private:
    // Read at construction, so the object has to be created before the test sets its own level.
    hlapi::LogLevel level_ = hlapi::Logger::root().level();
};

}  // namespace

// QTest runs each private slot as a test, apart from the special ones: init() and cleanup()
// surround every test and every row of a table, and a slot ending in _data fills the table from
// which its namesake fetches. The dialog under test works on the store, the scripted prompts
// answer its boxes, and the checks then read the store, the files or the recorded prompts.
class TestSettingsDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<kvst::apptest::TestDataFolders> folders;
    // Made by folders and declared after it, so that even without cleanup() the reverse order of
    // destruction ends the store first.
    std::unique_ptr<Settings> store;
    // A folder apart from the data folder, used as export target and as source of backups.
    // QTemporaryDir removes it with its contents.
    std::unique_ptr<QTemporaryDir> scratch;

    // Valid only between init() and cleanup(), while store is set.
    Settings& settings() { return *store; }

private slots:
    // QTest calls this once, before the first init(), so the setting holds for the whole run.
    void initTestCase() { UiPrompts::setUnattended(true); }
    // The folders come first because the store is made from them. A new store for each test is
    // what lets the tests rely on defaults, such as 52 threads or a pack minimum of 3, whatever an
    // earlier test has saved.
    void init() {
        folders = std::make_unique<kvst::apptest::TestDataFolders>();
        store = folders->settings();
        scratch = std::make_unique<QTemporaryDir>();
    }
    // Undoes init() in reverse, so the store is gone before the folder that holds its file.
    void cleanup() {
        scratch.reset();
        store.reset();
        folders.reset();
    }

    // Mixes stored values with defaults: 7, 0.25 and 20 are written first, while the other six
    // field texts are what the dialog shows for keys that were never set.
    void fillsEveryFieldFromTheStore() {
        settings().writeConfig({{"ipapi_timeout", 7}, {"ipapi_yield", 0.25}, {"max_threads", 20}});
        // The check boxes keep their Qt state as a number, not a yes or no: 0 is unchecked, 1
        // partially checked and 2 checked.
        settings().setValue("write_log_enabled", 2);
        settings().setValue("qt_scale_factor", 3);
        // The dialog is never shown in this test, so every value has to be in place when the
        // constructor returns.
        DSettings dialog(settings(), nullptr);
        const std::pair<const char*, const char*> shown[] = {
            {"f_downshift_tries", "5"}, {"f_ipapi_timeout", "7"},           {"f_ipapi_yield", "0.25"},
            {"f_webapi_timeout", "5"},  {"f_scan_timeout", "12"},           {"f_cache_expire", "1000"},
            {"f_threads", "20"},        {"f_compact_mode_threshold", "50"}, {"f_pack_minimum", "3"},
        };
        for (const auto& [name, text] : shown) QCOMPARE(field(dialog, name)->text(), QString(text));
        QCOMPARE(UiLoader::child<QCheckBox>(&dialog, "f_write_log_enabled")->checkState(), Qt::Checked);
        // The default 1 of the automatic scaling is shown partially checked.
        QCOMPARE(UiLoader::child<QCheckBox>(&dialog, "aut_display_scaling")->checkState(),
                 Qt::PartiallyChecked);
        QCOMPARE(UiLoader::child<QSlider>(&dialog, "display_scaling")->value(), 3);
        // The start-up version check is on unless turned off.
        QCOMPARE(UiLoader::child<QCheckBox>(&dialog, "c_version_check_enabled")->checkState(), Qt::Checked);
        settings().setValue("version_check_enabled", 0);
        // The fields are filled on construction, so the changed value is looked for in a second
        // dialog and not in the first.
        DSettings off(settings(), nullptr);
        QCOMPARE(UiLoader::child<QCheckBox>(&off, "c_version_check_enabled")->checkState(), Qt::Unchecked);
    }

    // Each row gives the keys typed into an emptied field and the text left afterwards. A key that
    // the field does not take is dropped and the others stay: 255 loses its last 5, 254 stays
    // whole, and 1a2 ends as 12.
    void checksWhileTyping_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("shown");
        QTest::newRow("255 threads") << "f_threads"
                                     << "255"
                                     << "25";
        // Typing 0 is let through although it is no valid thread count. It is refused on apply,
        // where the row of the same name expects the range message.
        QTest::newRow("0 threads") << "f_threads"
                                   << "0"
                                   << "0";
        QTest::newRow("254 threads") << "f_threads"
                                     << "254"
                                     << "254";
        QTest::newRow("letters") << "f_ipapi_timeout"
                                 << "1a2"
                                 << "12";
        // The cache field accepts -1 on apply, so its minus sign must be typable.
        QTest::newRow("minus one") << "f_cache_expire"
                                   << "-1"
                                   << "-1";
        // The separator is dropped as a single key and the digits close up, so the number keeps
        // its value.
        QTest::newRow("group separator") << "f_cache_expire"
                                         << "1,000"
                                         << "1000";
        QTest::newRow("decimal point") << "f_ipapi_yield"
                                       << "0.5"
                                       << "0.5";
        // Only the point is a decimal sign while typing; the comma is dropped and both digits
        // remain.
        QTest::newRow("decimal comma") << "f_ipapi_yield"
                                       << "0,5"
                                       << "05";
    }
    void checksWhileTyping() {
        QFETCH(QString, name);
        QFETCH(QString, keys);
        QFETCH(QString, shown);
        DSettings dialog(settings(), nullptr);
        dialog.show();
        QLineEdit* edit = field(dialog, name);
        // The field opens with its stored value, and without clearing, the typed keys would be
        // added to that text.
        edit->clear();
        edit->setFocus();
        // Each character arrives as its own key event, so the input check sees every text in
        // between. setText() would go past it.
        QTest::keyClicks(edit, keys);
        QCOMPARE(edit->text(), shown);
    }

    // Texts put into a field as they are (pasted, or stored by hand in the file).
    void applyChecksEveryField_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("message");  // empty: accepted
        // Two messages cover all refusals: integer for a text that is not a number the field can
        // read, range for a number outside the field's limits. The rows below come in pairs around
        // a limit where they can.
        const QString integer = DSettings::INTEGER_MESSAGE;
        const QString range = DSettings::RANGE_MESSAGE;
        QTest::newRow("0 threads") << "f_threads"
                                   << "0"
                                   << "max_threads" << range;
        QTest::newRow("255 threads") << "f_threads"
                                     << "255"
                                     << "max_threads" << range;
        QTest::newRow("254 threads") << "f_threads"
                                     << "254"
                                     << "max_threads"
                                     << "";
        // The lowest cache value is -1: this row is stored, and -2 in the next one is refused.
        QTest::newRow("cache -1") << "f_cache_expire"
                                  << "-1"
                                  << "cache_expire"
                                  << "";
        QTest::newRow("cache -2") << "f_cache_expire"
                                  << "-2"
                                  << "cache_expire" << range;
        // The lowest pack size is 2, so 1 is refused and the row after this one passes.
        QTest::newRow("pack 1") << "f_pack_minimum"
                                << "1"
                                << "pack_minimum" << range;
        QTest::newRow("pack 2") << "f_pack_minimum"
                                << "2"
                                << "pack_minimum"
                                << "";
        // An empty field is neither zero nor a request for the default; it is refused as no
        // number.
        QTest::newRow("pack empty") << "f_pack_minimum"
                                    << ""
                                    << "pack_minimum" << integer;
        QTest::newRow("yield 0") << "f_ipapi_yield"
                                 << "0"
                                 << "ipapi_yield"
                                 << "";
        // This field takes decimals, yet a text it cannot read still gets the integer message.
        // There is no third message for decimals.
        QTest::newRow("yield 0,5") << "f_ipapi_yield"
                                   << "0,5"
                                   << "ipapi_yield" << integer;
        QTest::newRow("yield -0.1") << "f_ipapi_yield"
                                    << "-0.1"
                                    << "ipapi_yield" << range;
        // Number parsers commonly read inf as infinity. Here it has to count as no number at all,
        // not as a number out of range.
        QTest::newRow("yield inf") << "f_ipapi_yield"
                                   << "inf"
                                   << "ipapi_yield" << integer;
        QTest::newRow("tries 0") << "f_downshift_tries"
                                 << "0"
                                 << "downshift_tries" << range;
        // 1.5 is a number, but this field wants a whole one, so the answer is the integer message
        // and not a rounded value.
        QTest::newRow("ipapi 1.5") << "f_ipapi_timeout"
                                   << "1.5"
                                   << "ipapi_timeout" << integer;
        QTest::newRow("webapi x") << "f_webapi_timeout"
                                  << "x"
                                  << "webapi_timeout" << integer;
        QTest::newRow("scan 0") << "f_scan_timeout"
                                << "0"
                                << "scan_timeout" << range;
        // A 32-bit integer ends at 2147483647, so this text already fails as an integer and the
        // range check does not get to speak.
        QTest::newRow("scan 99999999999") << "f_scan_timeout"
                                          << "99999999999"
                                          << "scan_timeout" << integer;
        QTest::newRow("compact -1") << "f_compact_mode_threshold"
                                    << "-1"
                                    << "compact_mode_threshold" << range;
        QTest::newRow("compact 0") << "f_compact_mode_threshold"
                                   << "0"
                                   << "compact_mode_threshold"
                                   << "";
    }
    // One body serves both outcomes. An accepted text closes the dialog and reaches the store; a
    // refused one shows exactly one box, leaves the dialog open for correction and leaves the
    // store as it was.
    void applyChecksEveryField() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(QString, key);
        QFETCH(QString, message);
        // Read before the dialog exists, to compare with after a refusal. For the row "pack 1"
        // this is the default 3, which must still stand at the end.
        const Value before = settings().getConfig(key.toStdString());
        DSettings dialog(settings(), nullptr);
        dialog.show();
        // setText() does not pass the input check, so rows can hold texts that typing would not
        // produce, such as 255 threads.
        field(dialog, name)->setText(text);
        ScriptedPrompts prompts;
        // Only a refused row has a box to answer. For an accepted row the script stays empty.
        if (!message.isEmpty()) prompts.ok();
        pressOk(dialog);
        // A refusal that shows no box leaves its answer pending and fails here, before the list of
        // asked prompts is read.
        QCOMPARE(prompts.pending(), 0);
        if (message.isEmpty()) {
            QVERIFY(!dialog.isVisible());
            // The text is parsed into a Value first, so 254 is compared as a number and not as
            // characters.
            QCOMPARE_VALUE(settings().getConfig(key.toStdString()), Value::parse(text.toStdString()));
            return;
        }
        QCOMPARE(prompts.asked().size(), 1);
        QCOMPARE(prompts.asked()[0].title, QString("Info"));
        QCOMPARE(prompts.asked()[0].text, message);
        QVERIFY(dialog.isVisible());
        QCOMPARE_VALUE(settings().getConfig(key.toStdString()), before);
    }

    // Two dialogs in a row on one store: the first turns the log on and takes the level from
    // Warning to Debug, the second turns it off and takes it back. Fields nobody touched are
    // written as well, such as cache_expire=1000, so after an apply the file holds the full set
    // and not only the changes.
    void applyStoresAllTwelveAndSetsTheLogLevel() {
        KeepLogLevel keep;
        // Starts from a level other than the Debug expected below, so that check cannot pass
        // unless apply sets the level.
        hlapi::Logger::root().setLevel(hlapi::LogLevel::Warning);
        DSettings dialog(settings(), nullptr);
        dialog.show();
        field(dialog, "f_threads")->setText("30");
        field(dialog, "f_ipapi_yield")->setText("0.05");
        UiLoader::child<QCheckBox>(&dialog, "f_write_log_enabled")->setCheckState(Qt::Checked);
        UiLoader::child<QCheckBox>(&dialog, "aut_display_scaling")->setCheckState(Qt::Unchecked);
        UiLoader::child<QSlider>(&dialog, "display_scaling")->setValue(2);
        {
            // Accepted input shows no box, so the script stays empty.
            ScriptedPrompts none;
            // Applies with the keypad's Enter from within a field; the second dialog below applies
            // with a click on OK.
            QTest::keyClick(field(dialog, "f_threads"), Qt::Key_Enter);
        }
        QVERIFY(!dialog.isVisible());
        QCOMPARE(hlapi::Logger::root().level(), hlapi::LogLevel::Debug);
        // The test does not call sync() before reading, so apply itself has to bring the values to
        // the disk.
        const QString file = readAll(settings().fileName());
        // The newline added to each entry fixes its end: without it, max_threads=3 would also be
        // found in max_threads=30.
        for (const char* line :
             {"[General]", "write_log_enabled=2", "screen_scale_factor=0", "qt_scale_factor=2",
              "version_check_enabled=2", "compact_mode_threshold=50", "pack_minimum=3", "[hlapi]",
              "max_threads=30", "ipapi_yield=0.05", "ipapi_timeout=5", "webapi_timeout=5", "scan_timeout=12",
              "cache_expire=1000", "downshift_tries=5"})
            QVERIFY2(file.contains(QString::fromLatin1(line) + "\n"), line);
        QCOMPARE_VALUE(settings().getConfig("ipapi_yield"), Value(0.05));

        DSettings again(settings(), nullptr);
        again.show();
        // The box starts checked, from what the first dialog stored, so unchecking it is a real
        // change.
        UiLoader::child<QCheckBox>(&again, "f_write_log_enabled")->setCheckState(Qt::Unchecked);
        UiLoader::child<QCheckBox>(&again, "c_version_check_enabled")->setCheckState(Qt::Unchecked);
        pressOk(again);
        QCOMPARE(hlapi::Logger::root().level(), hlapi::LogLevel::Warning);
        QCOMPARE_VALUE(settings().getConfig("write_log_enabled"), Value(0));
        QCOMPARE_VALUE(settings().getConfig("version_check_enabled"), Value(0));
    }

    // exec() returns only when the dialog closes, so the handler is registered beforehand and acts
    // from inside that call: it fills in 30 and presses Enter.
    void runsModally() {
        kvst::apptest::ModalDriver driver;
        driver.on("Settings.ui",
                  [](kvst::apptest::DialogHandle& d) { d.fill("f_threads", "30").key(Qt::Key_Enter); });
        DSettings dialog(settings(), nullptr);
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        // Nothing pending means that the handler did run. Failures inside it are collected by the
        // driver and so need a check of their own here.
        QCOMPARE(driver.pending(), 0);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE_VALUE(settings().getConfig("max_threads"), Value(30));
    }

    // The field is edited before Escape, so the default 52 found afterwards shows that the edit
    // was dropped. The empty script says that no question about unsaved changes is expected.
    void cancelStoresNothing() {
        DSettings dialog(settings(), nullptr);
        dialog.show();
        field(dialog, "f_threads")->setText("40");
        ScriptedPrompts none;
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE_VALUE(settings().getConfig("max_threads"), Value(52));
    }

    // Every control named, as the dialog opens and after an apply it refused.
    void accessibleWhenOpenAndAfterARefusal() {
        DSettings dialog(settings(), nullptr);
        dialog.show();
        // The problems of both states go into one list and are checked once at the end, so a
        // failure reports the two together.
        QStringList problems = kvst::apptest::accessibilityProblems(&dialog);
        field(dialog, "f_pack_minimum")->setText("1");
        ScriptedPrompts prompts;
        // Tied to the range message, because the state wanted for the second check is the one
        // after a refused pack size of 1.
        prompts.ok(DSettings::RANGE_MESSAGE);
        pressOk(dialog);
        QCOMPARE(prompts.pending(), 0);
        QVERIFY(dialog.isVisible());
        problems += kvst::apptest::accessibilityProblems(&dialog);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        // A field is announced by its caption.
        QCOMPARE(kvst::apptest::accessibleName(field(dialog, "f_threads")), QString("Threads:"));
        QCOMPARE(kvst::apptest::accessibleName(UiLoader::child<QSlider>(&dialog, "display_scaling")),
                 QString("Fixed scale factor:"));
    }

    // Tab goes down the first column, then the second, then the buttons from left to right.
    void tabWalksInReadingOrder() {
        DSettings dialog(settings(), nullptr);
        // Object names in the expected order. The buttons of the button box are appended below by
        // caption.
        QStringList reading = {"f_ipapi_timeout",
                               "f_ipapi_yield",
                               "f_webapi_timeout",
                               "f_scan_timeout",
                               "f_downshift_tries",
                               "f_cache_expire",
                               "f_threads",
                               "f_compact_mode_threshold",
                               "f_pack_minimum",
                               "f_write_log_enabled",
                               "aut_display_scaling",
                               "display_scaling",
                               "c_version_check_enabled",
                               "b_clear_cache",
                               "b_showlog",
                               "b_userdir",
                               "b_export",
                               "b_import",
                               "b_delete_config"};
        // Only fetched here; they can be put in order after the window is laid out.
        QList<QAbstractButton*> boxButtons =
            UiLoader::child<QDialogButtonBox>(&dialog, "buttonBox")->buttons();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The order of OK and Cancel depends on the platform's style, so it is taken from where
        // the buttons really stand. Their x positions mean something only after layout, which is
        // why the sort comes after the wait for the exposed window.
        std::sort(boxButtons.begin(), boxButtons.end(),
                  [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
        // The & marks the shortcut letter and is no part of the visible caption, so it is removed.
        // The quotes set captions apart from object names.
        for (QAbstractButton* button : boxButtons) reading << '"' + button->text().remove('&') + '"';
        QVERIFY(kvst::apptest::focusByKeyboard(field(dialog, reading.front())));
        // The first control already has the focus, so the first Tab reaches the second one. After
        // as many steps as there are controls the walk must be back at the start: for a, b, c the
        // expected list is b, c, a.
        QCOMPARE(kvst::apptest::tabWalk(&dialog, reading.size()), reading.mid(1) + reading.mid(0, 1));
    }

    // Enter applies and Escape cancels from every field, box and the slider; a button takes Enter
    // itself (the box's Cancel cancels, a maintenance button does its action). f_threads holds 30.
    void enterAndEscapeFromEveryControl_data() {
        QTest::addColumn<QString>("focused");  // object name, or the box's button text
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("effect");  // "apply", "cancel" or "action"
        // Thirteen controls with two rows each: Enter must apply and Escape must cancel in all of
        // them.
        for (const char* name :
             {"f_downshift_tries", "f_ipapi_timeout", "f_ipapi_yield", "f_webapi_timeout", "f_scan_timeout",
              "f_cache_expire", "f_threads", "f_compact_mode_threshold", "f_pack_minimum",
              "f_write_log_enabled", "aut_display_scaling", "display_scaling", "c_version_check_enabled"}) {
            QTest::addRow("Enter in %s", name) << name << int(Qt::Key_Return) << "apply";
            QTest::addRow("Escape in %s", name) << name << int(Qt::Key_Escape) << "cancel";
        }
        QTest::newRow("keypad Enter in f_threads") << "f_threads" << int(Qt::Key_Enter) << "apply";
        QTest::newRow("Enter on OK") << "OK" << int(Qt::Key_Return) << "apply";
        QTest::newRow("Enter on Cancel") << "Cancel" << int(Qt::Key_Return) << "cancel";
        QTest::newRow("Escape on OK") << "OK" << int(Qt::Key_Escape) << "cancel";
        QTest::newRow("Enter on b_clear_cache") << "b_clear_cache" << int(Qt::Key_Return) << "action";
        QTest::newRow("Space on b_clear_cache") << "b_clear_cache" << int(Qt::Key_Space) << "action";
        QTest::newRow("Escape on b_clear_cache") << "b_clear_cache" << int(Qt::Key_Escape) << "cancel";
    }
    // Puts the focus on one widget, sends one key and judges the result by three signs: whether
    // the dialog is still open, its result code, and the thread count in the store.
    void enterAndEscapeFromEveryControl() {
        QFETCH(QString, focused);
        QFETCH(int, key);
        QFETCH(QString, effect);
        DSettings dialog(settings(), nullptr);
        // Edited in every row, so the store tells the outcomes apart: 30 after an apply, the
        // default 52 after a cancel or a button's own action.
        field(dialog, "f_threads")->setText("30");
        QWidget* widget = nullptr;
        for (QAbstractButton* button : UiLoader::child<QDialogButtonBox>(&dialog, "buttonBox")->buttons())
            if (button->text().remove('&') == focused) widget = button;
        // A row names either a caption of the button box, such as OK, or an object name. Captions
        // are tried first, and the lookup by object name follows when none matched.
        if (widget == nullptr) widget = UiLoader::child<QWidget>(&dialog, focused);
        QVERIFY(kvst::apptest::focusByKeyboard(widget));
        ScriptedPrompts prompts;
        // The dialog was given no device manager, so clearing the cache finds nothing and answers
        // with this box. That makes it an action without further effects.
        if (effect == "action") prompts.ok("There is no cached data to clear.");
        QTest::keyClick(widget, static_cast<Qt::Key>(key));
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(dialog.isVisible(), effect == "action");
        // The result code says something only once the dialog has closed, so rows whose dialog
        // stays open leave it out.
        if (effect != "action")
            QCOMPARE(dialog.result(), int(effect == "apply" ? QDialog::Accepted : QDialog::Rejected));
        QCOMPARE_VALUE(settings().getConfig("max_threads"), Value(effect == "apply" ? 30 : 52));
        // After its box is closed the button must have the focus again, so that keyboard users go
        // on from where they were.
        if (effect == "action") QVERIFY(widget->hasFocus());
    }

    void fieldColumnsLineUpAndTheDialogFitsA768PixelScreen() {
        DSettings dialog(settings(), nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QList<QWidget*> fields;
        for (const char* name :
             {"f_downshift_tries", "f_ipapi_timeout", "f_ipapi_yield", "f_webapi_timeout", "f_scan_timeout",
              "f_cache_expire", "f_threads", "f_compact_mode_threshold", "f_pack_minimum"})
            fields << field(dialog, name);
        // Within its group every field starts and ends at one place; the groups of one column
        // start at one place too.
        auto inGroup = [](QWidget* w) {
            // Climbs from the field to the nearest group box, since other containers may lie
            // between them. The loop ends only at a group box, so every field passed in must be
            // inside one.
            QWidget* group = w->parentWidget();
            while (qobject_cast<QGroupBox*>(group) == nullptr) group = group->parentWidget();
            // Position within the group with the field's own size. Only the left edge and the
            // width are compared; the top differs from row to row.
            return QRect(w->mapTo(group, QPoint(0, 0)), w->size());
        };
        for (QWidget* w : fields) {
            QCOMPARE(inGroup(w).left(), inGroup(fields[0]).left());
            QCOMPARE(inGroup(w).width(), inGroup(fields[0]).width());
        }
        // Coordinates within a group cannot show whether two groups line up, so this pair is
        // measured in the dialog.
        QCOMPARE(field(dialog, "f_pack_minimum")->mapTo(&dialog, QPoint(0, 0)).x(),
                 fields[0]->mapTo(&dialog, QPoint(0, 0)).x());
        // Room for a title bar and a panel of up to 60 pixels.
        QVERIFY2(dialog.height() <= 708, qPrintable(QString::number(dialog.height())));
        // 768 less the 60 reserved pixels gives 708. The layout's minimum is checked beside the
        // actual height, because a larger minimum would keep the dialog from being shown at a
        // height that fits.
        QVERIFY(dialog.minimumSizeHint().height() <= 708);
    }

    // Goes the whole way with real caches: a simulated master serves two units, the manager loads
    // them, a read fills each unit's data, and the click must leave both empty. A second dialog
    // without a manager has to give the other message.
    void clearCache() {
        // The factor below one shortens waits that run on the library's clock. As the first local
        // it is destroyed last, so it covers the simulator and the manager for their whole life.
        hlapi::ScopedClockScale clock(0.05);
        const std::string key = "1818181818181818";
        const Value units = {kvst::testing::scenario::unit("mpdu", 1, "181-11-1"),
                             kvst::testing::scenario::unit("mpdu", 2, "181-11-2")};
        const Value master = kvst::testing::scenario::Master(RANGE.host(11), units).ipapi(key, 7783);
        kvst::sim::Simulator sim(Value{{"masters", {master}}});
        // Has to be running before loadInterfaces() below tries to reach it.
        sim.start();
        // Stored before the manager is made from the same settings.
        settings().writeConfig({{"ipapi_timeout", 40}, {"scan_timeout", 8}});
        hlapi::DeviceManager manager(settings());
        // The target repeats the host and key given to the simulated master. WEBAPI is listed
        // under dontUse because that master was set up with ipapi() only.
        manager.loadInterfaces(
            hlapi::Helper::Targets{{RANGE.host(11), {{"ipapi_key", key}, {"dontUse", {"WEBAPI"}}}}});
        QCOMPARE(manager.devices().size(), size_t(2));
        // The caches must be seen to be filled first; otherwise finding them empty after the click
        // would prove nothing.
        for (const auto& device : manager.devices()) {
            QVERIFY(device->read("stdvnm"));
            QVERIFY(!device->data().empty());
        }
        ScriptedPrompts prompts;
        // Answers are used up in order: the first belongs to the dialog with the manager, the
        // second to the one without.
        prompts.ok("All cache cleared.").ok("There is no cached data to clear.");
        DSettings dialog(settings(), &manager);
        click(dialog, "b_clear_cache");
        for (const auto& device : manager.devices()) QVERIFY(device->data().empty());
        DSettings without(settings(), nullptr);
        click(without, "b_clear_cache");
        QCOMPARE(prompts.pending(), 0);
    }

    void showLogAndUserFolder() {
        DSettings dialog(settings(), nullptr);
        ScriptedPrompts prompts;
        click(dialog, "b_showlog");  // no log yet: nothing happens
        QCOMPARE(prompts.asked().size(), 0);
        // Now the data folder holds a log, so the same button has something to open.
        writeFile(appDirPath("output.log"), "a line\n");
        prompts.opened();
        click(dialog, "b_showlog");
        QCOMPARE(prompts.asked().last().kind, PromptKind::OpenUrl);
        // The prompt records a URL. Turning it back into a local path compares the file itself and
        // not the spelling of the URL.
        QCOMPARE(QUrl(prompts.asked().last().text).toLocalFile(), appDirPath("output.log"));
        // Prepared for two clicks: the first finds the folder opened, the second is told that
        // opening failed and must report it in a box.
        prompts.opened().cancel().ok("User data directory could not be opened");
        click(dialog, "b_userdir");
        QCOMPARE(prompts.asked().last().kind, PromptKind::OpenFolder);
        QCOMPARE(prompts.asked().last().text, appDirPath());
        click(dialog, "b_userdir");
        QCOMPARE(prompts.pending(), 0);
    }

    void deleteConfigurationKeepsABackupAndQuits() {
        settings().setValue("pack_minimum", 7);
        // Brings the 7 to the disk, so the text read next is the complete file that the backup has
        // to match.
        settings().sync();
        const QString saved = readAll(settings().fileName());
        DSettings dialog(settings(), nullptr);
        // Fixes the time that goes into the backup's name.
        dialog.setTimeSource([] { return NOVEMBER_5; });
        dialog.show();
        ScriptedPrompts prompts;
        prompts.no(
            "Are you sure you want to delete the config file? This will reset any settings and presets you "
            "might have previously saved.");
        click(dialog, "b_delete_config");
        QVERIFY(dialog.isVisible());
        QCOMPARE_VALUE(settings().getConfig("pack_minimum"), Value(7));
        // The wish to quit is recorded as a prompt like the others, so the test process lives on
        // and can check it.
        prompts.yes().quit();
        click(dialog, "b_delete_config");
        QVERIFY(!dialog.isVisible());
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(prompts.asked().last().kind, PromptKind::Quit);
        // The backup lies in the data folder and must hold the same text as the file had before
        // the deletion.
        QCOMPARE(readAll(appDirPath("kvst_config_backup_05112019_140327.ini")), saved);
        // The open store has to be empty too, since keys it still held could find their way back
        // into a new file.
        QVERIFY(settings().allKeys().isEmpty());
    }

    // A good export comes first, then two that fail, all into the same script, so the indexes into
    // asked() run on across the three clicks.
    void exportCopiesTheSettingsUnderATimeStampedName() {
        QCOMPARE(DSettings::exportFileName(NOVEMBER_5), QString("kvst_config_05112019_140327.ini"));
        settings().setValue("pack_minimum", 6);
        const QString target = scratch->filePath("backups");
        // The export does not make its target folder, as the last case below shows, so the test
        // creates it.
        QDir().mkpath(target);
        DSettings dialog(settings(), nullptr);
        dialog.setTimeSource([] { return NOVEMBER_5; });
        ScriptedPrompts prompts;
        // Two answers for one export: the folder box returns the target, then the message with the
        // file name is closed.
        prompts.path(target).ok(DSettings::MSG_EXPORT + " Name: kvst_config_05112019_140327.ini");
        click(dialog, "b_export");
        QCOMPARE(prompts.asked()[0].kind, PromptKind::Folder);
        QCOMPARE(prompts.asked()[0].title, QString("Choose a folder"));
        QCOMPARE(prompts.asked()[0].options, QStringList{QDir::homePath()});
        QCOMPARE(prompts.asked()[1].title, QString("Backup done"));
        const QString copy = QDir(target).filePath("kvst_config_05112019_140327.ini");
        // The test sets the 6 without a sync(), so the export must write the store to its file
        // before the copy is taken.
        QCOMPARE(readAll(copy), readAll(settings().fileName()));
        QVERIFY(readAll(copy).contains("pack_minimum=6"));
        // A cancelled folder box and a folder that does not exist write nothing.
        prompts.cancel()
            .ok("Exporting settings failed")
            .path(scratch->filePath("none"))
            .ok("Exporting settings failed");
        // This click uses up the cancelled folder box and its message, the next one the missing
        // folder and its message.
        click(dialog, "b_export");
        click(dialog, "b_export");
        // Entries 0 and 1 belong to the good export and 2 is the cancelled folder box, so 3 is the
        // first failure message.
        QCOMPARE(prompts.asked()[3].title, QString("Backup failed"));
        QCOMPARE(prompts.pending(), 0);
        // The one file is the copy from the first export; the failed ones must not leave a partial
        // file behind.
        QCOMPARE(QDir(target).entryList(QDir::Files).size(), 1);
        QVERIFY(!QFile::exists(scratch->filePath("none")));
    }

    void legacyImport_data() {
        QTest::addColumn<QStringList>("backups");  // files in the chosen folder
        QTest::addColumn<bool>("currentFiles");    // both files present in the user directory
        QTest::addColumn<QString>("message");
        const QStringList both = {"hlapi_config_backup_1.json", "kvst_config_backup_1.ini"};
        // One backup of the pair is not enough: a restore takes both files or none.
        QTest::newRow("only an ini backup") << QStringList{"kvst_config_backup_1.ini"} << true
                                            << "No files found or back-up folder/files have been modified";
        // Both files are there, but without the _backup_ part in their names they do not count as
        // backups.
        QTest::newRow("renamed backups") << QStringList{"hlapi_config.json", "kvst_config.ini"} << true
                                         << "No files found or back-up folder/files have been modified";
        QTest::newRow("no current files")
            << both << false << "Configuration files in user directory are non-existant";
        QTest::newRow("restored") << both << true
                                  << "Back-up settings are succesfully imported & restored, exiting program";
    }
    void legacyImport() {
        QFETCH(QStringList, backups);
        QFETCH(bool, currentFiles);
        QFETCH(QString, message);
        const QString source = scratch->filePath("backup");
        // Each backup contains its own name, so a restore that mixed up the two files would show
        // in the final check.
        for (const QString& name : backups)
            writeFile(QDir(source).filePath(name), "backup of " + name.toUtf8());
        const QString settingsFile = appDirPath("kvst_config.ini");
        const QString libraryFile = appDirPath("hlapi_config.json");
        // Only the library file has to be written. The settings file is already there with the
        // store, and the last check of this test relies on its VERSION-MAGIC entry.
        if (currentFiles) {
            writeFile(libraryFile, "{}");
        } else {
            QFile::remove(settingsFile);
        }
        DSettings dialog(settings(), nullptr);
        dialog.show();
        ScriptedPrompts prompts;
        // Three steps are scripted: the first box is answered with "Select folder", the folder box
        // with the source, and the last box must carry the message of the row.
        prompts.button("Select folder", "import legacy version 1.1.7 settings").path(source).ok(message);
        // The table has no column for success, so it is read from the first words of the message.
        // Changing that text in the table means changing it here too.
        const bool restored = message.startsWith("Back-up settings");
        // Only a successful restore ends the program; a quit in any other row would not be
        // scripted.
        if (restored) prompts.quit();
        click(dialog, "b_import");
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(prompts.asked()[0].title, QString("Import map selection menu"));
        QCOMPARE(prompts.asked()[0].options, QStringList({"Cancel", "Select folder"}));
        QCOMPARE(prompts.asked()[1].title, QString("Select back-up settings folder to restore"));
        QCOMPARE(dialog.isVisible(), !restored);
        if (restored) {
            QCOMPARE(readAll(settingsFile), QString("backup of kvst_config_backup_1.ini"));
            QCOMPARE(readAll(libraryFile), QString("backup of hlapi_config_backup_1.json"));
        } else if (currentFiles) {
            // After a refusal both current files must be as they were: nothing may be copied
            // before all conditions have been checked.
            QCOMPARE(readAll(libraryFile), QString("{}"));
            QVERIFY(readAll(settingsFile).contains("VERSION-MAGIC"));
        }
    }

    // Two clicks show two ways to back out. Cancel in the first box ends without a word, while a
    // cancelled folder box after "Select folder" ends with a message.
    void legacyImportCancelled() {
        DSettings dialog(settings(), nullptr);
        ScriptedPrompts prompts;
        prompts.button("Cancel")
            .button("Select folder")
            .cancel()
            .ok("No folder selected or folder doesn't exist");
        click(dialog, "b_import");
        // One prompt so far: the first box alone, with no message after its Cancel.
        QCOMPARE(prompts.asked().size(), 1);
        click(dialog, "b_import");
        QCOMPARE(prompts.pending(), 0);
    }

    // Fixed values unlike the defaults fill the dialog, so the picture depends on the store
    // written here. capture() returns the problems it found as texts, and an empty list is a pass.
    void screenshots() {
        settings().writeConfig({{"ipapi_timeout", 8}, {"ipapi_yield", 0.05}, {"max_threads", 64}});
        settings().setValue("write_log_enabled", 2);
        settings().setValue("qt_scale_factor", 1);
        DSettings dialog(settings(), nullptr);
        const QStringList problems = kvst::apptest::Screenshots().capture(&dialog, "Settings_filled");
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }
};

// Makes a main() with a QApplication, which widgets need. The include below it is required because
// a class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"
