// The reboot manager against kvst-sim over real sockets, on a scaled clock: addressed restarts in
// ring order, one broadcast per address, the tracker at 100 % during the wait before the
// reconnection and done only after it. Every master of this file lives on 127.0.64.x; tests
// that need two IPAPI masters share the port 7783 on addresses of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/communication/frame.h"
#include "hlapi/device_manager.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/log.h"
#include "hlapi/managers/reset_manager.h"
#include "sim/simulator.h"
#include "tests/support/sim_scenario.h"
#include "tests/support/test_config.h"

using namespace hlapi;
using kvst::sim::Master;
using kvst::sim::ReceivedFrame;
using kvst::sim::Simulator;

namespace {

constexpr const char* KEY = "6464646464646464";
constexpr uint16_t SHARED_PORT = 7783;
const Value OUTLETS = {1, 0, 1, 1, 0};

namespace scenario = kvst::testing::scenario;

Value unit(int address, const std::string& hwid) {
    return scenario::unit("mpdu", address, hwid, {{"swocst", OUTLETS}});
}

// A master with units 1..n; port: the IPAPI port (0 = ephemeral, null = no IPAPI).
Value master(const std::string& address, int units, Value ipapiPort, bool webapi = false,
             double restartSeconds = 2) {
    Value ring = Value::array();
    for (int i = 1; i <= units; ++i)
        ring.push_back(unit(i, "64-" + address.substr(address.rfind('.') + 1) + "-" + std::to_string(i)));
    scenario::Master masterEntry(address, ring);
    masterEntry.ipapi(KEY, ipapiPort).with("restart_seconds", restartSeconds);
    if (webapi) masterEntry.webapi("admin", "reboot-pass");
    return masterEntry;
}

// Waits (real time, generously) for something the simulator does after answering, or after a
// message that is never answered.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The rsboot frames a master received: (command, unit) in arrival order.
std::vector<std::pair<int, int>> rebootFrames(const Master& m) {
    std::vector<std::pair<int, int>> out;
    for (const ReceivedFrame& f : m.receivedFrames())
        if (f.frameOk && f.start && *f.start == ResetManager::REBOOT_REGISTER_ADDRESS)
            out.emplace_back(f.command, f.unit ? int(*f.unit) : -1);
    return out;
}

std::vector<int> addressedUnits(const Master& m) {
    std::vector<int> units;
    for (auto [command, unit] : rebootFrames(m))
        if (command == CMD_WRITE[0]) units.push_back(unit);
    return units;
}

std::vector<unsigned> restartCounts(const Master& m) {
    std::vector<unsigned> counts;
    for (size_t i = 0; i < m.unitCount(); ++i) counts.push_back(m.unit(i).restartCount());
    return counts;
}

class ResetManagerSim : public ::testing::Test {
protected:
    void start(Value masters, uint16_t ipapiPort = 0) {
        sim = std::make_unique<Simulator>(Value{{"masters", std::move(masters)}});
        sim->start();
        const auto dir = kvst::testing::testDirectory();
        config = std::make_unique<HLAPI>(dir.string());
        if (!ipapiPort)
            for (size_t i = 0; i < sim->masterCount() && !ipapiPort; ++i)
                ipapiPort = sim->master(i).ipapiPort();
        config->writeConfig({{"ipapi_port", ipapiPort},
                             {"ipapi_timeout", 100},
                             {"webapi_timeout", 100},
                             {"scan_timeout", 50}});
        devices = std::make_unique<DeviceManager>(*config);
    }

    Value params(const Master& m) const { return scenario::params(m, KEY, "admin", "reboot-pass"); }

    // Identifies every unit of every master, as the main window does.
    std::vector<DevicePtr> load() {
        Value targets = Value::object();
        for (size_t i = 0; i < sim->masterCount(); ++i)
            targets[sim->master(i).address()] = params(sim->master(i));
        devices->loadInterfaces(targets);
        auto loaded = devices->devices();
        std::stable_sort(loaded.begin(), loaded.end(), [](const DevicePtr& a, const DevicePtr& b) {
            return a->ringIndex().value_or(-1) < b->ringIndex().value_or(-1);
        });
        return loaded;
    }

    std::vector<DevicePtr> at(const std::vector<DevicePtr>& all, const std::string& ip) const {
        std::vector<DevicePtr> out;
        std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                     [&](const DevicePtr& d) { return d->ip == ip; });
        return out;
    }

    ScopedClockScale clock{0.01};
    // A closed ring's devices, each address's in reverse, so that every ring master goes last.
    static std::vector<DevicePtr> ringMastersLast(std::vector<DevicePtr> all) {
        std::reverse(all.begin(), all.end());
        std::stable_sort(all.begin(), all.end(),
                         [](const DevicePtr& a, const DevicePtr& b) { return a->ip < b->ip; });
        for (auto& d : all) d->setRingStatus(-1);
        return all;
    }

    std::unique_ptr<Simulator> sim;
    std::unique_ptr<HLAPI> config;
    std::unique_ptr<DeviceManager> devices;
};

// A closed ring given as 3, 2, 1: each unit is sent rsboot in that order, so the ring master
// (unit 1) goes last and every unit restarts; outlet states stay as they were.
TEST_F(ResetManagerSim, AddressedRebootOfAClosedRingInTheGivenOrder) {
    start({master("127.0.64.1", 3, 0)});
    auto units = load();
    ASSERT_EQ(units.size(), 3u);
    for (auto& d : units) d->setRingStatus(-1);
    Master& m = sim->master(0);
    m.clearReceived();
    std::vector<Value> outlets;
    for (size_t i = 0; i < m.unitCount(); ++i) outlets.push_back(m.unit(i).value("swocst"));

    ResetManager manager(*config, {units[2], units[1], units[0]});
    manager.reboot();

    EXPECT_EQ(addressedUnits(m), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(rebootFrames(m).size(), 3u) << "no broadcast in addressed mode";
    EXPECT_EQ(restartCounts(m), (std::vector<unsigned>{1, 1, 1}));
    for (size_t i = 0; i < m.unitCount(); ++i) {
        EXPECT_EQ(m.unit(i).value("swocst"), outlets[i]) << "outlet states of unit " << i + 1;
        EXPECT_EQ(m.unit(i).value("swocst").at(2), OUTLETS[2]);
    }
    EXPECT_TRUE(manager.progress->isDone());
}

// Ring indexes 0 to 4 (units 1 to 5) broken at index 2: units 5 and 4 first, then 1, 2, 3.
TEST_F(ResetManagerSim, AddressedRebootAroundARingBreak) {
    start({master("127.0.64.2", 5, 0)});
    auto units = load();
    ASSERT_EQ(units.size(), 5u);
    for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_EQ(units[i]->ringIndex(), int(i));
        units[i]->setRingStatus(2);
    }
    sim->master(0).clearReceived();
    ResetManager manager(*config, units);
    manager.reboot();
    EXPECT_EQ(addressedUnits(sim->master(0)), (std::vector<int>{5, 4, 1, 2, 3}));
    EXPECT_EQ(sim->master(0).unit(4).restartCount(), 1u);
    EXPECT_EQ(sim->master(0).unit(3).restartCount(), 1u);
    EXPECT_TRUE(manager.progress->isDone());
}

// One broadcast frame to the address with IPAPI restarts its whole ring, also units that were
// not given; the address without IPAPI gets nothing and still counts.
TEST_F(ResetManagerSim, BroadcastOverTwoAddressesOneWithoutIpapi) {
    start({master("127.0.64.3", 3, 0), master("127.0.64.4", 2, nullptr, true)});
    auto all = load();
    auto a = at(all, "127.0.64.3"), b = at(all, "127.0.64.4");
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 2u);
    Master& ma = sim->master(0);
    Master& mb = sim->master(1);
    ma.clearReceived();
    mb.clearReceived();

    LogCapture log;
    ResetManager manager(*config, {b[0], a[0], b[1]});
    manager.reboot(false, true);

    ASSERT_TRUE(eventually([&] {
        return restartCounts(ma) == std::vector<unsigned>{1, 1, 1};
    })) << "every unit of the ring restarts on the broadcast";
    auto frames = rebootFrames(ma);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, CMD_BRWRITE[0]);
    const auto received = ma.receivedFrames();
    auto broadcast = std::find_if(received.begin(), received.end(),
                                  [](const ReceivedFrame& f) { return f.command == CMD_BRWRITE[0]; });
    ASSERT_NE(broadcast, received.end());
    EXPECT_EQ(broadcast->length, 1);
    EXPECT_EQ(broadcast->data, (Bytes{1}));
    EXPECT_TRUE(mb.receivedWebRequests().empty());
    EXPECT_EQ(restartCounts(mb), (std::vector<unsigned>{0, 0}));
    EXPECT_TRUE(log.contains("Sending reboot broadcast frame to 127.0.64.3"));
    EXPECT_FALSE(log.contains("Sending reboot broadcast frame to 127.0.64.4"));

    EXPECT_TRUE(manager.progress->isDone());
    auto status = manager.progress->getStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->target, 2);
    EXPECT_EQ(status->progress, 2);
}

// With resetComm the tracker stands at 100 % while it waits (the main window shows
// "Reconnecting..."), and is done only once both addresses were connected anew.
TEST_F(ResetManagerSim, TrackerFullDuringTheWaitAndDoneAfterReconnecting) {
    ScopedClockScale slower(0.02);  // the 20 s wait takes 0.4 s
    start({master("127.0.64.11", 2, SHARED_PORT), master("127.0.64.12", 2, SHARED_PORT)}, SHARED_PORT);
    auto all = load();
    ASSERT_EQ(all.size(), 4u);
    Master& ma = sim->master(0);
    Master& mb = sim->master(1);
    auto communicatorA = at(all, ma.address()).front()->communicator;

    LogCapture log;
    ResetManager manager(*config, ringMastersLast(all));
    manager.startReboot(true);
    manager.progress->waitForInit();
    // The main window's loop, until the tracker stops. Whether a poll falls into the wait at
    // 100 % depends on the machine's load, so the log below tells it instead.
    while (manager.progress->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    manager.progress->closeThreads();
    EXPECT_TRUE(manager.progress->isDone());

    // The log gives the order whatever the poller saw: counters met (the tracker at 100 % and
    // still running, as the main window shows "Reconnecting..."), both addresses connected
    // anew, and only then the finish (the tracker logs its state again).
    const auto lines = log.lines();
    std::vector<size_t> full;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("ProgressManager ResetManager state changed: (done, 100, 2, 2)") !=
            std::string::npos)
            full.push_back(i);
    auto position = [&](const std::string& text) {
        return size_t(std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
                      lines.begin());
    };
    ASSERT_EQ(full.size(), 2u) << "counters met, then finished";
    for (const char* address : {"127.0.64.11", "127.0.64.12"}) {
        const size_t reconnect = position(std::string("Resetting connection to ") + address);
        ASSERT_LT(reconnect, lines.size()) << address;
        EXPECT_LT(full[0], reconnect) << address;
        EXPECT_LT(reconnect, full[1]) << address;
    }
    // Each master saw a new session test (idfwvs of unit 0) after its last restart frame.
    for (Master* m : {&ma, &mb}) {
        const auto frames = m->receivedFrames();
        auto lastReboot = std::find_if(frames.rbegin(), frames.rend(), [](const ReceivedFrame& f) {
            return f.start && *f.start == ResetManager::REBOOT_REGISTER_ADDRESS;
        });
        ASSERT_NE(lastReboot, frames.rend());
        auto session = std::find_if(frames.rbegin(), lastReboot, [](const ReceivedFrame& f) {
            return f.command == CMD_READ[0] && f.unit == 0 && f.start == 102;
        });
        EXPECT_NE(session, lastReboot) << m->address();
    }

    // The new session answers: the units are back and the communicator works again.
    EXPECT_EQ(restartCounts(ma), (std::vector<unsigned>{1, 1}));
    EXPECT_NE(communicatorA->ipapi(), nullptr);
    auto version = at(all, ma.address())[1]->read("idfwvs", "single", false, true);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, 262);
}

// An address that cannot be reached is simply not restarted; the other one is, and the
// tracker ends "done".
TEST_F(ResetManagerSim, UnreachableAddressIsPassedOver) {
    start({master("127.0.64.21", 2, SHARED_PORT), master("127.0.64.22", 2, SHARED_PORT)}, SHARED_PORT);
    auto all = load();
    ASSERT_EQ(all.size(), 4u);
    sim->stopMaster(sim->master(0));
    Master& live = sim->master(1);
    for (bool broadcast : {false, true}) {
        ResetManager manager(*config, ringMastersLast(all));
        manager.reboot(false, broadcast);
        // The next round must find the units back from this restart.
        ASSERT_TRUE(
            eventually([&] { return !live.restarting(live.unit(0)) && !live.restarting(live.unit(1)); }));
        EXPECT_TRUE(manager.progress->isDone()) << broadcast;
        auto status = manager.progress->getStatus();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->progress, 2);
    }
    EXPECT_TRUE(eventually([&] { return restartCounts(sim->master(1)) == std::vector<unsigned>{2, 2}; }));
    EXPECT_EQ(restartCounts(sim->master(0)), (std::vector<unsigned>{0, 0}));
}

// An abort during the wait before the reconnection ends it at once: the unit was restarted, no
// connection is set up again while it may still be restarting, and the tracker ends "abort".
// The clock runs slow here, so a wait that ignored the abort would outlast the bound by far.
TEST_F(ResetManagerSim, AbortCutsTheReconnectionWaitShort) {
    start({master("127.0.64.31", 1, 0)});
    auto units = load();
    ASSERT_EQ(units.size(), 1u);
    Master& m = sim->master(0);

    ScopedClockScale slow(3);  // the 20 s wait would take a minute
    LogCapture log;
    ResetManager manager(*config, units);
    manager.startReboot(true);
    manager.progress->waitForInit();
    ASSERT_TRUE(eventually([&] {
        auto status = manager.progress->getStatus();
        return status && status->percentage == 100;
    })) << "the unit is sent rsboot before the wait";
    manager.abort();
    EXPECT_TRUE(eventually([&] { return !manager.progress->isRunning(); })) << "the wait ended";
    manager.progress->closeThreads();
    EXPECT_TRUE(manager.progress->isAborted());
    EXPECT_TRUE(manager.isAborted());
    EXPECT_EQ(addressedUnits(m), (std::vector<int>{1}));
    EXPECT_EQ(m.unit(0).restartCount(), 1u);
    EXPECT_FALSE(log.contains("Resetting connection to"));
    EXPECT_NE(units[0]->communicator->ipapi(), nullptr) << "the address keeps its protocol client";

    // Aborted before it began: nothing is sent and the tracker does not wait either.
    ResetManager early(*config, units);
    early.abort();
    early.reboot(true);
    EXPECT_TRUE(early.progress->isAborted());
    EXPECT_EQ(addressedUnits(m), (std::vector<int>{1}));
}

}  // namespace
