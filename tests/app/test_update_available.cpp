// The update notice goes through the prompt facade: a script answers it, and an unattended run
// ends at once naming the box instead of waiting for a human.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <sys/resource.h>

#include <cstring>
#include <memory>

#include "app/common/ui_prompts.h"
#include "app/window/update_available.h"
#include "hlapi/log.h"
#include "support/accessibility.h"

namespace {

// Run as a child process with this argument, the program only shows the notice.
constexpr const char* SHOW_NOTICE = "--show-update-notice";

int showNoticeOnly(int argc, char** argv) {
    // The child is expected to end by qFatal: no core file for it.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    QApplication application(argc, argv);
    (new UpdateAvailable)->show(QStringLiteral("1.0.0"), QStringLiteral("1.2.0"));
    return 0;
}

}  // namespace

class TestUpdateAvailable : public QObject {
    Q_OBJECT

private slots:
    // Answered by a script: one information box titled "Info" with the notice's rich text and one
    // OK button; the text is logged, and closing the box closes and deletes the dialog.
    void scriptedAnswer() {
        hlapi::LogCapture log;
        ScriptedPrompts prompts;
        prompts.ok(QStringLiteral("the latest version is 1.2.0"));
        QPointer<UpdateAvailable> dialog = new UpdateAvailable;
        dialog->show(QStringLiteral("1.0.0"), QStringLiteral("1.2.0"));

        QCOMPARE(prompts.pending(), 0);
        const QList<PromptRecord> asked = prompts.asked();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].kind, PromptKind::Information);
        QCOMPARE(asked[0].title, QStringLiteral("Info"));
        QCOMPARE(asked[0].text, UpdateAvailable::message(QStringLiteral("1.0.0"), QStringLiteral("1.2.0")));
        QCOMPARE(asked[0].options, QStringList{QStringLiteral("OK")});
        QVERIFY(log.contains("You are running version 1.0.0, the latest version is 1.2.0."));
        QVERIFY(!dialog.isNull() && !dialog->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(dialog.isNull());
    }

    // Read by keyboard and screen reader: the box passes the accessibility check, and Tab reaches
    // the download link in its text, which Enter would follow.
    void linkReachableByKeyboard() {
        auto* dialog = new UpdateAvailable;
        std::unique_ptr<QMessageBox> box(dialog->makeBox(QStringLiteral("1.0.0"), QStringLiteral("1.2.0")));
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box.get()));
        const QStringList problems = kvst::apptest::accessibilityProblems(box.get());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        QVERIFY(label);
        QVERIFY(label->textInteractionFlags().testFlag(Qt::LinksAccessibleByKeyboard));
        QVERIFY(label->focusPolicy() & Qt::TabFocus);
        box.reset();
        delete dialog;
    }

    // KVST_UNATTENDED=1 and no script: the process ends with a message naming the box rather
    // than showing it and waiting.
    void unattendedRunDoesNotWait() {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KVST_UNATTENDED"), QStringLiteral("1"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(SHOW_NOTICE)});
        QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
        // Guards against a child that waits for a human after all; no time is asserted.
        QVERIFY2(child.waitForFinished(120000), "the notice waited for an answer");
        const QString errors = QString::fromUtf8(child.readAllStandardError());
        QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);
        QVERIFY2(errors.contains(QStringLiteral("Box asked with no scripted answer (unattended run)")),
                 qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("information box titled \"Info\"")), qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("An update for KVST is available!")), qPrintable(errors));
    }
};

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], SHOW_NOTICE) == 0) return showNoticeOnly(argc, argv);
    QApplication application(argc, argv);
    TestUpdateAvailable test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_update_available.moc"
