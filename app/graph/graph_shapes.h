#pragma once
// The drawing constants of the ring graph (graph units, before zoom) and its arrows: the normal
// arrow between nodes, the broken-ring bar, and the loop that closes a ring. GUI thread.
#include <QColor>
#include <QFont>
#include <QPointF>

class QPainter;

namespace GraphShapes {

constexpr double RING_COLUMN_WIDTH = 600;
constexpr double ARROW_X = RING_COLUMN_WIDTH / 2;
constexpr double COLUMN_GAP = 200;
constexpr double VERTICAL_MARGIN = 50;
constexpr double START_ARROW_HEIGHT = 2 * VERTICAL_MARGIN;
constexpr double ARROW_WIDTH = 8;
constexpr double ARROW_HEAD_INCREASE = 1.5;
constexpr double ARROW_POINT_HEIGHT = 15;
constexpr double RING_CLOSE_MARGIN = 40;

inline QColor grey() {
    return QColor(80, 80, 80);
}
inline QColor red() {
    return QColor(255, 80, 80);
}

// The font of node labels and arrow texts, in graph units (it scales with the zoom).
QFont labelFont();

enum class ArrowType { Normal, Broken };
// How a ring's last node connects back to its first.
enum class ClosingState { Open, Closed, Unknown };

// The width of the painting of n rings: 600 n + 200 (n - 1) + 100.
double graphWidth(int rings);

// A downward arrow of length h whose shaft starts at `at`; a broken one is a red bar with the
// text "Ring broken" beside it.
void drawArrow(QPainter& painter, QPointF at, double h, ArrowType type);

// The loop from the bottom of a ring's last node (`at`, on the arrow line) back to the top of its
// first node, for a ring body of bodyHeight: grey when closed, red with "Unknown ring status"
// when unknown, nothing when open.
void drawClosingLoop(QPainter& painter, QPointF at, double bodyHeight, ClosingState state);

}  // namespace GraphShapes
