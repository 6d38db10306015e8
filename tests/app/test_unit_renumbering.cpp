// The unit renumbering dialog against kvst-sim in-process over real sockets: proposals from each
// ring's highest address, validation with the yellow field, sending by hardware id with four
// read-back tries (green and red rows), "Close" and continue-anyway, and the main window's load
// repeated with the new unit addresses. Every master of this file lives on 127.0.136.x.
#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <set>

#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/window/user_interface.h"
#include "app/write/d_unit_renumbering.h"
#include "hlapi/clock.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/kvdm/register_helper.h"
#include "support/accessibility.h"
#include "support/modal_driver.h"
#include "window_site.h"

using namespace window_site;
using hlapi::Value;
using Entries = std::vector<std::pair<std::string, std::string>>;
using kvst::apptest::DialogHandle;
using kvst::apptest::require;

namespace {

// Drives the renumbering dialog through its widgets and compares what it shows with what happened
// in the simulated units. The first tests build DUnitRenumbering directly, mostly on a Ring whose
// units are already loaded, and click its buttons without running the dialog modally. They then
// check a row's colour, the entry in getResult() and the address the simulator holds. The last two
// start from UserInterface::networkScanned(), which opens the dialog itself and blocks on it, so a
// ModalDriver handler registered beforehand has to press the buttons.
template <class T>
T* get(const QWidget* root, const char* name) {
    return UiLoader::child<T>(root, QString::fromLatin1(name));
}

// Column 2 holds an edit field as a cell widget, not a table item. The result is null if the cell
// has no such widget.
QLineEdit* field(QWidget* dialog, int row) {
    return qobject_cast<QLineEdit*>(get<QTableWidget>(dialog, "t_overview")->cellWidget(row, 2));
}

// A row's state can be read only from its style sheet. Returns the first of the three colour
// constants found there, or an empty string for a row not coloured yet.
QString colourOf(QLineEdit* edit) {
    for (const char* rgba : {DUnitRenumbering::YELLOW, DUnitRenumbering::GREEN, DUnitRenumbering::RED})
        if (edit->styleSheet().contains(QLatin1String(rgba))) return QString::fromLatin1(rgba);
    return QString();
}

// The focused widget by object name, else by accessible name (the fields have none of the first).
QString focusName(QWidget* window) {
    QWidget* focused = window->focusWidget();
    if (!focused) return QStringLiteral("(none)");
    return focused->objectName().isEmpty() ? kvst::apptest::accessibleName(focused) : focused->objectName();
}

// A ring behind one master: loaded units 1 to 3 and two units not yet numbered.
struct Ring {
    // Address 0 marks the two units without a number. The highest loaded address is therefore 3,
    // the value the tests hand to the dialog, and the proposals begin at 4.
    explicit Ring(const std::string& address)
        : site(Value::array(
              {master(address,
                      {unit("mpdu", 1, "136-1-1"), unit("mpdu", 2, "136-1-2"), unit("mpdu", 3, "136-1-3"),
                       unit("mpdu", 0, "136-1-4"), unit("mpdu", 0, "136-1-5")},
                      false)})),
          manager(*settings.settings) {
        manager.loadInterfaces(site.targets());
    }
    kvst::sim::Master& m() const { return site.sim.master(0); }
    std::string address() const { return m().address(); }

    // The order counts: manager is built from settings and loads from site, so it comes last and
    // is destroyed first, while the simulator still exists.
    TestSettings settings;
    Site site;
    hlapi::DeviceManager manager;
};

// Asks the simulated unit rather than the dialog. An unknown hardware id gives -1, which stays
// distinct from 0, the address of a unit not yet numbered.
int addressOf(const kvst::sim::Master& m, const std::string& hardwareId) {
    const auto* unit = m.unitByHardwareId(hardwareId);
    return unit ? unit->address() : -1;
}

}  // namespace

class TestUnitRenumbering : public QObject {
    Q_OBJECT

    hlapi::ScopedClockScale clock{CLOCK_SCALE};

private slots:
    // A prompt without a scripted answer then ends the run instead of waiting for somebody to
    // click.
    void initTestCase() { UiPrompts::setUnattended(true); }

    // Two units behind a ring whose highest address is 7 are offered 8 and 9; a unit behind an
    // address without loaded units is offered 1.
    void proposalsCountOnFromTheHighestAddress() {
        const Entries entries{{"10.0.0.5", "1-2-3"}, {"10.0.0.6", "4-5-6"}, {"10.0.0.5", "1-2-4"}};
        QCOMPARE(DUnitRenumbering::proposals(entries, {{"10.0.0.5", 7}}), (std::vector<int>{8, 1, 9}));

        TestSettings s;
        hlapi::DeviceManager manager(*s.settings);
        // Only built and read here; nothing is pressed, so no simulator is needed.
        DUnitRenumbering dialog(entries, {{"10.0.0.5", 7}}, manager, {}, *s.settings);
        auto* table = get<QTableWidget>(&dialog, "t_overview");
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(table->columnCount(), 3);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("10.0.0.5"));
        QCOMPARE(table->item(1, 1)->text(), QStringLiteral("4-5-6"));
        QStringList shown;
        for (int r = 0; r < 3; ++r) shown << field(&dialog, r)->text();
        QCOMPARE(shown, QStringList({"8", "1", "9"}));
        QVERIFY(!field(&dialog, 0)->hasFrame());
        QCOMPARE(field(&dialog, 0)->alignment(), Qt::AlignCenter);
        QCOMPARE(get<QPushButton>(&dialog, "b_renumber")->text(), QStringLiteral("Renumber"));
        QVERIFY(dialog.getResult().empty());
    }

    // Validation stops at the first failing row with its message and a yellow field; rows sent
    // earlier stay sent; the corrected row is sent on the next press, then the button closes.
    void validationStopsAtTheYellowRow() {
        Ring ring("127.0.136.1");
        const std::string ip = ring.address();
        DUnitRenumbering dialog({{ip, "136-1-4"}, {ip, "136-1-5"}}, {{ip, 3}}, ring.manager,
                                ring.site.targets(), *ring.settings.settings);
        auto* renumber = get<QPushButton>(&dialog, "b_renumber");
        auto* anyway = get<QPushButton>(&dialog, "b_continueAnyway");
        QCOMPARE(field(&dialog, 0)->text(), QStringLiteral("4"));
        QCOMPARE(field(&dialog, 1)->text(), QStringLiteral("5"));
        // Address 2 belongs to the loaded unit 136-1-2, so row 1 fails, but only after row 0 has
        // been sent: rows are checked one at a time, not all in advance.
        field(&dialog, 1)->setText("2");

        ScriptedPrompts prompts;
        prompts.ok("New unit address (2) already exists in ring 127.0.136.1");
        renumber->click();
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(colourOf(field(&dialog, 0)), QString::fromLatin1(DUnitRenumbering::GREEN));
        // A row that was sent is locked, and later presses pass over it; the result at the end
        // holds it once.
        QVERIFY(!field(&dialog, 0)->isEnabled());
        QCOMPARE(colourOf(field(&dialog, 1)), QString::fromLatin1(DUnitRenumbering::YELLOW));
        QVERIFY(field(&dialog, 1)->isEnabled());
        QCOMPARE(addressOf(ring.m(), "136-1-4"), 4);
        QCOMPARE(renumber->text(), QStringLiteral("Renumber"));
        QVERIFY(renumber->isEnabled());
        QVERIFY(anyway->isEnabled());

        // 65536 and -1 lie just outside the range at either end. Text that is not a whole number,
        // the empty string included, gets the other message.
        const struct {
            const char* typed;
            const char* message;
        } refused[] = {{"65536", "New unit address (65536) out of bounds"},
                       {"-1", "New unit address (-1) out of bounds"},
                       {"abc", "Invalid input"},
                       {"", "Invalid input"},
                       {"7.5", "Invalid input"}};
        for (const auto& c : refused) {
            field(&dialog, 1)->setText(c.typed);
            prompts.ok(c.message);
            renumber->click();
            QVERIFY2(prompts.pending() == 0, c.typed);
            QCOMPARE(colourOf(field(&dialog, 1)), QString::fromLatin1(DUnitRenumbering::YELLOW));
        }
        // None of the refused values reached the unit.
        QCOMPARE(addressOf(ring.m(), "136-1-5"), 0);

        // 65535 is a unit address.
        field(&dialog, 1)->setText("65535");
        renumber->click();
        QCOMPARE(colourOf(field(&dialog, 1)), QString::fromLatin1(DUnitRenumbering::GREEN));
        QCOMPARE(addressOf(ring.m(), "136-1-5"), 65535);
        // The same button changes its role once no row is left to send: the next click accepts the
        // dialog.
        QCOMPARE(renumber->text(), QStringLiteral("Close"));
        // One box for the clash with address 2 and five for the refused inputs; the accepted 65535
        // asked nothing.
        QCOMPARE(prompts.asked().size(), 6);
        const auto& result = dialog.getResult();
        QCOMPARE(result.size(), size_t(2));
        QCOMPARE(result[0].hardwareId, QStringLiteral("136-1-4"));
        QCOMPARE(result[0].address, 4);
        QVERIFY(result[0].success);
        QCOMPARE(result[1].ip, QString::fromStdString(ip));
        QCOMPARE(result[1].address, 65535);
        QVERIFY(result[1].success);

        dialog.show();
        renumber->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // An empty hardware id cannot be sent.
    void missingHardwareIdIsAnUnexpectedError() {
        TestSettings s;
        hlapi::DeviceManager manager(*s.settings);
        // No simulator runs at this address; the row has to fail because of its empty id.
        DUnitRenumbering dialog({{"127.0.136.9", ""}}, {}, manager, {}, *s.settings);
        ScriptedPrompts prompts;
        prompts.ok("Unexpected error");
        get<QPushButton>(&dialog, "b_renumber")->click();
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(colourOf(field(&dialog, 0)), QString::fromLatin1(DUnitRenumbering::YELLOW));
    }

    // A unit that never answers at its new address turns red after four tries, and the dialog
    // still reaches "Close" once every row is sent. A failed read is not answered by sending the
    // address again.
    void unitThatNeverAnswersTurnsRed() {
        Ring ring("127.0.136.11");
        const std::string ip = ring.address();
        // The ring has no unit 136-1-9, so nothing takes over the proposed address 4 and every
        // read there goes unanswered. The existing unit 136-1-4 gets 5, which keeps its reads out
        // of the count for unit 4.
        DUnitRenumbering dialog({{ip, "136-1-9"}, {ip, "136-1-4"}}, {{ip, 3}}, ring.manager,
                                ring.site.targets(), *ring.settings.settings);
        // Drops the frames of the load, so that only those of the button press are counted.
        ring.m().clearReceived();
        ScriptedPrompts prompts;
        get<QPushButton>(&dialog, "b_renumber")->click();
        QCOMPARE(colourOf(field(&dialog, 0)), QString::fromLatin1(DUnitRenumbering::RED));
        QCOMPARE(colourOf(field(&dialog, 1)), QString::fromLatin1(DUnitRenumbering::GREEN));
        QCOMPARE(get<QPushButton>(&dialog, "b_renumber")->text(), QStringLiteral("Close"));
        // A silent unit opens no box; the red row and success == false report it.
        QCOMPARE(prompts.asked().size(), 0);
        QCOMPARE(dialog.getResult().size(), size_t(2));
        QVERIFY(!dialog.getResult()[0].success);
        QVERIFY(dialog.getResult()[1].success);

        // The register's address comes from the lookup table, so the count follows the table if it
        // changes.
        const uint16_t idaddr = hlapi::RegisterHelper::registerLookup("idaddr")->RegisterStart;
        int reads = 0, sets = 0;
        for (const auto& frame : ring.m().receivedFrames()) {
            if (frame.command == 0x20) ++sets;
            if (frame.command == 0x01 && frame.unit == 4 && frame.start == idaddr) ++reads;
        }
        QCOMPARE(reads, DUnitRenumbering::retries);
        // One send for each of the two rows; repeating the address for the silent unit would make
        // it more.
        QCOMPARE(sets, 2);
    }

    // Continuing anyway after a partial run returns an empty result.
    void continueAnywayGivesNoResult() {
        Ring ring("127.0.136.21");
        const std::string ip = ring.address();
        DUnitRenumbering dialog({{ip, "136-1-4"}, {ip, "136-1-5"}}, {{ip, 3}}, ring.manager,
                                ring.site.targets(), *ring.settings.settings);
        // Address 1 is in use by 136-1-1, so the run stops with row 0 sent and row 1 open.
        field(&dialog, 1)->setText("1");
        ScriptedPrompts prompts;
        prompts.ok("already exists in ring");
        get<QPushButton>(&dialog, "b_renumber")->click();
        // There is one result at this point, so the empty list below shows that continuing
        // discards it.
        QCOMPARE(dialog.getResult().size(), size_t(1));
        dialog.show();
        get<QPushButton>(&dialog, "b_continueAnyway")->click();
        QVERIFY(dialog.getResult().empty());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    // What a screen-reader user meets: the table lists each row's field as the cell it sits on
    // (editable text, named after its unit, its address as the value, the colour's meaning as
    // its description), beside the cells of the other columns and the headers, in one tree; before,
    // during and after a run.
    void accessibleInEveryState() {
        Ring ring("127.0.136.51");
        const std::string ip = ring.address();
        DUnitRenumbering dialog({{ip, "136-1-4"}, {ip, "136-1-5"}}, {{ip, 3}}, ring.manager,
                                ring.site.targets(), *ring.settings.settings);
        dialog.show();
        QStringList problems;
        const auto walk = [&problems, &dialog](const QString& state) {
            for (const QString& problem : kvst::apptest::accessibilityProblems(&dialog))
                problems << state + ": " + problem;
        };
        walk("proposals");
        auto* table = get<QTableWidget>(&dialog, "t_overview");
        QAccessibleInterface* tableNode = QAccessible::queryAccessibleInterface(table);
        QCOMPARE(tableNode->role(), QAccessible::Table);
        QCOMPARE(tableNode->text(QAccessible::Name), QStringLiteral("Units to renumber"));
        QAccessibleTableInterface* cells = tableNode->tableInterface();
        QVERIFY(cells);
        QCOMPARE(cells->rowCount(), 2);
        QCOMPARE(cells->columnCount(), 3);
        // One tree: the headers, then the cells row by row; each child's parent is the table.
        QCOMPARE(tableNode->childCount(), 9);
        QStringList children;
        for (int i = 0; i < tableNode->childCount(); ++i) {
            QAccessibleInterface* child = tableNode->child(i);
            QVERIFY(child);
            QCOMPARE(tableNode->indexOfChild(child), i);
            QCOMPARE(child->parent()->object(), static_cast<QObject*>(table));
            children << qAccessibleRoleString(child->role()) + QStringLiteral(" ") +
                            child->text(QAccessible::Name);
        }
        QCOMPARE(children, (QStringList{"ColumnHeader Ring IP address", "ColumnHeader Hardware ID",
                                        "ColumnHeader New unit address", "Cell " + QString::fromStdString(ip),
                                        "Cell 136-1-4", "EditableText New unit address of 136-1-4",
                                        "Cell " + QString::fromStdString(ip), "Cell 136-1-5",
                                        "EditableText New unit address of 136-1-5"}));
        // The field's cell is the field itself, and follows what is typed.
        QAccessibleInterface* editor = cells->cellAt(1, 2);
        QCOMPARE(editor->object(), static_cast<QObject*>(field(&dialog, 1)));
        QVERIFY(editor->state().editable);
        QCOMPARE(editor->text(QAccessible::Value), QStringLiteral("5"));
        QTest::keyClicks(field(&dialog, 1), "0");
        QCOMPARE(editor->text(QAccessible::Value), QStringLiteral("50"));
        QCOMPARE(
            cells->cellAt(1, 1)->tableCellInterface()->columnHeaderCells().value(0)->text(QAccessible::Name),
            QStringLiteral("Hardware ID"));
        // The walk reaches the fields on the table's cells: one without a name would be reported.
        field(&dialog, 1)->setAccessibleName(QString());
        QVERIFY(kvst::apptest::accessibilityProblems(&dialog).join('\n').contains("QLineEdit"));
        field(&dialog, 1)->setAccessibleName(QStringLiteral("New unit address of 136-1-5"));

        field(&dialog, 1)->setText("2");
        ScriptedPrompts prompts;
        prompts.ok("already exists in ring");
        get<QPushButton>(&dialog, "b_renumber")->click();
        walk("one sent, one refused");
        QCOMPARE(cells->cellAt(0, 2)->text(QAccessible::Description),
                 QStringLiteral("Renumbered and confirmed"));
        QVERIFY(cells->cellAt(0, 2)->state().disabled);
        QCOMPARE(cells->cellAt(1, 2)->text(QAccessible::Description),
                 "New unit address (2) already exists in ring " + QString::fromStdString(ip));
        field(&dialog, 1)->setText("6");
        get<QPushButton>(&dialog, "b_renumber")->click();
        walk("every row sent");
        QCOMPARE(cells->cellAt(1, 2)->text(QAccessible::Description),
                 QStringLiteral("Renumbered and confirmed"));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    // Tab reaches each row's field right after the table, its address selected so that typing
    // replaces it, then the buttons; a sent row's field is passed over. A refused row gets the
    // keyboard back with its address selected; once every row is sent, the close button has it.
    void tabReachesTheFields() {
        Ring ring("127.0.136.61");
        const std::string ip = ring.address();
        DUnitRenumbering dialog({{ip, "136-1-4"}, {ip, "136-1-5"}}, {{ip, 3}}, ring.manager,
                                ring.site.targets(), *ring.settings.settings);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto* table = get<QTableWidget>(&dialog, "t_overview");
        QCOMPARE(QApplication::focusWidget(), table);
        QTest::keyClick(table, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), field(&dialog, 0));
        QCOMPARE(field(&dialog, 0)->selectedText(), QStringLiteral("4"));
        // The field shows that it has the keyboard by a border (the style draws no frame around it).
        const QColor highlight = field(&dialog, 0)->palette().color(QPalette::Highlight);
        const auto edgeColour = [&dialog] {
            const QImage shown = field(&dialog, 0)->grab().toImage();
            return shown.pixelColor(0, shown.height() / 2);
        };
        QCOMPARE(edgeColour(), highlight);
        QStringList order;
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << focusName(&dialog);
        }
        QCOMPARE(order, (QStringList{"New unit address of 136-1-5", "b_continueAnyway", "b_renumber",
                                     "t_overview"}));
        QVERIFY(edgeColour() != highlight);

        QTest::keyClick(table, Qt::Key_Tab);
        QTest::keyClick(field(&dialog, 0), Qt::Key_Tab);
        QTest::keyClicks(field(&dialog, 1), "1");  // a loaded unit's address
        ScriptedPrompts prompts;
        prompts.ok("New unit address (1) already exists in ring");
        QTest::keyClick(field(&dialog, 1), Qt::Key_Enter);
        QCOMPARE(prompts.pending(), 0);
        QCOMPARE(QApplication::focusWidget(), field(&dialog, 1));
        QCOMPARE(field(&dialog, 1)->selectedText(), QStringLiteral("1"));
        QVERIFY(!field(&dialog, 0)->isEnabled());
        table->setFocus(Qt::TabFocusReason);
        QTest::keyClick(table, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), field(&dialog, 1));  // the sent row passed over
        QTest::keyClicks(field(&dialog, 1), "7");
        QTest::keyClick(field(&dialog, 1), Qt::Key_Enter);
        QCOMPARE(get<QPushButton>(&dialog, "b_renumber")->text(), QStringLiteral("Close"));
        QCOMPARE(QApplication::focusWidget(), get<QPushButton>(&dialog, "b_renumber"));
        QCOMPARE(addressOf(ring.m(), "136-1-5"), 7);
    }

    // Enter renumbers, with the focus in a field or the table, and closes once every row is sent;
    // Escape closes the dialog as its window frame does, keeping the rows sent so far. (A focused
    // button takes Enter itself: continue anyway closes with no result.)
    void enterRenumbersEscapeCloses_data() {
        QTest::addColumn<int>("host");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("sent");
        QTest::newRow("Enter in a field") << 71 << "field" << int(Qt::Key_Enter) << 2;
        QTest::newRow("Enter in the table") << 72 << "t_overview" << int(Qt::Key_Enter) << 2;

        QTest::newRow("Escape in a field") << 74 << "field" << int(Qt::Key_Escape) << 0;
        QTest::newRow("Escape in the table") << 75 << "t_overview" << int(Qt::Key_Escape) << 0;
        QTest::newRow("Enter on continue anyway") << 73 << "b_continueAnyway" << int(Qt::Key_Enter) << 0;
    }
    void enterRenumbersEscapeCloses() {
        QFETCH(int, host);
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(int, sent);
        Ring ring("127.0.136." + std::to_string(host));
        const std::string ip = ring.address();
        DUnitRenumbering dialog({{ip, "136-1-4"}, {ip, "136-1-5"}}, {{ip, 3}}, ring.manager,
                                ring.site.targets(), *ring.settings.settings);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QWidget* target = focus == "field" ? field(&dialog, 1) : get<QWidget>(&dialog, qPrintable(focus));
        target->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), target);
        ScriptedPrompts none;
        QTest::keyClick(target, Qt::Key(key));
        QCOMPARE(dialog.getResult().size(), size_t(sent));
        if (sent == 0) {
            QVERIFY(!dialog.isVisible());
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
            return;
        }
        QCOMPARE(addressOf(ring.m(), "136-1-5"), 5);
        QCOMPARE(get<QPushButton>(&dialog, "b_renumber")->text(), QStringLiteral("Close"));
        QVERIFY(dialog.isVisible());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // After a partial run Escape keeps what was sent, as the window frame does.
    void escapeAfterAPartialRunKeepsTheSentRows() {
        Ring ring("127.0.136.81");
        const std::string ip = ring.address();
        DUnitRenumbering dialog({{ip, "136-1-4"}, {ip, "136-1-5"}}, {{ip, 3}}, ring.manager,
                                ring.site.targets(), *ring.settings.settings);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        field(&dialog, 1)->setText("abc");
        ScriptedPrompts prompts;
        prompts.ok("Invalid input");
        QTest::keyClick(field(&dialog, 1), Qt::Key_Enter);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.getResult().size(), size_t(1));
        QCOMPARE(dialog.getResult()[0].hardwareId, QStringLiteral("136-1-4"));
    }

    // A load that finds clashing units opens the dialog with proposals after the ring's highest
    // address; once they are renumbered, the whole load runs again and lists every unit.
    void loadRepeatsWithTheNewAddresses() {
        TestSettings s;
        // Two units share address 2 and one has 0. Only the unit at 1 is free of trouble, so the
        // proposals start at 2 and the clashing pair is itself renumbered.
        Site site(Value::array({master("127.0.136.31",
                                       {unit("mpdu", 1, "136-3-1"), unit("mpdu", 2, "136-3-2"),
                                        unit("mpdu", 2, "136-3-3"), unit("mpdu", 0, "136-3-4")},
                                       false)}));
        ScriptedPrompts prompts;
        UserInterface ui(*s.settings);
        // Sets, because the order of the rows is not part of what is tested.
        std::set<QString> ids, proposed;
        kvst::apptest::ModalDriver driver;
        // Must be registered before the scan, which does not return while the dialog is open. The
        // first press sends all rows, the second closes the dialog.
        driver.on("UnitRenumbering.ui", [&](DialogHandle& d) {
            auto* table = d.child<QTableWidget>("t_overview");
            for (int r = 0; r < table->rowCount(); ++r) {
                ids.insert(table->item(r, 1)->text());
                proposed.insert(field(d.window(), r)->text());
            }
            d.press("b_renumber");
            require(d.child<QPushButton>("b_renumber")->text() == QStringLiteral("Close"), "every row sent");
            d.press("b_renumber");
        });
        ui.networkScanned(site.targets());
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        // Handled exactly once: the repeated load found nothing left to renumber.
        QCOMPARE(driver.handled(), QStringList{"UnitRenumbering.ui"});
        QCOMPARE(ids, (std::set<QString>{"136-3-2", "136-3-3", "136-3-4"}));
        QCOMPARE(proposed, (std::set<QString>{"2", "3", "4"}));
        QCOMPARE(prompts.asked().size(), 0);
        std::set<std::string> uids;
        // A device without a uid becomes an empty string, which fails the comparison below.
        for (const auto& device : ui.deviceManager().devices()) uids.insert(device->getUid().value_or(""));
        QCOMPARE(uids, (std::set<std::string>{"127.0.136.31#1", "127.0.136.31#2", "127.0.136.31#3",
                                              "127.0.136.31#4"}));
        QCOMPARE(get<QTableWidget>(&ui, "device_table")->rowCount(), 4);
    }

    // Continuing anyway leaves the clashing units as they are: no second load.
    void continueAnywayKeepsTheLoad() {
        TestSettings s;
        Site site(Value::array(
            {master("127.0.136.41", {unit("mpdu", 1, "136-4-1"), unit("mpdu", 0, "136-4-2")}, false)}));
        ScriptedPrompts prompts;
        UserInterface ui(*s.settings);
        kvst::apptest::ModalDriver driver;
        driver.on("UnitRenumbering.ui", [](DialogHandle& d) { d.press("b_continueAnyway"); });
        ui.networkScanned(site.targets());
        QCOMPARE(driver.handled(), QStringList{"UnitRenumbering.ui"});
        // Only 136-4-1 is listed; the unit at address 0 stays out of the load.
        QCOMPARE(ui.deviceManager().devices().size(), size_t(1));
        QCOMPARE(get<QTableWidget>(&ui, "device_table")->rowCount(), 1);
        // The simulated unit still has address 0, so closing the dialog this way sent it nothing.
        QCOMPARE(addressOf(site.sim.master(0), "136-4-2"), 0);
    }
};

QTEST_MAIN(TestUnitRenumbering)

#include "test_unit_renumbering.moc"
