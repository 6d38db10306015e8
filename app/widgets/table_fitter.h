#pragma once
// The column rule every table of the application shares (tableResize: the columns fill the table's
// width in proportion to their contents). A TableFitter keeps one table to that rule and its rows
// as high as their contents, whenever the table is shown or resized and after its contents change
// (fit). Sorting stays off. GUI thread.
#include <QObject>

class QTableWidget;

class TableFitter : public QObject {
    Q_OBJECT
public:
    // Owned by the table.
    explicit TableFitter(QTableWidget* table);

    // Sizes the columns of a table to fill its width in proportion to their contents (a
    // horizontal scroll bar when they do not fit). lockContainer guards against the resizes the
    // sizing itself causes.
    static void tableResize(QTableWidget* table, bool& lockContainer, bool enableSorting = true);

    void fit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTableWidget* table_;
    bool resizing_ = false;
};
