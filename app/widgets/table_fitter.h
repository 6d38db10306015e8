#pragma once
// Keeps the columns of a table sized to fill its width in proportion to their contents (the main
// window's rule, UserInterface::tableResize) and its rows as high as their contents, whenever the
// table is shown or resized and after its contents change (fit). Sorting stays off. GUI thread.
#include <QObject>

class QTableWidget;

class TableFitter : public QObject {
    Q_OBJECT
public:
    // Owned by the table.
    explicit TableFitter(QTableWidget* table);

    void fit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTableWidget* table_;
    bool resizing_ = false;
};
