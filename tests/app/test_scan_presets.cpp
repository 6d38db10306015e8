// The scan presets of the network scan dialog, driven through its picker and buttons: saving in
// order and the recency list, the separator, reopening, the modified state and its question,
// names that cannot be saved, removal with the legacy file and by the Delete key, Enter in the
// picker, and the storage (secrets only in the credential store). No network: no scan here gets
// past its validation.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFont>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "app/common/credential_store.h"
#include "app/common/settings.h"
#include "app/common/ui_prompts.h"
#include "app/scan/d_network_scan.h"
#include "app/scan/scan_preset_model.h"
#include "support/focus_walk.h"
#include "support/modal_driver.h"
#include "support/test_folders.h"
#include "test_files.h"

using kvst::apptest::DialogHandle;

namespace {

QString password(const QString& name) {
    return "pw-" + name + "-secret";
}
// Cuts the text to exactly 16 characters while the name stays in front: "A" gives A-key-0123456789
// and "B2" gives B2-key-012345678. A name of 16 or more characters would fill the key alone, and
// names with the same start would then share one.
QString key(const QString& name) {
    return (name + "-key-0123456789abcdef").left(16);
}

// The picker's rows as shown: names, "---" for the separator.
QStringList pickerRows(const DNetworkScan& dialog) {
    // The separator takes up a row of its own, so an index in this list is also the row to pass to
    // presetAt().
    QStringList rows;
    for (int row = 0; row < dialog.presets().rowCount(); ++row)
        rows << (dialog.presets().isSeparator(row) ? QStringLiteral("---")
                                                   : dialog.presets().item(row)->text());
    return rows;
}

// Reads the modified state from what the user sees: the name in the picker is italic while the
// fields differ from the chosen preset. The picker must be editable, as lineEdit() is null
// otherwise.
bool italic(DialogHandle& d) {
    return d.child<QComboBox>("i_login_picker")->lineEdit()->font().italic();
}

}  // namespace

class TestScanPresets : public QObject {
    Q_OBJECT

    std::unique_ptr<kvst::apptest::TestDataFolders> folders;
    // Declared after the folders, so it is destroyed before them if cleanup() has not already done
    // so.
    std::unique_ptr<Settings> settings;

    // Every call builds a new dialog over the same settings object. Destroying one dialog and
    // calling this again is how the tests reopen it and see what was really stored.
    std::unique_ptr<DNetworkScan> open() {
        auto dialog = std::make_unique<DNetworkScan>(*settings);
        dialog->show();
        return dialog;
    }

    static void saveAs(DialogHandle& d, const QString& name) {
        d.fill("i_login_picker", name)
            .fill("f_ip", "10.9.9." + QString::number(name.at(0).unicode()))
            .fill("f_user", "user" + name)
            .fill("f_password", password(name))
            .fill("f_http_port", "8080")
            .fill("f_rc4", key(name))
            .press("btn_preset_add");
    }

    // Asked once: a round trip through the store shows that it keeps what it is given.
    static bool credentialStoreAvailable() {
        // The static local runs the probe on the first call and keeps the answer for the rest of
        // the process. A store counts as usable only if the written text can be read back, not
        // merely if the write reports success.
        static const bool available = [] {
            QString error;
            const bool ok = CredentialStore::write("probe", "probe", &error) &&
                            CredentialStore::read("probe", &error).value_or(QString()) == "probe";
            // Runs whether or not the probe succeeded, so that a write whose read-back failed is
            // cleaned up too.
            CredentialStore::remove("probe");
            if (!ok) qWarning("No usable credential store: %s", qPrintable(error));
            return ok;
        }();
        return available;
    }

private slots:
    void initTestCase() {
        UiPrompts::setUnattended(true);
        DNetworkScan::setLocalAddressSource([] { return std::optional<QString>("172.16.9.200"); });
    }

    // Qt Test calls this before every test function and again for each data row, so each starts
    // with new folders and no saved presets.
    void init() {
        folders = std::make_unique<kvst::apptest::TestDataFolders>();
        settings = folders->settings();
    }
    // The settings go first, while the folder that holds their file still exists.
    void cleanup() {
        settings.reset();
        folders.reset();
    }

    void defaultPresetIsTheLocalNetwork() {
        auto dialog = open();
        DialogHandle d(dialog.get());
        QCOMPARE(d.child<QComboBox>("i_login_picker")->currentText(), QString("Default"));
        QCOMPARE(d.child<QLineEdit>("f_ip")->text(), QString("172.16.9.0/24"));
        QCOMPARE(d.child<QLineEdit>("f_http_port")->text(), QString("80"));
        QCOMPARE(d.child<QLineEdit>("f_user")->text(), QString());
        QCOMPARE(pickerRows(*dialog), QStringList{"Default"});  // no recent presets, no separator
        // The handle above refers to this dialog and must not be used from here on; the reopened
        // dialog gets a handle of its own.
        dialog.reset();
        // With no local address to derive a network from, the Default preset falls back to the
        // loopback address.
        DNetworkScan::setLocalAddressSource([] { return std::nullopt; });
        dialog = open();
        QCOMPARE(DialogHandle(dialog.get()).child<QLineEdit>("f_ip")->text(), QString("127.0.0.1"));
        // The source is static and outlives this test, so the address set in initTestCase is put
        // back for the tests that follow.
        DNetworkScan::setLocalAddressSource([] { return std::optional<QString>("172.16.9.200"); });
    }

    void savedInOrderAndReopened() {
        if (!credentialStoreAvailable()) QSKIP("no credential store");
        const QStringList names = {"A", "B", "C", "D", "E", "F"};
        // Only five presets count as recent. Saving F as the sixth pushes out A, the oldest, which
        // moves below the separator; the other five stand newest first under Default.
        const QStringList expected = {"Default", "F", "E", "D", "C", "B", "---", "A"};
        {
            auto dialog = open();
            DialogHandle d(dialog.get());
            for (const QString& name : names) saveAs(d, name);
            QCOMPARE(pickerRows(*dialog), expected);
            // The recency list runs from oldest to newest, the reverse of the picker.
            QCOMPARE(dialog->presets().recently_used(), (QStringList{"B", "C", "D", "E", "F"}));
            // The newest preset is selected, upright.
            QCOMPARE(d.child<QComboBox>("i_login_picker")->currentText(), QString("F"));
            QVERIFY(!italic(d));
            // Priority counts down from the newest: F in row 1 has 5 and B in row 5 has 1. Row 6
            // is the separator, and A in row 7 is no longer recent, so it has 0.
            QCOMPARE(dialog->presets().presetAt(1)->priority(), 5);
            QCOMPARE(dialog->presets().presetAt(5)->priority(), 1);
            QCOMPARE(dialog->presets().presetAt(7)->priority(), 0);
        }
        // The first dialog is gone at the end of its block, so these rows can come only from
        // storage.
        auto dialog = open();
        DialogHandle d(dialog.get());
        QCOMPARE(pickerRows(*dialog), expected);
        // Choosing a preset fills every field, its secrets from the credential store.
        d.choose("i_login_picker", "C");
        QCOMPARE(d.child<QLineEdit>("f_ip")->text(), QString("10.9.9.67"));
        QCOMPARE(d.child<QLineEdit>("f_user")->text(), QString("userC"));
        QCOMPARE(d.child<QLineEdit>("f_password")->text(), password("C"));
        QCOMPARE(d.child<QLineEdit>("f_rc4")->text(), key("C"));
        QVERIFY(!italic(d));
    }

    void modifiedPresetIsAskedAboutBeforeTheScan() {
        if (!credentialStoreAvailable()) QSKIP("no credential store");
        auto dialog = open();
        DialogHandle d(dialog.get());
        for (const char* name : {"A", "B", "C"}) saveAs(d, name);
        // Choosing a preset does not make it recent: A is still the last of the three when the
        // rows are compared below.
        d.choose("i_login_picker", "A");
        // Typing the old value back leaves the name upright.
        d.fill("f_user", "someone");
        QVERIFY(italic(d));
        d.fill("f_user", "userA");
        QVERIFY(!italic(d));
        // An empty port serves two purposes: it modifies the preset, and it makes validation fail,
        // so that pressing scan never starts one.
        d.fill("f_http_port", "");
        QVERIFY(italic(d));
        {
            // No: the scan goes on unsaved (and stops at the empty port).
            ScriptedPrompts prompts;
            // The question about saving comes before the check of the input, so both prompts are
            // scripted in that order.
            prompts.no(DNetworkScan::PRESET_MODIFIED_MESSAGE).ok(DNetworkScan::INVALID_INPUT_MESSAGE);
            d.press("b_scan");
            QCOMPARE(prompts.pending(), 0);
            QCOMPARE(prompts.asked()[0].title, QString("Save"));
            QCOMPARE(prompts.asked()[0].kind, PromptKind::Question);
            QVERIFY(italic(d));
            // Declining changes neither the preset nor the order. With fewer than six presets all
            // of them are recent, and the separator stands last with nothing below it.
            QCOMPARE(pickerRows(*dialog), (QStringList{"Default", "C", "B", "A", "---"}));
        }
        {
            // Yes: saved, and the newest.
            ScriptedPrompts prompts;
            prompts.yes(DNetworkScan::PRESET_MODIFIED_MESSAGE).ok(DNetworkScan::INVALID_INPUT_MESSAGE);
            d.press("b_scan");
            QCOMPARE(prompts.pending(), 0);
        }
        QVERIFY(!italic(d));
        QCOMPARE(pickerRows(*dialog), (QStringList{"Default", "A", "C", "B", "---"}));
        // Saving happens before validation, so the empty port is stored even though the scan then
        // refuses it.
        QCOMPARE(dialog->presets().presetAt(1)->presetData().value("webapi_port").toString(), QString());
        QVERIFY(d.child<QLineEdit>("f_ip")->isEnabled());  // validation failed: back to idle
        // Saving under an existing name replaced it: still three presets in the file.
        QCOMPARE(settings->readScanPresets().size(), size_t(3));
    }

    void namesThatCannotBeSaved_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("Default") << "Default";
        // Three spaces are not an empty string, so this row shows that a name of nothing but
        // blanks is refused as well.
        QTest::newRow("blank") << "   ";
    }
    void namesThatCannotBeSaved() {
        QFETCH(QString, name);
        auto dialog = open();
        DialogHandle d(dialog.get());
        ScriptedPrompts prompts;
        prompts.ok(DNetworkScan::PRESET_NAME_MESSAGE);
        d.fill("i_login_picker", name).fill("f_user", "admin").press("btn_preset_add");
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(prompts.asked()[0].title, QString("Save preset"));
        QCOMPARE(prompts.asked()[0].kind, PromptKind::Information);
        QCOMPARE(pickerRows(*dialog), QStringList{"Default"});
        QCOMPARE(settings->readScanPresets().size(), size_t(0));
    }

    void removalRewritesBothStores() {
        if (!credentialStoreAvailable()) QSKIP("no credential store");
        auto dialog = open();
        DialogHandle d(dialog.get());
        for (const char* name : {"A", "B", "C"}) saveAs(d, name);
        {
            // The Default preset cannot be removed: the button brings only a warning, and the row
            // is still there in the comparison below.
            ScriptedPrompts prompts;
            prompts.ok(DNetworkScan::PRESET_DEFAULT_REMOVE_MESSAGE);
            d.choose("i_login_picker", "Default").press("btn_preset_remove");
            QCOMPARE(prompts.asked()[0].kind, PromptKind::Warning);
            QCOMPARE(prompts.asked()[0].title, QString());
        }
        d.choose("i_login_picker", "B").press("btn_preset_remove");
        QCOMPARE(pickerRows(*dialog), (QStringList{"Default", "C", "A", "---"}));
        // Only the saved presets A and C are counted; Default is not stored.
        QCOMPARE(settings->value("scan-presets/size").toInt(), 2);
        // The fallback "x" has a length of 1, so a read that returns no value fails this check. It
        // passes only if the read succeeds and gives empty text for the removed password.
        QVERIFY(
            !CredentialStore::read(CredentialStore::itemName("B", "webapi_password")).value_or("x").size());
        // The picker shows a preset again, and the fields are its own.
        const ScanPresetItem* shown =
            dialog->presets().presetAt(d.child<QComboBox>("i_login_picker")->currentIndex());
        QVERIFY(shown != nullptr);
        QCOMPARE(dialog->fieldTexts(), shown->toFields());

        // Parsing and dumping both sides leaves white space out of the comparison; the layout is
        // checked on the raw text below. Recency is numbered anew without a gap: once B is gone, A
        // has 1 and C has 2.
        const hlapi::Value legacy =
            hlapi::Value::parse(readAll(folders->appData("rememberme.json")).toStdString());
        QCOMPARE(QString::fromStdString(legacy.dump()),
                 QString::fromStdString(
                     hlapi::Value::parse(R"({"A": {"ip_input": "10.9.9.65", "name": "A", "recently-used": 1,
                                                   "webapi_port": "8080", "webapi_user": "userA"},
                                             "C": {"ip_input": "10.9.9.67", "name": "C", "recently-used": 2,
                                                   "webapi_port": "8080", "webapi_user": "userC"}})")
                         .dump()));
        // Two-space indentation, keys sorted.
        QVERIFY(readAll(folders->appData("rememberme.json")).startsWith("{\n  \"A\": {\n    \"ip_input\""));
    }

    // Delete removes a preset wherever it cannot mean deleting text, with the Remove button's
    // refusal for "Default"; anywhere else it edits the picker's text as in any field. The
    // picker starts at "B" of Default, C, B, A (with f_user edited, to see whether the fields
    // change). place: "picker" with the cursor at the end of the name as chosen, "picker
    // selected" (tabbed in: all selected), "picker start" (cursor before the name), "picker
    // typed" (the name "A" typed over it), or "list" with a row highlighted.
    void deleteRemovesAPreset_data() {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("preset");  // chosen instead of B (picker), highlighted (list)
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QStringList>("rows");  // afterwards
        QTest::addColumn<QString>("text");      // of the picker afterwards
        QTest::addColumn<bool>("refused");
        const QStringList all = {"Default", "C", "B", "A", "---"};
        const QStringList withoutB = {"Default", "C", "A", "---"};
        const auto row = [](const char* name, const char* place, const char* preset, int modifiers,
                            const QStringList& rows, const char* text, bool refused) {
            QTest::newRow(name) << place << preset << modifiers << rows << text << refused;
        };
        // The picker then shows the row that took the removed one's place.
        row("picker, name as chosen", "picker", "", 0, withoutB, "A", false);
        row("picker, keypad Delete", "picker", "", int(Qt::KeypadModifier), withoutB, "A", false);
        row("picker, all selected", "picker selected", "", 0, all, "", false);
        row("picker, cursor at the start", "picker start", "", 0, all, "", false);
        row("picker, another name typed", "picker typed", "", 0, all, "A", false);
        row("picker, Default", "picker", "Default", 0, all, "Default", true);
        row("list, Delete", "list", "C", 0, {"Default", "B", "A", "---"}, "B", false);
        row("list, Shift+Delete", "list", "A", int(Qt::ShiftModifier), {"Default", "C", "B", "---"}, "B",
            false);
        row("list, the shown one", "list", "B", 0, withoutB, "A", false);
        row("list, Default", "list", "Default", 0, all, "B", true);
    }
    void deleteRemovesAPreset() {
        QFETCH(QString, place);
        QFETCH(QString, preset);
        QFETCH(int, modifiers);
        QFETCH(QStringList, rows);
        QFETCH(QString, text);
        QFETCH(bool, refused);
        if (!credentialStoreAvailable()) QSKIP("no credential store");
        auto dialog = open();
        DialogHandle d(dialog.get());
        for (const char* name : {"A", "B", "C"}) saveAs(d, name);
        auto* picker = d.child<QComboBox>("i_login_picker");
        d.choose("i_login_picker", place == "picker" && !preset.isEmpty() ? preset : "B");
        d.fill("f_user", "edited");
        const ScanFields before = dialog->fieldTexts();
        QVERIFY(kvst::apptest::focusByKeyboard(picker));
        QLineEdit* name = picker->lineEdit();
        if (place == "picker") name->deselect();  // as after choosing with the arrow keys
        if (place == "picker start") QTest::keyClick(picker, Qt::Key_Home);
        if (place == "picker typed") d.fill("i_login_picker", "A");
        QWidget* target = picker;
        if (place == "list") {
            QTest::keyClick(picker, Qt::Key_Down, Qt::AltModifier);
            QTRY_VERIFY(picker->view()->isVisible());
            // The window system's notes of the list opening, before it closes again.
            QApplication::processEvents();
            picker->view()->setCurrentIndex(picker->model()->index(picker->findText(preset), 0));
            target = picker->view();
        }
        QCOMPARE(QApplication::focusWidget(), target);
        ScriptedPrompts prompts;
        if (refused) prompts.ok(DNetworkScan::PRESET_DEFAULT_REMOVE_MESSAGE);
        QTest::keyClick(target, Qt::Key_Delete, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(prompts.pending(), 0);
        if (refused) {
            QCOMPARE(prompts.asked()[0].kind, PromptKind::Warning);
            QCOMPARE(prompts.asked()[0].title, QString());
        } else {
            QVERIFY(prompts.asked().isEmpty());
        }
        QCOMPARE(pickerRows(*dialog), rows);
        QCOMPARE(picker->currentText(), text);
        QTRY_VERIFY(!picker->view()->isVisible());
        QCOMPARE(QApplication::focusWidget(), picker);
        const bool removed = rows != QStringList{"Default", "C", "B", "A", "---"};
        QCOMPARE(settings->value("scan-presets/size").toInt(), removed ? 2 : 3);
        // A removal shows the new current preset's fields; anything else leaves them as they were.
        if (removed) {
            QCOMPARE(dialog->fieldTexts(), dialog->presets().presetAt(picker->currentIndex())->toFields());
        } else {
            QCOMPARE(dialog->fieldTexts(), before);
        }
    }

    // Enter in the picker is not kept by it: it starts the scan. A typed name of another preset
    // is chosen first, as when the keyboard leaves the picker (the combo box's own rule), so the
    // scan has that preset's fields: here "Portless", which fails at its empty port.
    void enterInThePickerChoosesTheTypedPresetAndScans() {
        if (!credentialStoreAvailable()) QSKIP("no credential store");
        auto dialog = open();
        DialogHandle d(dialog.get());
        d.fill("i_login_picker", "Portless")
            .fill("f_ip", "10.0.0.1")
            .fill("f_user", "u")
            .fill("f_password", "p")
            .fill("f_http_port", "")
            .fill("f_rc4", key("P"))
            .press("btn_preset_add");
        const ScanFields portless = dialog->fieldTexts();
        d.choose("i_login_picker", "Default");
        QVERIFY(kvst::apptest::focusByKeyboard(d.child<QComboBox>("i_login_picker")));
        {
            ScriptedPrompts prompts;
            prompts.no(DNetworkScan::NO_WEBAPI_MESSAGE);
            d.key(Qt::Key_Return);
            QCOMPARE(prompts.pending(), 0);
        }
        d.fill("i_login_picker", "Portless");
        ScriptedPrompts prompts;
        prompts.ok(DNetworkScan::INVALID_INPUT_MESSAGE);
        d.key(Qt::Key_Return);
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(prompts.asked().size(), 1);
        QCOMPARE(dialog->fieldTexts(), portless);
        QCOMPARE(d.child<QComboBox>("i_login_picker")->currentText(), QString("Portless"));
        QVERIFY(dialog->isVisible());
        QCOMPARE(kvst::apptest::focusedName(dialog.get()), QString("i_login_picker"));
    }

    // After saving, choosing, modifying and removing, neither file holds a secret.
    void noSecretInAnyFile() {
        if (!credentialStoreAvailable()) QSKIP("no credential store");
        {
            auto dialog = open();
            DialogHandle d(dialog.get());
            for (const char* name : {"A", "B", "C", "D"}) saveAs(d, name);
            // Saves B again under its own name with another password, so the old and the new one
            // must both be missing from the files.
            d.choose("i_login_picker", "B").fill("f_password", password("B2")).press("btn_preset_add");
            d.choose("i_login_picker", "A").press("btn_preset_remove");
        }
        // The file is read directly below, not through the settings object, so pending changes
        // must be written out first.
        settings->sync();
        const QString ini = readAll(settings->fileName());
        const QString legacy = readAll(folders->appData("rememberme.json"));
        // These two checks show that the files were written and read. Without them, the searches
        // for secrets would also pass on empty text.
        QVERIFY(ini.contains("webapi_user=userB"));
        QVERIFY(legacy.contains("userB"));
        // The list includes the password B had before the change and the secrets of the removed A.
        for (const char* name : {"A", "B", "B2", "C", "D"}) {
            for (const QString& secret : {password(name), key(name)}) {
                QVERIFY2(!ini.contains(secret), qPrintable(secret));
                QVERIFY2(!legacy.contains(secret), qPrintable(secret));
            }
        }
        QVERIFY(!legacy.contains("webapi_password") && !legacy.contains("ipapi_rc4_key"));
        QCOMPARE(CredentialStore::read(CredentialStore::itemName("B", "webapi_password")).value_or(QString()),
                 password("B2"));
    }

    // Stored entries: the five with the highest recency become the recent ones in stored order;
    // "x" and beyond-five recency load as plain presets, ordered by name.
    void loadingFromSettings() {
        hlapi::Value stored = hlapi::Value::array();
        const std::vector<std::pair<const char*, const char*>> entries = {
            {"r1", "1"}, {"r9", "9"}, {"plain", "0"}, {"r4", "4"}, {"xx", "x"},
            {"r2", "2"}, {"r7", "7"}, {"r3", "3"},    {"Big", ""}};
        for (const auto& [name, recency] : entries)
            stored.push_back({{"name", name}, {"ip_input", "10.0.0.1"}, {"recently-used", recency}});
        // A failed write is accepted only where there is no usable credential store.
        QVERIFY(settings->writeScanPresets(stored) || !credentialStoreAvailable());
        ScanPresetModel model(settings.get());
        model.load_from_settings();
        // Six entries have a number above zero, one more than fits, so r1 with the lowest drops
        // out.
        QCOMPARE(model.recently_used(), (QStringList{"r2", "r3", "r4", "r7", "r9"}));
        QStringList order;
        for (int row = 0; row < model.rowCount(); ++row) order << model.presetAt(row)->name();
        // The model alone adds neither Default nor a separator: nine stored entries give nine
        // rows. The recent ones come newest first, then the rest by name, with r1 among them.
        QCOMPARE(order, (QStringList{"r9", "r7", "r4", "r3", "r2", "Big", "plain", "r1", "xx"}));
        // The stored number only sets the rank; r9 is loaded with priority 5, not 9.
        QCOMPARE(model.presetAt(0)->priority(), 5);
        QCOMPARE(model.presetAt(6)->priority(), 0);
        // Missing keys read as empty text.
        QCOMPARE(model.presetAt(0)->presetData().value("webapi_user").toString(), QString());
        // Looking up a missing key would give empty text too, so the check above cannot tell the
        // two apart; this one shows that the key exists.
        QVERIFY(model.presetAt(0)->presetData().contains("webapi_user"));

        QVERIFY_EXCEPTION_THROWN(model.update_preset("nobody", {}), std::invalid_argument);
        // The macro above checks only the type of the exception, so a second call is needed to
        // check its message.
        try {
            model.update_preset("nobody", {});
        } catch (const std::invalid_argument& e) {
            QCOMPARE(QString(e.what()), QString("'nobody' not found in presets."));
        }
    }

    void modelWithoutSettings() {
        ScanPresetModel model(nullptr);
        model.load_from_settings();
        QCOMPARE(model.rowCount(), 0);
        // Seven presets are added as recent, but only the last five stay so; a and b remain in the
        // model as plain ones.
        for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) model.add_preset(name, {}, true);
        QCOMPARE(model.recently_used(), (QStringList{"c", "d", "e", "f", "g"}));
        // The name exists already, so the row count stays at seven while c moves from the oldest
        // recent place to the newest.
        model.add_preset("c", {{"ip_input", "10.0.0.3"}}, false);  // an update: the newest now
        QCOMPARE(model.recently_used().last(), QString("c"));
        QCOMPARE(model.rowCount(), 7);
        model.remove_preset(model.rowOf("c"));
        // The free place is not filled: neither a nor b becomes recent again.
        QCOMPARE(model.recently_used(), (QStringList{"d", "e", "f", "g"}));
        QVERIFY(!model.names().contains("c"));
        // Having no settings to write to counts as success, not as a failed save.
        QVERIFY(model.save_to_settings());
    }
};

// Creates the application object that the widgets need and then runs the private slots.
QTEST_MAIN(TestScanPresets)
#include "test_scan_presets.moc"
