/*
 * Paints the arrows and closing loops between ring nodes and supplies the label font and the
 * graph's width. Each arrow or loop outline is laid out around the origin and then shifted to its
 * anchor point. The two helpers save and restore the painter, so pen, brush and font do not leak
 * to the caller.
 */
#include "app/graph/graph_shapes.h"

#include <QPainter>
#include <QPolygonF>

namespace GraphShapes {

namespace {

// Large enough to stay readable at the zoom of a few rings side by side.
constexpr int LABEL_PIXEL_SIZE = 28;

void fillPolygon(QPainter& painter, const QPolygonF& polygon, const QColor& colour) {
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPolygon(polygon);
    painter.restore();
}

void drawText(QPainter& painter, QPointF at, const QString& text, const QColor& colour) {
    painter.save();
    painter.setFont(labelFont());
    painter.setPen(colour);
    painter.drawText(at, text);
    painter.restore();
}

}  // namespace

QFont labelFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    // A size in pixels does not depend on the screen's resolution, so labels measured with this
    // font keep their size in graph units.
    font.setPixelSize(LABEL_PIXEL_SIZE);
    return font;
}

double graphWidth(int rings) {
    // With no rings the formula below would subtract a gap that does not exist.
    if (rings <= 0) return 0;
    return RING_COLUMN_WIDTH * rings + COLUMN_GAP * (rings - 1) + 100;
}

void drawArrow(QPainter& painter, QPointF at, double h, ArrowType type) {
    const double w = ARROW_WIDTH / 2;
    if (type == ArrowType::Broken) {
        fillPolygon(painter, QPolygonF(QRectF(at.x() - w, at.y(), ARROW_WIDTH, h)), red());
        drawText(painter, at + QPointF(15, h / 2), QStringLiteral("Ring broken"), red());
        return;
    }
    const double head = w * ARROW_HEAD_INCREASE * 2;
    // The head is part of the length h, so the tip ends exactly at h. h has to exceed
    // ARROW_POINT_HEIGHT, or the shaft would run backwards.
    const double neck = h - ARROW_POINT_HEIGHT;
    QPolygonF arrow({{-w, 0}, {-w, neck}, {-head, neck}, {0, h}, {head, neck}, {w, neck}, {w, 0}});
    fillPolygon(painter, arrow.translated(at), grey());
}

void drawClosingLoop(QPainter& painter, QPointF at, double bodyHeight, ClosingState state) {
    if (state == ClosingState::Open) return;
    const double w = ARROW_WIDTH / 2;
    const double head = w * ARROW_HEAD_INCREASE * 2;
    const double m = RING_CLOSE_MARGIN;
    const double out = ARROW_X + 12;  // beyond the column's right edge
    // Upward is negative here. The head's base lies at -H and its tip at -H + ARROW_POINT_HEIGHT,
    // which is -bodyHeight, so the loop points at the top of the body.
    const double H = bodyHeight + ARROW_POINT_HEIGHT;
    // The points follow the outer edge down, right, up and back left to the arrow head, then
    // return along the inner edge, one ARROW_WIDTH further in.
    QPolygonF loop({{-w, 0},
                    {-w, m + w * 2},
                    {out, m + w * 2},
                    {out, -H - m - w * 2},
                    {-w, -H - m - w * 2},
                    {-w, -H},
                    {-head, -H},
                    {0, -H + ARROW_POINT_HEIGHT},
                    {head, -H},
                    {w, -H},
                    {w, -H - m},
                    {out - ARROW_WIDTH, -H - m},
                    {out - ARROW_WIDTH, m},
                    {w, m},
                    {w, 0}});
    const QColor colour = state == ClosingState::Closed ? grey() : red();
    fillPolygon(painter, loop.translated(at), colour);
    if (state == ClosingState::Unknown)
        drawText(painter, at + QPointF(15, 20), QStringLiteral("Unknown ring status"), colour);
}

}  // namespace GraphShapes
