// GraphHandler: the keyboard focus on the nodes of the canvas, the keys of the canvas, the focus
// frame, and what assistive technology reads of the nodes.
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include "app/graph/graph_accessible.h"
#include "app/graph/graph_handler.h"
#include "app/graph/graph_labels.h"

namespace {

// Room kept between a node scrolled into view and the canvas's edge (pixels), between the node and
// its focus frame (graph units), and the frame's width (pixels).
constexpr double VIEW_MARGIN = 16;
constexpr double FRAME_MARGIN = 3;
constexpr double FRAME_PEN = 3;

enum class CanvasKey { None, Menu, ZoomIn, ZoomOut, Fit };

// The keys of the canvas other than the moves: Enter, Space, the menu key and Shift+F10 open the
// focused node's menu; Ctrl with +, = (the + key unshifted), - and 0 zoom and fit, as in other
// programs.
CanvasKey canvasKey(const QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if (modifiers == Qt::NoModifier &&
        (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space || key == Qt::Key_Menu))
        return CanvasKey::Menu;
    if (modifiers == Qt::ShiftModifier && key == Qt::Key_F10) return CanvasKey::Menu;
    if (event->matches(QKeySequence::ZoomIn)) return CanvasKey::ZoomIn;
    if (event->matches(QKeySequence::ZoomOut)) return CanvasKey::ZoomOut;
    if ((modifiers & ~Qt::ShiftModifier) != Qt::ControlModifier) return CanvasKey::None;
    if (key == Qt::Key_Plus || key == Qt::Key_Equal) return CanvasKey::ZoomIn;
    if (key == Qt::Key_Minus) return CanvasKey::ZoomOut;
    if (key == Qt::Key_0 && modifiers == Qt::ControlModifier) return CanvasKey::Fit;
    return CanvasKey::None;
}

// How far to move a box lying from low to high so that it lies inside the area from areaLow to
// areaHigh; a box larger than the area gets its start shown.
double shiftInto(double low, double high, double areaLow, double areaHigh) {
    if (low < areaLow || high - low > areaHigh - areaLow) return areaLow - low;
    if (high > areaHigh) return areaHigh - high;
    return 0;
}

}  // namespace

const GraphNode* GraphHandler::node(int index) const {
    const auto position = nodePosition(ringSizes, index);
    if (!graph || !position) return nullptr;
    return &(*graph)[position->ring].nodes[position->row];
}

int GraphHandler::nodeRingStatus(int index) const {
    const auto position = nodePosition(ringSizes, index);
    if (!graph || !position) return -2;
    return (*graph)[position->ring].ring_status;
}

std::optional<QRectF> GraphHandler::nodeRect(int index) const {
    if (index < 0 || index >= static_cast<int>(nodeBoxes.size())) return std::nullopt;
    return viewTransform(canvas_->width()).mapRect(nodeBoxes[index].box);
}

QString GraphHandler::nodeName(int index) const {
    const GraphNode* n = node(index);
    if (!n) return QString();
    return nodeAccessibleName(*n->device, n->num_packed, nodeRingStatus(index));
}

QString GraphHandler::nodeDescription(int index) const {
    const GraphNode* n = node(index);
    return n ? labelPlainText(n->label) : QString();
}

void GraphHandler::focusNode(int index) {
    if (!node(index)) return;
    focusedNode = index;
    scrollIntoView(index);
    canvas_->update();
    notifyFocus();
}

void GraphHandler::openNodeMenu(int index) {
    if (!node(index)) return;
    const QPointF at = static_cast<size_t>(index) < nodeBoxes.size()
                           ? viewTransform(canvas_->width()).map(nodeBoxes[index].anchor)
                           : QPointF(canvas_->rect().center());
    runMenu(index, at.toPoint());
}

void GraphHandler::runMenu(int index, QPoint at) {
    const hlapi::DevicePtr device = node(index)->device;
    lastClickedDevice = device;
    std::unique_ptr<QMenu> menu = buildContextMenu(device);
    menu->exec(canvas_->mapToGlobal(at));
}

bool GraphHandler::handlesKey(const QKeyEvent* event) const {
    if (canvasKey(event) != CanvasKey::None) return true;
    return nodeCount() > 0 &&
           nodeAfterKey(ringSizes, focusedNode.value_or(0), event->key(), event->modifiers()).has_value();
}

bool GraphHandler::keyPress(QKeyEvent* event) {
    switch (canvasKey(event)) {
        case CanvasKey::ZoomIn:
        case CanvasKey::ZoomOut:
            setZoom(canvasKey(event) == CanvasKey::ZoomIn ? ZOOM_IN_STEP : ZOOM_OUT_STEP);
            if (focusedNode) scrollIntoView(*focusedNode);
            return true;
        case CanvasKey::Fit:
            viewFit();
            return true;
        case CanvasKey::Menu:
            if (nodeCount() == 0) return false;
            if (!focusedNode) focusNode(0);
            openNodeMenu(*focusedNode);
            return true;
        case CanvasKey::None:
            break;
    }
    if (nodeCount() == 0) return false;
    const auto next = nodeAfterKey(ringSizes, focusedNode.value_or(0), event->key(), event->modifiers());
    if (!next) return false;
    // At an edge the focus stays, and nothing is announced anew.
    if (next != focusedNode) focusNode(*next);
    return true;
}

void GraphHandler::contextMenuKey(QContextMenuEvent* event) {
    // A mouse's context menu event follows its press, which has opened the menu already.
    if (event->reason() != QContextMenuEvent::Keyboard || nodeCount() == 0) return;
    if (!focusedNode) focusNode(0);
    openNodeMenu(*focusedNode);
}

void GraphHandler::focusIn(QFocusEvent* event) {
    if (nodeCount() == 0) return;
    if (!focusedNode) focusedNode = 0;
    // A click means the view where it is (it may start a drag); Tab and the like go to the node.
    const Qt::FocusReason reason = event->reason();
    if (reason != Qt::MouseFocusReason && reason != Qt::PopupFocusReason &&
        reason != Qt::ActiveWindowFocusReason)
        scrollIntoView(*focusedNode);
    canvas_->update();
    // After the canvas's own focus event, which Qt sends once the focus has moved.
    QTimer::singleShot(0, this, [this] { notifyFocus(); });
}

void GraphHandler::scrollIntoView(int index) {
    const auto box = nodeRect(index);
    // A node in view stays where it is (a fitted graph touches the canvas's edges).
    if (!box || QRectF(canvas_->rect()).contains(*box)) return;
    const QRectF area =
        QRectF(canvas_->rect()).adjusted(VIEW_MARGIN, VIEW_MARGIN, -VIEW_MARGIN, -VIEW_MARGIN);
    const QPointF shift(shiftInto(box->left(), box->right(), area.left(), area.right()),
                        shiftInto(box->top(), box->bottom(), area.top(), area.bottom()));
    if (shift.isNull()) return;
    viewport += shift / graphZoomFactor;
    canvas_->update();
}

void GraphHandler::notifyFocus() {
    if (!focusedNode || !canvas_->hasFocus()) return;
    notifyGraphFocus(canvas_, *focusedNode);
    emit nodeFocused(*focusedNode);
}

void GraphHandler::nodesReplaced(const hlapi::DevicePtr& focusedBefore) {
    ringSizes.clear();
    if (graph)
        for (const GraphRing& ring : *graph) ringSizes.push_back(static_cast<int>(ring.nodes.size()));
    focusedNode.reset();
    // The same unit keeps the focus in the new graph (compact mode switched, labels chosen).
    const auto uid = focusedBefore ? focusedBefore->getUid() : std::nullopt;
    for (int i = 0; uid && i < nodeCount() && !focusedNode; ++i)
        if (node(i)->device->getUid() == uid) focusedNode = i;
    if (!focusedNode && nodeCount() > 0 && canvas_->hasFocus()) focusedNode = 0;
    ++nodesGeneration;
    notifyGraphNodesChanged(canvas_);
}

void GraphHandler::paintNodeFocus(QPainter& painter) {
    if (!canvas_->hasFocus()) return;
    // Close around the node: a closing loop runs only a few units beside its image.
    const double margin = FRAME_MARGIN * graphZoomFactor;
    drawFocusFrame(painter, deviceObjects.back().paintedRect().adjusted(-margin, -margin, margin, margin), 4);
}

void GraphHandler::paintFocus(QPainter& painter) {
    // With a node to frame, its frame shows the focus.
    if (!canvas_->hasFocus() || (focusedNode && nodeRect(*focusedNode))) return;
    const double inset = FRAME_PEN / 2;
    drawFocusFrame(painter, QRectF(canvas_->rect()).adjusted(inset, inset, -inset, -inset), 0);
}

// In canvas pixels, whatever the view's zoom.
void GraphHandler::drawFocusFrame(QPainter& painter, const QRectF& rect, double radius) const {
    painter.save();
    painter.resetTransform();
    painter.setPen(QPen(canvas_->palette().color(QPalette::Highlight), FRAME_PEN));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect, radius, radius);
    painter.restore();
}
