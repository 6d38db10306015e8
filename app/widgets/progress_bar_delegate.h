#pragma once
// Draws a table cell as a progress bar: its value (VALUE_ROLE, 0..100) as the bar, its text
// ("45%") on it. The cell stays an ordinary item, so that the accessible table reads its text;
// the cell's background, when it has one, shows around the bar.
//
// GUI thread only, as every delegate.
#include <QStyledItemDelegate>

class ProgressBarDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // The role that holds the bar's value.
    static constexpr int VALUE_ROLE = Qt::UserRole + 1;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
