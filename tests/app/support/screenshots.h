#pragma once
// Screenshots of real windows, and the check that goes with them: every visible label and button
// text fits its widget.
//
// scripts/screenshots runs each app test that has a `screenshots` test function, under Xvfb,
// with KVST_SCREENSHOT_DIR set; without it, capture() still shows the window at both sizes and
// runs the text-fit check, so the check runs in every test run (offscreen).
//
//   kvst::apptest::Screenshots shots;
//   // bring the window into the state to show, then:
//   const QStringList problems = shots.capture(&dialog, "NetworkScan_scanning");
//   QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
//
// capture() shows the window, saves <name>.png at its current size and <name>_min.png at its
// minimum size (then restores the size), and returns the problems at both: texts that do not fit,
// and a window larger than its screen's available area. A `prepare` step runs after each resize
// and before each picture (to open a combo box list or a menu again: open popups are in the
// picture, grabbed from the screen).
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace kvst::apptest {

// One line per text that does not fit at the window's present size:
//   QLabel "l_warning" text "Worst case ..." needs 610x17, has 480x17
QStringList textFitProblems(QWidget* window);

class Screenshots {
public:
    Screenshots();

    // The folder pictures go to; empty when pictures are not asked for.
    QString folder() const { return folder_; }
    bool saving() const { return !folder_.isEmpty(); }

    QStringList capture(QWidget* window, const QString& name, const std::function<void()>& prepare = {});

private:
    QStringList captureAtCurrentSize(QWidget* window, const QString& fileName,
                                     const std::function<void()>& prepare);

    QString folder_;
};

}  // namespace kvst::apptest
