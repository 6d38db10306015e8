/*
 * Measures the text of a window's visible widgets against the room they have, at the current size
 * and again at the minimum size, and saves pictures when a folder is set. capture() runs
 * captureAtCurrentSize() once per size; that one calls the prepare step, lets the layout settle,
 * gathers textFitProblems() and then takes the picture. textFitProblems() walks the window and its
 * descendants and hands each to the check for its kind, which gives nothing when the text fits or
 * a line built by describe(). Problems are returned, never asserted, so the calling test decides
 * what fails.
 */
#include "screenshots.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <optional>

#include "app/widgets/focus_frame_style.h"

namespace kvst::apptest {

namespace {

// Line breaks and runs of spaces collapse so that a problem stays on one line. A text over 48
// characters keeps its first 45 plus three dots, 48 again.
QString describe(const QWidget* w, const QString& text, const QSize& need, const QSize& has) {
    QString shown = text.simplified();
    if (shown.size() > 48) shown = shown.left(45) + QStringLiteral("...");
    const QString name = w->objectName().isEmpty() ? QStringLiteral("(unnamed)") : w->objectName();
    return QStringLiteral("%1 \"%2\" text \"%3\" needs %4x%5, has %6x%7")
        .arg(QString::fromLatin1(w->metaObject()->className()), name, shown)
        .arg(need.width())
        .arg(need.height())
        .arg(has.width())
        .arg(has.height());
}

// A wrapped label can trade width for height, so only its height at the present width counts: one
// 200 wide and 17 high whose text wraps to 34 is reported as needing 200x34. Without wrapping,
// both sides of the minimum size hint must fit.
std::optional<QString> labelProblem(const QLabel* label) {
    if (label->text().isEmpty()) return std::nullopt;  // a picture
    if (label->wordWrap()) {
        const int height = label->heightForWidth(label->width());
        if (height <= label->height()) return std::nullopt;
        return describe(label, label->text(), QSize(label->width(), height), label->size());
    }
    const QSize need = label->minimumSizeHint();
    if (need.width() <= label->width() && need.height() <= label->height()) return std::nullopt;
    return describe(label, label->text(), need, label->size());
}

// Rebuilds from public getters the option a push button hands to its style, because the style may
// reserve room for a menu arrow or a default frame. Check boxes and radio buttons use it too, with
// no feature set.
QStyleOptionButton buttonOption(const QAbstractButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    if (const auto* push = qobject_cast<const QPushButton*>(button)) {
        if (push->isFlat()) option.features |= QStyleOptionButton::Flat;
        if (push->menu() != nullptr) option.features |= QStyleOptionButton::HasMenu;
        if (push->autoDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
        if (push->isDefault()) option.features |= QStyleOptionButton::DefaultButton;
    }
    return option;
}

// The room a button's style gives its text (and icon) against what they take.
std::optional<QString> buttonProblem(const QAbstractButton* button) {
    if (button->text().isEmpty()) return std::nullopt;
    // Tool buttons are judged by their whole size hint, margins included, against the whole
    // widget; the other buttons compare bare text with the contents rectangle.
    if (const auto* tool = qobject_cast<const QToolButton*>(button)) {
        if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly) return std::nullopt;
        const QSize need = tool->sizeHint();
        if (need.width() <= tool->width() && need.height() <= tool->height()) return std::nullopt;
        return describe(tool, tool->text(), need, tool->size());
    }
    // For check boxes and radio buttons the contents rectangle leaves out the indicator, so the
    // text is not credited with that room.
    QStyle::SubElement element = QStyle::SE_PushButtonContents;
    if (qobject_cast<const QCheckBox*>(button) != nullptr) element = QStyle::SE_CheckBoxContents;
    if (qobject_cast<const QRadioButton*>(button) != nullptr) element = QStyle::SE_RadioButtonContents;
    const QStyleOptionButton option = buttonOption(button);
    const QRect room = button->style()->subElementRect(element, &option, button);
    // TextShowMnemonic keeps the ampersand of a shortcut out of the width, so "&Scan" measures as
    // "Scan". With an icon, a text 60 wide and an icon 16 wide need 60 + 16 + 4 = 80.
    QSize need = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
    if (!button->icon().isNull()) need.rwidth() += button->iconSize().width() + 4;
    if (need.width() <= room.width() && need.height() <= room.height()) return std::nullopt;
    return describe(button, button->text(), need, room.size());
}

// Asks the style where it would put the title and reports a title that leaves the box. The size it
// "has" is the part inside: a title 120 wide starting at x = 8 in a box 100 wide has 92.
std::optional<QString> groupBoxProblem(const QGroupBox* box) {
    if (box->title().isEmpty()) return std::nullopt;
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.lineWidth = 1;
    option.textAlignment = box->alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (box->isCheckable()) option.subControls |= QStyle::SC_GroupBoxCheckBox;
    const QRect label =
        box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    if (box->rect().contains(label)) return std::nullopt;
    return describe(box, box->title(), label.size(), box->rect().intersected(label).size());
}

// One bar holds many texts, so this gives a list, and each line names the bar and quotes the tab's
// text. With a text 50 wide, a style padding of 24 and an icon 16 wide, a tab needs 50 + 24 + 16 +
// 4 = 94.
QStringList tabBarProblems(const QTabBar* bar) {
    QStringList problems;
    const int space = bar->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, bar);
    for (int i = 0; i < bar->count(); ++i) {
        QSize need = bar->fontMetrics().size(Qt::TextShowMnemonic, bar->tabText(i));
        need.rwidth() += space + (bar->tabIcon(i).isNull() ? 0 : bar->iconSize().width() + 4);
        const QRect tab = bar->tabRect(i);
        if (need.width() > tab.width() || need.height() > tab.height())
            problems.append(describe(bar, bar->tabText(i), need, tab.size()));
    }
    return problems;
}

// The text is empty while there is no progress to tell, as with a busy bar whose range is 0 to 0,
// and then nothing can be cut off.
std::optional<QString> progressProblem(const QProgressBar* bar) {
    if (!bar->isTextVisible() || bar->text().isEmpty() || bar->orientation() != Qt::Horizontal)
        return std::nullopt;
    const QSize need(bar->fontMetrics().horizontalAdvance(bar->text()) + 4, bar->fontMetrics().height());
    if (need.width() <= bar->width() && need.height() <= bar->height()) return std::nullopt;
    return describe(bar, bar->text(), need, bar->size());
}

// The casts also match derived classes, so the QAbstractButton branch takes push, tool, check and
// radio buttons alike. Kinds without a branch, such as line edits, are not checked; tab bars go
// through textFitProblems() because they can give several problems.
std::optional<QString> widgetProblem(const QWidget* w) {
    if (const auto* label = qobject_cast<const QLabel*>(w)) return labelProblem(label);
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) return buttonProblem(button);
    if (const auto* box = qobject_cast<const QGroupBox*>(w)) return groupBoxProblem(box);
    if (const auto* bar = qobject_cast<const QProgressBar*>(w)) return progressProblem(bar);
    return std::nullopt;
}

// grab() renders a widget and its children, but a popup is a window of its own, so the two are
// painted into one picture covering both. Subtracting the area's corner turns screen positions
// into picture positions: with the window at (100,100) and the popup at (250,280), the popup lands
// at (150,180). Uncovered corners stay transparent.
QImage grabWithPopup(QWidget* window) {
    QWidget* popup = QApplication::activePopupWidget();
    if (popup == nullptr || !popup->isVisible()) return window->grab().toImage();
    const QRect area = window->geometry().united(popup->geometry());
    QImage picture(area.size(), QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.drawPixmap(window->geometry().topLeft() - area.topLeft(), window->grab());
    painter.drawPixmap(popup->geometry().topLeft() - area.topLeft(), popup->grab());
    return picture;
}

}  // namespace

QStringList textFitProblems(QWidget* window) {
    QStringList problems;
    // findChildren() leaves out the window itself, which may be a lone label or button.
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    widgets.prepend(window);
    for (const QWidget* w : std::as_const(widgets)) {
        // Widgets on a tab page that is not in front count as not visible, so each page has to be
        // brought forward and captured to be checked.
        if (!w->isVisible() || w->width() <= 0 || w->height() <= 0) continue;
        if (const auto* bar = qobject_cast<const QTabBar*>(w)) {
            problems += tabBarProblems(bar);
        } else if (auto problem = widgetProblem(w)) {
            problems.append(*problem);
        }
    }
    return problems;
}

// An unset variable gives an empty folder, which turns saving off. The style is applied either
// way, since the fit checks measure with it.
Screenshots::Screenshots() : folder_(qEnvironmentVariable("KVST_SCREENSHOT_DIR")) {
    if (saving()) QDir().mkpath(folder_);
    // The pictures show the windows in the program's own look.
    useApplicationStyle();
}

QStringList Screenshots::capture(QWidget* window, const QString& name, const std::function<void()>& prepare) {
    if (!window->isVisible()) window->show();
    // Nothing is measured on a window that was never exposed; this one problem is returned at
    // once.
    if (!QTest::qWaitForWindowExposed(window)) return {QStringLiteral("%1: window never shown").arg(name)};
    QStringList problems;
    if (QScreen* screen = window->screen()) {
        const QSize room = screen->availableGeometry().size();
        // The frame size includes the title bar and borders, which must fit on the screen too.
        // Only the size the window opens with is compared.
        const QSize frame = window->frameGeometry().size();
        if (frame.width() > room.width() || frame.height() > room.height()) {
            problems.append(QStringLiteral("%1: window %2x%3 is larger than the screen's %4x%5")
                                .arg(name)
                                .arg(frame.width())
                                .arg(frame.height())
                                .arg(room.width())
                                .arg(room.height()));
        }
    }
    const QSize size = window->size();
    problems += captureAtCurrentSize(window, name, prepare);
    // The prepare step may have changed the contents, so the layout is brought up to date before
    // the minimum size is read from the window. A window without a minimum reports 0x0, which
    // expandedTo() raises to 1x1.
    if (window->layout() != nullptr) window->layout()->activate();
    window->resize(window->minimumSize().expandedTo(QSize(1, 1)));
    problems += captureAtCurrentSize(window, name + QStringLiteral("_min"), prepare);
    window->resize(size);
    QApplication::processEvents();
    return problems;
}

QStringList Screenshots::captureAtCurrentSize(QWidget* window, const QString& fileName,
                                              const std::function<void()>& prepare) {
    // Pending resize events are handled first, so that prepare meets the window at its new size
    // and a popup it opens is placed accordingly.
    QApplication::processEvents();
    if (prepare) prepare();
    // Layouts and word-wrapped labels settle over a few passes of the event loop.
    QTest::qWait(50);
    QStringList problems;
    for (const QString& problem : textFitProblems(window))
        problems.append(QStringLiteral("%1 at %2x%3: %4")
                            .arg(fileName)
                            .arg(window->width())
                            .arg(window->height())
                            .arg(problem));
    if (saving()) {
        const QString path = QDir(folder_).filePath(fileName + QStringLiteral(".png"));
        // A picture that cannot be written counts as a problem, so a wrong folder does not pass
        // unnoticed.
        if (!grabWithPopup(window).save(path)) problems.append(QStringLiteral("could not save %1").arg(path));
    }
    return problems;
}

}  // namespace kvst::apptest
