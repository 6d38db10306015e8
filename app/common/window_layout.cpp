#include "app/common/window_layout.h"

#include <QFormLayout>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace {

template <class Visit>
void forEachLabel(QWidget* root, Visit visit) {
    for (QFormLayout* form : root->findChildren<QFormLayout*>()) {
        for (int row = 0; row < form->rowCount(); ++row) {
            QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
            if (item != nullptr && item->widget() != nullptr) visit(item->widget());
        }
    }
}

}  // namespace

void alignFormLabelColumns(QWidget* root) {
    int widest = 0;
    forEachLabel(root, [&](QWidget* label) { widest = std::max(widest, label->sizeHint().width()); });
    forEachLabel(root, [&](QWidget* label) { label->setMinimumWidth(widest); });
}

void fitMinimumHeight(QWidget* window) {
    QLayout* layout = window->layout();
    if (layout == nullptr) return;
    layout->activate();
    const int width = std::max(window->minimumWidth(), layout->minimumSize().width());
    int height = layout->minimumSize().height();
    if (layout->hasHeightForWidth()) height = std::max(height, layout->totalHeightForWidth(width));
    window->setMinimumHeight(height);
}

void clampToScreen(QWidget* window) {
    QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    // Before it is shown the window's frame is unknown: leave room for a title bar and borders.
    const int border = 2 * window->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight);
    const QSize room = screen->availableGeometry().size() - QSize(border, border + title);
    window->resize(window->size().boundedTo(room).expandedTo(window->minimumSize()));
}
