// The application's data files and its user-interface plumbing: every form loads and carries the
// widgets the windows look up by name, the pictures and branding files are there and readable,
// and the prompt facade answers scripted boxes (and refuses to wait for a human in tests).
//
// With KVST_SCREENSHOT_DIR set, the screenshots() case also saves a PNG of every form, filled with
// example content, for people to look at (scripts/screenshots runs it under Xvfb).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "app/common/data_files.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/graph/graph_handler.h"
#include "app/widgets/centred_check_delegate.h"
#include "graph_fixtures.h"
#include "hlapi/log.h"

namespace {

// The kind is a class name as QObject::inherits() takes it, so a widget of a derived class
// satisfies it too.
struct FormObject {
    const char* name;
    const char* kind;
};

// The file name is relative to the qt data folder and doubles as the test row's tag; the title is
// what the form gives a window that has none of its own.
struct FormSpec {
    const char* file;
    const char* title;
    std::vector<FormObject> objects;
};

// Every object name the windows and dialogs look up, with the kind of widget they expect.
const std::vector<FormSpec>& formSpecs() {
    // Built once and kept for the whole run, since specOf() hands out references into it. A new
    // form needs an entry here, or everyFormHasItsSpec() fails.
    static const std::vector<FormSpec> specs = {
        {"Main.ui",
         "KVST",
         {{"tab_bar", "QTabWidget"},
          {"s_interfaces", "QStackedWidget"},
          {"s_device_list", "QStackedWidget"},
          {"l_progress_interfaces", "QLabel"},
          {"p_progress_interfaces", "QProgressBar"},
          {"l_progress_list", "QLabel"},
          {"p_progress_list", "QProgressBar"},
          {"device_table", "QTableWidget"},
          {"device_graph", "QWidget"},
          {"l_counter", "QLabel"},
          {"versionLabel", "QLabel"},
          {"b_scan_1", "QPushButton"},
          {"b_scan_2", "QPushButton"},
          {"b_add_device", "QPushButton"},
          {"b_clear", "QPushButton"},
          {"b_reload", "QPushButton"},
          {"b_settings", "QPushButton"},
          {"b_graph_abort", "QPushButton"},
          {"b_list_abort", "QPushButton"},
          {"b_help_graph", "QPushButton"},
          {"b_help_list", "QPushButton"},
          {"b_generate_report", "QPushButton"},
          {"b_contact", "QPushButton"},
          {"b_website", "QPushButton"},
          {"b_list_viewoptions", "QPushButton"},
          {"b_list_read", "QPushButton"},
          {"b_list_write", "QPushButton"},
          {"b_list_firmwareupdate", "QPushButton"},
          {"b_list_reboot", "QPushButton"},
          {"b_list_locate", "QPushButton"},
          {"b_list_locate_reset", "QPushButton"},
          {"b_graph_viewoptions", "QPushButton"},
          {"b_graph_zoomin", "QPushButton"},
          {"b_graph_zoomout", "QPushButton"},
          {"b_graph_fit", "QPushButton"},
          {"c_compact_mode", "QCheckBox"}}},
        {"NetworkScan.ui",
         "Network scan",
         {{"f_ip", "QLineEdit"},
          {"f_user", "QLineEdit"},
          {"f_password", "QLineEdit"},
          {"f_http_port", "QLineEdit"},
          {"f_rc4", "QLineEdit"},
          {"i_login_picker", "QComboBox"},
          {"btn_preset_add", "QPushButton"},
          {"btn_preset_remove", "QPushButton"},
          {"l_warning", "QLabel"},
          {"i_progress", "QProgressBar"},
          {"b_scan", "QPushButton"},
          {"b_cancel", "QPushButton"},
          {"b_help", "QPushButton"}}},
        {"SelectRegisters.ui",
         "Register selection",
         {{"l_title", "QLabel"},
          {"readItemList", "QListWidget"},
          {"f_search", "QLineEdit"},
          {"c_presets", "QComboBox"},
          {"b_preset_new", "QPushButton"},
          {"b_preset_update", "QPushButton"},
          {"b_preset_delete", "QPushButton"},
          {"b_read", "QPushButton"},
          {"b_cancel", "QPushButton"},
          {"p_progress", "QProgressBar"}}},
        {"Write.ui",
         "Write from file",
         {{"l_title", "QLabel"},
          {"l_path", "QLabel"},
          {"t_overview", "QTableWidget"},
          {"b_browse", "QPushButton"},
          {"b_write", "QPushButton"},
          {"b_cancel", "QPushButton"},
          {"p_progress", "QProgressBar"}}},
        {"WriteResult.ui", "Write results", {{"t_overview", "QTableWidget"}, {"b_close", "QPushButton"}}},
        {"UnitRenumbering.ui",
         "Unit renumbering",
         {{"t_overview", "QTableWidget"},
          {"b_renumber", "QPushButton"},
          {"b_continueAnyway", "QPushButton"}}},
        {"FirmwareUpdate.ui",
         "Firmware update",
         {{"r_internal", "QRadioButton"},
          {"r_external", "QRadioButton"},
          {"c_version_picker", "QComboBox"},
          {"b_browse", "QPushButton"},
          {"l_path", "QLabel"},
          {"t_overview", "QTableWidget"},
          {"p_planning", "QProgressBar"},
          {"l_fw_message", "QLabel"},
          {"b_update", "QPushButton"},
          {"b_cancel", "QPushButton"},
          {"b_help", "QPushButton"}}},
        {"Settings.ui",
         "Settings",
         {{"f_downshift_tries", "QLineEdit"},
          {"f_ipapi_timeout", "QLineEdit"},
          {"f_ipapi_yield", "QLineEdit"},
          {"f_webapi_timeout", "QLineEdit"},
          {"f_scan_timeout", "QLineEdit"},
          {"f_cache_expire", "QLineEdit"},
          {"f_threads", "QLineEdit"},
          {"f_compact_mode_threshold", "QLineEdit"},
          {"f_pack_minimum", "QLineEdit"},
          {"f_write_log_enabled", "QCheckBox"},
          {"c_version_check_enabled", "QCheckBox"},
          {"aut_display_scaling", "QCheckBox"},
          {"display_scaling", "QSlider"},
          {"buttonBox", "QDialogButtonBox"},
          {"b_clear_cache", "QPushButton"},
          {"b_showlog", "QPushButton"},
          {"b_delete_config", "QPushButton"},
          {"b_userdir", "QPushButton"},
          {"b_import", "QPushButton"},
          {"b_export", "QPushButton"}}},
        {"ReloadOptions.ui",
         "Reload",
         {{"c_reload", "QCheckBox"},
          {"c_reset", "QCheckBox"},
          {"c_rescan", "QCheckBox"},
          {"b_execute", "QPushButton"},
          {"b_cancel", "QPushButton"}}},
    };
    return specs;
}

// Searches the list by file name. An unknown name ends the process through qFatal(), which does
// not return, so the function needs no value after the loop.
const FormSpec& specOf(const QString& file) {
    for (const FormSpec& expected : formSpecs()) {
        if (file == QLatin1String(expected.file)) return expected;
    }
    qFatal("no form expected for %s", qPrintable(file));
}

// Each type stands for two pictures: "zpdu" means zpdu.png and the taller zpdu_multiple.png, as
// dataFilesAreFound() checks.
const QStringList DEVICE_TYPES = {"zpdu", "mpdu", "mpdu_g3", "mtrb", "mtrbe", "mtra", "gateway"};
const QStringList STATUS_ICONS = {"status_green.png", "status_red.png", "status_orange.png",
                                  "status_no_ipapi.png", "status_no_webapi.png"};

template <class T>
T* get(QObject* root, const char* name) {
    // A missing name or a wrong kind throws FormError, so the callers use the result without a
    // null check; a throw inside a test slot fails that test.
    return UiLoader::child<T>(root, QString::fromLatin1(name));
}

// The default colour is an invalid QColor, which leaves the item's text in the table's own colour.
// The caller must put the item into a table, which then owns it.
QTableWidgetItem* cell(const QString& text, const QColor& colour = {}) {
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (colour.isValid()) item->setForeground(colour);
    return item;
}

// The colours are keyed by row and column, both from 0: in the Write.ui example {1, 2} reddens
// "SNMP community (no access)". Cells without an entry keep the normal colour. The columns must
// already exist in the form, as only the row count is set here.
void fillTable(QTableWidget* table, const std::vector<QStringList>& rows,
               const std::map<std::pair<int, int>, QColor>& colours = {}) {
    // The rows must exist before setItem() can place anything in them.
    table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        for (int c = 0; c < rows[r].size(); ++c) {
            const auto colour = colours.find({r, c});
            table->setItem(r, c, cell(rows[r][c], colour == colours.end() ? QColor() : colour->second));
        }
    }
    // Heights are measured last, when the texts are in place. They hold for the present column
    // widths, so whoever changes the widths afterwards has to measure again.
    table->resizeRowsToContents();
}

// Picks the content by the form's file name. A form without a branch, such as ReloadOptions.ui,
// stays as it was loaded.
void fillExample(const QString& form, QWidget* w) {
    if (form == "SelectRegisters.ui") {
        get<QComboBox>(w, "c_presets")->addItems({"Default template", "Power overview", "Network"});
        auto* list = get<QListWidget>(w, "readItemList");
        const QStringList names = {"Firmware version", "Serial number",  "Device name", "Unit address",
                                   "Hardware ID",      "Voltage",        "Current",     "Active power",
                                   "Energy total",     "Temperature",    "Humidity",    "IP address",
                                   "Subnet mask",      "Gateway address"};
        for (const QString& name : names) {
            // Giving the list as the parent appends the item and makes the list its owner, so no
            // addItem() follows.
            auto* item = new QListWidgetItem(name, list);
            // Without the selectable flag a click can tick an entry but not highlight its row.
            item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
            // Of the fourteen names this ticks three: "Firmware version", "Serial number" and
            // "Subnet mask", so the picture shows both states.
            item->setCheckState(name.startsWith('S') || name.startsWith('F') ? Qt::Checked : Qt::Unchecked);
        }
    } else if (form == "Write.ui") {
        get<QLabel>(w, "l_title")->setText("Write data to 3 device(s)");
        get<QLabel>(w, "l_path")->setText("/home/operator/export.xlsx");
        get<QPushButton>(w, "b_write")->setEnabled(true);
        auto* table = get<QTableWidget>(w, "t_overview");
        fillTable(table,
                  {{"10.1.2.3#1", "Device name, Location, Contact,\nUnit address", "-"},
                   {"10.1.2.3#2", "Device name, Location, Contact", "SNMP community (no access)"},
                   {"10.1.2.4#1", "Device name",
                    "unitAddress (duplicate unit address), Outlet name (invalid input)"}},
                  {{{1, 2}, QColor(200, 0, 0)}, {{2, 2}, QColor(200, 0, 0)}});
        // Stretching changes the column widths and with them the line breaks, so the heights that
        // fillTable() measured are taken anew on the next line.
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
        table->resizeRowsToContents();
    } else if (form == "WriteResult.ui") {
        auto* table = get<QTableWidget>(w, "t_overview");
        // One row for each state, with its colour on the status cell in column 1: green for
        // success, red for a failure, blue for pending.
        fillTable(
            table,
            {{"10.1.2.3#1", "success"}, {"10.1.2.3#2", "fail(s): SNMP community"}, {"10.1.2.4#1", "pending"}},
            {{{0, 1}, QColor(0, 200, 0)}, {{1, 1}, QColor(200, 0, 0)}, {{2, 1}, QColor(0, 0, 200)}});
        table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
        get<QPushButton>(w, "b_close")->setText("Wait for reboot... 40%");
    } else if (form == "UnitRenumbering.ui") {
        auto* table = get<QTableWidget>(w, "t_overview");
        // The rows have two texts for three columns: column 2 gets no items, because the loop
        // below puts an input field there.
        fillTable(table,
                  {{"10.0.0.5", "4660-22136-1"}, {"10.0.0.5", "4660-22136-7"}, {"10.0.0.9", "513-3-12"}});
        const QStringList proposals = {"8", "9", "1"};
        for (int r = 0; r < 3; ++r) {
            auto* field = new QLineEdit(proposals[r]);
            field->setFrame(false);
            field->setAlignment(Qt::AlignCenter);
            if (r == 0) field->setStyleSheet("background-color: rgba(0, 230, 75, 100);");
            // The table takes ownership of the field, so nothing here deletes it.
            table->setCellWidget(r, 2, field);
        }
    } else if (form == "FirmwareUpdate.ui") {
        get<QComboBox>(w, "c_version_picker")
            ->addItems(
                {"Latest version (for each individual device)", "118_PL0321", "262_PL0456", "270_PL0470"});
        auto* table = get<QTableWidget>(w, "t_overview");
        // Each row brings six entries, so column 5 has an item for its check state to be set on
        // below. Column 4 is green where the target differs from the current firmware: 262 to 270
        // is coloured, 270 to 270 in row 2 is not.
        fillTable(table,
                  {{"10.1.2.3", "ZPDU", "1", "262", "270", ""},
                   {"", "ZPDU", "2", "262", "270", ""},
                   {"", "MTRB", "3", "270", "270", ""},
                   {"10.1.2.4", "MPDU (fast)", "1", "255", "270", ""}},
                  {{{0, 4}, QColor(0, 100, 0)}, {{1, 4}, QColor(0, 100, 0)}, {{3, 4}, QColor(0, 100, 0)}});
        // Shades row 1 from the type to the last column and leaves out the address in column 0.
        // The fourth number is the opacity, 100 of 255, so the background shows through.
        for (int c = 1; c < 6; ++c) table->item(1, c)->setBackground(QColor(215, 215, 150, 100));
        // The broadcast boxes as the dialog draws them: check states of their cells.
        table->setItemDelegateForColumn(5, new CentredCheckDelegate(table));
        for (int r = 0; r < 4; ++r) {
            QTableWidgetItem* box = table->item(r, 5);
            // The four boxes show different states: rows 0 and 2 are ticked and usable, row 1 is
            // ticked but disabled, row 3 is usable and not ticked.
            box->setFlags(r != 1 ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::ItemIsUserCheckable);
            box->setCheckState(r < 3 ? Qt::Checked : Qt::Unchecked);
        }
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
        get<QLabel>(w, "l_fw_message")
            ->setText(
                "Make sure you have a recent version of this tool for the latest firmware files.\n\nThere "
                "are two "
                "update options:\n- A broadcast updates all devices in ring.\n- Select single PDU in device "
                "list, "
                "click firmware update menu & disable broadcast.\n");
        get<QPushButton>(w, "b_update")->setEnabled(true);
    } else if (form == "Settings.ui") {
        // With const char* keys the map orders by address and not by text. That is enough here, as
        // it is walked from end to end and never searched.
        const std::map<const char*, const char*> values = {
            {"f_downshift_tries", "5"}, {"f_ipapi_timeout", "5"},           {"f_ipapi_yield", "0.1"},
            {"f_webapi_timeout", "5"},  {"f_scan_timeout", "12"},           {"f_cache_expire", "1000"},
            {"f_threads", "52"},        {"f_compact_mode_threshold", "50"}, {"f_pack_minimum", "3"}};
        for (const auto& [name, value] : values) get<QLineEdit>(w, name)->setText(value);
        // The middle state needs a tristate box, which formsFitTheirRoles() checks for this form.
        get<QCheckBox>(w, "aut_display_scaling")->setCheckState(Qt::PartiallyChecked);
    }
}

}  // namespace

// Qt Test calls the private slots in the order of their declaration, initTestCase() first, and
// runs a slot once per row where a slot of the same name with _data exists. A process started as a
// child of unansweredBoxesFailLoudly() does not get as far as this class.
class TestForms : public QObject {
    Q_OBJECT

private slots:
    // Holds for the whole run, so a box that a later test opens without a script ends the run and
    // does not wait for a click.
    void initTestCase() { UiPrompts::setUnattended(true); }

    void everyFormHasItsSpec() {
        const QStringList files = QDir(dataFilePath("qt")).entryList({"*.ui"}, QDir::Files, QDir::Name);
        // Comparing sets works in both directions: a form without a spec fails as does a spec
        // without a form, and the order of either list does not matter.
        std::set<QString> specified;
        for (const FormSpec& expected : formSpecs()) specified.insert(expected.file);
        QCOMPARE(std::set<QString>(files.begin(), files.end()), specified);
    }

    void formHoldsItsObjects_data() {
        QTest::addColumn<QString>("file");
        for (const FormSpec& expected : formSpecs())
            QTest::newRow(expected.file) << QString::fromLatin1(expected.file);
    }

    void formHoldsItsObjects() {
        QFETCH(QString, file);
        const FormSpec& expected = specOf(file);
        // The test owns the loaded widget; the pointer deletes it with its children when the slot
        // returns, also when a check fails early.
        std::unique_ptr<QWidget> form(UiLoader::loadForm(file));
        QCOMPARE(form->windowTitle(), QString::fromUtf8(expected.title));
        for (const FormObject& object : expected.objects) {
            // The search is for a plain QObject first, so that a missing name and a widget of the
            // wrong kind give two different messages.
            QObject* found = form->findChild<QObject*>(object.name);
            QVERIFY2(found != nullptr, qPrintable(file + ": no object " + object.name));
            QVERIFY2(found->inherits(object.kind),
                     qPrintable(file + ": " + object.name + " is a " + found->metaObject()->className() +
                                ", expected " + object.kind));
        }
        // Hand-edited forms can repeat a name; the code would then find the first one only.
        std::map<QString, int> seen;
        for (QObject* o : form->findChildren<QObject*>()) {
            // Unnamed objects cannot be looked up by name. Names with "qt_" belong to Qt's inner
            // widgets and repeat by nature, such as qt_scrollarea_viewport, which sits in each
            // table and list.
            if (!o->objectName().isEmpty() && !o->objectName().startsWith("qt_")) ++seen[o->objectName()];
        }
        for (const auto& [name, count] : seen)
            QVERIFY2(count == 1, qPrintable(file + ": " + name + " repeated"));
    }

    // Tab leaves every table and list of every form (the arrow keys move between its cells), so
    // that no item view traps the keyboard focus. What the controls are named is checked on the
    // live windows in their own tests, since some names are given by the window's class.
    void noItemViewKeepsTab_data() { formHoldsItsObjects_data(); }

    void noItemViewKeepsTab() {
        QFETCH(QString, file);
        std::unique_ptr<QWidget> form(UiLoader::loadForm(file));
        // The names are gathered before the check, so one failure lists all the offending views of
        // the form.
        QStringList trapping;
        for (const QAbstractItemView* view : form->findChildren<QAbstractItemView*>())
            if (view->tabKeyNavigation()) trapping << view->objectName();
        QVERIFY2(trapping.isEmpty(), qPrintable(file + ": Tab stays inside " + trapping.join(", ")));
    }

    // Checks the state in which the forms come from their files, before a window's class has
    // touched them: page counts, first texts, hidden parts and table headers.
    void formsFitTheirRoles() {
        std::unique_ptr<QWidget> main(UiLoader::loadForm("Main.ui"));
        QVERIFY(qobject_cast<QMainWindow*>(main.get()) != nullptr);
        QCOMPARE(get<QTabWidget>(main.get(), "tab_bar")->count(), 2);
        // The pages are addressed by number: screenshots() switches s_interfaces to index 2, which
        // needs the third page.
        QCOMPARE(get<QStackedWidget>(main.get(), "s_interfaces")->count(), 3);
        QCOMPARE(get<QStackedWidget>(main.get(), "s_device_list")->count(), 3);
        QCOMPARE(get<QStackedWidget>(main.get(), "s_interfaces")->currentIndex(), 0);
        QCOMPARE(get<QLabel>(main.get(), "l_counter")->text(), QString("0 Device(s) selected\nTotal: 0"));
        // The literal holds the arrow as three UTF-8 bytes, so it must be decoded with fromUtf8();
        // read as Latin-1 it would be three characters.
        QCOMPARE(get<QPushButton>(main.get(), "b_reload")->text(), QString::fromUtf8("\u21BB"));
        QCOMPARE(get<QPushButton>(main.get(), "b_list_locate")->text(), QString("Locate selection"));
        QCOMPARE(get<QPushButton>(main.get(), "b_list_locate_reset")->text(), QString("Deactivate locate"));
        QCOMPARE(get<QPushButton>(main.get(), "b_generate_report")->text(), QString("Generate report..."));
        // The table is where the list's devices are selected, a row at a time.
        QCOMPARE(get<QTableWidget>(main.get(), "device_table")->selectionBehavior(),
                 QAbstractItemView::SelectRows);

        std::unique_ptr<QWidget> scan(UiLoader::loadForm("NetworkScan.ui"));
        QVERIFY(get<QComboBox>(scan.get(), "i_login_picker")->isEditable());
        QVERIFY(get<QLabel>(scan.get(), "l_warning")->wordWrap());
        // The form is never shown, so isVisible() would be false for all its widgets; isHidden()
        // is true just for a widget that was hidden on purpose.
        QVERIFY(get<QLabel>(scan.get(), "l_warning")->isHidden());
        QVERIFY(get<QProgressBar>(scan.get(), "i_progress")->isTextVisible());
        QVERIFY(get<QProgressBar>(scan.get(), "i_progress")->isHidden());
        QCOMPARE(get<QLineEdit>(scan.get(), "f_password")->echoMode(), QLineEdit::Password);

        std::unique_ptr<QWidget> select(UiLoader::loadForm("SelectRegisters.ui"));
        QVERIFY(get<QProgressBar>(select.get(), "p_progress")->isHidden());

        // The order of the headers matters as well as their texts, because code reaches the
        // columns by number: fillExample() puts the new unit address in column 2 and the broadcast
        // box in column 5.
        const std::vector<std::pair<const char*, QStringList>> tables = {
            {"Write.ui", {"IP#Unit", "Writable", "Not writable"}},
            {"WriteResult.ui", {"IP#Unit", "Status"}},
            {"UnitRenumbering.ui", {"Ring IP address", "Hardware ID", "New unit address"}},
            {"FirmwareUpdate.ui", {"IP address", "Type", "Unit", "Current FW", "Target FW", "Broadcast"}}};
        for (const auto& [file, headers] : tables) {
            std::unique_ptr<QWidget> form(UiLoader::loadForm(file));
            auto* table = get<QTableWidget>(form.get(), "t_overview");
            QStringList shown;
            for (int c = 0; c < table->columnCount(); ++c) shown << table->horizontalHeaderItem(c)->text();
            QCOMPARE(shown, headers);
        }

        std::unique_ptr<QWidget> settings(UiLoader::loadForm("Settings.ui"));
        // A stored 1 (the default of screen_scale_factor) shows as partially checked.
        QVERIFY(get<QCheckBox>(settings.get(), "aut_display_scaling")->isTristate());
        auto* buttons = get<QDialogButtonBox>(settings.get(), "buttonBox");
        QVERIFY(buttons->button(QDialogButtonBox::Ok) != nullptr);
        QVERIFY(buttons->button(QDialogButtonBox::Cancel) != nullptr);
        QVERIFY(get<QSlider>(settings.get(), "display_scaling")->maximum() > 0);
        // Every field tells on its label what it accepts.
        for (const char* field :
             {"f_downshift_tries", "f_ipapi_timeout", "f_ipapi_yield", "f_webapi_timeout", "f_scan_timeout",
              "f_cache_expire", "f_threads", "f_compact_mode_threshold", "f_pack_minimum"}) {
            // Stays false when no label has the field as its buddy, so a missing label and an
            // empty tooltip fail alike, with the field's name as the message.
            bool labelled = false;
            for (QLabel* label : settings->findChildren<QLabel*>()) {
                if (label->buddy() == get<QLineEdit>(settings.get(), field))
                    labelled = !label->toolTip().isEmpty();
            }
            QVERIFY2(labelled, field);
        }

        std::unique_ptr<QWidget> firmware(UiLoader::loadForm("FirmwareUpdate.ui"));
        QVERIFY(get<QRadioButton>(firmware.get(), "r_internal")->isChecked());
        QVERIFY(!get<QPushButton>(firmware.get(), "b_browse")->isEnabled());
    }

    void missingFormsAndWidgetsAreNamed() {
        // QFAIL leaves the slot when no exception came, so the checks in the catch block run only
        // after a real FormError. The four attempts follow the same pattern.
        try {
            UiLoader::loadForm("Nowhere.ui");
            QFAIL("loading a missing form must fail");
        } catch (const FormError& e) {
            QVERIFY2(QString(e.what()).contains("Nowhere.ui"), e.what());
        }
        std::unique_ptr<QWidget> form(UiLoader::loadForm("Write.ui"));
        try {
            UiLoader::child<QPushButton>(form.get(), "b_missing");
            QFAIL("a missing widget must fail");
        } catch (const FormError& e) {
            QCOMPARE(QString(e.what()), QString("Form \"Write.ui\" has no QPushButton named \"b_missing\""));
        }
        try {
            // The search starts at the table, and l_title lies elsewhere in the form. The message
            // must still name Write.ui, so the form's name has to be found from a widget inside
            // it.
            UiLoader::child<QPushButton>(get<QTableWidget>(form.get(), "t_overview"), "l_title");
            QFAIL("a widget outside the searched part must fail");
        } catch (const FormError& e) {
            QVERIFY2(QString(e.what()).contains("Write.ui"), e.what());
        }
        try {
            // Here the name exists but belongs to a label; the message must give both kinds,
            // unlike the one for a missing name above.
            UiLoader::child<QPushButton>(form.get(), "l_path");
            QFAIL("a widget of another kind must fail");
        } catch (const FormError& e) {
            QCOMPARE(QString(e.what()),
                     QString("Form \"Write.ui\": \"l_path\" is a QLabel, not a QPushButton"));
        }
    }

    void formsLoadIntoTheirWindows() {
        // The dialog lives on the stack and the form becomes part of it, so the widgets go when
        // the slot ends.
        QDialog dialog;
        UiLoader::loadFormInto("ReloadOptions.ui", &dialog);
        QCOMPARE(dialog.windowTitle(), QString("Reload"));
        QCOMPARE(UiLoader::formNameOf(get<QCheckBox>(&dialog, "c_rescan")), QString("ReloadOptions.ui"));
        // The spy must be connected before the key is pressed, or the click would go uncounted.
        QSignalSpy executed(get<QPushButton>(&dialog, "b_execute"), &QPushButton::clicked);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Enter presses the form's default button and Escape closes the dialog: the embedded form
        // must not swallow either key.
        QTest::keyClick(&dialog, Qt::Key_Return);
        QCOMPARE(executed.count(), 1);
        // Escape comes second because it closes the dialog. A new dialog's result is already
        // Rejected, so the check that it is no longer visible is the one that proves the closing.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));

        QMainWindow window;
        UiLoader::loadFormInto("Main.ui", &window);
        QCOMPARE(window.windowTitle(), QString("KVST"));
        QVERIFY(window.centralWidget() != nullptr);
        // The table must sit below the central widget and not merely somewhere in the window, or
        // the main window's layout would not manage it.
        QVERIFY(window.centralWidget()->isAncestorOf(get<QTableWidget>(&window, "device_table")));
        // A fresh, unshown widget is 640 pixels wide, so a width of 900 or more shows that the
        // form's size reached the window.
        QVERIFY(window.width() >= 900);

        // A title set before loading wins over the form's own "Register selection"; the dialog
        // above had none and took the form's.
        QDialog titled;
        titled.setWindowTitle("Read to file");
        UiLoader::loadFormInto("SelectRegisters.ui", &titled);
        QCOMPARE(titled.windowTitle(), QString("Read to file"));
    }

    void dataFilesAreFound() {
        for (const FormSpec& expected : formSpecs())
            QVERIFY2(dataFileExists(QString("qt/") + expected.file), expected.file);
        for (const QString& icon : STATUS_ICONS) {
            // An image is null when the file is missing and also when it cannot be decoded, so one
            // check covers both.
            const QImage image(dataFilePath("images/" + icon));
            QVERIFY2(!image.isNull(), qPrintable(icon));
            QCOMPARE(image.size(), QSize(24, 24));
        }
        for (const QString& type : DEVICE_TYPES) {
            for (const QString& file : {type + ".png", type + "_multiple.png"}) {
                const QImage image(dataFilePath("images/" + file));
                QVERIFY2(!image.isNull(), qPrintable(file));
                // One ring column wide, so the ring's arrows meet every picture in its middle.
                QCOMPARE(image.width(), 600);
                QVERIFY(image.hasAlphaChannel());
            }
            // The picture for several units must be taller than the one for a single unit, at the
            // same width of 600.
            QVERIFY(QImage(dataFilePath("images/" + type + "_multiple.png")).height() >
                    QImage(dataFilePath("images/" + type + ".png")).height());
        }
        QVERIFY(!QImage(dataFilePath("branding/logo.png")).isNull());

        QFile brand(dataFilePath("branding/brand_info.json"));
        QVERIFY(brand.open(QIODevice::ReadOnly));
        // Text that is not valid JSON gives an empty object, so the check of the first key then
        // fails; a missing key is not a string and fails in the same way.
        const QJsonObject info = QJsonDocument::fromJson(brand.readAll()).object();
        for (const char* key : {"brand_name", "website_url", "e_mail"}) {
            QVERIFY2(info.value(key).isString() && !info.value(key).toString().isEmpty(), key);
        }
        QVERIFY(info.value("website_url").toString().startsWith("https://"));
        QVERIFY(info.value("e_mail").toString().contains('@'));

        // meta.txt: name = value lines; "build" carries the program's version.
        QFile meta(dataFilePath("meta.txt"));
        QVERIFY2(meta.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(meta.fileName()));
        std::map<QString, QString> members;
        for (const QString& line : QString::fromUtf8(meta.readAll()).split('\n', Qt::SkipEmptyParts)) {
            // The name ends at the first equals sign and the value keeps any later ones: "a = b=c"
            // gives "a" and "b=c". trimmed() also takes off a carriage return.
            members[line.section('=', 0, 0).trimmed()] = line.section('=', 1).trimmed();
        }
        // Asks for at least two groups of digits: "1.0" and "1.0.0" pass, "1" and "v1.0" do not.
        // Without a "build" line the map yields an empty text, which fails too.
        QVERIFY2(QRegularExpression("^\\d+(\\.\\d+)+$").match(members["build"]).hasMatch(),
                 qPrintable(members["build"]));
    }

    void dataFilesAreLookedUpInTheInstalledFolderFirst() {
        // The order checked below is the one expected without this variable, so a run that has it
        // set stops here with a clear cause.
        QVERIFY(qEnvironmentVariableIsEmpty("KVST_DATA_DIR"));
        const QStringList dirs = dataFileDirs();
        // share/kvst beside the program's bin/, wherever the tree is; then, as this program runs
        // from its build tree, the build tree and the source tree.
        const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../share/kvst");
        QCOMPARE(dirs, QStringList({installed, KVST_BINARY_DIR, KVST_SOURCE_DIR}));
        // Not found anywhere: the path names the installation's place, for the error message.
        QCOMPARE(dataFilePath("qt/Nowhere.ui"), installed + "/qt/Nowhere.ui");
    }

    // Start-up refuses to run without any form or picture the windows load: the list it checks
    // holds every one of them.
    void everyFormAndPictureIsRequiredAtStartUp() {
        const QStringList required = requiredDataFiles();
        for (const auto& [folder, pattern] : {std::pair{"qt", "*.ui"}, std::pair{"images", "*.png"}}) {
            // Reads the source tree directly and not through dataFilePath(), so a form or picture
            // newly added there fails the test until requiredDataFiles() names it.
            const QDir dir(QString(KVST_SOURCE_DIR) + "/" + folder);
            const QStringList files = dir.entryList({pattern}, QDir::Files);
            // With no files the loop below would check nothing and pass, so an empty folder counts
            // as a failure.
            QVERIFY(!files.isEmpty());
            for (const QString& file : files)
                QVERIFY2(required.contains(QString(folder) + "/" + file), qPrintable(file));
        }
        QVERIFY2(missingDataFileMessage().isEmpty(), qPrintable(missingDataFileMessage()));
    }

    void scriptedBoxesAreAnswered() {
        // The capture has to exist before the first box opens, since the checks at the end look
        // for lines logged on the way.
        hlapi::LogCapture log;
        ScriptedPrompts script;
        // The answers are used up in this order, one per box: eleven answers for the eleven calls
        // below. Adding a call means adding its answer at the same place. A text given to no()
        // must occur in the box's question.
        script.ok("saved")
            .yes()
            .no("reboot")
            .button("Restart CPUs")
            .cancel()
            .text("Lab presets")
            .cancel()
            .path("/tmp/fw/zpdu_262_PL0456.bin")
            .cancel()
            .path("/tmp/KVSTReport.zip")
            .path("/tmp/backups");

        UiPrompts::popup(nullptr, "A report has been saved to /tmp/x.zip");
        QVERIFY(UiPrompts::confirm(nullptr, "Delete?"));
        QVERIFY(!UiPrompts::confirm(nullptr, "Are you sure you want to reboot all selected devices."));
        QCOMPARE(UiPrompts::choice(nullptr, "Registers to be written require a reboot", "Restart?", "Cancel",
                                   "Restart CPUs"),
                 QString("Restart CPUs"));
        // A cancelled choice returns the caption of its cancel button, while the text and file
        // boxes below return an empty optional.
        QCOMPARE(
            UiPrompts::choice(nullptr, "Import map selection menu", "Import?", "Cancel", "Select folder"),
            QString("Cancel"));
        QCOMPARE(UiPrompts::getText(nullptr, "New preset", "Enter new preset name:"),
                 std::optional<QString>("Lab presets"));
        QCOMPARE(UiPrompts::getText(nullptr, "New preset", "Enter new preset name:"),
                 std::optional<QString>());
        const auto file = UiPrompts::selectFile(nullptr, "bin", "/tmp/fw");
        QVERIFY(file.has_value());
        // The pair holds the full path first and the bare file name second.
        QCOMPARE(file->first, QString("/tmp/fw/zpdu_262_PL0456.bin"));
        QCOMPARE(file->second, QString("zpdu_262_PL0456.bin"));
        QVERIFY(!UiPrompts::selectFile(nullptr, "xlsx").has_value());
        QCOMPARE(UiPrompts::selectDir(nullptr, "KVSTReport", "ZIP"),
                 std::optional<QString>("/tmp/KVSTReport.zip"));
        QCOMPARE(UiPrompts::selectFolder(nullptr, "Choose a folder", QDir::homePath()),
                 std::optional<QString>("/tmp/backups"));
        // Nothing may be left over: an unused answer would mean that a box was not opened.
        QCOMPARE(script.pending(), 0);

        // The records stand in the order of the calls, so an index here is the number of the box:
        // 0 is the popup, 3 the first choice, 5 the first text, 7 the first file box, 9 the save
        // box.
        const QList<PromptRecord> asked = script.asked();
        QCOMPARE(asked.size(), 11);
        QCOMPARE(asked[0].kind, PromptKind::Information);
        QCOMPARE(asked[0].title, QString("Info"));
        QCOMPARE(asked[0].options, QStringList{"OK"});
        QCOMPARE(asked[1].title, QString("Confirm"));
        QCOMPARE(asked[1].options, (QStringList{"Yes", "No"}));
        QCOMPARE(asked[3].options, (QStringList{"Cancel", "Restart CPUs"}));
        QCOMPARE(asked[5].title, QString("New preset"));
        QCOMPARE(asked[5].text, QString("Enter new preset name:"));
        QCOMPARE(asked[7].kind, PromptKind::OpenFile);
        QCOMPARE(asked[7].title, QString("Open File"));
        QCOMPARE(asked[7].options, (QStringList{"/tmp/fw", "BIN(*.bin)"}));
        QCOMPARE(asked[9].kind, PromptKind::SaveFile);
        QCOMPARE(asked[9].title, QString("Choose save location"));
        // The suggested path is made of the home folder, the name and the type. The type was
        // passed as "ZIP" but becomes the suffix "zip", and only the filter's caption is in
        // capitals.
        QCOMPARE(asked[9].options, (QStringList{QDir::homePath() + "/KVSTReport.zip", "ZIP(*.zip)"}));
        QCOMPARE(asked[10].kind, PromptKind::Folder);
        QCOMPARE(asked[10].title, QString("Choose a folder"));

        // The information box logs its text; a cancelled chooser logs why nothing was chosen.
        QVERIFY(log.contains("A report has been saved to /tmp/x.zip"));
        QVERIFY(log.contains("Invalid file selection"));
        // The save box was answered, so its own message, which would carry the file name, must be
        // missing; the line found above comes from the cancelled file box.
        QVERIFY(!log.contains("Invalid file selection KVSTReport"));
    }

    void cancelledSaveChooserNamesTheFile() {
        hlapi::LogCapture log;
        ScriptedPrompts script;
        // One cancel for one save box: in this case the log line must carry the name and the type
        // that were asked for.
        script.cancel();
        QVERIFY(!UiPrompts::selectDir(nullptr, "KVSTReport", "zip").has_value());
        QVERIFY(log.contains("Invalid file selection KVSTReport zip"));
    }

    void fileFilters() {
        // The caption is in capitals and the pattern in small letters, whichever way the type is
        // written.
        QCOMPARE(UiPrompts::fileFilter("bin"), QString("BIN(*.bin)"));
        QCOMPARE(UiPrompts::fileFilter("XLSX"), QString("XLSX(*.xlsx)"));
    }

    // A box nobody answers would hang a headless test run; instead the run ends at once and says
    // which box it was. Checked in a child process, since the failure ends the process.
    void unansweredBoxesFailLoudly_data() {
        // The mode tells the child which branch of runChild() to take; the message is the part of
        // its error output that the parent looks for.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("message");
        QTest::newRow("unattended, no script") << "unattended"
                                               << "no scripted answer (unattended run)";
        QTest::newRow("script used up") << "exhausted"
                                        << "no scripted answer left";
        QTest::newRow("answer of another kind") << "mismatch"
                                                << "Scripted answer \"ok\" does not fit the box";
        QTest::newRow("unexpected text") << "text"
                                         << "lacks the scripted fragment \"reboot\"";
        QTest::newRow("unknown button") << "button"
                                        << "Scripted button is not one of the box's buttons";
    }

    void unansweredBoxesFailLoudly() {
        QFETCH(QString, mode);
        QFETCH(QString, message);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child is this same program. main() sees the variable and goes to runChild() instead
        // of running the tests, so the child starts no further children.
        env.insert("KVST_FORMS_CHILD", mode);
        // The offscreen platform lets the child create its QApplication where there is no display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        // A child that waits for a person after all would never end; after 60000 ms, one minute,
        // this check fails instead of the run hanging.
        QVERIFY(child.waitForFinished(60000));
        const QString err = QString::fromUtf8(child.readAllStandardError());
        // Ending by a crash or by a nonzero code both count as failing loudly. runChild() returns
        // 0 once a box has come back, so a box that was wrongly answered is noticed here.
        QVERIFY2(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0, qPrintable(err));
        QVERIFY2(err.contains(message), qPrintable(err));
        // This is the question that runChild() puts in its boxes; the two texts must stay the
        // same.
        QVERIFY2(err.contains("Delete the configuration?"), qPrintable(err));
    }

    void screenshots() {
        const QString dir = qEnvironmentVariable("KVST_SCREENSHOT_DIR");
        if (dir.isEmpty()) QSKIP("KVST_SCREENSHOT_DIR is not set");
        QVERIFY(QDir().mkpath(dir));
        // A failed check in here leaves the lambda but not the slot: the test is marked as failed,
        // and the remaining windows are still drawn.
        const auto save = [&](QWidget* window, const QString& name) {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window));
            QApplication::processEvents();
            // Rows sized to their contents need the final column widths, known once shown.
            for (QTableWidget* table : window->findChildren<QTableWidget*>()) table->resizeRowsToContents();
            // Gives the new row heights a moment to be laid out and painted before the picture is
            // taken.
            QTest::qWait(50);
            const QString path = QDir(dir).filePath(name + ".png");
            QVERIFY2(window->grab().save(path), qPrintable(path));
        };

        QMainWindow main;
        UiLoader::loadFormInto("Main.ui", &main);
        main.setWindowIcon(QIcon(dataFilePath("branding/logo.png")));
        get<QPushButton>(&main, "b_contact")->setText("Contact Varmolen");
        get<QLabel>(&main, "versionLabel")->setText("v1.0.0");
        // The main window itself, in its real states, is drawn by test_window_screens.
        get<QStackedWidget>(&main, "s_interfaces")->setCurrentIndex(2);
        // The ring graph of the device cache fixture with four rings.
        GraphSettings graphSettings;
        // The handler is declared after the window and the settings it is given, so it is
        // destroyed before either of them.
        GraphHandler graph(&main, graphSettings.settings);
        graph.startGenerateGraph(fixtureDevices(graphSettings.settings, "rings.json"));
        const auto graphProgress = graph.getProgress();
        // The work goes on in the background, so the wait keeps the event loop running until a
        // state is set and nothing runs any more. The order after it matters: threads closed,
        // completion checked, and only then the graph drawn.
        QVERIFY(QTest::qWaitFor([&] { return graphProgress->getState() && !graphProgress->isRunning(); }));
        graphProgress->closeThreads();
        QVERIFY(graphProgress->isDone());
        graph.renderGraph();
        save(&main, "Main_graph");

        for (const FormSpec& expected : formSpecs()) {
            const QString file = expected.file;
            // The scan dialog's screenshots show the real dialog (test_network_scan_dialog).
            if (file == "Main.ui" || file == "NetworkScan.ui") continue;
            // A new dialog per form, so no widget or content of the previous picture carries over.
            QDialog dialog;
            UiLoader::loadFormInto(file, &dialog);
            // The content has to be in place before save(), which measures the row heights and
            // takes the picture.
            fillExample(file, &dialog);
            // The picture is named after the form without its suffix: "Write.ui" becomes
            // Write.png.
            save(&dialog, file.section('.', 0, 0));
        }
    }
};

// The child modes of unansweredBoxesFailLoudly: each asks a box that nobody may answer.
static int runChild(const QString& mode) {
    const QString text = "Delete the configuration?";
    if (mode == "unattended") {
        // initTestCase() does not run in a child, so the mode is set here. The branch returns
        // before the script below is created, since this case is about having none.
        UiPrompts::setUnattended(true);
        UiPrompts::confirm(nullptr, text);
        return 0;
    }
    // Starts without answers. "exhausted" leaves it so and fails at its first box; the modes after
    // it add a single answer that does not suit.
    ScriptedPrompts script;
    if (mode == "exhausted") {
        UiPrompts::confirm(nullptr, text);
    } else if (mode == "mismatch") {
        // ok() belongs to an information box, while confirm() offers Yes and No.
        script.ok();
        UiPrompts::confirm(nullptr, text);
    } else if (mode == "text") {
        // The kind of answer is right, but "reboot" does not occur in the question.
        script.yes("reboot");
        UiPrompts::confirm(nullptr, text);
    } else if (mode == "button") {
        // The box offers "Cancel" and "Delete", so "Later" matches neither.
        script.button("Later");
        UiPrompts::choice(nullptr, "Confirm", text, "Cancel", "Delete");
    }
    // Reached when a box came back or the mode is unknown; the 0 then makes the parent's check of
    // the exit code fail.
    return 0;
}

// Written out in place of QTEST_MAIN because the child modes must branch off before Qt Test
// starts. The application object comes first, as the boxes and the tests both need it.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The mode travels in the environment and not on the command line, whose arguments go to Qt
    // Test as they are.
    const QString child = qEnvironmentVariable("KVST_FORMS_CHILD");
    if (!child.isEmpty()) return runChild(child);
    TestForms test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_forms.moc"
