/*
 * Runs the ring graph's life from generation to mouse input: a worker thread lays the devices out,
 * and the GUI thread takes the result, paints it and reacts to the canvas. startGenerateGraph must
 * have finished its run before renderGraph fetches the layout, which then feeds each paint until
 * the next render or reset. The canvas is driven entirely through eventFilter, so painting,
 * clicks, dragging and the wheel all meet in the shared zoom factor and viewport. Each paint
 * rebuilds the node objects and their boxes, and hit tests, menus and focus scrolling read what
 * the last paint left there.
 */
#include "app/graph/graph_handler.h"

#include <QCheckBox>
#include <QEvent>
#include <QMenu>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QWheelEvent>
#include <QWidget>

#include "app/common/ui_loader.h"
#include "app/graph/graph_accessible.h"
#include "app/graph/graph_labels.h"
#include "app/graph/graph_shapes.h"
#include "app/registers/d_select_registers.h"
#include "hlapi/config_provider.h"
#include "hlapi/log.h"

using namespace GraphShapes;

namespace {

// Both limits are exclusive and apply to the drawn graph's width as a multiple of the canvas
// width, not to the zoom factor itself.
constexpr double MIN_ZOOM_RATIO = 0.2;
constexpr double MAX_ZOOM_RATIO = 10;
constexpr int LIST_TAB = 1;

// ring_status is compared with the number of devices, not of nodes, because a packed node stands
// for several. With three single devices, -1 to 2 give Closed, 3 gives Open and -2 gives Unknown.
// A ring of one node or none is Open unless its status is -2.
ClosingState closingState(const GraphRing& ring, int deviceCount) {
    if (ring.ring_status == -2) return ClosingState::Unknown;
    if (ring.nodes.size() > 1 && ring.ring_status != deviceCount && ring.ring_status >= -1)
        return ClosingState::Closed;
    return ClosingState::Open;
}

// Only an integer setting counts; a missing, textual or fractional value falls back to the default
// instead of throwing in get<int>().
int compactModeThreshold(const hlapi::ConfigProvider& settings) {
    const hlapi::Value value = settings.getConfig("compact_mode_threshold");
    if (value.is_number_integer()) return value.get<int>();
    return GraphHandler::DEFAULT_COMPACT_MODE_THRESHOLD;
}

}  // namespace

GraphHandler::GraphHandler(QWidget* window, hlapi::ConfigProvider& settings)
    : QObject(window),
      window_(window),
      settings_(settings),
      canvas_(UiLoader::child<QWidget>(window, QStringLiteral("device_graph"))),
      compactBox_(UiLoader::child<QCheckBox>(window, QStringLiteral("c_compact_mode"))),
      generator(std::make_unique<GraphGenerator>(settings)) {
    canvas_->installEventFilter(this);
    canvas_->setContextMenuPolicy(Qt::CustomContextMenu);
    // A plain QWidget accepts no focus by default, and without focus no key press would reach the
    // event filter.
    canvas_->setFocusPolicy(Qt::StrongFocus);
    canvas_->setAccessibleName(QStringLiteral("Ring graph"));
    canvas_->setAccessibleDescription(
        QStringLiteral("Arrow keys, Home and End move between the units; Enter or the menu key opens the "
                       "unit's actions; Ctrl++ and Ctrl+- zoom, Ctrl+0 fits"));
    makeGraphAccessible(canvas_, this);
    connect(UiLoader::child<QPushButton>(window, QStringLiteral("b_graph_viewoptions")),
            &QPushButton::clicked, this, &GraphHandler::graphViewOptions);
    connect(UiLoader::child<QPushButton>(window, QStringLiteral("b_graph_zoomin")), &QPushButton::clicked,
            this, &GraphHandler::graphZoomIn);
    connect(UiLoader::child<QPushButton>(window, QStringLiteral("b_graph_zoomout")), &QPushButton::clicked,
            this, &GraphHandler::graphZoomOut);
    connect(UiLoader::child<QPushButton>(window, QStringLiteral("b_graph_fit")), &QPushButton::clicked, this,
            &GraphHandler::viewFit);
    // toggled, not clicked: the box may also change by the keyboard or by assistive technology's
    // "Toggle" action, which clicks nothing; the graph follows the box however it changes.
    connect(compactBox_, &QCheckBox::toggled, this, &GraphHandler::compactBoxToggled);
}

GraphHandler::~GraphHandler() {
    releaseGraphAccessible(canvas_);
    canvas_->removeEventFilter(this);
}

// ---- Generation ----

void GraphHandler::startGenerateGraph(const std::vector<hlapi::DevicePtr>& devices) {
    // The tracker is read after the reset, so that progress follows this run and not the previous
    // one.
    generator->reset();
    progress = generator->progress;
    int count = 0;
    for (const auto& d : devices)
        if (d) ++count;
    // Deciding an unset mode here emits no regenerateRequested, since setCompactMode signals only
    // a change from a mode that was set; otherwise generation would request itself again.
    if (!graphCompactMode) autoCompactMode(count);
    std::vector<std::string> mnemonics;
    for (const hlapi::Register* reg : graphViewRegisters) mnemonics.push_back(reg->Mnemonic);
    generator->setLabelRegisters(std::move(mnemonics));
    GraphGenerator* run = generator.get();
    const bool compact = graphCompactMode.value_or(false);
    // The device list and the mode are captured by value, so the worker does not depend on the
    // caller's vector or on later changes of the mode. The generator is captured as a bare pointer
    // and has to outlive the run.
    progress->startThread([run, devices, compact] { run->generateGraph(devices, compact); });
}

void GraphHandler::renderGraph() {
    const GraphNode* focused = focusedNode ? node(*focusedNode) : nullptr;
    // node() points into the present graph, so the device is copied out before the next assignment
    // replaces that graph.
    const hlapi::DevicePtr focusedBefore = focused ? focused->device : nullptr;
    graph = generator->result();
    hlapi::logger().info("Rendering graph: " + (graph ? layoutToString(*graph) : std::string("None")));
    // Fit needs both widths, also while the canvas is not on screen yet.
    if (graph) maxWidth = graphWidth(static_cast<int>(graph->size()));
    winWidth = canvas_->width();
    // The boxes of the old graph are no boxes of the new one (a hidden canvas paints nothing).
    deviceObjects.clear();
    nodeBoxes.clear();
    labels_.clear();
    // Has to follow the assignment of graph, because the ring sizes and the new focus index are
    // counted from it.
    nodesReplaced(focusedBefore);
    // Painting at once fills nodeBoxes on a visible canvas. They are kept in graph units, so they
    // still hold after viewFit changes the zoom, and notifyFocus comes last, when the node's place
    // in the fitted view is known.
    canvas_->repaint();
    viewFit();
    notifyFocus();
}

void GraphHandler::abort() {
    if (!progress) return;
    hlapi::logger().info("Aborting GraphHandler");
    if (!progress->isAborted() && !progress->isError()) progress->abort();
    // Runs also when the generation has finished, failed or was aborted before, so the threads are
    // joined in each case.
    progress->closeThreads();
}

void GraphHandler::reset(bool resetAll) {
    // Comes first, so that no worker is still running when the generator is reset below.
    abort();
    graphZoomFactor = 1;
    generator->reset();
    last = QPointF(0, 0);
    graph.reset();
    deviceObjects.clear();
    nodeBoxes.clear();
    labels_.clear();
    lastClickedDevice.reset();
    // With the graph already dropped this empties the ring sizes and the focus, and raises the
    // nodes' generation so that old node numbers count as stale.
    nodesReplaced(nullptr);
    if (resetAll) {
        graphViewRegisters.clear();
        // Unset rather than false: the next startGenerateGraph then decides the mode again from
        // the number of devices.
        graphCompactMode.reset();
        showCompactMode(false);
    }
    canvas_->update();
}

// ---- View ----

void GraphHandler::viewFit() {
    graphZoomFactor = START_ZOOM;
    viewport = QPointF(0, 100);
    // Only a graph wider than the canvas at zoom 1 is scaled to fit: 2000 units on a canvas of
    // 1000 pixels give zoom 0.5. A narrower one keeps START_ZOOM. The height plays no part.
    if (maxWidth && winWidth && *winWidth > 0 && *maxWidth / *winWidth > 1)
        graphZoomFactor = *winWidth / *maxWidth;
    canvas_->update();
}

void GraphHandler::setZoom(double factor) {
    if (maxWidth && winWidth && *winWidth > 0) {
        const double ratio = factor * graphZoomFactor * *maxWidth / *winWidth;
        // A step past a limit is dropped, not clamped. With 2000 units on 1000 pixels at zoom 0.5,
        // a factor of 1.5 gives ratio 1.5 and zoom 0.75; at zoom 4 the same factor would give 12
        // and changes nothing.
        if (ratio > MIN_ZOOM_RATIO && ratio < MAX_ZOOM_RATIO) graphZoomFactor *= factor;
    }
    canvas_->update();
}

void GraphHandler::graphZoomIn() {
    setZoom(ZOOM_IN_STEP);
}

void GraphHandler::graphZoomOut() {
    setZoom(ZOOM_OUT_STEP);
}

// ---- Compact mode ----

void GraphHandler::setCompactMode(bool mode) {
    // Read before the assignment, to tell a first setting, which stays silent, from a real switch,
    // which needs a new layout.
    const std::optional<bool> previous = graphCompactMode;
    graphCompactMode = mode;
    showCompactMode(mode);
    if (previous && *previous != mode) emit regenerateRequested();
}

void GraphHandler::toggleCompactMode() {
    if (!graphCompactMode) {
        // Without a graph there is no mode to switch: the box stays unticked.
        showCompactMode(false);
        return;
    }
    setCompactMode(!*graphCompactMode);
}

// Ticking the box while the mode is unset arrives here with checked true against false, and
// toggleCompactMode unticks it again. Unticking it while the mode is on leads to
// setCompactMode(false) and a regeneration.
void GraphHandler::compactBoxToggled(bool checked) {
    // The mode changed first (setCompactMode) or the box shows the mode already: nothing to follow.
    if (graphCompactMode.value_or(false) == checked) return;
    toggleCompactMode();
}

// The box shows the mode without reporting it back as a change of the user's.
void GraphHandler::showCompactMode(bool mode) {
    const QSignalBlocker quiet(compactBox_);
    compactBox_->setChecked(mode);
}

void GraphHandler::autoCompactMode(int numDevices) {
    // Strictly more than the threshold: with 50, a graph of 50 devices stays full and one of 51
    // becomes compact.
    setCompactMode(numDevices > compactModeThreshold(settings_));
}

// ---- Labels ----

void GraphHandler::setGraphViewRegisters(std::vector<const hlapi::Register*> registers) {
    // Only pointers are stored, and startGenerateGraph dereferences them on each run, so the
    // registers must live as long as they stay in this list.
    graphViewRegisters = std::move(registers);
    emit regenerateRequested();
}

void GraphHandler::graphViewOptions() {
    std::optional<DSelectRegisters::RegisterList> chosen =
        DSelectRegisters::chooseDisplayed(graphViewRegisters, settings_, window_);
    // An empty list that was confirmed is still a choice and clears the label registers; only a
    // missing value leaves them alone.
    if (chosen) setGraphViewRegisters(std::move(*chosen));
}

// ---- Context menu ----

std::unique_ptr<QMenu> GraphHandler::buildContextMenu(const hlapi::DevicePtr& device) {
    auto menu = std::make_unique<QMenu>(canvas_);
    // A section title, not an entry: the keyboard passes over it to the first action, and
    // assistive technology reads it as the menu's heading.
    QAction* heading = menu->addSection(deviceTitle(*device));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    connect(menu->addAction(QStringLiteral("Show in device list")), &QAction::triggered, this,
            [this, device] { showDeviceInList(device); });
    using Signal = void (GraphHandler::*)(const hlapi::DevicePtr&);
    const std::pair<const char*, Signal> entries[] = {
        {"Read from...", &GraphHandler::readRequested},
        {"Write to...", &GraphHandler::writeRequested},
        {"Firmware Update...", &GraphHandler::firmwareUpdateRequested},
        {"Restart CPU...", &GraphHandler::restartRequested}};
    for (const auto& [text, signal] : entries) {
        QAction* action = menu->addAction(QString::fromLatin1(text));
        // Checked once, while the menu is built; a receiver connected later shows only in the next
        // menu.
        action->setEnabled(isSignalConnected(QMetaMethod::fromSignal(signal)));
        // signal = signal makes a real variable of the structured binding, which a C++17 lambda
        // cannot capture directly.
        connect(action, &QAction::triggered, this,
                [this, signal = signal, device] { emit(this->*signal)(device); });
    }
    return menu;
}

void GraphHandler::showDeviceInList(const hlapi::DevicePtr& device) {
    // The tab is switched before the signal goes out, so the receiver finds the list already
    // shown.
    if (auto* tabs = window_->findChild<QTabWidget*>(QStringLiteral("tab_bar")))
        tabs->setCurrentIndex(LIST_TAB);
    emit showInDeviceList(device);
}

// ---- Canvas events ----

bool GraphHandler::eventFilter(QObject* watched, QEvent* event) {
    if (watched != canvas_) return QObject::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Paint: {
            QPainter painter(canvas_);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            if (graph) paintGraph(painter, canvas_->width());
            paintFocus(painter);
            // Returning true keeps the event from the canvas's own handler, here and in the cases
            // below; the focus events return false because the widget must still process them
            // itself.
            return true;
        }
        case QEvent::ShortcutOverride:
            // The canvas's keys go to the canvas, not to a shortcut of the window.
            if (!handlesKey(static_cast<QKeyEvent*>(event))) return false;
            // An accepted override makes Qt deliver the key as an ordinary KeyPress, which the
            // next case handles.
            event->accept();
            return true;
        case QEvent::KeyPress:
            return keyPress(static_cast<QKeyEvent*>(event));
        case QEvent::ContextMenu:
            contextMenuKey(static_cast<QContextMenuEvent*>(event));
            return true;
        case QEvent::FocusIn:
            focusIn(static_cast<QFocusEvent*>(event));
            return false;
        case QEvent::FocusOut:
            canvas_->update();
            return false;
        case QEvent::MouseButtonPress:
            mousePress(static_cast<QMouseEvent*>(event));
            return true;
        case QEvent::MouseMove:
            mouseMove(static_cast<QMouseEvent*>(event));
            return true;
        case QEvent::Wheel:
            wheel(static_cast<QWheelEvent*>(event));
            return true;
        default:
            return QObject::eventFilter(watched, event);
    }
}

void GraphHandler::mousePress(QMouseEvent* event) {
    const QPointF at = event->localPos();
    // The menu runs its own event loop, in which a repaint rebuilds the painted nodes.
    std::vector<int> hit;
    for (size_t i = 0; i < deviceObjects.size(); ++i)
        if (deviceObjects[i].clickedImage(at.x(), at.y())) hit.push_back(static_cast<int>(i));
    for (const int index : hit) {
        // The keyboard goes on from the unit clicked.
        focusedNode = index;
        // The index was set directly, not through focusNode, which could scroll the view and leave
        // the pressed position pointing at something else.
        notifyFocus();
        canvas_->update();
        runMenu(index, at.toPoint());
    }
    last = at;
}

void GraphHandler::mouseMove(QMouseEvent* event) {
    if (event->buttons() == Qt::NoButton) return;
    const QPointF at = event->localPos();
    viewport += at - last;
    last = at;
    canvas_->update();
}

void GraphHandler::wheel(QWheelEvent* event) {
    QPoint delta = event->pixelDelta();
    // Wheels without pixel precision report only angles, 120 for a usual notch.
    if (delta.isNull()) delta = event->angleDelta();
    // Both axes are added because some platforms report a wheel turned with Alt held as
    // horizontal.
    const int sum = delta.x() + delta.y();
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (modifiers == Qt::ControlModifier || modifiers == Qt::AltModifier) {
        // The limit is tested before the step, so one from 3.9 may still end at 4.29; setZoom
        // applies its own width limits as well.
        if (sum > 0 && graphZoomFactor < WHEEL_ZOOM_LIMIT) setZoom(WHEEL_ZOOM_IN);
        if (sum < 0 && graphZoomFactor > 0) setZoom(WHEEL_ZOOM_OUT);
    } else {
        viewport += QPointF(delta);
        last = event->position();
    }
    canvas_->update();
}

// ---- Painting ----

void GraphHandler::paintGraph(QPainter& painter, int canvasWidth) {
    if (!graph) return;
    // Both widths are refreshed on each paint, so a resized canvas is centred and limited by its
    // present size.
    maxWidth = graphWidth(static_cast<int>(graph->size()));
    winWidth = canvasWidth;
    const QTransform base = painter.transform();
    const QTransform view = viewTransform(canvasWidth);
    const QRectF visible = base.mapRect(QRectF(0, 0, canvasWidth, canvas_->height()));
    painter.setTransform(view, true);
    // Filled again ring by ring and top to bottom, the order in which node() counts, so that an
    // index here names the same node there.
    deviceObjects.clear();
    deviceObjects.reserve(static_cast<size_t>(nodeCount()));
    for (const GraphRing& ring : *graph) {
        painter.save();
        paintRing(painter, ring, visible);
        painter.restore();
        // restore() has brought the painter back to the top of this column, so the step right
        // leads to the top of the next.
        painter.translate(RING_COLUMN_WIDTH + COLUMN_GAP, 0);
    }
    // The boxes in graph units hold while the view moves, until the next paint.
    const QTransform toGraph = (view * base).inverted();
    nodeBoxes.clear();
    for (const PaintDevice& node : deviceObjects)
        nodeBoxes.push_back({toGraph.mapRect(node.paintedRect()), toGraph.map(node.anchor())});
}

QTransform GraphHandler::viewTransform(double canvasWidth) const {
    QTransform view;
    if (!maxWidth) return view;
    // The graph's middle at the canvas's middle, shifted by the viewport.
    view.scale(graphZoomFactor, graphZoomFactor);
    // Applied before the scaling, so it is in graph units. With maxWidth 2000, a canvas of 1000,
    // zoom 0.5 and viewport (0, 100) the x shift is 1000 - 1000 + 0 = 0: the graph spans pixels 0
    // to 1000 and starts 50 pixels down. Zooming thus keeps the canvas's top edge and horizontal
    // middle in place.
    view.translate(canvasWidth / 2.0 / graphZoomFactor - *maxWidth / 2 + viewport.x(), viewport.y());
    return view;
}

void GraphHandler::paintRing(QPainter& painter, const GraphRing& ring, const QRectF& view) {
    // An arrow (with its break mark) down the column from the painter's position.
    const auto arrowInView = [&](double height) {
        return painter.transform().mapRect(QRectF(0, 0, RING_COLUMN_WIDTH, height)).intersects(view);
    };
    if (arrowInView(START_ARROW_HEIGHT))
        drawArrow(painter, QPointF(ARROW_X, 5), START_ARROW_HEIGHT - 5, ArrowType::Normal);
    painter.translate(0, START_ARROW_HEIGHT);
    double body = 0;
    // Device position of the node's last device: a packed node stands for several positions,
    // and the ring status counts devices.
    int position = -1;
    for (size_t i = 0; i < ring.nodes.size(); ++i) {
        // Nodes outside the view are created too: their heights place everything below them, and
        // skipping one would shift the numbers of the rest.
        deviceObjects.emplace_back(painter, ring.nodes[i], static_cast<int>(deviceObjects.size()), labels_,
                                   view);
        // Under the arrows and the loop that run beside the node.
        if (focusedNode == static_cast<int>(deviceObjects.size()) - 1) paintNodeFocus(painter);
        const double height = deviceObjects.back().getHeight();
        painter.translate(0, height);
        body += height;
        position += ring.nodes[i].num_packed;
        // No arrow or gap follows the last node, so body ends at its lower edge, where the closing
        // loop starts.
        if (i + 1 == ring.nodes.size()) break;
        // Nodes standing for 1, 4 and 1 devices end at positions 0, 4 and 5, so status 4 breaks
        // the arrow after the second node.
        const ArrowType type = ring.ring_status == position ? ArrowType::Broken : ArrowType::Normal;
        if (arrowInView(VERTICAL_MARGIN)) drawArrow(painter, QPointF(ARROW_X, 5), VERTICAL_MARGIN - 10, type);
        painter.translate(0, VERTICAL_MARGIN);
        body += VERTICAL_MARGIN;
    }
    // position + 1 is the number of devices, 6 in that example and 0 for an empty ring. The
    // painter now stands at the bottom of the ring, and body gives the loop its way back up.
    drawClosingLoop(painter, QPointF(ARROW_X, 0), body, closingState(ring, position + 1));
}
