#include "app/widgets/table_fitter.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableWidget>

TableFitter::TableFitter(QTableWidget* table) : QObject(table), table_(table) {
    table->viewport()->installEventFilter(this);
}

void TableFitter::fit() {
    if (resizing_) return;
    tableResize(table_, resizing_, false);
    table_->resizeRowsToContents();
}

bool TableFitter::eventFilter(QObject* watched, QEvent* event) {
    // The event type first: while the table is destroyed its viewport still gets events, and by
    // then the table is no scroll area any more to be asked for its viewport.
    if ((event->type() == QEvent::Resize || event->type() == QEvent::Show) && watched == table_->viewport())
        fit();
    return QObject::eventFilter(watched, event);
}

void TableFitter::tableResize(QTableWidget* table, bool& lockContainer, bool enableSorting) {
    if (lockContainer) return;
    lockContainer = true;
    table->setSortingEnabled(false);
    QHeaderView* header = table->horizontalHeader();
    const int columns = table->columnCount();
    std::vector<int> minimums;
    long long sum = 0;
    for (int c = 0; c < columns; ++c) {
        header->setSectionResizeMode(c, QHeaderView::Fixed);
        table->resizeColumnToContents(c);
        const int width = header->sectionSize(c);
        minimums.push_back(width);
        sum += width;
    }
    // The width the columns can use: the table's inside, without its frame and vertical scroll bar.
    const int available = table->viewport()->width();
    if (columns > 0 && sum < available) {
        for (int c = 0; c < columns; ++c)
            header->resizeSection(c, static_cast<int>(static_cast<long long>(minimums[c]) * available / sum));
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    } else {
        table->hide();
        table->resizeColumnsToContents();
        table->show();
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    }
    table->setSortingEnabled(enableSorting);
    lockContainer = false;
}
