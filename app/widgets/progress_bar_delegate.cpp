/*
 * Fills the cell's background first, then has the widget's style draw a progress bar built from
 * the cell's data.
 */
#include "app/widgets/progress_bar_delegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include <algorithm>

void ProgressBarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const QVariant background = index.data(Qt::BackgroundRole);
    if (background.canConvert<QBrush>()) painter->fillRect(option.rect, background.value<QBrush>());
    QStyleOptionProgressBar bar;
    bar.initFrom(option.widget);
    // initFrom() describes the whole widget, so state and rectangle are replaced by the cell's.
    bar.state = option.state | QStyle::State_Horizontal;
    bar.rect = option.rect.adjusted(2, 2, -2, -2);
    bar.minimum = 0;
    bar.maximum = 100;
    // A value of 130 is drawn as 100, and a missing one as 0.
    bar.progress = std::clamp(index.data(VALUE_ROLE).toInt(), 0, 100);
    bar.text = index.data(Qt::DisplayRole).toString();
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
}
