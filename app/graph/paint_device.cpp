#include "app/graph/paint_device.h"

#include <QAbstractTextDocumentLayout>
#include <QHash>
#include <QPainter>
#include <QTextDocument>

#include "app/graph/graph_shapes.h"

namespace {

constexpr double LEGIBLE_PIXELS = 3;

// Every paint draws the nodes in view: each image file is read once.
const QImage& cachedImage(const QString& path) {
    static QHash<QString, QImage> images;
    auto found = images.find(path);
    if (found == images.end()) found = images.insert(path, QImage(path));
    return *found;
}

}  // namespace

NodeLabels::NodeLabels() = default;
NodeLabels::~NodeLabels() = default;

void NodeLabels::clear() {
    documents_.clear();
}

const QTextDocument& NodeLabels::get(int index, const QString& label) {
    if (index >= static_cast<int>(documents_.size())) documents_.resize(static_cast<size_t>(index) + 1);
    auto& document = documents_[static_cast<size_t>(index)];
    if (!document) {
        document = std::make_unique<QTextDocument>();
        document->setDefaultFont(GraphShapes::labelFont());
        document->setHtml(label);
    }
    return *document;
}

PaintDevice::PaintDevice(QPainter& painter, const GraphNode& node)
    : device_(node.device), image_(cachedImage(node.image)), label_(node.label) {
    QTextDocument label;
    label.setDefaultFont(GraphShapes::labelFont());
    label.setHtml(label_);
    place(painter, label.size());
    paint(painter, label);
}

PaintDevice::PaintDevice(QPainter& painter, const GraphNode& node, int index, NodeLabels& labels,
                         const QRectF& view)
    : device_(node.device), image_(cachedImage(node.image)), label_(node.label) {
    const bool known = !node.labelSize.isEmpty();
    place(painter, known ? node.labelSize : labels.get(index, label_).size());
    if (rect_.intersects(view)) paint(painter, labels.get(index, label_));
}

void PaintDevice::place(QPainter& painter, QSizeF labelSize) {
    const double over = image_.isNull() ? GraphShapes::RING_COLUMN_WIDTH : image_.width();
    labelLeft_ = over / 2 - labelSize.width() / 2;
    height_ = labelSize.height();
    const QTransform& transform = painter.transform();
    position_ = transform.map(QPointF(0, height_));
    scale_ = transform.m11();
    const QRectF labelBox(labelLeft_, 0, labelSize.width(), labelSize.height());
    const QRectF imageBox(0, height_, image_.width(), image_.height());
    rect_ = transform.mapRect(image_.isNull() ? labelBox : labelBox.united(imageBox));
    height_ += image_.height();
}

void PaintDevice::paint(QPainter& painter, const QTextDocument& label) {
    static const int labelPixels = GraphShapes::labelFont().pixelSize();
    // Text a few pixels high is a smudge nobody reads: zoomed that far out only the pictures show.
    if (labelPixels * scale_ >= LEGIBLE_PIXELS) {
        painter.save();
        painter.translate(labelLeft_, 0);
        QAbstractTextDocumentLayout::PaintContext context;
        // The canvas is white whatever the desktop theme.
        context.palette.setColor(QPalette::Text, Qt::black);
        label.documentLayout()->draw(&painter, context);
        painter.restore();
    }
    const double labelHeight = height_ - image_.height();
    if (!image_.isNull()) painter.drawImage(QPointF(0, labelHeight), image_);
    painted_ = true;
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
