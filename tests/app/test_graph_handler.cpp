// The ring graph canvas: arrows, break bars and closing loops checked by the pixels of the canvas
// drawn offscreen; fit and zoom rules; panning and zooming by synthesized wheel and mouse events;
// the context menu of a device; compact mode switched by the device count and by the check box;
// and, on Main.ui, the graph of a simulated site (127.0.120.x).
//
// With KVST_SCREENSHOT_DIR set, screenshots() saves the graph tab of the demo ring site
// (demo/rings.json) in normal and compact mode, whole and zoomed in.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <fstream>
#include <sstream>

#include "graph_fixtures.h"
#include "graph_handler.h"
#include "hlapi/clock.h"
#include "hlapi/devices/device_kinds.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "sim/simulator.h"
#include "ui_loader.h"

namespace {

// The width is the base of the zoom figures in the tests: a graph 1500 units wide fits at 1000 /
// 1500, and the zoom limits are ratios of zoomed graph width to these 1000 pixels. Changing it
// changes the expected values of fitZoom() and zoomSteps().
const QSize CANVAS(1000, 1500);

// A bare window with the canvas and controls the handler looks up, the canvas 1000 pixels wide.
struct Host {
    explicit Host(hlapi::ConfigProvider& settings) {
        window.resize(1100, 1600);
        auto* canvas = new QWidget(&window);
        canvas->setObjectName(QStringLiteral("device_graph"));
        canvas->setGeometry(QRect(QPoint(0, 60), CANVAS));
        // An opaque white background lets the tests read "white" at a point as nothing painted
        // there.
        canvas->setAutoFillBackground(true);
        QPalette palette = canvas->palette();
        palette.setColor(QPalette::Window, Qt::white);
        canvas->setPalette(palette);
        int x = 0;
        for (const char* name : {"b_graph_viewoptions", "b_graph_zoomin", "b_graph_zoomout", "b_graph_fit"}) {
            auto* button = new QPushButton(QString::fromLatin1(name), &window);
            button->setObjectName(QString::fromLatin1(name));
            button->setGeometry(x, 0, 150, 30);
            x += 160;
        }
        box = new QCheckBox(QStringLiteral("Compact mode"), &window);
        box->setObjectName(QStringLiteral("c_compact_mode"));
        box->setGeometry(x, 0, 200, 30);
        tabs = new QTabWidget(&window);
        tabs->setObjectName(QStringLiteral("tab_bar"));
        // The order counts: contextMenu() expects "Show in device list" to move the current index
        // from 0 to 1.
        tabs->addTab(new QWidget, QStringLiteral("Interfaces"));
        tabs->addTab(new QWidget, QStringLiteral("Device list"));
        tabs->setGeometry(0, 30, 300, 30);
        // Created after all the widgets above, since it finds them by object name in the window it
        // is given.
        handler = std::make_unique<GraphHandler>(&window, settings);
        window.show();
        // QVERIFY in a constructor returns from the constructor only. The test is marked as
        // failed, but its body goes on with this host.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    // The handler goes before the window whose widgets it works on. It is also the last member, so
    // plain member destruction keeps the same order.
    ~Host() { handler.reset(); }

    // Asks the handler for its canvas instead of searching by name, so the tests draw and send
    // events to the very widget it uses.
    QWidget* canvas() const { return handler->canvas(); }

    QWidget window;
    // box and tabs are children of the window, which deletes them; the pointers here only give
    // access.
    QCheckBox* box = nullptr;
    QTabWidget* tabs = nullptr;
    std::unique_ptr<GraphHandler> handler;
};

// The devices of one ring at address ip without protocols: n mPDUs, the first the ring master
// with the given ring status.
std::vector<hlapi::DevicePtr> ring(hlapi::ConfigProvider& settings, const std::string& ip, int n,
                                   int status) {
    std::vector<hlapi::DevicePtr> devices;
    std::shared_ptr<hlapi::Communicator> communicator;
    for (int unit = 1; unit <= n; ++unit) {
        auto d =
            hlapi::createDeviceOfType("mpdu", &settings, ip, unit, communicator, std::vector<std::string>{});
        // Each device's communicator is passed on to the creation of the next unit of the ring;
        // the first unit starts with a null pointer.
        communicator = d->communicator;
        d->setFirstInRing(unit == 1);
        // Only the master carries the status; the other units keep whatever they were created
        // with.
        if (unit == 1) d->setRingStatus(status);
        devices.push_back(d);
    }
    return devices;
}

std::vector<hlapi::DevicePtr> operator+(std::vector<hlapi::DevicePtr> a,
                                        const std::vector<hlapi::DevicePtr>& b) {
    // a is already a copy, so the caller's vectors stay unchanged. The order is kept, a before b,
    // and the device pointers are shared, not the devices cloned.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Generates the graph of the devices and renders it, as the main window does after its poll.
void show(GraphHandler& handler, const std::vector<hlapi::DevicePtr>& devices) {
    handler.startGenerateGraph(devices);
    const auto& progress = handler.getProgress();
    // qWaitFor keeps the event loop running while it polls, for 60 seconds at most. Both
    // conditions are needed: a progress that is not running but has no state yet does not count as
    // finished.
    QVERIFY(QTest::qWaitFor([&] { return progress->getState() && !progress->isRunning(); }, 60000));
    handler.getProgress()->closeThreads();
    // A failed check returns from show() here, so an unfinished graph is not rendered. The calling
    // test is marked as failed but continues after its call.
    QVERIFY(handler.getProgress()->isDone());
    handler.renderGraph();
}

QImage draw(QWidget* canvas) {
    // The image has the size of the canvas, so a canvas position can be used directly as an image
    // pixel. render() paints synchronously, so the painted device objects are up to date when
    // draw() returns.
    QImage image(canvas->size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    canvas->render(&image);
    return image;
}

QString colourName(const QColor& c) {
    const auto near = [&](int r, int g, int b) {
        // Each channel may differ by up to 11, which absorbs slight blending at edges. (250, 75,
        // 90) still counts as red, while (92, 80, 80) is 12 off grey and comes back as "#5c5050",
        // so a failed comparison shows the real colour.
        return std::abs(c.red() - r) < 12 && std::abs(c.green() - g) < 12 && std::abs(c.blue() - b) < 12;
    };
    if (near(80, 80, 80)) return QStringLiteral("grey");
    if (near(255, 80, 80)) return QStringLiteral("red");
    if (near(255, 255, 255)) return QStringLiteral("white");
    return c.name();
}

// Canvas pixel of a point given in graph units relative to the painted image of a node.
QPoint at(const PaintDevice& node, double x, double y) {
    // Scaling by the node's own image scale makes the offsets independent of the zoom. At scale
    // 0.7 the point (300, -80) lies 210 pixels right of and 56 above the image's top left corner;
    // a negative y reaches into the label and beyond.
    const double s = node.imageScale();
    return (node.imagePosition() + QPointF(x * s, y * s)).toPoint();
}

// Whether any pixel of the rectangle (graph units relative to the node's image) has the colour.
bool anyPixel(const QImage& image, const PaintDevice& node, const QRectF& area, const QString& colour) {
    // A QRect built from two points includes both corners, hence the <= in the loops. Points
    // outside the drawn image are skipped, so an area that lies wholly off the canvas gives false.
    const QRect pixels(at(node, area.left(), area.top()), at(node, area.right(), area.bottom()));
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            if (image.rect().contains(x, y) && colourName(image.pixelColor(x, y)) == colour) return true;
    return false;
}

void sendWheel(QWidget* canvas, QPoint pixelDelta, QPoint angleDelta, Qt::KeyboardModifiers modifiers) {
    // The pointer position is fixed, so tests vary only deltas and modifiers. The event goes
    // straight to the canvas and has been handled when sendWheel() returns.
    const QPointF pos(500, 400);
    QWheelEvent event(pos, QPointF(canvas->mapToGlobal(pos.toPoint())), pixelDelta, angleDelta, Qt::NoButton,
                      modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &event);
}

void sendMouse(QWidget* canvas, QEvent::Type type, QPointF pos, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
    // button is the one that caused the event, buttons those held afterwards. A drag move
    // therefore has NoButton and LeftButton, and a release has LeftButton and NoButton.
    QMouseEvent event(type, pos, QPointF(canvas->mapToGlobal(pos.toPoint())), button, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(canvas, &event);
}

QStringList actionTexts(const QMenu& menu) {
    // Flattens a menu to one string per entry, with "-" for a separator and " (disabled)" appended
    // where it applies, so a single list comparison checks texts, order and enabled state
    // together.
    QStringList texts;
    for (const QAction* a : menu.actions())
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text() + (a->isEnabled() ? "" : " (disabled)"));
    return texts;
}

QAction* actionNamed(const QMenu& menu, const QString& text) {
    // The text must match exactly and the first match wins; null means there is no such entry.
    for (QAction* a : menu.actions())
        if (a->text() == text) return a;
    return nullptr;
}

std::string readText(const QString& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The demo ring site moved to this file's addresses.
hlapi::Value demoFile(const QString& name) {
    std::string text = readText(QStringLiteral(KVST_SOURCE_DIR "/demo/") + name);
    for (size_t at = text.find("127.0.0."); at != std::string::npos; at = text.find("127.0.0.", at))
        text.replace(at, 8, "127.0.120.");
    return hlapi::Value::parse(text);
}

// The demo's ring site in this file's range, identified, and a graph handler on the main
// window's form (not shown yet).
struct RingsSite {
    RingsSite() : sim(demoFile("rings.json")) {
        // The simulator has to be serving, and the ports and timeouts written, before
        // loadInterfaces() contacts the devices. Likewise the form must be loaded into main before
        // the handler looks for its widgets there.
        sim.start();
        s.settings.writeConfig(
            {{"ipapi_port", 7783}, {"ipapi_timeout", 20}, {"webapi_timeout", 20}, {"scan_timeout", 12}});
        manager = std::make_unique<hlapi::DeviceManager>(s.settings);
        manager->loadInterfaces(demoFile("rings-targets.json"));
        UiLoader::loadFormInto(QStringLiteral("Main.ui"), &main);
        handler = std::make_unique<GraphHandler>(&main, s.settings);
    }

    // Members are destroyed in reverse order: first the handler, then the window it works on, the
    // manager, the settings and last the simulator. Keep this order when adding members, as later
    // ones refer to earlier ones.
    kvst::sim::Simulator sim;
    GraphSettings s;
    std::unique_ptr<hlapi::DeviceManager> manager;
    QMainWindow main;
    std::unique_ptr<GraphHandler> handler;
};

}  // namespace

// The tests share no member but the clock scale, which lives as long as this object and so spans
// all of them. Each test that needs a handler makes its own settings first and the Host after
// them, so the settings outlive the handler that refers to them.
class TestGraphHandler : public QObject {
    Q_OBJECT

    hlapi::ScopedClockScale clock{0.01};

private slots:
    // QSignalSpy stores signal arguments as QVariant, which needs the type registered;
    // contextMenu() reads a device back from a spy this way. This slot runs once, before the first
    // test.
    void initTestCase() { qRegisterMetaType<hlapi::DevicePtr>("hlapi::DevicePtr"); }

    // arrows has one colour for each node but the last. A status from 0 up reddens the arrow of
    // that index, counted from 0: status 1 of 4 nodes gives grey, red, grey. Status 4 of 4 nodes
    // has no such arrow, and the loop is left out instead ("white"). Status -1 closes the loop in
    // grey, -2 draws it red, and a single closed node gets no loop.
    void arrowsAndLoops_data() {
        QTest::addColumn<int>("nodes");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("arrows");
        QTest::addColumn<QString>("loop");
        QTest::newRow("broken after 1") << 4 << 1 << QStringList{"grey", "red", "grey"} << "grey";
        QTest::newRow("broken after master") << 3 << 0 << QStringList{"red", "grey"} << "grey";
        QTest::newRow("break on the return link") << 4 << 4 << QStringList{"grey", "grey", "grey"} << "white";
        QTest::newRow("closed") << 4 << -1 << QStringList{"grey", "grey", "grey"} << "grey";
        QTest::newRow("unknown") << 4 << -2 << QStringList{"grey", "grey", "grey"} << "red";
        QTest::newRow("single closed") << 1 << -1 << QStringList{} << "white";
        QTest::newRow("single unknown") << 1 << -2 << QStringList{} << "red";
    }
    void arrowsAndLoops() {
        QFETCH(int, nodes);
        QFETCH(int, status);
        QFETCH(QStringList, arrows);
        QFETCH(QString, loop);
        GraphSettings s;
        Host host(s.settings);
        show(*host.handler, ring(s.settings, "10.0.0.1", nodes, status));
        const QImage image = draw(host.canvas());
        const auto& painted = host.handler->getDeviceObjects();
        QCOMPARE(int(painted.size()), nodes);
        const PaintDevice& first = painted.front();
        // A node's height covers label and image, so the difference is the label alone. Offsets
        // are taken from the image's top, so points above the label need this height subtracted as
        // well.
        const double labelHeight = first.getHeight() - first.imageSize().height();
        // The start arrow above the first label (its lower part lies under a closing loop's
        // stem), then one arrow below each node but the last.
        QCOMPARE(colourName(image.pixelColor(at(first, 300, -labelHeight - 80))), QStringLiteral("grey"));
        QStringList seen;
        for (int i = 0; i + 1 < nodes; ++i) {
            const PaintDevice& node = painted[i];
            const double below = node.imageSize().height();
            seen << colourName(image.pixelColor(at(node, 300, below + 25)));
            // The area starts at x 320, clear of the arrow sampled at 300, so red in it comes from
            // something beside the arrow. It must be there exactly when that arrow is red.
            QCOMPARE(anyPixel(image, node, QRectF(320, below + 5, 200, 40), "red"), seen.last() == "red");
        }
        QCOMPARE(seen, arrows);
        // The loop's band rises beside the column, level with the first image.
        const double middle = first.imageSize().height() / 2;
        QCOMPARE(colourName(image.pixelColor(at(first, 608, middle))), loop);
        const PaintDevice& lastNode = painted.back();
        const double bottom = lastNode.imageSize().height();
        // The second sample of the loop, below the last image; it must agree with the one beside
        // the first image.
        QCOMPARE(colourName(image.pixelColor(at(lastNode, 300, bottom + 44))), loop);
        // "Unknown ring status" in red beside the loop, between the last image and the band.
        QCOMPARE(anyPixel(image, lastNode, QRectF(320, bottom + 2, 250, 36), "red"), loop == "red");
    }

    void fitZoom() {
        GraphSettings s;
        Host host(s.settings);
        QCOMPARE(host.canvas()->width(), 1000);
        // Two rings stand side by side as two columns, which widens the graph from 700 to 1500
        // units.
        show(*host.handler, ring(s.settings, "10.0.0.1", 2, -1) + ring(s.settings, "10.0.0.2", 2, -1));
        QCOMPARE(host.handler->getMaxWidth().value_or(0), 1500.0);
        QCOMPARE(host.handler->getZoom(), 1000.0 / 1500.0);
        show(*host.handler, ring(s.settings, "10.0.0.1", 2, -1));
        QCOMPARE(host.handler->getMaxWidth().value_or(0), 700.0);
        // 1000 / 700 would be about 1.43, yet 0.7 is expected: a narrow graph is not enlarged to
        // fill the canvas. The second show() on the same host also proves that the zoom is fitted
        // anew for each graph.
        QCOMPARE(host.handler->getZoom(), 0.7);
        QCOMPARE(host.handler->getViewport(), QPointF(0, 100));
    }

    void zoomSteps() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        h.graphZoomIn();
        QCOMPARE(h.getZoom(), 0.7);  // no graph painted yet
        show(h, ring(s.settings, "10.0.0.1", 2, -1));
        h.graphZoomIn();
        QCOMPARE(h.getZoom(), 0.7 * 1.5);  // ratio 0.735
        // Far more steps than the limit allows. After 7 the zoom is about 11.96, and 11.96 * 700 /
        // 1000 gives 8.4 canvas widths; an eighth would give 12.6, so it is dropped whole rather
        // than cut to the limit.
        for (int i = 0; i < 20; ++i) h.graphZoomIn();
        QCOMPARE(h.getZoom(), 0.7 * std::pow(1.5, 7));  // one more step would pass 10 canvas widths
        h.viewFit();
        // From the fitted 0.7, two steps lead to about 0.311, a ratio of 0.218. A third would give
        // 0.145 and is refused.
        for (int i = 0; i < 20; ++i) h.graphZoomOut();
        QCOMPARE(h.getZoom(), 0.7 * std::pow(2.0 / 3.0, 2));  // one more step would fall below 0.2
        QCOMPARE(host.window.findChild<QPushButton*>("b_graph_fit")->isEnabled(), true);
        // From here on the buttons are clicked instead of the methods called, and must give the
        // same zooms.
        QTest::mouseClick(host.window.findChild<QPushButton*>("b_graph_fit"), Qt::LeftButton);
        QCOMPARE(h.getZoom(), 0.7);
        QTest::mouseClick(host.window.findChild<QPushButton*>("b_graph_zoomin"), Qt::LeftButton);
        QCOMPARE(h.getZoom(), 0.7 * 1.5);
        QTest::mouseClick(host.window.findChild<QPushButton*>("b_graph_zoomout"), Qt::LeftButton);
        // QCOMPARE compares doubles with a relative tolerance, so the rounding of 1.5 * 2 / 3 does
        // not matter.
        QCOMPARE(h.getZoom(), 0.7 * 1.5 * 2 / 3);
        // The label registers wait for the register selection dialog.
        QVERIFY(!host.window.findChild<QPushButton*>("b_graph_viewoptions")->isEnabled());
    }

    void wheel() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        show(h, ring(s.settings, "10.0.0.1", 2, -1));
        QWidget* canvas = host.canvas();
        sendWheel(canvas, {}, {0, 120}, Qt::ControlModifier);
        QCOMPARE(h.getZoom(), 0.7 * 1.1);
        // Alt turns the wheel sideways on some desktops: both parts count.
        sendWheel(canvas, {}, {120, 0}, Qt::AltModifier);
        QCOMPARE(h.getZoom(), 0.7 * 1.1 * 1.1);
        sendWheel(canvas, {}, {0, -120}, Qt::ControlModifier);
        // A notch in multiplies by 1.1 and a notch out by 0.9, so one of each does not return to
        // the starting zoom.
        QCOMPARE(h.getZoom(), 0.7 * 1.1 * 1.1 * 0.9);
        QCOMPARE(h.getViewport(), QPointF(0, 100));
        // Any other modifiers pan, by the pixel delta when there is one.
        sendWheel(canvas, {}, {0, 120}, Qt::ControlModifier | Qt::ShiftModifier);
        // The modifiers must match exactly to zoom: Ctrl with Shift pans, adding the angle delta
        // to y, 100 + 120.
        QCOMPARE(h.getViewport(), QPointF(0, 220));
        sendWheel(canvas, {10, -20}, {0, 120}, Qt::NoModifier);
        // The pixel delta (10, -20) is used and the angle delta of 120 ignored: (0 + 10, 220 -
        // 20).
        QCOMPARE(h.getViewport(), QPointF(10, 200));
        QCOMPARE(h.getZoom(), 0.7 * 1.1 * 1.1 * 0.9);
        // No wheel zoom in from 4 on.
        for (int i = 0; i < 5; ++i) h.graphZoomIn();
        // Four steps of 1.5 from about 0.762 reach only 3.86; the fifth gives 5.79, past the limit
        // of 4 and still well under 10 canvas widths. So it is the wheel's own limit that is
        // tested below.
        const double high = h.getZoom();
        QVERIFY(high >= 4);
        sendWheel(canvas, {}, {0, 120}, Qt::ControlModifier);
        QCOMPARE(h.getZoom(), high);
        // The limit holds for zooming in only; the wheel still zooms out from here.
        sendWheel(canvas, {}, {0, -120}, Qt::ControlModifier);
        QCOMPARE(h.getZoom(), high * 0.9);
    }

    // A press beside every image opens no menu and anchors a drag; moves with a button held pan
    // by the pointer's movement, moves without one do nothing.
    void pressOutsideDrags() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        show(h, ring(s.settings, "10.0.0.1", 2, -1));
        QWidget* canvas = host.canvas();
        bool popup = false;
        // Queued before the press so that it would also fire inside the event loop of a menu, and
        // see it, if the press opened one.
        QTimer::singleShot(0, [&] { popup = QApplication::activePopupWidget() != nullptr; });
        sendMouse(canvas, QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton, Qt::LeftButton);
        QTest::qWait(20);
        QVERIFY(!popup);
        QVERIFY(!h.getLastClickedDevice());
        sendMouse(canvas, QEvent::MouseMove, {45, 25}, Qt::NoButton, Qt::LeftButton);
        // The pointer moved from (5, 5) to (45, 25), which adds (40, 20) to the starting viewport
        // (0, 100).
        QCOMPARE(h.getViewport(), QPointF(40, 120));
        sendMouse(canvas, QEvent::MouseMove, {50, 35}, Qt::NoButton, Qt::LeftButton);
        // Only the step since the last move counts, (5, 10), so each move becomes the anchor of
        // the next.
        QCOMPARE(h.getViewport(), QPointF(45, 130));
        sendMouse(canvas, QEvent::MouseButtonRelease, {50, 35}, Qt::LeftButton, Qt::NoButton);
        sendMouse(canvas, QEvent::MouseMove, {90, 90}, Qt::NoButton, Qt::NoButton);
        QCOMPARE(h.getViewport(), QPointF(45, 130));
    }

    // A press on an image, with any button, opens that device's menu.
    void pressOnImageOpensMenu() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        const auto devices = ring(s.settings, "10.0.0.1", 3, -1);
        show(h, devices);
        // The click position and the hit test depend on where the images were painted, so the
        // canvas is drawn before the device objects are read.
        draw(host.canvas());
        const PaintDevice& second = h.getDeviceObjects().at(1);
        const QPoint centre = at(second, 300, 60);
        QVERIFY(second.clickedImage(centre.x(), centre.y()));
        QStringList shown;
        // The press does not return while the menu is open, so this timer has to be set
        // beforehand. It fires in the menu's event loop, notes the entries and closes the menu,
        // which lets sendMouse() return.
        QTimer::singleShot(50, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                shown = actionTexts(*menu);
                menu->close();
            }
        });
        sendMouse(host.canvas(), QEvent::MouseButtonPress, centre, Qt::RightButton, Qt::RightButton);
        // value(0) gives an empty string for an empty list, so a menu that never opened fails the
        // comparison instead of crashing.
        QCOMPARE(shown.value(0), QStringLiteral("10.0.0.1#2 (MPDU)"));
        QCOMPARE(h.getLastClickedDevice(), devices[1]);
    }

    void contextMenu() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        const auto device = ring(s.settings, "10.0.0.7", 1, -1).front();
        // The menu is only built, not opened, so its actions can be triggered without an event
        // loop.
        auto menu = h.buildContextMenu(device);
        QCOMPARE(actionTexts(*menu),
                 QStringList({"10.0.0.7#1 (MPDU)", "-", "Show in device list", "Read from... (disabled)",
                              "Write to... (disabled)", "Firmware Update... (disabled)",
                              "Restart CPU... (disabled)"}));
        QSignalSpy shown(&h, &GraphHandler::showInDeviceList);
        actionNamed(*menu, "Show in device list")->trigger();
        QCOMPARE(host.tabs->currentIndex(), 1);
        QCOMPARE(shown.count(), 1);
        QCOMPARE(shown.at(0).at(0).value<hlapi::DevicePtr>(), device);

        // An entry is enabled once the main window takes its action.
        std::vector<hlapi::DevicePtr> read, restarted;
        connect(&h, &GraphHandler::readRequested, this,
                [&](const hlapi::DevicePtr& d) { read.push_back(d); });
        connect(&h, &GraphHandler::restartRequested, this,
                [&](const hlapi::DevicePtr& d) { restarted.push_back(d); });
        // Built again after the connections were made. Only the read and restart signals have a
        // receiver, so the other two entries must stay disabled.
        menu = h.buildContextMenu(device);
        QCOMPARE(actionTexts(*menu),
                 QStringList({"10.0.0.7#1 (MPDU)", "-", "Show in device list", "Read from...",
                              "Write to... (disabled)", "Firmware Update... (disabled)", "Restart CPU..."}));
        actionNamed(*menu, "Read from...")->trigger();
        actionNamed(*menu, "Restart CPU...")->trigger();
        // Exactly one device in each list shows that each action emits its own signal, once.
        QCOMPARE(read, std::vector<hlapi::DevicePtr>{device});
        QCOMPARE(restarted, std::vector<hlapi::DevicePtr>{device});
    }

    // An invalid QVariant means the setting is left unwritten. The threshold is then 50, as it is
    // for text that is no number, and compact mode needs more devices than the threshold: 51
    // switches it on, 50 does not.
    void compactModeFromDeviceCount_data() {
        QTest::addColumn<QVariant>("threshold");
        QTest::addColumn<int>("devices");
        QTest::addColumn<bool>("compact");
        QTest::newRow("51 of 50") << QVariant() << 51 << true;
        QTest::newRow("50 of 50") << QVariant() << 50 << false;
        QTest::newRow("threshold 10") << QVariant(10) << 11 << true;
        QTest::newRow("not a number") << QVariant("many") << 51 << true;
        QTest::newRow("not a number, 50") << QVariant("many") << 50 << false;
    }
    void compactModeFromDeviceCount() {
        QFETCH(QVariant, threshold);
        QFETCH(int, devices);
        QFETCH(bool, compact);
        GraphSettings s;
        // Written before the Host exists, so the handler finds the value from its construction on.
        if (threshold.isValid()) s.settings.setValue(QStringLiteral("compact_mode_threshold"), threshold);
        Host host(s.settings);
        QSignalSpy regenerate(host.handler.get(), &GraphHandler::regenerateRequested);
        show(*host.handler, ring(s.settings, "10.0.0.1", devices, -1));
        QCOMPARE(host.handler->getCompactMode(), std::optional<bool>(compact));
        QCOMPARE(host.box->isChecked(), compact);
        // Ticking the box by the device count must not act like a click, or it would ask for the
        // graph a second time.
        QCOMPARE(regenerate.count(), 0);
        // A closed ring shrinks to 2 nodes in compact mode, whether it has 51 devices or 11.
        QCOMPARE(int(host.handler->getGraph()->front().nodes.size()), compact ? 2 : devices);
    }

    // Before any graph a click changes nothing; after one it asks for the graph in the other mode.
    void compactModeByClick() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        QSignalSpy regenerate(&h, &GraphHandler::regenerateRequested);
        QTest::mouseClick(host.box, Qt::LeftButton);
        QVERIFY(!h.getCompactMode());
        QVERIFY(!host.box->isChecked());
        QCOMPARE(regenerate.count(), 0);

        const auto devices = ring(s.settings, "10.0.0.1", 6, -1);
        // Plays the part of the main window. The slot runs directly within the click, so the new
        // graph is complete when mouseClick() returns. The counts below also show that generating
        // it causes no further request.
        connect(&h, &GraphHandler::regenerateRequested, this, [&] { show(h, devices); });
        show(h, devices);
        QCOMPARE(h.getCompactMode(), std::optional<bool>(false));
        QCOMPARE(int(h.getGraph()->front().nodes.size()), 6);
        QTest::mouseClick(host.box, Qt::LeftButton);
        QCOMPARE(regenerate.count(), 1);
        QCOMPARE(h.getCompactMode(), std::optional<bool>(true));
        QVERIFY(host.box->isChecked());
        QCOMPARE(int(h.getGraph()->front().nodes.size()), 2);
        QTest::mouseClick(host.box, Qt::LeftButton);
        QCOMPARE(regenerate.count(), 2);
        QVERIFY(!host.box->isChecked());
        QCOMPARE(int(h.getGraph()->front().nodes.size()), 6);
    }

    void labelRegistersAndReset() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        h.abort();  // nothing to abort yet
        const auto devices = ring(s.settings, "10.0.0.1", 2, -1);
        // Connected first because setting the registers asks for a new graph; that request is what
        // produces the graph checked next, with no direct call of show().
        connect(&h, &GraphHandler::regenerateRequested, this, [&] { show(h, devices); });
        h.setGraphViewRegisters({*hlapi::RegisterHelper::registerLookup("stdvnm")});
        QVERIFY(h.getGraph());
        // The devices have no protocols to read with, so the register appears with "?" as its
        // value.
        QVERIFY(h.getGraph()->front().nodes.front().label.endsWith("<br/>stdvnm: ?"));
        h.graphZoomIn();

        h.reset();
        // A plain reset sets the zoom to 1, not to the fitted 0.7, and drops the graph and the
        // generator's result. The chosen registers and the compact mode survive.
        QCOMPARE(h.getZoom(), 1.0);
        QVERIFY(!h.getGraph());
        QVERIFY(!h.getGenerator().result());
        QCOMPARE(h.getGraphViewRegisters().size(), size_t(1));
        QCOMPARE(h.getCompactMode(), std::optional<bool>(false));
        const QImage blank = draw(host.canvas());
        QCOMPARE(colourName(blank.pixelColor(500, 200)), QStringLiteral("white"));

        h.setCompactMode(true);
        // With true, the registers, the compact mode and the tick in the box are cleared too.
        h.reset(true);
        QVERIFY(h.getGraphViewRegisters().empty());
        QVERIFY(!h.getCompactMode());
        QVERIFY(!host.box->isChecked());
    }

    // An image that cannot be loaded is an empty image that no click hits; the label still shows.
    void missingImage() {
        GraphSettings s;
        auto device = std::make_shared<hlapi::AbstractDevice>(&s.settings, "10.0.0.1", 1);
        QImage image(800, 400, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        // The constructor itself paints into the painter. The object is still used after
        // painter.end(), but only for its geometry.
        const PaintDevice node(painter, GraphNode{device, "<b>ABSTRACT</b>", "/nonexistent/abstract.png", 1});
        painter.end();
        QVERIFY(node.getHeight() > 10);
        QCOMPARE(node.imageSize(), QSizeF(0, 0));
        // This point is just below the label, where an image would begin.
        QVERIFY(!node.clickedImage(300, node.getHeight()));
        // The image was filled with white, so a dark pixel within the label's height can only come
        // from its text.
        bool dark = false;
        for (int y = 0; y < int(node.getHeight()); ++y)
            for (int x = 200; x < 400; ++x) dark = dark || image.pixelColor(x, y).lightness() < 100;
        QVERIFY(dark);
    }

    // The handler on the main window's form: a simulated site with a closed, a broken and a
    // zPDU ring, painted with its loops; "Show in device list" switches to the list tab.
    void onMainForm() {
        RingsSite site;
        hlapi::DeviceManager& manager = *site.manager;
        QMainWindow& main = site.main;
        GraphHandler& handler = *site.handler;
        UiLoader::child<QStackedWidget>(&main, "s_interfaces")->setCurrentIndex(2);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // Reads the simulated devices, so the ring statuses below come from the simulator and not
        // from values set by the test.
        show(handler, manager.devices());
        QCOMPARE(handler.getCompactMode(), std::optional<bool>(false));
        QStringList statuses;
        for (const GraphRing& ring : *handler.getGraph()) {
            // The gateway's own ring registers: -2 while the simulated gateway does not serve them.
            if (ring.uid == "127.0.120.36#0") {
                QVERIFY(ring.ring_status == -1 || ring.ring_status == -2);
                continue;
            }
            statuses << QString::fromStdString(ring.uid) + " " + QString::number(ring.ring_status);
        }
        // The comparison covers the order of the rings as well as their statuses.
        QCOMPARE(statuses, QStringList({"127.0.120.31#1 -1", "127.0.120.32#1 2", "127.0.120.33#1 -2",
                                        "127.0.120.34#1 3", "127.0.120.35#1 -1", "127.0.120.41#1 -2",
                                        "127.0.120.42#1 -2", "127.0.120.43#1 -2", "127.0.120.44#1 -2",
                                        "127.0.120.45#1 -2"}));
        draw(handler.canvas());
        QCOMPARE(int(handler.getDeviceObjects().size()), 35 - 1);
        auto menu = handler.buildContextMenu(handler.getDeviceObjects().front().device());
        actionNamed(*menu, "Show in device list")->trigger();
        QCOMPARE(UiLoader::child<QTabWidget>(&main, "tab_bar")->currentIndex(), 1);
    }

    void screenshots() {
        const QString dir = qEnvironmentVariable("KVST_SCREENSHOT_DIR");
        if (dir.isEmpty()) QSKIP("KVST_SCREENSHOT_DIR is not set");
        QVERIFY(QDir().mkpath(dir));
        RingsSite site;
        hlapi::DeviceManager& manager = *site.manager;
        QMainWindow& main = site.main;
        GraphHandler& handler = *site.handler;
        // Set before the connection below, so this request starts no graph; the first one comes
        // from the explicit show().
        handler.setGraphViewRegisters({*hlapi::RegisterHelper::registerLookup("stdvnm")});
        connect(&handler, &GraphHandler::regenerateRequested, this,
                [&] { show(handler, manager.devices()); });
        UiLoader::child<QStackedWidget>(&main, "s_interfaces")->setCurrentIndex(2);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // Lets pending repaints happen before the whole window, not just the canvas, is grabbed.
        const auto save = [&](const QString& name) {
            QApplication::processEvents();
            QTest::qWait(50);
            const QString path = QDir(dir).filePath(name + ".png");
            QVERIFY2(main.grab().save(path), qPrintable(path));
        };
        const auto zoomedIn = [&] {
            handler.graphZoomIn();
            handler.graphZoomIn();
            // The first columns at the left edge of the canvas.
            const double shift =
                *handler.getMaxWidth() / 2 - handler.canvas()->width() / 2.0 / handler.getZoom() + 30;
            for (int i = 0; i < 10; ++i)
                sendWheel(handler.canvas(), QPoint(int(shift / 10), 0), {}, Qt::NoModifier);
        };
        show(handler, manager.devices());
        save("Graph_normal");
        zoomedIn();
        save("Graph_normal_zoomed");
        // Asks for a new graph through regenerateRequested, so show() runs from the connection
        // above before the next picture is saved.
        handler.setCompactMode(true);
        save("Graph_compact");
        zoomedIn();
        save("Graph_compact_zoomed");
    }
};

// Supplies main() with a QApplication, which widgets need. The .moc include after it is required
// because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestGraphHandler)

#include "test_graph_handler.moc"
