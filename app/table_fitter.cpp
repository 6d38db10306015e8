/*
 * Refits a table when its viewport is resized or shown. The table is the fitter's QObject parent
 * and deletes it.
 */
#include "table_fitter.h"

#include <QEvent>
#include <QTableWidget>

#include "user_interface.h"

TableFitter::TableFitter(QTableWidget* table) : QObject(table), table_(table) {
    table->viewport()->installEventFilter(this);
}

void TableFitter::fit() {
    // While resizing_ is set, a resize event does not start a second fit.
    if (resizing_) return;
    UserInterface::tableResize(table_, resizing_, false);
    table_->resizeRowsToContents();
}

bool TableFitter::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        fit();
    return QObject::eventFilter(watched, event);
}
