#pragma once
// One node of the ring graph on the canvas: its rich-text label centred above its device image,
// placed at the painter's current position and painted there when it meets the view. Remembers
// where the image and the whole node landed on the canvas, so that a click can be matched to the
// node and the keyboard focus framed and told to assistive technology. The laid-out labels of a
// graph are kept in a NodeLabels, made when a node is first painted; a label whose text would be
// under three pixels high on the canvas is left out (only the picture is drawn). GUI thread.
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <memory>
#include <vector>

#include "app/graph/graph_types.h"

class QPainter;
class QTextDocument;

// The laid-out labels of one graph, by node number, each made on first use.
class NodeLabels {
public:
    NodeLabels();
    ~NodeLabels();
    // Forgets every label (a new graph).
    void clear();
    const QTextDocument& get(int index, const QString& label);

private:
    std::vector<std::unique_ptr<QTextDocument>> documents_;
};

class PaintDevice {
public:
    // Lays the label out and paints the node at once. An image file that cannot be loaded gives
    // an empty image; the label is then centred over the ring column.
    PaintDevice(QPainter& painter, const GraphNode& node);
    // Places node number index (its label size known, else laid out from labels) and paints it
    // only when it meets view (device pixels of the painter).
    PaintDevice(QPainter& painter, const GraphNode& node, int index, NodeLabels& labels, const QRectF& view);

    // The painted height in graph units: the label's height plus the image's.
    double getHeight() const { return height_; }
    // Whether the canvas point (pixels) lies on the painted image.
    bool clickedImage(double x, double y) const;

    const hlapi::DevicePtr& device() const { return device_; }
    // Top-left corner of the painted image in canvas pixels, and its scale.
    QPointF imagePosition() const { return position_; }
    double imageScale() const { return scale_; }
    QSizeF imageSize() const { return image_.size(); }
    // The painted node, label and image, in canvas pixels.
    QRectF paintedRect() const { return rect_; }
    // Where a menu opened from the keyboard points: the middle of the image, or of the node when
    // it has none (canvas pixels).
    QPointF anchor() const;

    // Whether the node was drawn (it met the view).
    bool painted() const { return painted_; }

private:
    void place(QPainter& painter, QSizeF labelSize);
    void paint(QPainter& painter, const QTextDocument& label);

    hlapi::DevicePtr device_;
    QImage image_;
    QString label_;
    double height_ = 0;
    QPointF position_;
    double scale_ = 1;
    QRectF rect_;
    double labelLeft_ = 0;
    bool painted_ = false;
};
