// The ring graph canvas: arrows, break bars and closing loops checked by the pixels of the canvas
// drawn offscreen; fit and zoom rules; panning and zooming by synthesized wheel and mouse events;
// the context menu of a device; compact mode switched by the device count and by the check box;
// and, on Main.ui, the graph of a simulated site (127.0.120.x): its nodes as assistive technology
// reads them, the keys that move the focus through them and open their menus, and the names of
// the graph tab's controls; on the main window loaded with that site, the label registers chosen
// through its Labels button and the register selection.
//
// With KVST_SCREENSHOT_DIR set, screenshots() saves the graph tab of the demo ring site
// (demo/rings.json) in normal and compact mode, whole and zoomed in, and with a focused node.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QListWidget>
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

#include <QAccessible>
#include <QShortcut>

#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/graph/graph_handler.h"
#include "app/registers/d_select_registers.h"
#include "app/window/user_interface.h"
#include "graph_fixtures.h"
#include "hlapi/clock.h"
#include "hlapi/devices/device_kinds.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "sim/simulator.h"
#include "support/accessibility.h"
#include "support/modal_driver.h"
#include "support/test_folders.h"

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
    QStringList texts;
    for (const QAction* a : menu.actions())
        if (a->isSeparator())
            texts << (a->text().isEmpty() ? QStringLiteral("-") : "[" + a->text() + "]");  // a section title
        else
            texts << a->text() + (a->isEnabled() ? "" : " (disabled)");
    return texts;
}

QAction* actionNamed(const QMenu& menu, const QString& text) {
    // The text must match exactly and the first match wins; null means there is no such entry.
    for (QAction* a : menu.actions())
        if (a->text() == text) return a;
    return nullptr;
}

QString uidOf(const hlapi::DevicePtr& device) {
    return QString::fromStdString(device->getUid().value_or("?"));
}

QString focusedUid(const GraphHandler& handler) {
    const auto index = handler.getFocusedNode();
    const GraphNode* node = index ? handler.node(*index) : nullptr;
    return node ? uidOf(node->device) : QStringLiteral("none");
}

QAccessibleInterface* canvasInterface(const GraphHandler& handler) {
    return QAccessible::queryAccessibleInterface(handler.canvas());
}

// Equal but for the rounding of a pixel.
bool nearly(const QRect& a, const QRect& b) {
    return std::abs(a.left() - b.left()) <= 1 && std::abs(a.top() - b.top()) <= 1 &&
           std::abs(a.right() - b.right()) <= 1 && std::abs(a.bottom() - b.bottom()) <= 1;
}

bool highlighted(const QImage& image, QPointF at, const QColor& highlight) {
    const QColor c = image.pixelColor(at.toPoint());
    return std::abs(c.red() - highlight.red()) < 30 && std::abs(c.green() - highlight.green()) < 30 &&
           std::abs(c.blue() - highlight.blue()) < 30;
}

// A point on the left edge of the focus frame around a node's box (canvas pixels).
QPointF frameEdge(const GraphHandler& handler, int index) {
    const QRectF box = handler.nodeRect(index).value_or(QRectF());
    return QPointF(box.left() - 3 * handler.getZoom(), box.center().y());
}

// Catches the next context menu while it runs modally (exec): records its entries and where it
// opened, then closes it, or chooses the entry `choose` with the keyboard. It polls for the menu
// however long the menu takes to open; a call that opens no menu returns with caught() false.
class MenuCatcher {
public:
    explicit MenuCatcher(QString choose = QString()) : choose_(std::move(choose)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    bool caught() const { return caught_; }
    QStringList entries() const { return entries_; }
    QPoint position() const { return position_; }

private:
    void poll() {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        timer_.stop();
        caught_ = true;
        entries_ = actionTexts(*menu);
        position_ = menu->pos();
        QAction* chosen = choose_.isEmpty() ? nullptr : actionNamed(*menu, choose_);
        if (!chosen) {
            menu->close();
            return;
        }
        menu->setActiveAction(chosen);
        QTest::keyClick(menu, Qt::Key_Return);
    }

    QString choose_;
    QTimer timer_;
    bool caught_ = false;
    QStringList entries_;
    QPoint position_;
};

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

// The offscreen platform activates no window when a popup closes, where a desktop gives the
// window its activation back, and with it the focus to the widget that had it.
void reactivate(QWidget& window) {
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
}

// The site's graph on the graph page of the active main window, painted.
void showGraphPage(RingsSite& site) {
    UiLoader::child<QStackedWidget>(&site.main, "s_interfaces")->setCurrentIndex(2);
    site.main.show();
    site.main.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&site.main));
    show(*site.handler, site.manager->devices());
    draw(site.handler->canvas());
}

// The ring site loaded by the main window itself, in data folders of its own: the window's
// buttons and its regeneration of the graph at work.
struct RingsWindow {
    RingsWindow() : sim(demoFile("rings.json")), settings(folders.settings()) {
        sim.start();
        settings->writeConfig(
            {{"ipapi_port", 7783}, {"ipapi_timeout", 20}, {"webapi_timeout", 20}, {"scan_timeout", 12}});
        window = std::make_unique<UserInterface>(*settings);
        window->resize(1180, 760);
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        const hlapi::Value logins = demoFile("rings-targets.json");
        hlapi::Helper::Targets targets;
        for (const auto& [address, params] : logins.items()) targets.emplace_back(address, params);
        window->devicesAdded(targets);
    }

    kvst::apptest::TestDataFolders folders;
    kvst::sim::Simulator sim;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<UserInterface> window;
};

QStringList mnemonics(const std::vector<const hlapi::Register*>& registers) {
    QStringList out;
    for (const hlapi::Register* reg : registers) out << QString::fromStdString(reg->Mnemonic);
    return out;
}

// The register selection on screen, checked as the given state: its title, its modality, and
// the registers shown checked (over all items, in register-table order).
DSelectRegisters& registerSelection(kvst::apptest::DialogHandle& d, const QStringList& checked) {
    auto* dialog = qobject_cast<DSelectRegisters*>(d.window());
    kvst::apptest::require(dialog, "the register selection dialog");
    kvst::apptest::require(dialog->windowTitle() == "Register selection",
                           "the title " + dialog->windowTitle());
    kvst::apptest::require(dialog->isModal(), "a modal run");
    const QStringList shown = mnemonics(dialog->checkedRegisters());
    kvst::apptest::require(shown == checked, "checked: " + shown.join(' '));
    return *dialog;
}

// Ticks or clears the registers' boxes as a click on each does.
void tick(DSelectRegisters& dialog, const QStringList& registers, bool on) {
    const auto& all = dialog.registerList();
    auto* list = UiLoader::child<QListWidget>(&dialog, "readItemList");
    for (const QString& mnemonic : registers) {
        const auto it =
            std::find(all.begin(), all.end(), hlapi::RegisterHelper::registerLookup(mnemonic.toStdString()));
        kvst::apptest::require(it != all.end(), "the register " + mnemonic);
        list->item(static_cast<int>(it - all.begin()))->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
}

}  // namespace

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

    // Every label comes laid out with the graph; a paint places every node but draws only those
    // that meet the canvas, and a node scrolled into view is drawn at the next paint.
    void nodesOutsideTheViewAreNotDrawn() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        show(h, ring(s.settings, "10.0.0.1", 20, -1));
        for (const GraphRing& r : *h.getGraph())
            for (const GraphNode& n : r.nodes) QVERIFY(!n.labelSize.isEmpty());
        draw(host.canvas());
        const auto& painted = h.getDeviceObjects();
        QCOMPARE(painted.size(), size_t(20));
        const QRectF canvas(host.canvas()->rect());
        int drawn = 0;
        for (int i = 0; i < 20; ++i) {
            QVERIFY(h.nodeRect(i).has_value());
            QCOMPARE(painted[i].painted(), painted[i].paintedRect().intersects(canvas));
            drawn += painted[i].painted() ? 1 : 0;
        }
        QVERIFY2(drawn > 0 && drawn < 20, qPrintable(QString::number(drawn)));
        QVERIFY(!painted.back().painted());
        h.focusNode(19);
        draw(host.canvas());
        QVERIFY(h.getDeviceObjects().back().painted());
        QVERIFY(!h.getDeviceObjects().front().painted());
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
        for (int i = 0; i < 20; ++i) h.graphZoomIn();
        QCOMPARE(h.getZoom(), 0.7 * std::pow(1.5, 7));  // one more step would pass 10 canvas widths
        h.viewFit();
        for (int i = 0; i < 20; ++i) h.graphZoomOut();
        QCOMPARE(h.getZoom(), 0.7 * std::pow(2.0 / 3.0, 2));  // one more step would fall below 0.2
        QCOMPARE(host.window.findChild<QPushButton*>("b_graph_fit")->isEnabled(), true);
        QTest::mouseClick(host.window.findChild<QPushButton*>("b_graph_fit"), Qt::LeftButton);
        QCOMPARE(h.getZoom(), 0.7);
        QTest::mouseClick(host.window.findChild<QPushButton*>("b_graph_zoomin"), Qt::LeftButton);
        QCOMPARE(h.getZoom(), 0.7 * 1.5);
        QTest::mouseClick(host.window.findChild<QPushButton*>("b_graph_zoomout"), Qt::LeftButton);
        QCOMPARE(h.getZoom(), 0.7 * 1.5 * 2 / 3);
        QVERIFY(host.window.findChild<QPushButton*>("b_graph_viewoptions")->isEnabled());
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
        draw(host.canvas());
        const PaintDevice& second = h.getDeviceObjects().at(1);
        const QPoint centre = at(second, 300, 60);
        QVERIFY(second.clickedImage(centre.x(), centre.y()));
        QStringList shown;
        QTimer::singleShot(50, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                shown = actionTexts(*menu);
                menu->close();
            }
        });
        sendMouse(host.canvas(), QEvent::MouseButtonPress, centre, Qt::RightButton, Qt::RightButton);
        QCOMPARE(shown.value(0), QStringLiteral("[10.0.0.1#2 (MPDU)]"));
        QCOMPARE(h.getLastClickedDevice(), devices[1]);
    }

    void contextMenu() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        const auto device = ring(s.settings, "10.0.0.7", 1, -1).front();
        auto menu = h.buildContextMenu(device);
        QCOMPARE(actionTexts(*menu),
                 QStringList({"[10.0.0.7#1 (MPDU)]", "Show in device list", "Read from... (disabled)",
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
        menu = h.buildContextMenu(device);
        QCOMPARE(actionTexts(*menu),
                 QStringList({"[10.0.0.7#1 (MPDU)]", "Show in device list", "Read from...",
                              "Write to... (disabled)", "Firmware Update... (disabled)", "Restart CPU..."}));
        actionNamed(*menu, "Read from...")->trigger();
        actionNamed(*menu, "Restart CPU...")->trigger();
        QCOMPARE(read, std::vector<hlapi::DevicePtr>{device});
        QCOMPARE(restarted, std::vector<hlapi::DevicePtr>{device});
    }

    // The title is a section heading: the keyboard's first step in the open menu lands on the
    // first action, and assistive technology reads the title as a separator it cannot focus.
    void menuTitleIsASectionTheKeyboardSkips() {
        GraphSettings s;
        Host host(s.settings);
        const auto device = ring(s.settings, "10.0.0.7", 1, -1).front();
        auto menu = host.handler->buildContextMenu(device);
        menu->popup(host.canvas()->mapToGlobal(QPoint(10, 10)));
        QVERIFY(QTest::qWaitForWindowExposed(menu.get()));
        QTest::keyClick(menu.get(), Qt::Key_Down);
        QVERIFY(menu->activeAction());
        QCOMPARE(menu->activeAction()->text(), QStringLiteral("Show in device list"));
        QTest::keyClick(menu.get(), Qt::Key_Up);  // wraps past the title
        QVERIFY(menu->activeAction() && !menu->activeAction()->isSeparator());
        QAccessibleInterface* title = QAccessible::queryAccessibleInterface(menu.get())->child(0);
        QVERIFY(title);
        QCOMPARE(title->role(), QAccessible::Separator);
        QCOMPARE(title->text(QAccessible::Name), QStringLiteral("10.0.0.7#1 (MPDU)"));
        QVERIFY(!title->state().focusable);
        menu->close();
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

    // The graph follows the box however it changes: assistive technology's "Toggle" action and
    // the keyboard's Space tick it without any click. Before any graph the box stays unticked.
    void compactModeFollowsTheBox() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        QAccessibleActionInterface* actions =
            QAccessible::queryAccessibleInterface(host.box)->actionInterface();
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        actions->doAction(QAccessibleActionInterface::toggleAction());
        QVERIFY(!h.getCompactMode());
        QVERIFY(!host.box->isChecked());

        const auto devices = ring(s.settings, "10.0.0.1", 6, -1);
        connect(&h, &GraphHandler::regenerateRequested, this, [&] { show(h, devices); });
        show(h, devices);
        QSignalSpy regenerate(&h, &GraphHandler::regenerateRequested);
        actions->doAction(QAccessibleActionInterface::toggleAction());
        QCOMPARE(regenerate.count(), 1);
        QVERIFY(host.box->isChecked());
        QCOMPARE(h.getCompactMode(), std::optional<bool>(true));
        QCOMPARE(int(h.getGraph()->front().nodes.size()), 2);

        host.box->setFocus(Qt::TabFocusReason);
        QTest::keyClick(host.box, Qt::Key_Space);
        QCOMPARE(regenerate.count(), 2);
        QVERIFY(!host.box->isChecked());
        QCOMPARE(int(h.getGraph()->front().nodes.size()), 6);

        // The box set by the program shows a mode the handler already has: no second run.
        h.setCompactMode(true);
        QCOMPARE(regenerate.count(), 3);
        QVERIFY(host.box->isChecked());
    }

    void labelRegistersAndReset() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        h.abort();  // nothing to abort yet
        const auto devices = ring(s.settings, "10.0.0.1", 2, -1);
        connect(&h, &GraphHandler::regenerateRequested, this, [&] { show(h, devices); });
        h.setGraphViewRegisters({hlapi::RegisterHelper::registerLookup("stdvnm")});
        QVERIFY(h.getGraph());
        QVERIFY(h.getGraph()->front().nodes.front().label.endsWith("<br/>stdvnm: ?"));
        h.graphZoomIn();

        h.reset();
        QCOMPARE(h.getZoom(), 1.0);
        QVERIFY(!h.getGraph());
        QVERIFY(!h.getGenerator().result());
        QCOMPARE(h.getGraphViewRegisters().size(), size_t(1));
        QCOMPARE(h.getCompactMode(), std::optional<bool>(false));
        const QImage blank = draw(host.canvas());
        QCOMPARE(colourName(blank.pixelColor(500, 200)), QStringLiteral("white"));

        h.setCompactMode(true);
        h.reset(true);
        QVERIFY(h.getGraphViewRegisters().empty());
        QVERIFY(!h.getCompactMode());
        QVERIFY(!host.box->isChecked());
    }

    // The Labels button, clicked or pressed with Space, opens the register selection with the
    // present label registers checked; the registers chosen become the label registers, and the
    // main window regenerates the graph with their values in the labels. Cancel and Escape change
    // nothing. The registers stay through regenerations and go with a clear.
    void labelsButtonChoosesTheRegisters() {
        ScriptedPrompts prompts;
        RingsWindow site;
        UserInterface& window = *site.window;
        GraphHandler& handler = window.graphHandler();
        QVERIFY(handler.getGraph());
        auto* button = UiLoader::child<QPushButton>(&window, "b_graph_viewoptions");
        QVERIFY(button->isEnabled());
        QAccessibleInterface* canvas = canvasInterface(handler);
        const auto described = [&](int index) {
            return canvas->child(index)->text(QAccessible::Description);
        };
        const auto paintedHeight = [&](int index) {
            draw(handler.canvas());
            return handler.getDeviceObjects().at(index).getHeight();
        };
        const QString master = "MPDU @ 127.0.120.31\n4 device(s) in ring\nMODE: Bridge\nUNIT: 1";
        const QString member = "MPDU\nUNIT: 2";
        QCOMPARE(described(0), master);
        QCOMPARE(described(1), member);
        const double plainHeight = paintedHeight(0);
        const QStringList chosen{"idsnbr", "stdvnm"};
        const QString masterValues = "\nidsnbr: SN0c1c00010001\nstdvnm: Hall 1 master";
        const QString memberValues = "\nidsnbr: SN0c1c00010002\nstdvnm: Hall 1 rack 2";

        kvst::apptest::ModalDriver driver;
        driver.on("SelectRegisters.ui", [&](kvst::apptest::DialogHandle& d) {
            tick(registerSelection(d, {}), chosen, true);
            d.key(Qt::Key_Enter);
        });
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(driver.pending(), 0);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(mnemonics(handler.getGraphViewRegisters()), chosen);
        QCOMPARE(described(0), master + masterValues);
        QCOMPARE(described(1), member + memberValues);
        QVERIFY(
            handler.getGraph()->front().nodes.front().label.contains("<i><br/>stdvnm: Hall 1 master</i>"));
        const double labelledHeight = paintedHeight(0);
        QVERIFY2(labelledHeight > plainHeight, qPrintable(QString::number(labelledHeight)));

        // Escape, from the keyboard's Space on the button, and Cancel after changed boxes: no
        // new graph, the same labels.
        QSignalSpy regenerated(&handler, &GraphHandler::regenerateRequested);
        reactivate(window);
        button->setFocus(Qt::TabFocusReason);
        driver.on("SelectRegisters.ui", [&](kvst::apptest::DialogHandle& d) {
            registerSelection(d, chosen);
            d.key(Qt::Key_Escape);
        });
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        driver.on("SelectRegisters.ui", [&](kvst::apptest::DialogHandle& d) {
            DSelectRegisters& dialog = registerSelection(d, chosen);
            tick(dialog, {"stdvnm"}, false);
            tick(dialog, {"idfwvs"}, true);
            d.press("b_cancel");
        });
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(driver.pending(), 0);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(driver.handled().size(), 3);
        QCOMPARE(regenerated.count(), 0);
        QCOMPARE(mnemonics(handler.getGraphViewRegisters()), chosen);
        QCOMPARE(described(0), master + masterValues);
        QCOMPARE(paintedHeight(0), labelledHeight);

        // The label registers stay through a regeneration of another kind.
        QTest::mouseClick(UiLoader::child<QCheckBox>(&window, "c_compact_mode"), Qt::LeftButton);
        QCOMPARE(regenerated.count(), 1);
        QCOMPARE(handler.getCompactMode(), std::optional<bool>(true));
        QCOMPARE(described(0), master + masterValues);

        // Space applies a choice as the click does; no registers at all is a choice too.
        reactivate(window);
        button->setFocus(Qt::TabFocusReason);
        driver.on("SelectRegisters.ui", [&](kvst::apptest::DialogHandle& d) {
            tick(registerSelection(d, chosen), chosen, false);
            d.press("b_read");
        });
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(driver.pending(), 0);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(regenerated.count(), 2);
        // The keyboard is back on the button once the window is active again.
        reactivate(window);
        QCOMPARE(QApplication::focusWidget(), button);
        QVERIFY(handler.getGraphViewRegisters().empty());
        QCOMPARE(described(0), master);
        QCOMPARE(paintedHeight(0), plainHeight);

        // A clear of the window forgets them.
        driver.on("SelectRegisters.ui", [&](kvst::apptest::DialogHandle& d) {
            tick(registerSelection(d, {}), {"stdvnm"}, true);
            d.key(Qt::Key_Enter);
        });
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(mnemonics(handler.getGraphViewRegisters()), QStringList{"stdvnm"});
        QTest::mouseClick(UiLoader::child<QPushButton>(&window, "b_clear"), Qt::LeftButton);
        QVERIFY(handler.getGraphViewRegisters().empty());
        QCOMPARE(driver.pending(), 0);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join('\n')));
        QCOMPARE(prompts.pending(), 0);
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

    // The canvas reads as "Ring graph" with one child per painted node, named by uid, type and
    // ring status and described by its label, at the node's box; what is scrolled away is
    // offscreen, what is hidden invisible; compact mode exposes the packs it paints.
    void nodesAreAccessible() {
        RingsSite site;
        GraphHandler& handler = *site.handler;
        showGraphPage(site);
        QAccessibleInterface* canvas = canvasInterface(handler);
        QCOMPARE(canvas->role(), QAccessible::Canvas);
        QCOMPARE(canvas->text(QAccessible::Name), QStringLiteral("Ring graph"));
        QVERIFY(canvas->state().focusable);
        // 35 units; the hybrid master at .37 is drawn in the place of unit 3 of .31.
        QCOMPARE(canvas->childCount(), 34);
        QCOMPARE(int(handler.getDeviceObjects().size()), 34);
        const struct {
            int index;
            const char* name;
            const char* description;
        } named[] = {
            {0, "127.0.120.31#1 (MPDU), Closed ring",
             "MPDU @ 127.0.120.31\n4 device(s) in ring\nMODE: Bridge\nUNIT: 1"},
            {2, "127.0.120.37#1 (MPDU), Closed ring", "MPDU @ 127.0.120.37\nMODE: Hybrid\nUNIT: 1"},
            {5, "127.0.120.32#2 (MPDU), Ring broken after position 2", "MPDU\nUNIT: 2"},
            {9, "127.0.120.33#1 (ZPDU), Unknown ring status", "ZPDU\nUNIT: 1"},
            {14, "127.0.120.34#3 (MPDU_G3), Ring broken after position 3", "MPDU_G3\nUNIT: 3"},
            {33, "127.0.120.45#1 (ZPDU), Unknown ring status", "ZPDU\nUNIT: 1"},
        };
        for (const auto& n : named) {
            QAccessibleInterface* child = canvas->child(n.index);
            QVERIFY(child);
            QCOMPARE(child->text(QAccessible::Name), QString::fromUtf8(n.name));
            QCOMPARE(child->text(QAccessible::Description), QString::fromUtf8(n.description));
        }
        // QVERIFY returns from the lambda only: the caller checks currentTestFailed.
        int offscreen = 0;
        const auto checkChildren = [&] {
            const QPoint origin = handler.canvas()->mapToGlobal(QPoint(0, 0));
            const QRectF area(handler.canvas()->rect());
            QStringList names;
            offscreen = 0;
            for (int i = 0; i < canvas->childCount(); ++i) {
                QAccessibleInterface* child = canvas->child(i);
                const PaintDevice& painted = handler.getDeviceObjects().at(i);
                const QString name = child->text(QAccessible::Name);
                QVERIFY2(name.startsWith(uidOf(painted.device()) + " ("), qPrintable(name));
                QCOMPARE(child->role(), QAccessible::ButtonMenu);
                QCOMPARE(child->parent(), canvas);
                QCOMPARE(canvas->indexOfChild(child), i);
                const QRect box = painted.paintedRect().toAlignedRect();
                QVERIFY2(nearly(child->rect(), box.translated(origin)), qPrintable(name));
                const QAccessible::State state = child->state();
                QVERIFY(state.focusable && !state.focused && !state.invisible);
                QCOMPARE(bool(state.offscreen), !area.intersects(painted.paintedRect()));
                if (state.offscreen) {
                    ++offscreen;
                } else if (area.contains(QRectF(box).center())) {
                    const QPoint middle = origin + box.center();
                    QCOMPARE(canvas->childAt(middle.x(), middle.y()), child);
                }
                names << name;
            }
            names.removeDuplicates();
            QCOMPARE(names.size(), canvas->childCount());
            const QStringList problems = kvst::apptest::accessibilityProblems(
                UiLoader::child<QWidget>(&site.main, "page_interfaces_graph"));
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        };
        checkChildren();
        if (QTest::currentTestFailed()) return;
        QCOMPARE(offscreen, 0);  // fitted: every ring in view

        // Zoomed in, the rings at the right lie beyond the canvas.
        handler.graphZoomIn();
        handler.graphZoomIn();
        handler.graphZoomIn();
        draw(handler.canvas());
        checkChildren();
        if (QTest::currentTestFailed()) return;
        QVERIFY(offscreen > 0 && offscreen < canvas->childCount());

        // Another page: nothing of the graph is shown.
        auto* pages = UiLoader::child<QStackedWidget>(&site.main, "s_interfaces");
        pages->setCurrentIndex(0);
        for (int i = 0; i < canvas->childCount(); ++i) QVERIFY(canvas->child(i)->state().invisible);
        pages->setCurrentIndex(2);

        // Compact mode: the packs are the children, and the children of the graph before are stale.
        connect(&handler, &GraphHandler::regenerateRequested, this,
                [&] { show(handler, site.manager->devices()); });
        QAccessibleInterface* before = canvas->child(0);
        handler.setCompactMode(true);
        QVERIFY(!before->isValid());
        draw(handler.canvas());
        QCOMPARE(canvas->childCount(), handler.nodeCount());
        QStringList packs;
        for (int i = 0; i < canvas->childCount(); ++i)
            if (canvas->child(i)->text(QAccessible::Name).contains("Packed"))
                packs << canvas->child(i)->text(QAccessible::Name);
        QCOMPARE(packs, QStringList({"127.0.120.35#2 (MPDU), Packed 7 devices, Closed ring",
                                     "127.0.120.36#1 (MTRB), Packed 5 devices, Closed ring",
                                     "127.0.120.41#1 (ZPDU), Packed 5 devices, Unknown ring status"}));
        checkChildren();
    }

    // Tab enters the canvas at the first node; the arrows, Home and End move the focus as the
    // graph is drawn, scroll it into view, frame it, and tell assistive technology.
    void keysMoveTheFocus() {
        RingsSite site;
        GraphHandler& handler = *site.handler;
        showGraphPage(site);
        QWidget* canvas = handler.canvas();
        QAccessibleInterface* access = canvasInterface(handler);
        QSignalSpy announced(&handler, &GraphHandler::nodeFocused);
        // Zoomed in, so that the keys have to scroll the view.
        handler.graphZoomIn();
        handler.graphZoomIn();
        draw(canvas);
        QVERIFY(!QRectF(canvas->rect()).contains(*handler.nodeRect(handler.nodeCount() - 1)));
        UiLoader::child<QWidget>(&site.main, "c_compact_mode")->setFocus(Qt::OtherFocusReason);

        const struct {
            int key;
            Qt::KeyboardModifiers modifiers;
            const char* uid;
        } steps[] = {
            {Qt::Key_Tab, Qt::NoModifier, "127.0.120.31#1"},  // from the compact mode box
            {Qt::Key_Down, Qt::NoModifier, "127.0.120.31#2"},
            {Qt::Key_Down, Qt::NoModifier, "127.0.120.37#1"},  // the hybrid master in its member's place
            {Qt::Key_Down, Qt::NoModifier, "127.0.120.31#4"},
            {Qt::Key_Down, Qt::NoModifier, "127.0.120.31#4"},   // the ring's end stops the focus
            {Qt::Key_Right, Qt::NoModifier, "127.0.120.32#4"},  // the same row of the next ring
            {Qt::Key_Right, Qt::NoModifier, "127.0.120.33#3"},  // a shorter ring: its last node
            {Qt::Key_Up, Qt::NoModifier, "127.0.120.33#2"},
            {Qt::Key_Home, Qt::NoModifier, "127.0.120.33#1"},
            {Qt::Key_Up, Qt::NoModifier, "127.0.120.33#1"},
            {Qt::Key_Left, Qt::NoModifier, "127.0.120.32#1"},
            {Qt::Key_End, Qt::NoModifier, "127.0.120.32#5"},
            {Qt::Key_Right, Qt::KeypadModifier, "127.0.120.33#3"},
            {Qt::Key_Right, Qt::NoModifier, "127.0.120.34#3"},
            {Qt::Key_Right, Qt::NoModifier, "127.0.120.35#3"},
            {Qt::Key_End, Qt::NoModifier, "127.0.120.35#8"},
            {Qt::Key_Right, Qt::NoModifier, "127.0.120.36#6"},  // the gateway's ring
            {Qt::Key_Right, Qt::NoModifier, "127.0.120.41#1"},
            {Qt::Key_End, Qt::ControlModifier, "127.0.120.45#1"},   // the graph's last node
            {Qt::Key_Right, Qt::NoModifier, "127.0.120.45#1"},      // the last ring stops the focus
            {Qt::Key_Down, Qt::ShiftModifier, "127.0.120.45#1"},    // no move with Shift
            {Qt::Key_Home, Qt::ControlModifier, "127.0.120.31#1"},  // the graph's first node
            {Qt::Key_Left, Qt::NoModifier, "127.0.120.31#1"},
        };
        QString previous;
        for (const auto& step : steps) {
            const QString what = QStringLiteral("key %1 to %2").arg(step.key, 0, 16).arg(step.uid);
            const int count = announced.count();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(step.key), step.modifiers);
            QCOMPARE(QApplication::focusWidget(), canvas);
            QCOMPARE(focusedUid(handler), QString::fromUtf8(step.uid));
            const int index = *handler.getFocusedNode();
            // Assistive technology is told of a move (after the canvas's own focus event on
            // Tab), not of a key that stops at an edge.
            if (previous == step.uid) {
                QCOMPARE(announced.count(), count);
            } else {
                QVERIFY2(QTest::qWaitFor([&] { return announced.count() > count; }), qPrintable(what));
                QCOMPARE(announced.last().at(0).toInt(), index);
            }
            previous = step.uid;
            QAccessibleInterface* child = access->child(index);
            QVERIFY2(child->state().focused, qPrintable(what));
            QCOMPARE(access->focusChild(), child);
            const QImage image = draw(canvas);
            QVERIFY2(QRectF(canvas->rect()).contains(*handler.nodeRect(index)), qPrintable(what));
            QVERIFY2(
                highlighted(image, frameEdge(handler, index), canvas->palette().color(QPalette::Highlight)),
                qPrintable(what));
        }
        // Shift+Tab leaves the canvas; the frame goes, the node stays for the way back.
        QTest::keyClick(canvas, Qt::Key_Backtab);
        QVERIFY(QApplication::focusWidget() != canvas);
        QVERIFY(
            !highlighted(draw(canvas), frameEdge(handler, 0), canvas->palette().color(QPalette::Highlight)));
        QVERIFY(!access->child(0)->state().focused);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), canvas);
        QCOMPARE(focusedUid(handler), QStringLiteral("127.0.120.31#1"));
    }

    // Enter, Space, the menu key and Shift+F10 open the focused node's menu at the node, with the
    // entries and actions a press on its image gives.
    void keysOpenTheMenu() {
        RingsSite site;
        GraphHandler& handler = *site.handler;
        showGraphPage(site);
        std::vector<hlapi::DevicePtr> read;
        connect(&handler, &GraphHandler::readRequested, this,
                [&](const hlapi::DevicePtr& d) { read.push_back(d); });
        QWidget* canvas = handler.canvas();
        canvas->setFocus(Qt::TabFocusReason);
        QTest::keyClick(canvas, Qt::Key_Right);
        QTest::keyClick(canvas, Qt::Key_Down);
        QCOMPARE(focusedUid(handler), QStringLiteral("127.0.120.32#2"));
        const int index = *handler.getFocusedNode();
        const hlapi::DevicePtr device = handler.node(index)->device;
        QVERIFY(!handler.getLastClickedDevice());
        const QStringList entries{
            "[127.0.120.32#2 (MPDU)]", "Show in device list",           "Read from...",
            "Write to... (disabled)",  "Firmware Update... (disabled)", "Restart CPU... (disabled)"};
        {
            MenuCatcher mouse;
            const PaintDevice& painted = handler.getDeviceObjects().at(index);
            QTest::mousePress(canvas, Qt::LeftButton, Qt::NoModifier, at(painted, 300, 60));
            QVERIFY(mouse.caught());
            QTest::mouseRelease(canvas, Qt::LeftButton, Qt::NoModifier, at(painted, 300, 60));
            QCOMPARE(mouse.entries(), entries);
        }
        const QRect node =
            handler.nodeRect(index)->toAlignedRect().translated(canvas->mapToGlobal(QPoint(0, 0)));
        const struct {
            const char* what;
            int key;
            Qt::KeyboardModifiers modifiers;
        } keys[] = {
            {"Return", Qt::Key_Return, Qt::NoModifier},    {"Enter", Qt::Key_Enter, Qt::KeypadModifier},
            {"Space", Qt::Key_Space, Qt::NoModifier},      {"Menu", Qt::Key_Menu, Qt::NoModifier},
            {"Shift+F10", Qt::Key_F10, Qt::ShiftModifier},
        };
        for (const auto& k : keys) {
            reactivate(site.main);
            QCOMPARE(QApplication::focusWidget(), canvas);
            QCOMPARE(focusedUid(handler), QStringLiteral("127.0.120.32#2"));
            MenuCatcher catcher;
            QTest::keyClick(canvas, Qt::Key(k.key), k.modifiers);
            QVERIFY2(catcher.caught(), k.what);
            QCOMPARE(catcher.entries(), entries);
            QVERIFY2(node.contains(catcher.position()), k.what);
            QCOMPARE(handler.getLastClickedDevice(), device);
        }
        // The platform's context menu event for the menu key opens it too; a mouse's does not
        // (its press has opened the menu already).
        const QPoint corner(5, 5);
        {
            MenuCatcher catcher;
            QContextMenuEvent event(QContextMenuEvent::Keyboard, corner, canvas->mapToGlobal(corner));
            QApplication::sendEvent(canvas, &event);
            QVERIFY(catcher.caught());
            QVERIFY(node.contains(catcher.position()));
        }
        {
            MenuCatcher catcher;
            QContextMenuEvent event(QContextMenuEvent::Mouse, corner, canvas->mapToGlobal(corner));
            QApplication::sendEvent(canvas, &event);
            QVERIFY(!catcher.caught());
        }
        // An entry chosen by keyboard runs its action.
        {
            MenuCatcher catcher(QStringLiteral("Read from..."));
            QTest::keyClick(canvas, Qt::Key_Return);
            QVERIFY(catcher.caught());
            QCOMPARE(read, std::vector<hlapi::DevicePtr>{device});
        }
        {
            QSignalSpy shown(&handler, &GraphHandler::showInDeviceList);
            MenuCatcher catcher(QStringLiteral("Show in device list"));
            QTest::keyClick(canvas, Qt::Key_Menu);
            QCOMPARE(shown.count(), 1);
            QCOMPARE(shown.at(0).at(0).value<hlapi::DevicePtr>(), device);
            QCOMPARE(UiLoader::child<QTabWidget>(&site.main, "tab_bar")->currentIndex(), 1);
        }
        // Assistive technology's actions on a node: focus it; open its menu, once the call has
        // returned (the menu runs modally).
        UiLoader::child<QTabWidget>(&site.main, "tab_bar")->setCurrentIndex(0);
        reactivate(site.main);
        QAccessibleActionInterface* actions = canvasInterface(handler)->child(index + 1)->actionInterface();
        QVERIFY(actions);
        QCOMPARE(actions->actionNames(), QStringList({QAccessibleActionInterface::pressAction(),
                                                      QAccessibleActionInterface::showMenuAction(),
                                                      QAccessibleActionInterface::setFocusAction()}));
        actions->doAction(QAccessibleActionInterface::setFocusAction());
        QCOMPARE(QApplication::focusWidget(), canvas);
        QCOMPARE(focusedUid(handler), QStringLiteral("127.0.120.32#3"));
        MenuCatcher catcher;
        actions->doAction(QAccessibleActionInterface::showMenuAction());
        QVERIFY(!catcher.caught());
        QVERIFY(QTest::qWaitFor([&] { return catcher.caught(); }));
        QCOMPARE(catcher.entries().value(0), QStringLiteral("[127.0.120.32#3 (MPDU)]"));
    }

    void zoomKeys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("zoomedBefore");
        QTest::addColumn<double>("zoom");
        const double in = 0.7 * 1.5, out = 0.7 * 2 / 3;
        const int ctrl = Qt::ControlModifier;
        QTest::newRow("Ctrl++") << int(Qt::Key_Plus) << ctrl << false << in;
        QTest::newRow("Ctrl+= (the + key unshifted)") << int(Qt::Key_Equal) << ctrl << false << in;
        QTest::newRow("Ctrl+Shift+=") << int(Qt::Key_Plus) << int(ctrl | Qt::ShiftModifier) << false << in;
        QTest::newRow("Ctrl and keypad +")
            << int(Qt::Key_Plus) << int(ctrl | Qt::KeypadModifier) << false << in;
        QTest::newRow("Ctrl+-") << int(Qt::Key_Minus) << ctrl << false << out;
        QTest::newRow("Ctrl and keypad -")
            << int(Qt::Key_Minus) << int(ctrl | Qt::KeypadModifier) << false << out;
        QTest::newRow("Ctrl+0 fits") << int(Qt::Key_0) << ctrl << true << 0.7;
        QTest::newRow("+ alone") << int(Qt::Key_Plus) << 0 << false << 0.7;
        QTest::newRow("Alt++") << int(Qt::Key_Plus) << int(Qt::AltModifier) << false << 0.7;
        QTest::newRow("Ctrl+Shift+0") << int(Qt::Key_0) << int(ctrl | Qt::ShiftModifier) << true << in;
    }
    // Zoom and fit from the keyboard on the canvas, ahead of any window shortcut on the same keys.
    void zoomKeys() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, zoomedBefore);
        QFETCH(double, zoom);
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        show(h, ring(s.settings, "10.0.0.1", 2, -1));
        int windowShortcut = 0;
        QShortcut shortcut(QKeySequence(key | (modifiers & ~Qt::KeypadModifier)), &host.window);
        connect(&shortcut, &QShortcut::activated, this, [&] { ++windowShortcut; });
        host.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        host.canvas()->setFocus(Qt::TabFocusReason);
        if (zoomedBefore) {
            h.graphZoomIn();
            sendWheel(host.canvas(), {30, 40}, {}, Qt::NoModifier);
        }
        const QPointF viewport = h.getViewport();
        QTest::keyClick(host.canvas(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(h.getZoom(), zoom);
        const bool taken = zoomedBefore ? zoom == 0.7 : zoom != 0.7;
        QCOMPARE(h.getViewport(), taken && zoomedBefore ? QPointF(0, 100) : viewport);
        QCOMPARE(windowShortcut, taken ? 0 : 1);
    }

    // The canvas takes the focus by a click; a click on a node's image also focuses that node,
    // and a focus frame is drawn around it while the canvas has the focus.
    void clickFocusesNode() {
        GraphSettings s;
        Host host(s.settings);
        GraphHandler& h = *host.handler;
        const auto devices = ring(s.settings, "10.0.0.1", 3, -1);
        show(h, devices);
        host.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        QWidget* button = host.window.findChild<QPushButton*>("b_graph_fit");
        button->setFocus(Qt::OtherFocusReason);
        const QColor highlight = host.canvas()->palette().color(QPalette::Highlight);
        QVERIFY(!highlighted(draw(host.canvas()), frameEdge(h, 1), highlight));
        {
            MenuCatcher menu;
            QTest::mousePress(host.canvas(), Qt::RightButton, Qt::NoModifier,
                              at(h.getDeviceObjects().at(1), 300, 60));
            QVERIFY(menu.caught());
            QTest::mouseRelease(host.canvas(), Qt::RightButton, Qt::NoModifier,
                                at(h.getDeviceObjects().at(1), 300, 60));
        }
        // A closed popup leaves no window active on the offscreen platform (a desktop gives the
        // activation back by itself, in its own time).
        reactivate(host.window);
        QCOMPARE(QApplication::focusWidget(), host.canvas());
        QCOMPARE(h.getFocusedNode(), std::optional<int>(1));
        QVERIFY(highlighted(draw(host.canvas()), frameEdge(h, 1), highlight));
        // A click beside the nodes keeps the focused node.
        button->setFocus(Qt::OtherFocusReason);
        QTest::mouseClick(host.canvas(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        QCOMPARE(QApplication::focusWidget(), host.canvas());
        QCOMPARE(h.getFocusedNode(), std::optional<int>(1));
        button->setFocus(Qt::OtherFocusReason);
        QVERIFY(!highlighted(draw(host.canvas()), frameEdge(h, 1), highlight));
        // Without a graph the canvas itself is framed while it has the focus.
        h.reset();
        host.canvas()->setFocus(Qt::TabFocusReason);
        QVERIFY(highlighted(draw(host.canvas()), QPointF(1, 300), highlight));
    }

    void graphControlsNamed_data() {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::newRow("labels") << "b_graph_viewoptions"
                                << "Labels..."
                                << "Choose the registers";
        QTest::newRow("zoom in") << "b_graph_zoomin"
                                 << "Zoom in"
                                 << "Ctrl++";
        QTest::newRow("zoom out") << "b_graph_zoomout"
                                  << "Zoom out"
                                  << "Ctrl+-";
        QTest::newRow("fit") << "b_graph_fit"
                             << "Fit"
                             << "Ctrl+0";
        QTest::newRow("compact mode") << "c_compact_mode"
                                      << "Compact mode"
                                      << "Pack runs of alike units";
        QTest::newRow("abort") << "b_graph_abort"
                               << "Abort"
                               << "Stop the operation";
        QTest::newRow("help") << "b_help_graph"
                              << "Help"
                              << "Why this may take a while";
        QTest::newRow("canvas") << "device_graph"
                                << "Ring graph"
                                << "Arrow keys";
    }
    // The graph tab's controls as a screen reader announces them, each reachable by Tab.
    void graphControlsNamed() {
        QFETCH(QString, widget);
        QFETCH(QString, name);
        QFETCH(QString, description);
        GraphSettings s;
        QMainWindow main;
        UiLoader::loadFormInto(QStringLiteral("Main.ui"), &main);
        GraphHandler handler(&main, s.settings);
        QWidget* w = UiLoader::child<QWidget>(&main, widget);
        QCOMPARE(kvst::apptest::accessibleName(w), name);
        QVERIFY2(kvst::apptest::accessibleDescription(w).contains(description),
                 qPrintable(kvst::apptest::accessibleDescription(w)));
        QVERIFY(w->focusPolicy() & Qt::TabFocus);
    }

    // Both pages of the graph tab pass the accessibility check while shown.
    void graphPagesAccessible() {
        RingsSite site;
        auto* pages = UiLoader::child<QStackedWidget>(&site.main, "s_interfaces");
        pages->setCurrentIndex(1);
        site.main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&site.main));
        QStringList problems = kvst::apptest::accessibilityProblems(
            UiLoader::child<QWidget>(&site.main, "page_interfaces_progress"));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        pages->setCurrentIndex(2);
        show(*site.handler, site.manager->devices());
        draw(site.handler->canvas());
        problems = kvst::apptest::accessibilityProblems(
            UiLoader::child<QWidget>(&site.main, "page_interfaces_graph"));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void screenshots() {
        const QString dir = qEnvironmentVariable("KVST_SCREENSHOT_DIR");
        if (dir.isEmpty()) QSKIP("KVST_SCREENSHOT_DIR is not set");
        QVERIFY(QDir().mkpath(dir));
        RingsSite site;
        hlapi::DeviceManager& manager = *site.manager;
        QMainWindow& main = site.main;
        GraphHandler& handler = *site.handler;
        handler.setGraphViewRegisters({hlapi::RegisterHelper::registerLookup("stdvnm")});
        connect(&handler, &GraphHandler::regenerateRequested, this,
                [&] { show(handler, manager.devices()); });
        UiLoader::child<QStackedWidget>(&main, "s_interfaces")->setCurrentIndex(2);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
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
        // The focus frame on a unit of the broken ring, reached by keyboard.
        main.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&main));
        handler.canvas()->setFocus(Qt::TabFocusReason);
        for (const Qt::Key key : {Qt::Key_Right, Qt::Key_Down, Qt::Key_Down})
            QTest::keyClick(handler.canvas(), key);
        save("Graph_focused");
        // Zoomed in from the keyboard: the view follows the focused unit.
        QTest::keyClick(handler.canvas(), Qt::Key_Plus, Qt::ControlModifier);
        QTest::keyClick(handler.canvas(), Qt::Key_Plus, Qt::ControlModifier);
        QTest::keyClick(handler.canvas(), Qt::Key_Down);
        save("Graph_focused_zoomed");
        UiLoader::child<QWidget>(&main, "c_compact_mode")->setFocus(Qt::OtherFocusReason);
        handler.viewFit();
        zoomedIn();
        save("Graph_normal_zoomed");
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
