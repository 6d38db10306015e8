// The application test harness itself (tests/app/support): the modal-dialog driver finds, checks,
// fills and presses, and rejects what it does not expect; the per-test folders isolate and
// restore; the text-fit check catches cramped texts; windows are clamped to the screen; and no
// two test files share a loopback range.
#include <QCheckBox>
#include <QDialog>
#include <QDirIterator>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <map>
#include <set>

#include "app/common/app_paths.h"
#include "app/common/credential_store.h"
#include "app/common/settings.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "support/modal_driver.h"
#include "support/screenshots.h"
#include "support/test_folders.h"
#include "test_files.h"

using kvst::apptest::DialogHandle;
using kvst::apptest::ModalDriver;

// Exercises the test support classes on real forms, real folders and the source tree itself. Each
// slot builds what it needs and shares no members with the others, so they can run in any order
// after initTestCase. The dialog tests queue their handlers on a ModalDriver first and then call
// exec(), which blocks while the driver works inside its event loop; the results are read from the
// driver afterwards. The folder test changes process-wide state, the environment and the
// credential service name, and checks that leaving the scope puts it back.
class TestHarness : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { UiPrompts::setUnattended(true); }

    void driverFillsAndPresses() {
        QDialog dialog;
        UiLoader::loadFormInto("ReloadOptions.ui", &dialog);
        bool executed = false;
        QObject::connect(UiLoader::child<QPushButton>(&dialog, "b_execute"), &QPushButton::clicked, &dialog,
                         [&] {
                             // The box is read at the moment of the click, so a press that came
                             // before the tick would leave executed false.
                             executed = UiLoader::child<QCheckBox>(&dialog, "c_rescan")->isChecked();
                             dialog.accept();
                         });
        ModalDriver driver;
        // The handler must be queued before exec(), which does not return until the dialog closes.
        // accept() in the click handler is what ends it.
        driver.on("ReloadOptions.ui", [](DialogHandle& d) { d.check("c_rescan", true).press("b_execute"); });
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QVERIFY(executed);
        QCOMPARE(driver.pending(), 0);
        QCOMPARE(driver.handled(), QStringList{"ReloadOptions.ui"});
        QVERIFY(driver.failures().isEmpty());
    }

    // Each row names the form the test expects, the step its handler takes and a piece of the
    // failure text. The dialog that really opens is ReloadOptions.ui in each row, so "Write.ui"
    // fails on the name alone.
    void driverRejectsWhatItDoesNotExpect_data() {
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("failure");
        QTest::newRow("another form") << "Write.ui"
                                      << ""
                                      << "expected a dialog of \"Write.ui\"";
        QTest::newRow("nobody expects it") << ""
                                           << "none"
                                           << "no dialog expected";
        QTest::newRow("missing widget") << "ReloadOptions.ui"
                                        << "b_nowhere"
                                        << "has no QAbstractButton named \"b_nowhere\"";
        QTest::newRow("disabled button") << "ReloadOptions.ui"
                                         << "disabled"
                                         << "\"b_execute\" is disabled";
        QTest::newRow("requirement") << "ReloadOptions.ui"
                                     << "require"
                                     << "requirement failed: the rescan box is ticked";
    }
    void driverRejectsWhatItDoesNotExpect() {
        QFETCH(QString, expected);
        QFETCH(QString, step);
        QFETCH(QString, failure);
        QDialog dialog;
        UiLoader::loadFormInto("ReloadOptions.ui", &dialog);
        ModalDriver driver;
        // With "none" the driver exists but has no expectation queued, so the dialog it meets is
        // one nobody announced.
        if (step != "none") {
            driver.on(expected, [step](DialogHandle& d) {
                if (step == "b_nowhere") d.press("b_nowhere");
                if (step == "disabled") {
                    d.child<QPushButton>("b_execute")->setEnabled(false);
                    d.press("b_execute");
                }
                // The "&& false" makes the requirement fail whatever state the box has in the
                // form, so the row does not depend on the form's default.
                if (step == "require")
                    kvst::apptest::require(d.child<QCheckBox>("c_rescan")->isChecked() && false,
                                           "the rescan box is ticked");
            });
        }
        // The dialog does not hang the test: the driver rejects it.
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        // One rejected dialog gives exactly one failure, and its text names the form that was open
        // as well as the reason.
        QCOMPARE(driver.failures().size(), 1);
        QVERIFY2(driver.failures()[0].contains(failure), qPrintable(driver.failures()[0]));
        QVERIFY2(driver.failures()[0].contains("ReloadOptions.ui"), qPrintable(driver.failures()[0]));
    }

    // The inner scope holds two nested folder sets. They end in reverse order, second before
    // first, so the values checked after the scope are those from before both.
    void foldersIsolateAndRestore() {
        const QByteArray before = qgetenv("XDG_DATA_HOME");
        const QString service = CredentialStore::service();
        QString data;
        {
            kvst::apptest::TestDataFolders first;
            // Copied out of the scope because the last check needs the path after the folders
            // object is gone.
            data = first.dataHome();
            QCOMPARE(QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")), data);
            QCOMPARE(QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")), first.configHome());
            // The added slash keeps a sibling folder whose name merely begins with the same text
            // from passing.
            QVERIFY(appDirPath().startsWith(data + "/"));
            QVERIFY(QFileInfo(first.appData()).isDir());
            QVERIFY(CredentialStore::service() != service);
            auto settings = first.settings();
            settings->setValue("pack_minimum", 4);
            // The file is read directly below, so the value has to be written out first. The test
            // stores only pack_minimum itself; the VERSION-MAGIC entry comes from the code
            // beneath.
            settings->sync();
            QVERIFY(readAll(first.appData("kvst_config.ini")).contains("VERSION-MAGIC=227459771"));
            kvst::apptest::TestDataFolders second;
            QVERIFY(second.dataHome() != data);
            QVERIFY(!QFileInfo::exists(second.appData("kvst_config.ini")));
            QVERIFY(second.credentialService() != first.credentialService());
        }
        QCOMPARE(qgetenv("XDG_DATA_HOME"), before);
        QCOMPARE(CredentialStore::service(), service);
        QVERIFY(!QFileInfo::exists(data));
    }

    // Four widgets are squeezed by fixed sizes and must be reported once each. The plain label has
    // room, and the hidden one must not count although it is the narrowest.
    void textFitCatchesCrampedTexts() {
        QWidget window;
        window.setObjectName("window");
        auto* layout = new QVBoxLayout(&window);
        auto* fits = new QLabel("Fits");
        auto* cramped = new QLabel("A label text far too long for its room");
        cramped->setObjectName("cramped");
        cramped->setFixedWidth(40);
        auto* wrapped =
            new QLabel("A word-wrapped label with many words that needs several lines at this width");
        wrapped->setObjectName("wrapped");
        wrapped->setWordWrap(true);
        // The width of 120 forces several lines and the height of 20 cannot hold them, so this
        // label fails on height and not on width.
        wrapped->setFixedSize(120, 20);
        auto* button = new QPushButton("Save the preset under its name");
        button->setObjectName("narrow");
        button->setFixedWidth(50);
        auto* box = new QGroupBox("A group box title that does not fit");
        box->setObjectName("box");
        box->setFixedWidth(60);
        auto* hidden = new QLabel("A hidden label text far too long for its room");
        hidden->setFixedWidth(10);
        // The pointers have different types, so the list type is spelled out. Adding them to the
        // window's layout also makes the window their owner.
        for (QWidget* w : std::initializer_list<QWidget*>{fits, cramped, wrapped, button, box, hidden})
            layout->addWidget(w);
        // An explicit hide() survives the show() of the window, so the label stays hidden while
        // the others appear.
        hidden->hide();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QStringList problems = kvst::apptest::textFitProblems(&window);
        QCOMPARE(problems.size(), 4);
        for (const char* name :
             {"QLabel \"cramped\"", "QLabel \"wrapped\"", "QPushButton \"narrow\"", "QGroupBox \"box\""})
            QVERIFY2(problems.filter(name).size() == 1, qPrintable(problems.join('\n')));
        QVERIFY2(problems.filter("needs").size() == 4, qPrintable(problems.join('\n')));
        // Each widget now gets the size it asks for. The wrapped label keeps its width of 120, so
        // its height is computed for exactly that width.
        cramped->setFixedWidth(cramped->sizeHint().width());
        wrapped->setFixedHeight(wrapped->heightForWidth(120));
        button->setFixedWidth(button->sizeHint().width());
        box->setFixedWidth(400);
        // The layout reacts to the new sizes through posted events; without this the second check
        // could measure the old geometry.
        QApplication::processEvents();
        QVERIFY2(kvst::apptest::textFitProblems(&window).isEmpty(),
                 qPrintable(kvst::apptest::textFitProblems(&window).join('\n')));
    }

    // Both sizes are checked; a window that fits shows no problem.
    void captureChecksBothSizes() {
        QDialog dialog;
        UiLoader::loadFormInto("ReloadOptions.ui", &dialog);
        kvst::apptest::Screenshots shots;
        const QStringList problems = shots.capture(&dialog, "harness_reload");
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        // Without a picture folder the text-fit check above is the whole test; the files are
        // looked for only when saving is on.
        if (!shots.saving()) return;
        QVERIFY(QFileInfo::exists(QDir(shots.folder()).filePath("harness_reload.png")));
        QVERIFY(QFileInfo::exists(QDir(shots.folder()).filePath("harness_reload_min.png")));
    }

    // The main form is larger than the test screen: its window is clamped to the screen, but
    // never below its minimum size.
    void firstWindowIsClampedToTheScreen() {
        QMainWindow window;
        UiLoader::loadFormInto("Main.ui", &window);
        const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size();
        const QSize form(1180, 760);
        // The larger of room and minimum is the limit: with 800 pixels of room and a minimum of
        // 1000, a width of 1000 is still right.
        QVERIFY(window.width() <= std::max(room.width(), window.minimumWidth()));
        QVERIFY(window.height() <= std::max(room.height(), window.minimumHeight()));
        QVERIFY(window.width() >= window.minimumWidth());
        // The form's own size is expected only with room to spare: wider than 1180 and higher than
        // 820, which is 760 + 60.
        if (room.width() > form.width() && room.height() > form.height() + 60) QCOMPARE(window.size(), form);
    }

    // Every test file has its own 127.0.N.0/24 (127.0.0.x is the shared loopback of unit tests).
    void loopbackRangesAreUniquePerFile() {
        const QRegularExpression literal(R"(127\.0\.(\d+)\.)");
        const QRegularExpression declared(R"(LoopbackRange\s*\w*\s*[({]\s*(\d+))");
        // Range number to the files that use it. A set, so a file that mentions its range many
        // times still counts once.
        std::map<int, std::set<QString>> users;
        for (const char* folder : {"tests", "bench"}) {
            QDirIterator files(QString(KVST_SOURCE_DIR) + "/" + folder, {"*.cpp", "*.h"}, QDir::Files,
                               QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString path = files.next();
                const QString text = readAll(path);
                for (const QRegularExpression* pattern : {&literal, &declared}) {
                    auto matches = pattern->globalMatch(text);
                    while (matches.hasNext()) {
                        const int n = matches.next().captured(1).toInt();
                        if (n != 0) users[n].insert(QDir(KVST_SOURCE_DIR).relativeFilePath(path));
                    }
                }
            }
        }
        // Guards the loop below: with a wrong source folder or a broken pattern the map would be
        // empty and the loop would pass without checking anything.
        QVERIFY(users.count(112) == 1);
        for (const auto& [n, files] : users) {
            QStringList names(files.begin(), files.end());
            QVERIFY2(files.size() == 1,
                     qPrintable(QString("127.0.%1.0/24 is used by %2").arg(n).arg(names.join(", "))));
        }
    }
};

// Supplies main(). The moc output is included after it because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_MAIN(TestHarness)
#include "test_harness.moc"
