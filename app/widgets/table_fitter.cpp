#include "app/widgets/table_fitter.h"

#include <QEvent>
#include <QTableWidget>

#include "app/window/user_interface.h"

TableFitter::TableFitter(QTableWidget* table) : QObject(table), table_(table) {
    table->viewport()->installEventFilter(this);
}

void TableFitter::fit() {
    if (resizing_) return;
    UserInterface::tableResize(table_, resizing_, false);
    table_->resizeRowsToContents();
}

bool TableFitter::eventFilter(QObject* watched, QEvent* event) {
    // The event type first: while the table is destroyed its viewport still gets events, and by
    // then the table is no scroll area any more to be asked for its viewport.
    if ((event->type() == QEvent::Resize || event->type() == QEvent::Show) && watched == table_->viewport())
        fit();
    return QObject::eventFilter(watched, event);
}
