#pragma once
// Draws the check box of a checkable table cell in the middle of the cell and toggles it where it
// is drawn (a click on it, Space or Select on the current cell). The box is the cell's own check
// state (Qt::CheckStateRole), not a widget laid over the cell, so that the accessible table lists
// it with its state; a cell that is not enabled shows its state greyed and cannot be toggled.
//
// GUI thread only, as every delegate.
#include <QStyledItemDelegate>

class CentredCheckDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    // Where the box stands in a cell of that option.
    static QRect boxRect(const QStyleOptionViewItem& option);
};
