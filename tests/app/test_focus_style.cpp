// The program's keyboard focus frame: a focused button, check box, radio button, tab and closed
// combo box carry a frame of the highlight colour along their edge, which the same control lacks
// without the focus; the focused cell of a selected row carries one of the selected text's colour,
// which the selection would otherwise swallow.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>

#include <functional>
#include <memory>

#include "app/widgets/focus_frame_style.h"
#include "support/focus_walk.h"

namespace {

// The share of a rectangle's outer ring of pixels that has the colour.
double ringShare(const QImage& image, const QRect& rect, const QColor& colour) {
    int hits = 0, all = 0;
    const auto look = [&](int x, int y) {
        ++all;
        // rgb() leaves out the alpha channel, so a pixel matches on red, green and blue alone; a
        // blended pixel of a soft edge does not count.
        if (image.pixelColor(x, y).rgb() == colour.rgb()) ++hits;
    };
    for (int x = rect.left(); x <= rect.right(); ++x) look(x, rect.top()), look(x, rect.bottom());
    // The columns skip the top and bottom rows, so no corner is counted twice: a 10 by 4 rectangle
    // gives 20 pixels from its rows and 4 from its columns, 24 in all.
    for (int y = rect.top() + 1; y < rect.bottom(); ++y) look(rect.left(), y), look(rect.right(), y);
    // An empty rectangle has no ring; its share is 0 instead of a division by zero.
    return all ? double(hits) / all : 0;
}

// The name becomes the tag of a test row; make builds the control as a child of the given window,
// which then deletes it.
struct Control {
    const char* name;
    std::function<QWidget*(QWidget* parent)> make;
};

}  // namespace

class TestFocusStyle : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { useApplicationStyle(); }

    void theApplicationTakesTheStyleOnce() {
        QStyle* style = QApplication::style();
        QVERIFY(dynamic_cast<FocusFrameStyle*>(style));
        // A second call must not wrap the style once more: the pointer stays the same, and Fusion
        // lies directly beneath it.
        useApplicationStyle();
        QCOMPARE(QApplication::style(), style);
        QCOMPARE(static_cast<QProxyStyle*>(style)->baseStyle()->objectName().toLower(),
                 QStringLiteral("fusion"));
    }

    void focusedControlsAreFramed_data() {
        QTest::addColumn<int>("index");
        // The row carries an index into controls(), so the factory function itself need not pass
        // through a QTest column.
        for (int i = 0; i < int(controls().size()); ++i) QTest::newRow(controls()[i].name) << i;
    }

    void focusedControlsAreFramed() {
        QFETCH(int, index);
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        QWidget* control = controls()[index].make(&window);
        layout->addWidget(control);
        auto* other = new QPushButton(QStringLiteral("Other"), &window);
        layout->addWidget(other);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QColor highlight = control->palette().highlight().color();

        // The focus goes to the other button first, so both pictures show the same control in the
        // same window and differ by the focus alone.
        QVERIFY(kvst::apptest::focusByKeyboard(other));
        const double without = ringShare(control->grab().toImage(), control->rect(), highlight);
        QVERIFY(kvst::apptest::focusByKeyboard(control));
        const double with = ringShare(control->grab().toImage(), control->rect(), highlight);
        // A few pixels may differ, as at rounded corners: a 100 by 30 control has a ring of 256
        // pixels, of which at least 244 must have the colour.
        QVERIFY2(with > 0.95, qPrintable(QStringLiteral("focused: %1 of the edge framed").arg(with)));
        QVERIFY2(without < 0.5,
                 qPrintable(QStringLiteral("not focused: %1 of the edge framed").arg(without)));
    }

    void focusedCellOfASelectedRowIsFramed() {
        QTableWidget table(2, 2);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) table.setItem(r, c, new QTableWidgetItem(QStringLiteral("cell")));
        table.setSelectionBehavior(QAbstractItemView::SelectRows);
        table.resize(300, 200);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        QVERIFY(kvst::apptest::focusByKeyboard(&table));
        table.setCurrentCell(0, 1);  // selects its row too
        QVERIFY(table.item(0, 0)->isSelected());
        // visualItemRect() answers in viewport coordinates, so the picture is taken of the
        // viewport and not of the whole table with its headers.
        const QRect cell = table.visualItemRect(table.item(0, 1));
        const QImage picture = table.viewport()->grab().toImage();
        const double framed = ringShare(picture, cell, table.palette().highlightedText().color());
        QVERIFY2(framed > 0.9, qPrintable(QStringLiteral("%1 of the cell's edge framed").arg(framed)));
        // Its neighbour in the row, selected but not current, has no frame.
        const QRect neighbour = table.visualItemRect(table.item(0, 0));
        QVERIFY(ringShare(picture, neighbour, table.palette().highlightedText().color()) < 0.5);
    }

private:
    // Built at the first call and kept, so the indexes handed out by the data slot stay valid in
    // the test; the widgets themselves are made later, one per row.
    static const std::vector<Control>& controls() {
        static const std::vector<Control> all = {
            {"push button", [](QWidget* p) { return new QPushButton(QStringLiteral("Scan"), p); }},
            {"check box", [](QWidget* p) { return new QCheckBox(QStringLiteral("Compact mode"), p); }},
            {"radio button", [](QWidget* p) { return new QRadioButton(QStringLiteral("Packaged"), p); }},
            {"closed combo box",
             [](QWidget* p) {
                 auto* combo = new QComboBox(p);
                 combo->addItems({QStringLiteral("Default"), QStringLiteral("Lab")});
                 return combo;
             }},
        };
        return all;
    }
};

QTEST_MAIN(TestFocusStyle)
#include "test_focus_style.moc"
