// The reload options dialog by keyboard and assistive technology: every control named, Tab in
// reading order, Space toggling the boxes, Enter reloading with the boxes as they are from any
// box or the Reload button, Escape and Enter on Cancel giving no result; and run modally with
// key presses only.
#include <QTest>

#include <algorithm>

#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/window/d_reload_options.h"
#include "support/accessibility.h"
#include "support/focus_walk.h"
#include "support/modal_driver.h"

using kvst::apptest::DialogHandle;

namespace {

const QStringList READING = {"c_reset", "c_reload", "c_rescan", "b_execute", "b_cancel"};

// "reset,reload,rescan" of the checked boxes, "none" for no result.
QString resultText(const DReloadOptions& dialog) {
    if (!dialog.getResult()) return QStringLiteral("none");
    QStringList on;
    if (dialog.getResult()->reset) on << "reset";
    if (dialog.getResult()->reload) on << "reload";
    if (dialog.getResult()->rescan) on << "rescan";
    return on.join(',');
}

}  // namespace

class TestReloadOptionsDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { UiPrompts::setUnattended(true); }

    void everyControlIsNamed() {
        DReloadOptions dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QStringList problems = kvst::apptest::accessibilityProblems(&dialog);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        const std::pair<const char*, const char*> names[] = {
            {"c_reset", "Reset connections"}, {"c_reload", "Reload device data (clear caches)"},
            {"c_rescan", "Rescan rings"},     {"b_execute", "Reload"},
            {"b_cancel", "Cancel"},
        };
        for (const auto& [object, name] : names)
            QCOMPARE(kvst::apptest::accessibleName(UiLoader::child<QWidget>(&dialog, object)), QString(name));
    }

    void tabWalksInReadingOrder() {
        DReloadOptions dialog;
        QVERIFY(kvst::apptest::focusByKeyboard(UiLoader::child<QWidget>(&dialog, READING.front())));
        QCOMPARE(kvst::apptest::tabWalk(&dialog, READING.size()), READING.mid(1) + READING.mid(0, 1));
        // Back from the first control, round to it again.
        QStringList backward = READING;
        std::reverse(backward.begin(), backward.end());
        QCOMPARE(kvst::apptest::tabWalk(&dialog, READING.size(), true), backward);
    }

    // From each control: Space first (a box toggles), then Enter or Escape. The form checks
    // "c_reload" only.
    void keysFromEveryControl_data() {
        QTest::addColumn<QString>("focused");
        QTest::addColumn<bool>("space");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("result");
        QTest::newRow("Enter on reset") << "c_reset" << false << int(Qt::Key_Return) << "reload";
        QTest::newRow("Space, Enter on reset") << "c_reset" << true << int(Qt::Key_Return) << "reset,reload";
        QTest::newRow("Space, keypad Enter on reload") << "c_reload" << true << int(Qt::Key_Enter) << "";
        QTest::newRow("Space, Enter on rescan")
            << "c_rescan" << true << int(Qt::Key_Return) << "reload,rescan";
        QTest::newRow("Enter on Reload") << "b_execute" << false << int(Qt::Key_Return) << "reload";
        QTest::newRow("Space on Reload") << "b_execute" << true << 0 << "reload";
        QTest::newRow("Enter on Cancel") << "b_cancel" << false << int(Qt::Key_Return) << "none";
        QTest::newRow("Space on Cancel") << "b_cancel" << true << 0 << "none";
        QTest::newRow("Space, Escape on rescan") << "c_rescan" << true << int(Qt::Key_Escape) << "none";
        QTest::newRow("Escape on Reload") << "b_execute" << false << int(Qt::Key_Escape) << "none";
    }
    void keysFromEveryControl() {
        QFETCH(QString, focused);
        QFETCH(bool, space);
        QFETCH(int, key);
        QFETCH(QString, result);
        DReloadOptions dialog;
        QWidget* widget = UiLoader::child<QWidget>(&dialog, focused);
        QVERIFY(kvst::apptest::focusByKeyboard(widget));
        if (space) QTest::keyClick(widget, Qt::Key_Space);
        if (key != 0) QTest::keyClick(widget, static_cast<Qt::Key>(key));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(result == "none" ? QDialog::Rejected : QDialog::Accepted));
        QCOMPARE(resultText(dialog), result);
    }

    // Modal, as the main window runs it, with key presses only.
    void runsModallyByKeyboard() {
        kvst::apptest::ModalDriver driver;
        driver.on("ReloadOptions.ui", [](DialogHandle& d) {
            d.key(Qt::Key_Space).key(Qt::Key_Tab).key(Qt::Key_Tab).key(Qt::Key_Space).key(Qt::Key_Return);
        });
        DReloadOptions dialog;
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.pending(), 0);
        QCOMPARE(resultText(dialog), QString("reset,reload,rescan"));
    }
};

QTEST_MAIN(TestReloadOptionsDialog)
#include "test_reload_options_dialog.moc"
