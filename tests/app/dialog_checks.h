#pragma once
// What the dialog tests share: a data folder per test (XDG_DATA_HOME and XDG_CONFIG_HOME of its
// own, the settings store in its user data directory), acting from a timer while a dialog waits,
// and screenshots with the check that every visible label and button text fits its widget, at the
// dialog's default size and at its minimum size. Pictures are saved only when
// KVST_SCREENSHOT_DIR is set (under Xvfb); the text-fit check runs in every run.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>

#include "app_paths.h"
#include "settings.h"

namespace dialog_checks {

class TestFolder {
public:
    TestFolder() {
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toUtf8());
        QDir().mkpath(appDirPath());
        settings = std::make_unique<Settings>(appDirPath(QString::fromLatin1(Settings::CONFIG_FILE_NAME)));
        settings->sync();
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
};

// Calls action once condition holds, checking from a timer of the GUI thread (so also while a
// dialog waits in a local event loop). The timer goes with owner.
inline void when(QObject* owner, std::function<bool()> condition, std::function<void()> action) {
    auto* timer = new QTimer(owner);
    timer->setInterval(2);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, condition = std::move(condition), action = std::move(action)] {
                         if (!condition()) return;
                         timer->stop();
                         timer->deleteLater();
                         action();
                     });
    timer->start();
}

inline QString fitProblem(const QWidget* w, const QSize& need, const QSize& has) {
    return QStringLiteral("%1 \"%2\" needs %3x%4, has %5x%6")
        .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())
        .arg(need.width())
        .arg(need.height())
        .arg(has.width())
        .arg(has.height());
}

// One line per visible label, button, check box or group title whose text does not fit.
inline QStringList textFitProblems(QWidget* window) {
    QStringList problems;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->width() <= 0) continue;
        if (const auto* label = qobject_cast<const QLabel*>(w); label && !label->text().isEmpty()) {
            const QSize need = label->wordWrap()
                                   ? QSize(label->width(), label->heightForWidth(label->width()))
                                   : label->minimumSizeHint();
            if (need.width() > label->width() || need.height() > label->height())
                problems << fitProblem(label, need, label->size());
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(w);
                   button && !button->text().isEmpty()) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            const bool check = qobject_cast<const QCheckBox*>(button) != nullptr;
            const QRect room = button->style()->subElementRect(
                check ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
            const QSize need = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
            if (need.width() > room.width() || need.height() > room.height())
                problems << fitProblem(button, need, room.size());
        } else if (const auto* box = qobject_cast<const QGroupBox*>(w)) {
            const int need = box->fontMetrics().horizontalAdvance(box->title()) + 16;
            if (need > box->width()) problems << fitProblem(box, {need, 0}, box->size());
        }
    }
    return problems;
}

// Shows the window, checks it (and saves <name>.png) at its present size, then at its minimum
// size (<name>_min.png), and restores the size. Also a window larger than the screen's
// available area is a problem. prepare runs before each check.
inline QStringList capture(QWidget* window, const QString& name, const std::function<void()>& prepare = {}) {
    if (!window->isVisible()) window->show();
    if (!QTest::qWaitForWindowExposed(window)) return {name + QStringLiteral(": never shown")};
    QStringList problems;
    // The offscreen platform's screen is a small stand-in; a real one (Xvfb) is checked.
    const QSize room = window->screen()->availableGeometry().size();
    const QSize frame = window->frameGeometry().size();
    if (QGuiApplication::platformName() != QLatin1String("offscreen") &&
        (frame.height() > room.height() || frame.width() > room.width()))
        problems << QStringLiteral("%1: %2x%3 is larger than the screen")
                        .arg(name)
                        .arg(frame.width())
                        .arg(frame.height());
    const QString folder = qEnvironmentVariable("KVST_SCREENSHOT_DIR");
    auto check = [&](const QString& file) {
        QApplication::processEvents();
        if (prepare) prepare();
        QTest::qWait(50);
        for (const QString& problem : textFitProblems(window))
            problems << file + QStringLiteral(": ") + problem;
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            if (!window->grab().save(QDir(folder).filePath(file + QStringLiteral(".png"))))
                problems << QStringLiteral("could not save %1").arg(file);
        }
    };
    const QSize size = window->size();
    check(name);
    if (window->layout() != nullptr) window->layout()->activate();
    window->resize(window->minimumSize().expandedTo(window->minimumSizeHint()));
    check(name + QStringLiteral("_min"));
    window->resize(size);
    QApplication::processEvents();
    return problems;
}

}  // namespace dialog_checks
