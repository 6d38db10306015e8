#pragma once
// The graph tab of the main window: owns the layout generator, starts it on a worker thread, and
// paints its output on the form's canvas `device_graph` (rings as columns side by side, each node
// a label above an image, arrows between them, a loop back to the top of a ring that closes).
// Zoom, fit, panning by drag and wheel, a context menu per device, the label registers and
// compact mode, which switches itself on for large installations.
//
// The canvas is a focus stop (Tab or a click) with one node focused at a time: the arrow keys,
// Home and End move the focus (graph_navigation.h) and scroll it into view, Enter, Space, the
// menu key and Shift+F10 open the focused node's context menu at the node, Ctrl++, Ctrl+- and
// Ctrl+0 zoom and fit. Assistive technology sees the canvas as "Ring graph" with one child per
// painted node (graph_accessible.h), told when the focus moves.
//
// The actions that belong to the main window (regenerating the graph, selecting a device in the
// list, reading, writing, updating, restarting) leave as signals; a context menu entry is enabled
// only while its signal has a receiver, so that an action whose dialog is not there stays greyed.
//
// Threads: everything here runs on the GUI thread but the generation, which runs on a worker
// watched by `progress`; the main window polls it and calls renderGraph once it is done.
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QTransform>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/graph/graph_generator.h"
#include "app/graph/graph_navigation.h"
#include "app/graph/paint_device.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/kvdm/registers.h"

class QCheckBox;
class QContextMenuEvent;
class QFocusEvent;
class QKeyEvent;
class QMenu;
class QMouseEvent;
class QPainter;
class QWheelEvent;
class QWidget;

namespace hlapi {
class ConfigProvider;
}

Q_DECLARE_METATYPE(hlapi::DevicePtr)

class GraphHandler : public QObject {
    Q_OBJECT
public:
    static constexpr double START_ZOOM = 0.7;
    static constexpr double ZOOM_IN_STEP = 1.5;
    static constexpr double ZOOM_OUT_STEP = 2.0 / 3.0;
    static constexpr double WHEEL_ZOOM_IN = 1.1;
    static constexpr double WHEEL_ZOOM_OUT = 0.9;
    static constexpr double WHEEL_ZOOM_LIMIT = 4;
    static constexpr int DEFAULT_COMPACT_MODE_THRESHOLD = 50;

    // window holds the canvas `device_graph` and the controls b_graph_viewoptions,
    // b_graph_zoomin, b_graph_zoomout, b_graph_fit and c_compact_mode (FormError when one is
    // missing); its `tab_bar`, when there is one, is switched by "Show in device list".
    GraphHandler(QWidget* window, hlapi::ConfigProvider& settings);
    ~GraphHandler() override;

    // ---- Generation ----
    // Starts a layout of the devices on a worker thread; getProgress() is its tracker. An unset
    // compact mode is decided from the number of devices first.
    void startGenerateGraph(const std::vector<hlapi::DevicePtr>& devices);
    // Takes the finished layout, paints it and fits it into the canvas.
    void renderGraph();
    // Aborts a running generation and joins its threads; nothing without a tracker.
    void abort();
    // abort, zoom 1, the generator and the painted graph dropped; resetAll also forgets the label
    // registers and sets compact mode back to unset.
    void reset(bool resetAll = false);

    // ---- View ----
    void viewFit();
    // Multiplies the zoom by factor unless the graph would then be below 0.2 or above 10 canvas
    // widths. Needs a graph painted once.
    void setZoom(double factor);
    void graphZoomIn();
    void graphZoomOut();

    // ---- Compact mode ----
    // Checks the box to match; a change from a mode that was set regenerates the graph.
    void setCompactMode(bool mode);
    std::optional<bool> getCompactMode() const { return graphCompactMode; }
    // A click on the box: nothing while the mode is unset, else the other mode.
    void toggleCompactMode();
    // On when numDevices exceeds compact_mode_threshold (50 when that is not a whole number).
    void autoCompactMode(int numDevices);

    // ---- Labels ----
    // The registers shown in the labels, in label order (the register selection gives them in
    // register-table order): kept across regenerations until a full reset; setting them
    // regenerates the graph.
    void setGraphViewRegisters(std::vector<const hlapi::Register*> registers);
    const std::vector<const hlapi::Register*>& getGraphViewRegisters() const { return graphViewRegisters; }
    // The Labels button: the register selection with the present label registers; registers
    // chosen there become the label registers. Cancelling changes nothing.
    void graphViewOptions();

    // ---- Context menu ----
    // The menu of one device: the title uid " (TYPE)", a separator, "Show in device list",
    // "Read from...", "Write to...", "Firmware Update...", "Restart CPU...". The caller owns it.
    std::unique_ptr<QMenu> buildContextMenu(const hlapi::DevicePtr& device);

    // ---- Keyboard focus and the accessible nodes ----
    // The nodes of the graph, numbered ring by ring and top to bottom as they are painted (in
    // compact mode a packed node is one node).
    int nodeCount() const { return nodeTotal(ringSizes); }
    // The node with that number and its ring's status; none outside the graph.
    const GraphNode* node(int index) const;
    int nodeRingStatus(int index) const;
    // The node that has the keyboard focus (framed while the canvas has the focus).
    std::optional<int> getFocusedNode() const { return focusedNode; }
    // Gives the node the keyboard focus, scrolls the view so that it lies inside the canvas, and
    // tells assistive technology while the canvas has the focus. Out of range: nothing.
    void focusNode(int index);
    // The node's box (label and image) in canvas pixels in the present view; none while it has not
    // been painted since the graph changed (the canvas hidden).
    std::optional<QRectF> nodeRect(int index) const;
    // What assistive technology reads for the node: its name (uid, type, how many devices a
    // packed node stands for, ring status) and its label as plain lines.
    QString nodeName(int index) const;
    QString nodeDescription(int index) const;
    // The node's context menu, run modally at the node (what a press on its image opens).
    void openNodeMenu(int index);
    // Counts the replacements of the nodes (a new graph, a reset), so that what refers to a node
    // by its number can tell that the number is stale.
    unsigned getNodesGeneration() const { return nodesGeneration; }

    // ---- State, for the main window and tests ----
    QWidget* canvas() const { return canvas_; }
    GraphGenerator& getGenerator() const { return *generator; }
    std::shared_ptr<hlapi::ProgressManager> getProgress() const { return progress; }
    const std::optional<GraphLayout>& getGraph() const { return graph; }
    double getZoom() const { return graphZoomFactor; }
    QPointF getViewport() const { return viewport; }
    std::optional<double> getMaxWidth() const { return maxWidth; }
    std::optional<double> getWinWidth() const { return winWidth; }
    const std::vector<PaintDevice>& getDeviceObjects() const { return deviceObjects; }
    hlapi::DevicePtr getLastClickedDevice() const { return lastClickedDevice; }

    // Paints the graph for a canvas of that width (the canvas's paint handler).
    void paintGraph(QPainter& painter, int canvasWidth);

signals:
    // The graph must be generated anew (the main window's graphLoadGUI).
    void regenerateRequested();
    // "Show in device list": make the device's row current (the list tab is shown already).
    void showInDeviceList(const hlapi::DevicePtr& device);
    void readRequested(const hlapi::DevicePtr& device);
    void writeRequested(const hlapi::DevicePtr& device);
    void firmwareUpdateRequested(const hlapi::DevicePtr& device);
    void restartRequested(const hlapi::DevicePtr& device);
    // The node got the keyboard focus while the canvas has it; assistive technology has been told.
    void nodeFocused(int index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void mousePress(QMouseEvent* event);
    void mouseMove(QMouseEvent* event);
    void wheel(QWheelEvent* event);
    bool keyPress(QKeyEvent* event);
    bool handlesKey(const QKeyEvent* event) const;
    void contextMenuKey(QContextMenuEvent* event);
    void focusIn(QFocusEvent* event);
    void runMenu(int index, QPoint at);
    void scrollIntoView(int index);
    void notifyFocus();
    void nodesReplaced(const hlapi::DevicePtr& focusedBefore);
    void paintNodeFocus(QPainter& painter);
    void paintFocus(QPainter& painter);
    void drawFocusFrame(QPainter& painter, const QRectF& rect, double radius) const;
    // view: the canvas in the painter's device pixels; what lies outside is placed, not drawn.
    void paintRing(QPainter& painter, const GraphRing& ring, const QRectF& view);
    QTransform viewTransform(double canvasWidth) const;
    void showDeviceInList(const hlapi::DevicePtr& device);
    // The box changed, by whatever means (mouse, keyboard, assistive technology): the mode follows.
    void compactBoxToggled(bool checked);
    void showCompactMode(bool mode);

    QWidget* window_;
    hlapi::ConfigProvider& settings_;
    QWidget* canvas_;
    QCheckBox* compactBox_;

    std::unique_ptr<GraphGenerator> generator;
    std::vector<const hlapi::Register*> graphViewRegisters;
    std::optional<bool> graphCompactMode;
    std::shared_ptr<hlapi::ProgressManager> progress;
    std::optional<GraphLayout> graph;
    double graphZoomFactor = START_ZOOM;
    QPointF viewport{0, 100};
    QPointF last{0, 0};
    std::optional<double> maxWidth;
    std::optional<double> winWidth;
    std::vector<PaintDevice> deviceObjects;
    // The graph's labels, laid out when a node is first drawn.
    NodeLabels labels_;
    // Where the nodes were painted, in graph units: their boxes, and the points their menus open at.
    struct NodeBox {
        QRectF box;
        QPointF anchor;
    };
    std::vector<NodeBox> nodeBoxes;
    hlapi::DevicePtr lastClickedDevice;
    RingSizes ringSizes;
    std::optional<int> focusedNode;
    unsigned nodesGeneration = 0;
};
