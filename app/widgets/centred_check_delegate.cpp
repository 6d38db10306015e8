/*
 * Painting and clicking both take the box's place from boxRect(), so the area that answers the
 * mouse is the area that is drawn. The delegate keeps no state of its own: paint() reads the check
 * state from the index, and editorEvent() writes the toggled one back through the model. A cell
 * without a check state is painted by the base class and ignores clicks and keys here.
 */
#include "app/widgets/centred_check_delegate.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

namespace {

QStyle* styleOf(const QStyleOptionViewItem& option) {
    return option.widget ? option.widget->style() : QApplication::style();
}

}  // namespace

QRect CentredCheckDelegate::boxRect(const QStyleOptionViewItem& option) {
    // The size comes from the style and the place from the cell: a 16x16 box in a 100x30 cell at
    // (0, 0) is centred on (49, 14), which puts its top left corner at (42, 7).
    QStyle* style = styleOf(option);
    QRect box(0, 0, style->pixelMetric(QStyle::PM_IndicatorWidth, &option, option.widget),
              style->pixelMetric(QStyle::PM_IndicatorHeight, &option, option.widget));
    box.moveCenter(option.rect.center());
    return box;
}

void CentredCheckDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    if (!(cell.features & QStyleOptionViewItem::HasCheckIndicator)) {
        // The base class gets the untouched option, because it runs initStyleOption() itself.
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The cell (background, focus) without its box, then the box in the middle.
    cell.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    QStyle* style = styleOf(cell);
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, cell.widget);
    // Copying the cell keeps its enabled state, so a disabled cell gets a disabled box. Focus is
    // removed because the cell has already been drawn with it.
    QStyleOptionViewItem box = cell;
    box.rect = boxRect(cell);
    box.state &= ~QStyle::State_HasFocus;
    box.state |= cell.checkState == Qt::Checked            ? QStyle::State_On
                 : cell.checkState == Qt::PartiallyChecked ? QStyle::State_NoChange
                                                           : QStyle::State_Off;
    style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, painter, cell.widget);
}

bool CentredCheckDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                       const QStyleOptionViewItem& option, const QModelIndex& index) {
    const Qt::ItemFlags flags = model->flags(index);
    // Returning false leaves the event to the view.
    if (!(flags & Qt::ItemIsUserCheckable) || !(flags & Qt::ItemIsEnabled) ||
        !(option.state & QStyle::State_Enabled))
        return false;
    const QVariant state = index.data(Qt::CheckStateRole);
    if (!state.isValid()) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            QStyleOptionViewItem cell = option;
            initStyleOption(&cell, index);
            if (mouse->button() != Qt::LeftButton || !boxRect(cell).contains(mouse->pos())) return false;
            // Press and double click are taken, so that the view does not act on them; the
            // release toggles.
            if (event->type() != QEvent::MouseButtonRelease) return true;
            break;
        }
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key != Qt::Key_Space && key != Qt::Key_Select) return false;
            break;
        }
        default:
            return false;
    }
    // A partially checked box becomes checked, as an unchecked one does; only a checked box is
    // cleared.
    const Qt::CheckState next =
        static_cast<Qt::CheckState>(state.toInt()) == Qt::Checked ? Qt::Unchecked : Qt::Checked;
    return model->setData(index, next, Qt::CheckStateRole);
}
