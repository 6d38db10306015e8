#pragma once
// One node of the ring graph on the canvas: its rich-text label centred above its device image,
// painted at the painter's current position. Remembers where the image and the whole node landed
// on the canvas, so that a click can be matched to the node and the keyboard focus framed and
// told to assistive technology. GUI thread.
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include "app/graph/graph_types.h"

class QPainter;

class PaintDevice {
public:
    // Paints the node at once. An image file that cannot be loaded gives an empty image; the
    // label is then centred over the ring column.
    PaintDevice(QPainter& painter, const GraphNode& node);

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

private:
    hlapi::DevicePtr device_;
    QImage image_;
    QString label_;
    double height_ = 0;
    QPointF position_;
    double scale_ = 1;
    QRectF rect_;
};
