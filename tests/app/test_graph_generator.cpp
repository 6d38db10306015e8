// The ring graph layout: rings, their status and order, hybrid masters folded into their rings,
// compact-mode packs and the node labels, over devices restored from device cache fixtures (no
// network) and over simulated rings that report horist, hobrin and ethmod through kvst-sim on
// 127.0.119.x.
#include <QTest>

#include <thread>

#include "app/graph/graph_generator.h"
#include "app/graph/graph_labels.h"
#include "app/graph/graph_layout.h"
#include "graph_fixtures.h"
#include "hlapi/clock.h"
#include "hlapi/devices/ring_status.h"
#include "hlapi/log.h"
#include "sim/simulator.h"

namespace {

constexpr const char* KEY = "1191191191191191";
constexpr int WEBAPI_PORT = 8119;

std::optional<GraphLayout> generate(hlapi::ConfigProvider& settings,
                                    const std::vector<hlapi::DevicePtr>& devices, bool compact,
                                    const std::vector<std::string>& labels = {}) {
    GraphGenerator generator(settings);
    generator.setLabelRegisters(labels);
    generator.generateGraph(devices, compact);
    if (!generator.progress->isDone()) return std::nullopt;
    return generator.result();
}

QString labelOf(const GraphLayout& layout, const std::string& uid) {
    const GraphNode* node = findNode(layout, uid);
    return node ? node->label : QStringLiteral("<no node %1>").arg(QString::fromStdString(uid));
}

hlapi::Value unit(const char* kind, int address, const std::string& hardwareId, hlapi::Value registers = {}) {
    hlapi::Value u{{"kind", kind}, {"address", address}, {"hardware_id", hardwareId}};
    if (!registers.is_null()) u["registers"] = std::move(registers);
    return u;
}

hlapi::Value ringOf(const char* kind, int last, int master, const hlapi::Value& hostRegisters) {
    hlapi::Value units = hlapi::Value::array();
    for (int a = 1; a <= last; ++a)
        units.push_back(unit(kind, a, "119-" + std::to_string(master) + "-" + std::to_string(a),
                             a == 1 ? hostRegisters : hlapi::Value()));
    return units;
}

hlapi::Value master(int n, hlapi::Value units, bool webapi) {
    hlapi::Value m{
        {"address", "127.0.119." + std::to_string(n)}, {"ipapi_port", 7783}, {"key", KEY}, {"units", units}};
    if (webapi) {
        m["webapi_port"] = WEBAPI_PORT;
        m["accounts"] = {{{"userid", 2}, {"user", "admin"}, {"password", "pw-119"}}};
    }
    return m;
}

// Closed (.11, whose unit 3 is also the hybrid master at .15), broken after position 2 (.12), a
// zPDU ring that cannot tell (.13) and an MTRBe ring read over IPAPI only, broken after 1 (.14).
hlapi::Value simulatedSite() {
    hlapi::Value closed = ringOf("mpdu", 4, 11, {{"ethmod", 7}, {"horist", 1}, {"hobrin", 0}});
    closed[2]["hardware_id"] = "119-99-1";
    return {{"masters",
             {master(11, closed, true),
              master(12, ringOf("mpdu", 4, 12, {{"ethmod", 27}, {"horist", 0}, {"hobrin", 2}}), true),
              master(13, ringOf("zpdu", 3, 13, {{"horist", 1}, {"hobrin", 0}}), false),
              master(14, ringOf("mtrbe", 3, 14, {{"horist", 0}, {"hobrin", 1}}), false),
              master(15,
                     hlapi::Value::array(
                         {unit("mpdu", 1, "119-99-1", {{"ethmod", 5}, {"horist", 0}, {"hobrin", 0}})}),
                     true)}}};
}

hlapi::Value targetsOf(const hlapi::Value& site) {
    hlapi::Value targets = hlapi::Value::object();
    for (const auto& m : site["masters"]) {
        hlapi::Value params{{"ipapi_key", KEY}, {"dontUse", hlapi::Value::array({"WEBAPI"})}};
        if (m.contains("webapi_port"))
            params = {{"ipapi_key", KEY},
                      {"dontUse", hlapi::Value::array()},
                      {"webapi_user", "admin"},
                      {"webapi_pass", "pw-119"},
                      {"webapi_port", WEBAPI_PORT}};
        targets[m["address"].get<std::string>()] = params;
    }
    return targets;
}

// ipapiTimeout: nominal seconds; a unit that does not answer holds a read that long.
void useSimulatorSettings(Settings& settings, double ipapiTimeout = 20) {
    settings.writeConfig({{"ipapi_port", 7783},
                          {"ipapi_timeout", ipapiTimeout},
                          {"webapi_timeout", 20},
                          {"scan_timeout", 12}});
}

// Loads the devices, then makes the master hold every later request unanswered.
std::vector<hlapi::DevicePtr> loadThenSilence(kvst::sim::Simulator& sim, const hlapi::Value& site,
                                              hlapi::DeviceManager& manager) {
    manager.loadInterfaces(targetsOf(site));
    kvst::sim::Faults faults = sim.master(0).faults();
    faults.ipapi.noReply = true;
    sim.master(0).setFaults(faults);
    return manager.devices();
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<int>)

class TestGraphGenerator : public QObject {
    Q_OBJECT

    hlapi::ScopedClockScale clock{0.01};

private slots:
    void layoutOfFixtures_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<QString>("expected");
        // 10.0.0.9 before 10.0.0.10; the broken ring reads 2, the others are closed.
        QTest::newRow("rings") << "rings.json" << false
                               << "10.0.0.9#1 2: 1 2 3 4 5 6 7 | 10.0.0.10#1 -1: 1 2 3 4 5 6 7 | "
                                  "10.0.0.11#0 -1: 0 1 2 3 5 6 | 10.0.0.12#1 -1: 1 2 3 4";
        // Six alike members become one node, three stay single, and the broken ring's run stops
        // at its break: positions 1 and 2 stay apart from the pack of positions 3 to 6.
        QTest::newRow("rings compact") << "rings.json" << true
                                       << "10.0.0.9#1 2: 1 2 3 4x4 | 10.0.0.10#1 -1: 1 2x6 | "
                                          "10.0.0.11#0 -1: 0 1x5 | 10.0.0.12#1 -1: 1 2 3 4";
        // A zPDU cannot report its ring (-2 whatever its cache says); an MTRBe without ethmod
        // still reports it; an mPDU_G3 without ring registers is unknown.
        QTest::newRow("single rings")
            << "single_rings.json" << false
            << "10.0.0.1#1 -2: 1 | 10.0.0.2#1 -2: 1 | 10.0.0.3#1 -2: 1 | "
               "10.0.0.4#1 -2: 1 | 10.0.0.5#1 -2: 1 | 10.0.0.6#1 -1: 1 | 10.0.0.7#1 -2: 1";
        // The five zPDU rings become one node filed under the first address.
        QTest::newRow("single rings compact")
            << "single_rings.json" << true << "10.0.0.1#1 -2: 1x5 | 10.0.0.6#1 -1: 1 | 10.0.0.7#1 -2: 1";
        // The hybrid master takes the place of the member with its hardware id; its own ring is gone.
        QTest::newRow("hybrid") << "hybrid.json" << false << "10.0.0.1#1 -1: 1 2 10.0.0.2#1 4";
        QTest::newRow("hybrid compact") << "hybrid.json" << true << "10.0.0.1#1 -1: 1 2 10.0.0.2#1 4";
    }
    void layoutOfFixtures() {
        QFETCH(QString, file);
        QFETCH(bool, compact);
        QFETCH(QString, expected);
        GraphSettings s;
        const auto devices = fixtureDevices(s.settings, file.toStdString());
        const auto layout = generate(s.settings, devices, compact);
        QVERIFY(layout);
        QCOMPARE(layoutSummary(*layout), expected);
        // The ring status is kept on every device of the ring.
        for (const GraphRing& ring : *layout)
            for (const GraphNode& node : ring.nodes)
                QCOMPARE(node.device->ring_status().value_or(-99), ring.ring_status);
    }

    void labelsOfSingleNodes_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("image");
        QTest::newRow("ring master")
            << "rings.json"
            << "10.0.0.10#1"
            << "<b>MPDU</b><b> @ 10.0.0.10</b><i><br/>7 device(s) in ring</i>"
               "<br/>MODE: <i>Bridge</i><br/>UNIT: <i>1</i>"
               "<i><br/>stdvnm: Rack &lt;A&gt; &amp; &quot;B&quot;&#x27;s</i><br/>stdvlc: ?"
            << "mpdu.png";
        QTest::newRow("member") << "rings.json"
                                << "10.0.0.10#2"
                                << "<b>MPDU</b><br/>UNIT: <i>2</i><br/>stdvnm: ?<br/>stdvlc: ?"
                                << "mpdu.png";
        QTest::newRow("twin master")
            << "rings.json"
            << "10.0.0.9#1"
            << "<b>MPDU</b><b> @ 10.0.0.9</b><i><br/>7 device(s) in ring</i>"
               "<br/>MODE: <i>Twin master</i><br/>UNIT: <i>1</i><br/>stdvnm: ?<br/>stdvlc: ?"
            << "mpdu.png";
        QTest::newRow("gateway") << "rings.json"
                                 << "10.0.0.11#0"
                                 << "<b>GATEWAY</b><b> @ 10.0.0.11</b><i><br/>6 device(s) in ring</i>"
                                    "<br/>stdvnm: ?<br/>stdvlc: ?"
                                 << "gateway.png";
        QTest::newRow("mode unknown") << "single_rings.json"
                                      << "10.0.0.6#1"
                                      << "<b>MTRBE</b><b> @ 10.0.0.6</b><i><br/>1 device(s) in ring</i>"
                                         "<br/>MODE: <i>?</i><br/>UNIT: <i>1</i><br/>stdvnm: ?<br/>stdvlc: ?"
                                      << "mtrbe.png";
        QTest::newRow("hybrid master")
            << "hybrid.json"
            << "10.0.0.2#1"
            << "<b>MPDU</b><b> @ 10.0.0.2</b><br/>MODE: <i>Hybrid</i><br/>UNIT: <i>1</i>"
               "<br/>stdvnm: ?<br/>stdvlc: ?"
            << "mpdu.png";
    }
    void labelsOfSingleNodes() {
        QFETCH(QString, file);
        QFETCH(QString, uid);
        QFETCH(QString, label);
        QFETCH(QString, image);
        GraphSettings s;
        const auto layout = generate(s.settings, fixtureDevices(s.settings, file.toStdString()), false,
                                     {"idaddr", "stdvnm", "stdvlc"});
        QVERIFY(layout);
        QCOMPARE(labelOf(*layout, uid.toStdString()), label);
        QCOMPARE(findNode(*layout, uid.toStdString())->image, QString(KVST_SOURCE_DIR "/images/") + image);
    }

    void labelsOfPackedNodes_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("image");
        QTest::newRow("vertical") << "rings.json"
                                  << "10.0.0.10#2"
                                  << QString::fromUtf8(
                                         "<b>MPDU's</b><br/>Packed 6 devices<i><br/>UNITS 2→7</i>")
                                  << "mpdu_multiple.png";
        QTest::newRow("gap in units")
            << "rings.json"
            << "10.0.0.11#1"
            << QString::fromUtf8("<b>MTRB's</b><br/>Packed 5 devices<i><br/>UNITS 1→3, 5, 6</i>")
            << "mtrb_multiple.png";
        QTest::newRow("horizontal")
            << "single_rings.json"
            << "10.0.0.1#1"
            << "<b>ZPDU's</b><br/>Packed 5 devices<i><br/>IP's 10.0.0.1<br/>10.0.0.2<br/>"
               "10.0.0.3<br/>10.0.0.4<br/>10.0.0.5<br/></i>"
            << "zpdu_multiple.png";
    }
    void labelsOfPackedNodes() {
        QFETCH(QString, file);
        QFETCH(QString, uid);
        QFETCH(QString, label);
        QFETCH(QString, image);
        GraphSettings s;
        const auto layout =
            generate(s.settings, fixtureDevices(s.settings, file.toStdString()), true, {"stdvnm"});
        QVERIFY(layout);
        QCOMPARE(labelOf(*layout, uid.toStdString()), label);
        QCOMPARE(findNode(*layout, uid.toStdString())->image, QString(KVST_SOURCE_DIR "/images/") + image);
    }

    // A larger pack_minimum keeps the six alike members apart.
    void packMinimumFromSettings() {
        GraphSettings s;
        s.settings.setValue(QStringLiteral("pack_minimum"), 6);
        const auto layout = generate(s.settings, fixtureDevices(s.settings, "rings.json"), true);
        QVERIFY(layout);
        QCOMPARE(layoutSummary(*layout),
                 QStringLiteral("10.0.0.9#1 2: 1 2 3 4 5 6 7 | 10.0.0.10#1 -1: 1 2 3 4 5 6 7 | "
                                "10.0.0.11#0 -1: 0 1 2 3 5 6 | 10.0.0.12#1 -1: 1 2 3 4"));
    }

    void packTexts_data() {
        QTest::addColumn<std::vector<int>>("units");
        QTest::addColumn<QString>("text");
        QTest::newRow("one run") << std::vector<int>{1, 2, 3, 4, 5} << QString::fromUtf8("UNITS 1→5");
        QTest::newRow("run of two") << std::vector<int>{1, 2, 4} << "UNITS 1, 2, 4";
        QTest::newRow("unsorted") << std::vector<int>{6, 5, 3, 2, 1} << QString::fromUtf8("UNITS 1→3, 5, 6");
        QTest::newRow("line breaks")
            << std::vector<int>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33}
            << "UNITS 1, 3, 5, 7, 9, 11, 13, 15, <br/>17, 19, 21, 23, 25, 27, 29, 31, <br/>33";
    }
    void packTexts() {
        QFETCH(std::vector<int>, units);
        QFETCH(QString, text);
        QCOMPARE(unitsPackText(units), text);
    }

    void packTextsByOrientation() {
        const PackData data{{"10.0.0.2", 1}, {"10.0.0.3", 4}};
        QCOMPARE(packText(PackOrientation::Horizontal, data),
                 QStringLiteral("IP's 10.0.0.2<br/>10.0.0.3<br/>"));
        QCOMPARE(packText(PackOrientation::Hybrid, data),
                 QStringLiteral("IP 10.0.0.2 UNIT 1<br/>IP 10.0.0.3 UNIT 4<br/>"));
        QCOMPARE(packText(PackOrientation::Vertical, data), QStringLiteral("UNITS 1, 4"));
        QCOMPARE(htmlEscaped(QStringLiteral("<a href=\"x\">'&'</a>")),
                 QStringLiteral("&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;"));
    }

    void ringStatusFromRegisters() {
        using V = std::optional<hlapi::Value>;
        QCOMPARE(hlapi::ringStatusFrom(V(1), V(0)), -1);
        QCOMPARE(hlapi::ringStatusFrom(V(1), std::nullopt), -1);
        QCOMPARE(hlapi::ringStatusFrom(V(0), V(2)), 2);
        QCOMPARE(hlapi::ringStatusFrom(V(0), std::nullopt), -2);
        QCOMPARE(hlapi::ringStatusFrom(std::nullopt, V(0)), -2);
        QCOMPARE(hlapi::ringStatusFrom(V(2), V(0)), -2);
        QCOMPARE(hlapi::ringStatusFrom(V("1"), V(0)), -2);
    }

    // The tracker counts one per device, holds the bulk reads as its children, and is done only by
    // its explicit finish; an empty device list finishes at once. The ring status is read from the
    // first unit of each address only.
    void trackerAndLog() {
        GraphSettings s;
        hlapi::LogCapture log;
        const auto devices = fixtureDevices(s.settings, "hybrid.json");
        GraphGenerator generator(s.settings);
        generator.setLabelRegisters({"stdvnm"});
        generator.generateGraph(devices, true);
        QCOMPARE(generator.progress->getName(), std::string("GraphGenerator"));
        QVERIFY(generator.progress->isDone());
        const auto status = generator.progress->getStatus();
        QVERIFY(status);
        // Five devices; the label and the hardware id from each (these units have no protocol that
        // could read the mode: it comes from their caches); horist and hobrin from the two heads.
        QCOMPARE(status->target, int64_t(5 + 5 * 2 + 2 * 2));
        QCOMPARE(status->progress, status->target);
        QVERIFY(log.contains("Generating graph, compact mode = True"));
        QVERIFY(log.contains("Hybrid device matches device in existing ring: chip_id = [5, 5, 5]"));
        QVERIFY(log.contains("Graph: 10.0.0.1#1 -1:"));

        generator.reset();
        QVERIFY(!generator.result());
        QVERIFY(!generator.readProgress());
        QVERIFY(!generator.progress->getState());
        generator.generateGraph({}, false);
        QVERIFY(generator.progress->isDone());
        QVERIFY(generator.result());
        QVERIFY(generator.result()->empty());
    }

    // Rings read from kvst-sim: status from horist and hobrin, ethmod over WEBAPI, a zPDU ring
    // that cannot tell, an MTRBe ring over IPAPI only, and the hybrid master folded in. The status
    // stays with the device objects for the next generation.
    void simulatedRings() {
        const hlapi::Value site = simulatedSite();
        kvst::sim::Simulator sim(site);
        sim.start();
        GraphSettings s;
        useSimulatorSettings(s.settings);
        hlapi::DeviceManager manager(s.settings);
        manager.loadInterfaces(targetsOf(site));
        QCOMPARE(manager.devices().size(), size_t(15));

        const QString expected =
            "127.0.119.11#1 -1: 1 2 127.0.119.15#1 4 | 127.0.119.12#1 2: 1 2 3 4 | 127.0.119.13#1 -2: 1 2 3 "
            "| "
            "127.0.119.14#1 1: 1 2 3";
        auto layout = generate(s.settings, manager.devices(), false, {"stdvnm"});
        QVERIFY(layout);
        QCOMPARE(layoutSummary(*layout), expected);
        QCOMPARE(
            labelOf(*layout, "127.0.119.12#1"),
            QStringLiteral("<b>MPDU</b><b> @ 127.0.119.12</b><i><br/>4 device(s) in ring</i>"
                           "<br/>MODE: <i>Twin master</i><br/>UNIT: <i>1</i><i><br/>stdvnm: Unit 1</i>"));

        sim.master(1).unit(0).setValue("horist", 1);
        for (const auto& d : manager.devices()) d->clearAllCache();
        layout = generate(s.settings, manager.devices(), false);
        QVERIFY(layout);
        QCOMPARE(layoutSummary(*layout), expected);
    }

    // A label read that is aborted while it waits for a unit that does not answer: the layout
    // still finishes, and a value that could not be read shows as "?".
    void abortedReadStillFinishes() {
        hlapi::Value site{
            {"masters", {master(21, ringOf("mpdu", 2, 21, {{"horist", 1}, {"hobrin", 0}}), false)}}};
        kvst::sim::Simulator sim(site);
        sim.start();
        GraphSettings s;
        useSimulatorSettings(s.settings, 100000);
        hlapi::DeviceManager manager(s.settings);
        manager.loadInterfaces(targetsOf(site));
        const auto devices = manager.devices();
        QCOMPARE(devices.size(), size_t(2));
        // The layout's own registers are in the caches already; only the label read waits.
        for (const auto& d : devices)
            for (const char* m : {"horist", "hobrin", "idchip"}) d->read(m, "single", true, true);
        kvst::sim::Faults faults = sim.master(0).faults();
        faults.ipapi.noReply = true;
        sim.master(0).setFaults(faults);

        hlapi::LogCapture log;
        GraphGenerator generator(s.settings);
        generator.setLabelRegisters({"stdvlc"});
        std::thread worker([&] { generator.generateGraph(devices, false); });
        QVERIFY(QTest::qWaitFor(
            [&] {
                auto read = generator.readProgress();
                return read && read->isRunning();
            },
            60000));
        generator.readProgress()->abort();
        // The worker waits for an answer that never comes; closing the connection ends the wait.
        sim.stop();
        worker.join();
        QVERIFY(generator.progress->isDone());
        QVERIFY(log.contains("MultiReadWrite aborted or an error occured"));
        QVERIFY(generator.result());
        QCOMPARE(layoutSummary(*generator.result()), QStringLiteral("127.0.119.21#1 -1: 1 2"));
        QVERIFY(labelOf(*generator.result(), "127.0.119.21#2").endsWith("<br/>stdvlc: ?"));
    }

    // An aborted generation ends without a result.
    void abortedGenerationHasNoResult() {
        hlapi::Value site{{"masters", {master(31, ringOf("mpdu", 2, 31, {{"horist", 1}}), false)}}};
        kvst::sim::Simulator sim(site);
        sim.start();
        GraphSettings s;
        useSimulatorSettings(s.settings, 100000);
        hlapi::DeviceManager manager(s.settings);
        const auto devices = loadThenSilence(sim, site, manager);

        GraphGenerator generator(s.settings);
        generator.progress->startThread([&] { generator.generateGraph(devices, false); });
        // Running, with the read counted in as its child.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto status = generator.progress->getStatus();
                return status && status->target > int64_t(devices.size());
            },
            60000));
        generator.progress->abort();
        QVERIFY(generator.readProgress()->isAborted());
        sim.stop();
        generator.progress->closeThreads();
        QVERIFY(generator.progress->isAborted());
        QVERIFY(!generator.result());
    }
};

QTEST_MAIN(TestGraphGenerator)

#include "test_graph_generator.moc"
