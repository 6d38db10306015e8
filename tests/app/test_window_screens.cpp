// The main window in its real states, driven against the demo site (demo/site.json, moved to
// 127.0.137.x) in kvst-sim in-process: first start, a scan in progress, the renumbering dialog
// with a green, a red and a yellow row, the loaded site on the list tab, the empty state after a
// scan that found nothing. In every state, at the default width of 1180 px and at the 900 px
// minimum, every visible text fits its widget, and the list's action row fits the longest texts
// its buttons take while they work.
//
// With KVST_SCREENSHOT_DIR set, each state is also saved as a PNG there (scripts/screenshots runs
// this under Xvfb for people to look at).
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include "hlapi/clock.h"
#include "hlapi/device_manager.h"
#include "hlapi/log.h"
#include "ui_loader.h"
#include "ui_prompts.h"
#include "unit_renumbering_dialog.h"
#include "user_interface.h"
#include "window_site.h"

using namespace window_site;
using hlapi::Value;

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
            p = {{"dontUse", Value::array()}, {"webapi_port", m.webapiPort()}, {"webapi_user", "admin"},
                 {"webapi_pass", "demo-admin"}, {"ipapi_key", DEMO_KEY}};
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

// The width a push button's text (and icon) takes, and the width its style leaves for it.
std::pair<int, int> buttonTextWidths(QPushButton* button) {
    const QFontMetrics metrics(button->font());
    int text = 0;
    for (const QString& line : button->text().split(QLatin1Char('\n')))
        text = std::max(text, metrics.horizontalAdvance(line));
    if (!button->icon().isNull()) text += button->iconSize().width() + 4;
    QStyleOptionButton option;
    option.initFrom(button);
    option.rect = button->rect();
    const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    return {text, contents.width()};
}

// Every visible label and button text of the window fits its widget.
QStringList clippedTexts(QWidget* window) {
    QStringList clipped;
    const auto check = [&](QWidget* w, const QString& text, const QSize& hint) {
        if (!w->isVisibleTo(window) || text.isEmpty()) return;
        if (hint.width() > w->width() || hint.height() > w->height())
            clipped << QStringLiteral("%1 \"%2\": needs %3x%4, has %5x%6")
                           .arg(w->objectName(), text)
                           .arg(hint.width())
                           .arg(hint.height())
                           .arg(w->width())
                           .arg(w->height());
    };
    for (QLabel* label : window->findChildren<QLabel*>())
        if (!label->wordWrap() && label->pixmap(Qt::ReturnByValue).isNull())
            check(label, label->text(), label->sizeHint());
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        auto* push = qobject_cast<QPushButton*>(button);
        if (!push) {
            check(button, button->text(), button->sizeHint());
            continue;
        }
        // A push button's size hint is at least 80 wide whatever its text: measure the text.
        const auto [text, room] = buttonTextWidths(push);
        if (push->isVisibleTo(window) && !push->text().isEmpty() && text > room)
            clipped << QStringLiteral("%1 \"%2\": text %3 wide, room %4").arg(push->objectName(), push->text()).arg(text).arg(room);
    }
    return clipped;
}

}  // namespace

class TestWindowScreens : public QObject {
    Q_OBJECT

    hlapi::ScopedClockScale clock{CLOCK_SCALE};
    QString dir = qEnvironmentVariable("KVST_SCREENSHOT_DIR");

    // At both widths: nothing clipped; the picture saved when asked for.
    void capture(QWidget* window, const QString& name, const QList<int>& widths = {DEFAULT_WIDTH, MINIMUM_WIDTH}) {
        if (!window->isVisible()) {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window));
        }
        for (int width : widths) {
            window->resize(width, window->height());
            QApplication::processEvents();
            QTest::qWait(20);
            const QStringList clipped = clippedTexts(window);
            QVERIFY2(clipped.isEmpty(), qPrintable(name + " at " + QString::number(width) + ": " +
                                                   clipped.join(QStringLiteral("; "))));
            if (dir.isEmpty()) continue;
            const QString path = QDir(dir).filePath(QStringLiteral("%1_%2.png").arg(name).arg(width));
            QVERIFY2(window->grab().save(path), qPrintable(path));
        }
    }

private slots:
    void initTestCase() {
        UiPrompts::setUnattended(true);
        if (!dir.isEmpty()) QVERIFY(QDir().mkpath(dir));
    }

    void firstStartAndEmptyState() {
        TestSettings s;
        ScriptedPrompts prompts;
        UserInterface ui(*s.settings);
        ui.resize(DEFAULT_WIDTH, 760);
        capture(&ui, QStringLiteral("Main_start"));
        QCOMPARE(ui.minimumWidth(), MINIMUM_WIDTH);

        prompts.ok(UserInterface::NO_DEVICE_TEXT);
        ui.networkScanned({{"127.0.137.99", Value{{"dontUse", {"WEBAPI"}}, {"ipapi_key", DEMO_KEY}}}});
        QCOMPARE(prompts.pending(), 0);
        capture(&ui, QStringLiteral("Main_empty_after_scan"));
    }

    // A scan of the demo site whose last ring does not answer: the progress stays part-way.
    void scanInProgress() {
        TestSettings s(Value{{"ipapi_timeout", 100000}});
        Site site(demoMasters());
        kvst::sim::Faults faults;
        faults.ipapi.noReply = true;
        site.sim.master(4).setFaults(faults);
        ScriptedPrompts prompts;
        UserInterface ui(*s.settings);
        ui.resize(DEFAULT_WIDTH, 760);
        ui.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));
        hlapi::LogCapture log;
        bool shown = false;
        when(
            &ui,
            [&] {
                const auto status = ui.deviceManager().progress->getStatus();
                return status && status->progress >= 4 && ui.listLoadProgress() &&
                       get<QLabel>(&ui, "l_progress_interfaces")->text().contains("Evaluated");
            },
            [&] {
                QTest::qWait(50);
                QCOMPARE(get<QStackedWidget>(&ui, "s_interfaces")->currentIndex(), 1);
                capture(&ui, QStringLiteral("Main_scanning"));
                shown = true;
                get<QPushButton>(&ui, "b_graph_abort")->click();
            });
        when(
            &ui, [&] { return log.contains("DeviceManager aborted or an error occured"); },
            [&] { site.sim.stop(); });
        ui.networkScanned(demoTargets(site));
        QVERIFY(shown);
    }

    // The demo site's first load: three units to renumber. One is sent and confirmed (green), one
    // sits behind a ring that stopped answering (red), one is given an address its ring already
    // uses (yellow). Continuing anyway lists what was identified.
    void renumberingDialog() {
        TestSettings s(DEMO_COLUMNS);
        Site site(demoMasters());
        ScriptedPrompts prompts;
        prompts.ok("already exists in ring 127.0.137.25");
        UserInterface ui(*s.settings);
        ui.resize(DEFAULT_WIDTH, 760);
        ui.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));
        bool shown = false;
        whenModal<DUnitRenumbering>(&ui, [&](DUnitRenumbering* d) {
            auto* table = get<QTableWidget>(d, "t_overview");
            QCOMPARE(table->rowCount(), 3);
            QCOMPARE(table->item(0, 0)->text(), QStringLiteral("127.0.137.24"));
            QCOMPARE(table->item(2, 0)->text(), QStringLiteral("127.0.137.25"));
            qobject_cast<QLineEdit*>(table->cellWidget(2, 2))->setText(QStringLiteral("1"));
            kvst::sim::Faults faults;
            faults.ipapi.nakEverything = true;
            site.sim.master(4).setFaults(faults);
            get<QPushButton>(d, "b_renumber")->click();
            capture(d, QStringLiteral("UnitRenumbering_rows"), {d->width(), d->minimumWidth()});
            shown = true;
            get<QPushButton>(d, "b_continueAnyway")->click();
        });
        ui.networkScanned(demoTargets(site));
        QVERIFY(shown);
        QCOMPARE(prompts.pending(), 0);
    }

    // The whole demo site after its units are renumbered, on the list tab; the action row fits
    // the longest texts its buttons show while they work.
    void demoSiteLoaded() {
        TestSettings s(DEMO_COLUMNS);
        Site site(demoMasters());
        ScriptedPrompts prompts;
        UserInterface ui(*s.settings);
        ui.resize(DEFAULT_WIDTH, 760);
        ui.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));
        whenModal<DUnitRenumbering>(&ui, [](DUnitRenumbering* d) {
            get<QPushButton>(d, "b_renumber")->click();
            get<QPushButton>(d, "b_renumber")->click();
        });
        ui.networkScanned(demoTargets(site));
        QCOMPARE(ui.deviceManager().devices().size(), size_t(15));
        QCOMPARE(get<QTabWidget>(&ui, "tab_bar")->currentIndex(), 1);
        auto* table = get<QTableWidget>(&ui, "device_table");
        table->selectRow(1);
        capture(&ui, QStringLiteral("Main_list"), {DEFAULT_WIDTH});
        // The columns fill the table, short only of the cut-off fractions, or (with the fonts of
        // a platform that draws wider) they need more and the table scrolls.
        int sum = 0;
        for (int c = 0; c < table->columnCount(); ++c) sum += table->columnWidth(c);
        const int room = table->viewport()->width();
        if (table->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff) {
            QVERIFY2(sum <= room && sum > room - table->columnCount(), qPrintable(QStringLiteral("%1 of %2").arg(sum).arg(room)));
        } else {
            QVERIFY2(sum >= room, qPrintable(QStringLiteral("%1 of %2").arg(sum).arg(room)));
        }
        capture(&ui, QStringLiteral("Main_list"), {MINIMUM_WIDTH});

        const std::pair<const char*, const char*> longest[] = {
            {"b_list_reboot", "Rebooting... 99%"},   {"b_list_locate", "Locating... 99%"},
            {"b_list_locate_reset", "Resetting... 99%"}, {"b_list_firmwareupdate", "Firmware update..."}};
        for (const auto& [name, text] : longest) get<QPushButton>(&ui, name)->setText(QString::fromLatin1(text));
        get<QLabel>(&ui, "l_counter")->setText(QStringLiteral("999 device(s) selected\nTotal: 999"));
        QVERIFY(ui.centralWidget()->minimumSizeHint().width() <= MINIMUM_WIDTH);
        capture(&ui, QStringLiteral("Main_list_longest_texts"), {MINIMUM_WIDTH});
    }
};

QTEST_MAIN(TestWindowScreens)

#include "test_window_screens.moc"
