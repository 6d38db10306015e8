#pragma once
// The accessible interface of a table view whose cells may hold widgets (an editor placed with
// setIndexWidget / setCellWidget). Qt's own table interface lists only the model's cells, so a
// screen reader walking the table never meets such a widget, and reads the cell beneath it
// instead. Here a cell that holds a widget IS that widget to assistive technology: the table's
// child at the cell, and its cellAt(), is the widget's own interface (a line edit is editable
// text with its value, a check box is checkable), and the widget's parent is the table. The other
// cells and the column and row headers are read from the model as Qt's own interface reads them.
//
//   CellWidgetTableAccessible::expose(t_overview);   // once, before or after filling it
//
// Threads: the GUI thread only (the interfaces are made and asked there).
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>

class QAbstractItemModel;
class QModelIndex;
class QTableView;

class CellWidgetTableAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    // From now on, assistive technology reads this table through this interface.
    static void expose(QTableView* table);

    explicit CellWidgetTableAccessible(QTableView* table);
    ~CellWidgetTableAccessible() override;

    // The tree: header cells first (when shown), then the cells row by row, as Qt's tables do.
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    // The table: its model's rows and columns.
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override;
    int selectedCellCount() const override;
    QList<QAccessibleInterface*> selectedCells() const override;
    QString columnDescription(int column) const override;
    QString rowDescription(int row) const override;
    int selectedColumnCount() const override { return static_cast<int>(selectedColumns().size()); }
    int selectedRowCount() const override { return static_cast<int>(selectedRows().size()); }
    int columnCount() const override;
    int rowCount() const override;
    QList<int> selectedColumns() const override;
    QList<int> selectedRows() const override;
    bool isColumnSelected(int column) const override;
    bool isRowSelected(int row) const override;
    bool selectRow(int row) override;
    bool selectColumn(int column) override;
    bool unselectRow(int row) override;
    bool unselectColumn(int column) override;
    // Rows or columns came or went: the cells are made anew when next asked.
    void modelChange(QAccessibleTableModelChangeEvent* event) override;

    QTableView* view() const;
    // The header cell of a column (row -1) or of a row (column -1); nothing when that header is hidden.
    QAccessibleInterface* headerCell(int row, int column) const;

private:
    // The layout of the children: -1 stands for the header row or column.
    int rowOffset() const;
    int columnOffset() const;
    int indexOf(int row, int column) const;
    // A model cell or header, made once and kept in the accessibility cache.
    QAccessibleInterface* itemCell(int row, int column) const;
    void forgetCells();

    mutable QHash<int, QAccessible::Id> cells_;
};
