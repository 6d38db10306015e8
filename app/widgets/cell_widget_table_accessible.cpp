/*
 * Presents marked table views to assistive technology as a grid in which a widget placed on a cell
 * stands in that cell's position. expose marks a table and installs the factory, which then makes
 * a CellWidgetTableAccessible whenever Qt asks about the table or its viewport. Children are
 * numbered row by row, shown headers included; indexOf and child convert between number and
 * position. Cells without a widget and header cells get small ItemCellAccessible objects, made on
 * demand by itemCell, registered with Qt and remembered by id in cells_ until the model changes or
 * the table interface ends.
 */
#include "app/widgets/cell_widget_table_accessible.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>

namespace {

// The property that marks a table for this interface.
constexpr const char* EXPOSED = "kvst_cell_widgets_accessible";

// An object without the property gives an invalid QVariant, which reads as false.
bool exposed(const QObject* object) {
    return object != nullptr && object->property(EXPOSED).toBool();
}

// The marked table an object stands for to assistive technology: the table itself, or its
// viewport (the parent of the widgets on its cells).
QTableView* exposedTable(QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) return nullptr;
    if (auto* table = qobject_cast<QTableView*>(widget); table != nullptr && exposed(table)) return table;
    // The viewport has to lead to the table too, because a cell widget's accessible parent is
    // looked up through its parent widget. Other children of the table, such as scroll bars and
    // headers, fail the viewport comparison.
    auto* owner = qobject_cast<QTableView*>(widget->parentWidget());
    return owner != nullptr && exposed(owner) && owner->viewport() == widget ? owner : nullptr;
}

// The class name is ignored, as only the mark decides. Returning null leaves the object to Qt's
// other factories, so unmarked tables keep their usual interface.
QAccessibleInterface* factory(const QString&, QObject* object) {
    QTableView* table = exposedTable(object);
    return table != nullptr ? new CellWidgetTableAccessible(table) : nullptr;
}

QRect onScreen(const QWidget* widget, const QRect& local) {
    return QRect(widget->mapToGlobal(local.topLeft()), local.size());
}

// A model cell (row and column from 0) or a header cell (row or column -1) of the table.
class ItemCellAccessible : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
    // The view is held in a QPointer, since assistive technology may still hold a cell after the
    // table is destroyed; isValid then turns false.
    ItemCellAccessible(QTableView* view, int row, int column) : view_(view), row_(row), column_(column) {}

    bool isValid() const override {
        // Only the upper bounds are tested, so the -1 of a header cell passes. A cell whose row or
        // column has been removed becomes invalid.
        return view_ && view_->model() && row_ < view_->model()->rowCount() &&
               column_ < view_->model()->columnCount();
    }
    // No QObject stands behind such a cell; indexOfChild relies on this null to tell it from a
    // widget.
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QAccessible::Role role() const override {
        // (-1, 2) is a column header and (2, -1) a row header; the corner (-1, -1) falls through
        // to Cell.
        if (row_ < 0 && column_ >= 0) return QAccessible::ColumnHeader;
        if (column_ < 0 && row_ >= 0) return QAccessible::RowHeader;
        return QAccessible::Cell;
    }

    QString text(QAccessible::Text t) const override {
        if (!isValid() || (row_ < 0 && column_ < 0)) return QString();
        QAbstractItemModel* model = view_->model();
        // Header cells have a name only; a description or other text is empty for them.
        if (row_ < 0 || column_ < 0) {
            const Qt::Orientation orientation = row_ < 0 ? Qt::Horizontal : Qt::Vertical;
            const int section = row_ < 0 ? column_ : row_;
            return t == QAccessible::Name ? model->headerData(section, orientation).toString() : QString();
        }
        const QModelIndex index = model->index(row_, column_, view_->rootIndex());
        if (t == QAccessible::Description) return index.data(Qt::AccessibleDescriptionRole).toString();
        if (t != QAccessible::Name) return QString();
        // A text the model gives for accessibility takes precedence over the displayed one.
        const QString own = index.data(Qt::AccessibleTextRole).toString();
        return own.isEmpty() ? index.data(Qt::DisplayRole).toString() : own;
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid()) return QRect();
        if (row_ < 0 && column_ >= 0) {
            const QHeaderView* header = view_->horizontalHeader();
            // sectionViewportPosition takes scrolling into account, so the rectangle follows the
            // header as it moves.
            return onScreen(header, QRect(header->sectionViewportPosition(column_), 0,
                                          header->sectionSize(column_), header->height()));
        }
        if (column_ < 0 && row_ >= 0) {
            const QHeaderView* header = view_->verticalHeader();
            return onScreen(header, QRect(0, header->sectionViewportPosition(row_), header->width(),
                                          header->sectionSize(row_)));
        }
        // Only the corner is left with a negative row here; its empty rectangle keeps childAt from
        // finding it.
        if (row_ < 0) return QRect();
        return onScreen(view_->viewport(), view_->visualRect(index()));
    }

    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid() || row_ < 0 || column_ < 0) return state;
        // A cell scrolled out of the viewport still exists as a child but is reported invisible.
        // With a viewport 200 pixels high, a cell that starts at y 250 does not intersect it.
        state.invisible = !view_->viewport()->rect().intersects(view_->visualRect(index()));
        const Qt::ItemFlags flags = view_->model()->flags(index());
        state.selectable =
            (flags & Qt::ItemIsSelectable) && view_->selectionMode() != QAbstractItemView::NoSelection;
        state.selected = isSelected();
        state.editable = (flags & Qt::ItemIsEditable) != 0;
        state.disabled = !(flags & Qt::ItemIsEnabled);
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast is needed because the cell interface is the second base class and its address
        // differs from this; a void pointer would not be adjusted later.
        return type == QAccessible::TableCellInterface ? static_cast<QAccessibleTableCellInterface*>(this)
                                                       : nullptr;
    }

    bool isSelected() const override {
        return row_ >= 0 && column_ >= 0 && view_->selectionModel() &&
               view_->selectionModel()->isSelected(index());
    }
    QList<QAccessibleInterface*> columnHeaderCells() const override { return headerCells(-1, column_); }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return headerCells(row_, -1); }
    int columnIndex() const override { return column_; }
    int rowIndex() const override { return row_; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

private:
    // Meant for model cells with a live view and model; callers test for header cells first.
    QModelIndex index() const { return view_->model()->index(row_, column_, view_->rootIndex()); }

    QList<QAccessibleInterface*> headerCells(int row, int column) const {
        // The parent comes from Qt's lookup, so its type is checked. Header cells themselves, and
        // cells whose header is hidden, get an empty list.
        auto* owner = dynamic_cast<CellWidgetTableAccessible*>(parent());
        QAccessibleInterface* header =
            owner != nullptr && row_ >= 0 && column_ >= 0 ? owner->headerCell(row, column) : nullptr;
        return header != nullptr ? QList<QAccessibleInterface*>{header} : QList<QAccessibleInterface*>{};
    }

    QPointer<QTableView> view_;
    int row_;
    int column_;
};

}  // namespace

void CellWidgetTableAccessible::expose(QTableView* table) {
    // A static initializer runs once per process, so exposing several tables does not install the
    // factory again.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
    // The mark has to be set before the queries below, because the factory reads it to decide.
    table->setProperty(EXPOSED, true);
    // An interface made before the mark (an event sent while the form was built) is dropped, so
    // that the next question makes this one.
    for (QObject* object : {static_cast<QObject*>(table), static_cast<QObject*>(table->viewport())}) {
        QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(object);
        if (existing != nullptr && dynamic_cast<CellWidgetTableAccessible*>(existing) == nullptr)
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
    }
}

CellWidgetTableAccessible::CellWidgetTableAccessible(QTableView* table)
    : QAccessibleWidget(table, QAccessible::Table) {}

CellWidgetTableAccessible::~CellWidgetTableAccessible() {
    // The cells are registered with Qt on their own and would outlive the table interface without
    // this.
    forgetCells();
}

QTableView* CellWidgetTableAccessible::view() const {
    return qobject_cast<QTableView*>(object());
}

int CellWidgetTableAccessible::rowOffset() const {
    // A shown horizontal header takes up row 0 of the child grid and moves the model rows down by
    // one; columnOffset does the same for the vertical header.
    return view()->horizontalHeader()->isHidden() ? 0 : 1;
}

int CellWidgetTableAccessible::columnOffset() const {
    return view()->verticalHeader()->isHidden() ? 0 : 1;
}

int CellWidgetTableAccessible::indexOf(int row, int column) const {
    // With both headers shown and 3 columns, a grid row has 4 places: the corner (-1, -1) is 0,
    // column header (-1, 2) is 3 and cell (0, 0) is (0 + 1) * 4 + 0 + 1 = 5.
    return (row + rowOffset()) * (columnCount() + columnOffset()) + column + columnOffset();
}

int CellWidgetTableAccessible::rowCount() const {
    // view() is null once the table is gone; a count of 0 then stands for an empty grid.
    return view() && view()->model() ? view()->model()->rowCount(view()->rootIndex()) : 0;
}

int CellWidgetTableAccessible::columnCount() const {
    return view() && view()->model() ? view()->model()->columnCount(view()->rootIndex()) : 0;
}

int CellWidgetTableAccessible::childCount() const {
    return (rowCount() + rowOffset()) * (columnCount() + columnOffset());
}

QAccessibleInterface* CellWidgetTableAccessible::child(int index) const {
    // The inverse of indexOf. With both headers and 3 columns, index 6 gives row 6 / 4 - 1 = 0 and
    // column 6 % 4 - 1 = 1; index 3 gives row -1 and column 2, a header cell.
    const int width = columnCount() + columnOffset();
    if (index < 0 || index >= childCount() || width == 0) return nullptr;
    const int row = index / width - rowOffset();
    const int column = index % width - columnOffset();
    if (row >= 0 && column >= 0) return cellAt(row, column);
    return itemCell(row, column);
}

int CellWidgetTableAccessible::indexOfChild(const QAccessibleInterface* child) const {
    if (child == nullptr) return -1;
    // The test for a null object() keeps out widgets that offer a cell interface of their own;
    // those are placed by their geometry below. The const_cast is there because
    // tableCellInterface() is not a const method.
    if (const QAccessibleTableCellInterface* cell =
            const_cast<QAccessibleInterface*>(child)->tableCellInterface();
        cell != nullptr && child->object() == nullptr)
        return indexOf(cell->rowIndex(), cell->columnIndex());
    // A widget on a cell: the cell it sits on.
    auto* widget = qobject_cast<QWidget*>(child->object());
    if (widget == nullptr || widget->parentWidget() != view()->viewport()) return -1;
    // The widget's geometry is in viewport coordinates, as indexAt expects. The comparison with
    // indexWidget rejects a child of the viewport that merely lies over a cell.
    const QModelIndex at = view()->indexAt(widget->geometry().center());
    return at.isValid() && view()->indexWidget(at) == widget ? indexOf(at.row(), at.column()) : -1;
}

QAccessibleInterface* CellWidgetTableAccessible::childAt(int x, int y) const {
    // Takes screen coordinates, like the rectangles it compares. The search is linear and makes
    // the missing cell objects on its way, so its cost grows with rows times columns.
    for (int i = 0; i < childCount(); ++i) {
        QAccessibleInterface* candidate = child(i);
        if (candidate != nullptr && candidate->rect().contains(x, y)) return candidate;
    }
    return nullptr;
}

void* CellWidgetTableAccessible::interface_cast(QAccessible::InterfaceType type) {
    if (type == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessibleInterface* CellWidgetTableAccessible::cellAt(int row, int column) const {
    if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return nullptr;
    const QModelIndex index = view()->model()->index(row, column, view()->rootIndex());
    // The widget is looked up at each call and before the cached cells, so one placed on the cell
    // later is found as well. Callers must not delete the result, as Qt's accessibility cache owns
    // it.
    if (QWidget* widget = view()->indexWidget(index)) return QAccessible::queryAccessibleInterface(widget);
    return itemCell(row, column);
}

QAccessibleInterface* CellWidgetTableAccessible::headerCell(int row, int column) const {
    // Exactly one of row and column must be negative, and that header must be shown. With a hidden
    // vertical header and 3 columns, (1, -1) would get number 5, the same as cell (0, 2).
    const bool shown = row < 0 ? rowOffset() != 0 : columnOffset() != 0;
    return shown && (row < 0) != (column < 0) ? itemCell(row, column) : nullptr;
}

QAccessibleInterface* CellWidgetTableAccessible::itemCell(int row, int column) const {
    const int key = indexOf(row, column);
    // Ids are kept instead of pointers: when Qt has already deleted the interface, the lookup
    // gives null and a new cell is made and registered under the same key.
    if (const auto known = cells_.constFind(key); known != cells_.constEnd()) {
        if (QAccessibleInterface* cell = QAccessible::accessibleInterface(*known)) return cell;
    }
    QAccessibleInterface* cell = new ItemCellAccessible(view(), row, column);
    cells_.insert(key, QAccessible::registerAccessibleInterface(cell));
    return cell;
}

void CellWidgetTableAccessible::forgetCells() {
    // Qt owns the registered cells, so they are deleted by id. Pointers handed out earlier are
    // invalid after this.
    for (const QAccessible::Id id : std::as_const(cells_)) QAccessible::deleteAccessibleInterface(id);
    cells_.clear();
}

void CellWidgetTableAccessible::modelChange(QAccessibleTableModelChangeEvent*) {
    // The keys depend on the column count: with both headers shown, going from 3 to 4 columns
    // moves cell (1, 0) from 9 to 11. A kept entry could therefore answer for the wrong cell.
    forgetCells();
}

QString CellWidgetTableAccessible::columnDescription(int column) const {
    // Read from the model, so the text is there even when the header is hidden.
    return view()->model()->headerData(column, Qt::Horizontal).toString();
}

QString CellWidgetTableAccessible::rowDescription(int row) const {
    return view()->model()->headerData(row, Qt::Vertical).toString();
}

int CellWidgetTableAccessible::selectedCellCount() const {
    return view()->selectionModel() ? static_cast<int>(view()->selectionModel()->selectedIndexes().size())
                                    : 0;
}

QList<QAccessibleInterface*> CellWidgetTableAccessible::selectedCells() const {
    QList<QAccessibleInterface*> cells;
    // A view without a model has no selection model; the selection queries here then report
    // nothing selected.
    if (!view()->selectionModel()) return cells;
    for (const QModelIndex& index : view()->selectionModel()->selectedIndexes())
        cells << cellAt(index.row(), index.column());
    return cells;
}

QList<int> CellWidgetTableAccessible::selectedColumns() const {
    QList<int> columns;
    // Only fully selected columns are listed, so a few single selected cells can leave this list
    // empty while selectedCellCount() is above 0.
    for (int c = 0; c < columnCount(); ++c)
        if (isColumnSelected(c)) columns << c;
    return columns;
}

QList<int> CellWidgetTableAccessible::selectedRows() const {
    QList<int> rows;
    for (int r = 0; r < rowCount(); ++r)
        if (isRowSelected(r)) rows << r;
    return rows;
}

bool CellWidgetTableAccessible::isColumnSelected(int column) const {
    return view()->selectionModel() &&
           view()->selectionModel()->isColumnSelected(column, view()->rootIndex());
}

bool CellWidgetTableAccessible::isRowSelected(int row) const {
    return view()->selectionModel() && view()->selectionModel()->isRowSelected(row, view()->rootIndex());
}

// Selecting through assistive technology follows what the table allows the mouse.
bool CellWidgetTableAccessible::selectRow(int row) {
    // The selection mode and the range are tested here so that the caller gets false instead of a
    // request without effect.
    if (view()->selectionMode() == QAbstractItemView::NoSelection || row < 0 || row >= rowCount())
        return false;
    view()->selectRow(row);
    return true;
}

bool CellWidgetTableAccessible::selectColumn(int column) {
    if (view()->selectionMode() == QAbstractItemView::NoSelection || column < 0 || column >= columnCount())
        return false;
    view()->selectColumn(column);
    return true;
}

bool CellWidgetTableAccessible::unselectRow(int row) {
    if (!view()->selectionModel() || row < 0 || row >= rowCount()) return false;
    const QModelIndex first = view()->model()->index(row, 0, view()->rootIndex());
    // One index is enough: the Rows flag extends the deselection to the whole row. Other selected
    // rows stay as they are.
    view()->selectionModel()->select(first, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    return true;
}

bool CellWidgetTableAccessible::unselectColumn(int column) {
    if (!view()->selectionModel() || column < 0 || column >= columnCount()) return false;
    const QModelIndex first = view()->model()->index(0, column, view()->rootIndex());
    // The Columns flag extends the deselection from the cell in row 0 to the whole column.
    view()->selectionModel()->select(first, QItemSelectionModel::Deselect | QItemSelectionModel::Columns);
    return true;
}
