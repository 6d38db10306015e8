#include "app/graph/paint_device.h"

#include <QAbstractTextDocumentLayout>
#include <QHash>
#include <QPainter>
#include <QTextDocument>

#include "app/graph/graph_shapes.h"

namespace {

// Every paint draws every node: each image file is read once.
const QImage& cachedImage(const QString& path) {
    static QHash<QString, QImage> images;
    auto found = images.find(path);
    if (found == images.end()) found = images.insert(path, QImage(path));
    return *found;
}

}  // namespace

PaintDevice::PaintDevice(QPainter& painter, const GraphNode& node)
    : device_(node.device), image_(cachedImage(node.image)), label_(node.label) {
    QTextDocument label;
    label.setDefaultFont(GraphShapes::labelFont());
    label.setHtml(label_);
    const QSizeF size = label.size();
    const double over = image_.isNull() ? GraphShapes::RING_COLUMN_WIDTH : image_.width();
    painter.save();
    painter.translate(over / 2 - size.width() / 2, 0);
    QAbstractTextDocumentLayout::PaintContext context;
    // The canvas is white whatever the desktop theme.
    context.palette.setColor(QPalette::Text, Qt::black);
    label.documentLayout()->draw(&painter, context);
    painter.restore();
    height_ += size.height();

    const QTransform& transform = painter.transform();
    position_ = transform.map(QPointF(0, height_));
    scale_ = transform.m11();
    if (!image_.isNull()) painter.drawImage(QPointF(0, height_), image_);
    const QRectF labelBox(over / 2 - size.width() / 2, 0, size.width(), size.height());
    const QRectF imageBox(0, height_, image_.width(), image_.height());
    rect_ = transform.mapRect(image_.isNull() ? labelBox : labelBox.united(imageBox));
    height_ += image_.height();
}

QPointF PaintDevice::anchor() const {
    if (image_.isNull()) return rect_.center();
    return position_ + QPointF(image_.width(), image_.height()) * scale_ / 2;
}

bool PaintDevice::clickedImage(double x, double y) const {
    if (image_.isNull()) return false;
    return position_.x() <= x && x <= position_.x() + image_.width() * scale_ && position_.y() <= y &&
           y <= position_.y() + image_.height() * scale_;
}
