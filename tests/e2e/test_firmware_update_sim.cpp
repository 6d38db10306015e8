// Firmware updates against kvst-sim over real sockets, on a scaled clock: the plan of the
// firmware dialog, the manager and its updaters, and what the simulated units received and made
// of it. Every master of this file lives on 127.0.77.x with ephemeral ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/communication/frame.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/device_manager.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/log.h"
#include "hlapi/managers/firmware_files.h"
#include "hlapi/managers/firmware_update_manager.h"
#include "hlapi/managers/firmware_update_scheme.h"
#include "hlapi/managers/firmware_updater.h"
#include "sim/simulator.h"
#include "tests/support/firmware_image.h"
#include "tests/support/firmware_print.h"
#include "tests/support/sim_scenario.h"

using namespace hlapi;
using kvst::sim::Faults;
using kvst::sim::Master;
using kvst::sim::ReceivedFrame;
using kvst::sim::Simulator;

namespace {

constexpr const char* KEY = "7777777777777777";
constexpr const char* PASSWORD = "firmware-pass";
const std::string NO_IPAPI = "Error: No IPAPI, is IPAPI logged in?";

namespace scenario = kvst::testing::scenario;

Value unit(const std::string& kind, int address, int ethmod = 7) {
    return scenario::unit(kind, address, "", kind == "zpdu" ? Value::object() : Value{{"ethmod", ethmod}});
}

// ipapiPort: 0 ephemeral, null without IPAPI. Masters of one test that all speak IPAPI share a
// fixed port, as the library has one IPAPI port for every address.
Value master(const std::string& address, Value units, Value ipapiPort = 0) {
    // Hardware ids unique over the site: a unit seen on two rings would be planned differently.
    for (auto& u : units)
        u["hardware_id"] =
            "77-" + address.substr(address.rfind('.') + 1) + "-" + std::to_string(int(u["address"]));
    return scenario::Master(address, std::move(units)).ipapi(KEY, ipapiPort).webapi("admin", PASSWORD);
}

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The packaged image of a version.
FirmwareDescriptor packaged(int version) {
    for (const auto& fw : get_packaged_firmware_binaries().hybrid)
        if (fw.version == version) return fw;
    ADD_FAILURE() << "no packaged image of version " << version;
    return {};
}

// The firmware frames a master received (header and block writes), in arrival order.
std::vector<ReceivedFrame> firmwareFrames(const Master& m) {
    std::vector<ReceivedFrame> out;
    for (const ReceivedFrame& f : m.receivedFrames())
        if (f.frameOk && f.start &&
            (*f.start == FirmwareUpdater::_FIRMWARE_REGISTER_START ||
             *f.start == FirmwareUpdater::BLOCK_REGISTER_START))
            out.push_back(f);
    return out;
}

std::vector<size_t> blockOrder(const Master& m) {
    std::vector<size_t> order;
    for (const auto& f : firmwareFrames(m))
        if (*f.start == FirmwareUpdater::BLOCK_REGISTER_START) order.push_back(f.data[0] | (f.data[1] << 8));
    return order;
}

// Whether the master receives a block write of the index within a generous real-time bound: a
// block the client has sent may still be on its way.
bool blockArrives(const Master& m, size_t index) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto order = blockOrder(m);
        if (std::find(order.begin(), order.end(), index) != order.end()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

uint32_t le(const Bytes& data, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t n = 0; n < width; ++n) v |= uint32_t(data[at + n]) << (8 * n);
    return v;
}

class FirmwareUpdateSim : public ::testing::Test {
protected:
    void start(Value masters) {
        sim = std::make_unique<Simulator>(Value{{"masters", std::move(masters)}});
        sim->start();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::path(KVST_BINARY_DIR) / "test-firmware-update" /
              (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        config = std::make_unique<HLAPI>(dir.string());
        uint16_t ipapiPort = 0;
        for (size_t i = 0; i < sim->masterCount() && !ipapiPort; ++i) ipapiPort = sim->master(i).ipapiPort();
        config->writeConfig({{"ipapi_port", ipapiPort ? ipapiPort : 7783},
                             {"ipapi_timeout", kIpapiTimeout},
                             {"webapi_timeout", 20},
                             {"scan_timeout", 12}});
        devices = std::make_unique<DeviceManager>(*config);

        Value targets = Value::object();
        for (size_t i = 0; i < sim->masterCount(); ++i) {
            const Master& m = sim->master(i);
            targets[m.address()] = scenario::params(m, KEY, "admin", PASSWORD);
        }
        devices->loadInterfaces(targets);
        for (size_t i = 0; i < sim->masterCount(); ++i) sim->master(i).clearReceived();
    }

    DevicePtr device(const std::string& ip, int unit) {
        auto d = devices->getDevice(ip, unit);
        EXPECT_TRUE(d) << "unit " << unit << " of " << ip << " not identified";
        return d;
    }

    // What the firmware dialog does on start: the selection's interface map with "fw", the plan,
    // the filter, and the run.
    InterfaceMap plan(const std::vector<DevicePtr>& selected, const FirmwareDescriptor& fw) {
        InterfaceMap scheme = generateInterfaceDict(selected);
        for (auto& [address, interface] : scheme)
            for (auto& entry : interface.devices) entry.args["fw"] = firmwareDescriptorToValue(fw);
        FirmwareUpdateScheme planner(*devices);
        planner.removeCollateralsFWUScheme(scheme);
        planner.prepareFWUScheme(scheme);
        planner.filterFWUScheme(scheme);
        return scheme;
    }

    // Polls the tracker as the dialog does, until the run stops or the condition holds; false
    // when neither happened within a generous real-time bound.
    bool waitFor(FirmwareUpdateManager& updates, const std::function<bool()>& until = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        updates.progress->waitForInit();
        while (updates.isProgressRunning() && !(until && until())) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Starts the update, waits for its end and joins its threads; false when it did not start or end.
    bool runToEnd(FirmwareUpdateManager& updates, const InterfaceMap& scheme) {
        if (!updates.startFirmwareUpgrade(scheme) || !waitFor(updates)) return false;
        updates.progress->closeThreads();
        return true;
    }

    static std::string status(const FirmwareUpdateManager& updates, const std::string& label) {
        auto line = updates.progressLine(label);
        return line ? line->status : "(no line " + label + ")";
    }

    // An image of the version with blocks of a recognisable pattern, named with its true
    // checksum and CRC.
    std::string makeImage(int version, size_t size) {
        return kvst::testing::writeFirmwareImage(dir, version, kvst::testing::patternBytes(size));
    }

    // Sets IPAPI faults of the first master.
    void ipapiFaults(const std::function<void(kvst::sim::IpapiFaults&)>& set) {
        Faults faults = sim->master(0).faults();
        set(faults.ipapi);
        sim->master(0).setFaults(faults);
    }

    // Runs the plan to its end, which it must reach by itself; the line of the label.
    FirmwareProgressLine runOne(const InterfaceMap& scheme, const std::string& label) {
        FirmwareUpdateManager updates(*config);
        EXPECT_TRUE(runToEnd(updates, scheme));
        EXPECT_TRUE(updates.progress->isDone());
        return updates.progressLine(label).value_or(FirmwareProgressLine{0, "(no line " + label + ")", 0});
    }

    // What every unit of the list reports after the restart.
    static std::vector<FirmwareUnitCheck> reporting(const std::string& ip, const std::vector<int>& units,
                                                    std::optional<long> version) {
        std::vector<FirmwareUnitCheck> out;
        for (int u : units) out.push_back({ip + "#" + std::to_string(u), version});
        return out;
    }

    ScopedClockScale clock{0.01};
    // A second of real time at this scale: connecting and identifying must not miss it on a
    // loaded machine (a unit without its IPAPI connection would be reported as such).
    static constexpr int kIpapiTimeout = 100;
    std::unique_ptr<Simulator> sim;
    std::filesystem::path dir;
    std::unique_ptr<HLAPI> config;
    std::unique_ptr<DeviceManager> devices;
};

// A hybrid master on its own is updated addressed ("fast"): three headers to its unit, the
// blocks, its own restart, and the final check finds the new version.
TEST_F(FirmwareUpdateSim, AddressedUpdateOfAHybridMasterEndsInSuccess) {
    start({master("127.0.77.1", {unit("mpdu", 1, 5)})});
    const FirmwareDescriptor fw = packaged(270);
    auto scheme = plan({device("127.0.77.1", 1)}, fw);
    ASSERT_EQ(scheme.size(), 1u);
    ASSERT_EQ(scheme["127.0.77.1"].devices.size(), 1u);
    EXPECT_TRUE(entryFlag(scheme["127.0.77.1"].devices[0].args, "fast"));

    FirmwareUpdateManager updates(*config);
    ASSERT_TRUE(updates.startFirmwareUpgrade(scheme));
    // The line exists from the start; which stage it shows by now depends on the machine's load.
    EXPECT_TRUE(updates.progressLine("127.0.77.1#1@270").has_value());
    ASSERT_TRUE(waitFor(updates));
    updates.progress->closeThreads();
    EXPECT_TRUE(updates.progress->isDone());
    EXPECT_EQ(updates.progressMap(),
              (FirmwareProgressMap{
                  {"127.0.77.1#1@270", {270, "Success", 100, "", reporting("127.0.77.1", {1}, 270)}}}));

    const Master& m = sim->master(0);
    auto image = m.unit(0).firmware().image();
    ASSERT_TRUE(image.has_value()) << "the unit did not receive the whole image";
    EXPECT_EQ(*image, fileBytes(fw.path));
    EXPECT_EQ(m.unit(0).value("idfwvs"), 270);
    EXPECT_EQ(m.unit(0).restartCount(), 1u);
    // The final check asked the unit itself: its cached identification still says 262.
    ASSERT_NE(device("127.0.77.1", 1)->communicator->ipapi(), nullptr);
    EXPECT_EQ(device("127.0.77.1", 1)->communicator->ipapi()->timeout, kIpapiTimeout) << "time-out restored";

    // Addressed all the way: three headers to unit 1, every block once, nothing broadcast.
    const auto frames = firmwareFrames(m);
    const size_t blocks = (fileBytes(fw.path).size() + 255) / 256;
    ASSERT_EQ(frames.size(), 3 + blocks);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(frames[k].command, CMD_WRITE[0]);
        EXPECT_EQ(frames[k].unit, 1);
        EXPECT_EQ(frames[k].start, FirmwareUpdater::_FIRMWARE_REGISTER_START);
        EXPECT_EQ(le(frames[k].data, 0, 2), 270u);
        EXPECT_EQ(le(frames[k].data, 8, 2), blocks);
        EXPECT_EQ(le(frames[k].data, 10, 4), fileBytes(fw.path).size());
    }
    for (const auto& f : m.receivedFrames()) EXPECT_NE(f.command, CMD_BRWRITE[0]) << "no broadcast";
}

// A ring is updated by broadcast through its master: ring reboot, three preparation headers
// counting down 3, 2, 1 with size 3, the header three times, the blocks, the final reboot; every
// unit ends on the new version with the file's bytes.
TEST_F(FirmwareUpdateSim, BroadcastUpdateOfARingEndsDone) {
    start({master("127.0.77.2", {unit("mpdu", 1), unit("mpdu", 2), unit("mtra", 3)})});
    const FirmwareDescriptor fw = packaged(268);
    auto scheme = plan({device("127.0.77.2", 2)}, fw);
    ASSERT_EQ(scheme["127.0.77.2"].devices.size(), 1u);

    LogCapture log;
    FirmwareUpdateManager updates(*config);
    ASSERT_TRUE(runToEnd(updates, scheme));
    EXPECT_TRUE(updates.progress->isDone());
    // "Done" once every unit of the ring reports the new version.
    EXPECT_EQ(updates.progressMap(),
              (FirmwareProgressMap{
                  {"127.0.77.2@268", {268, "Done", 100, "", reporting("127.0.77.2", {1, 2, 3}, 268)}}}));

    const Master& m = sim->master(0);
    const Bytes file = fileBytes(fw.path);
    for (size_t i = 0; i < m.unitCount(); ++i) {
        EXPECT_EQ(m.unit(i).value("idfwvs"), 268) << "unit " << i + 1;
        EXPECT_EQ(m.unit(i).firmware().image(), std::optional<Bytes>(file)) << "unit " << i + 1;
        EXPECT_EQ(m.unit(i).restartCount(), 2u) << "ring reboot before the header, and after the image";
    }
    for (int u = 1; u <= 3; ++u)
        EXPECT_EQ(device("127.0.77.2", u)->read("idfwvs", "single", false, true), 268);

    // The wire: reboot, countdown, header, blocks, reboot; everything a broadcast.
    std::vector<std::string> stages;
    for (const auto& f : m.receivedFrames()) {
        if (!f.frameOk || !f.start) continue;
        std::string s;
        if (*f.start == 400) s = "reboot";
        if (*f.start == FirmwareUpdater::_FIRMWARE_REGISTER_START)
            s = le(f.data, 0, 2) == 0 ? "prepare " + std::to_string(le(f.data, 8, 2)) + " size " +
                                            std::to_string(le(f.data, 10, 4))
                                      : "header " + std::to_string(le(f.data, 0, 2));
        if (*f.start == FirmwareUpdater::BLOCK_REGISTER_START) s = "block";
        if (!s.empty()) {
            EXPECT_EQ(f.command, CMD_BRWRITE[0]) << s;
        }
        if (!s.empty() && (stages.empty() || s != "block" || stages.back() != "block")) stages.push_back(s);
    }
    // Broadcast stages may arrive on connections of their own, and the simulator logs a frame when
    // that connection's thread gets to it: on a loaded machine frames of stages a few milliseconds apart may
    // be logged out of order, so the headers are compared as a set between the two reboots.
    ASSERT_EQ(stages.size(), 9u);
    EXPECT_EQ(stages.front(), "reboot");
    EXPECT_EQ(std::vector<std::string>(stages.end() - 2, stages.end()),
              (std::vector<std::string>{"block", "reboot"}));
    std::vector<std::string> headers(stages.begin() + 1, stages.end() - 2);
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(headers, (std::vector<std::string>{"header 268", "header 268", "header 268", "prepare 1 size 3",
                                                 "prepare 2 size 3", "prepare 3 size 3"}));
    // The preparation headers and the header carry the checksum and CRC of the file name.
    const auto fields = parseBinFileName(fw.path);
    for (const auto& f : firmwareFrames(m))
        if (*f.start == FirmwareUpdater::_FIRMWARE_REGISTER_START) {
            EXPECT_EQ(le(f.data, 2, 4), fields.checksum);
            EXPECT_EQ(le(f.data, 6, 2), fields.crc);
        }
    EXPECT_EQ(blockOrder(m).size(), (file.size() + 255) / 256) << "R = 1: every block once";
    EXPECT_TRUE(log.contains("Dummy broadcast 1"));
    EXPECT_TRUE(log.contains("0 ETA: "));
}

// A ring holding a classic unit is "deep": each group of three blocks goes out three times, and
// the last block is held back to the last pass and then sent three times.
TEST_F(FirmwareUpdateSim, DeepRingSendsEachBlockGroupThreeTimes) {
    start({master("127.0.77.3", {unit("mpdu", 1), unit("zpdu", 2), unit("mpdu", 3)})});
    const std::string path = makeImage(270, 22 * 256 - 100);  // 22 blocks, the last 156 bytes
    auto fw = parseFirmwareFile(path);
    ASSERT_TRUE(fw);
    auto scheme = plan({device("127.0.77.3", 1)}, *fw);
    ASSERT_EQ(scheme["127.0.77.3"].devices.size(), 1u);
    EXPECT_TRUE(entryFlag(scheme["127.0.77.3"].devices[0].args, "deep"));

    FirmwareUpdateManager updates(*config);
    ASSERT_TRUE(runToEnd(updates, scheme));
    EXPECT_EQ(status(updates, "127.0.77.3@270"), "Done");

    const auto order = blockOrder(sim->master(0));
    ASSERT_EQ(order.size(), 21u * 3 + 3);
    EXPECT_EQ(std::vector<size_t>(order.begin(), order.begin() + 12),
              (std::vector<size_t>{0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(std::vector<size_t>(order.end() - 12, order.end()),
              (std::vector<size_t>{18, 19, 20, 18, 19, 20, 18, 19, 20, 21, 21, 21}));
    for (size_t b = 0; b < 22; ++b) EXPECT_EQ(std::count(order.begin(), order.end(), b), 3) << "block " << b;
    EXPECT_EQ(sim->master(0).unit(0).firmware().image(), std::optional<Bytes>(fileBytes(path)));
    EXPECT_EQ(sim->master(0).unit(2).value("idfwvs"), 270);
}

// An address reached only over WEBAPI cannot take firmware: its line says so and is counted, so
// the run still completes.
TEST_F(FirmwareUpdateSim, AddressWithoutIpapiIsReportedAndCounted) {
    start({master("127.0.77.4", {unit("mpdu", 1), unit("mpdu", 2)}, nullptr)});
    auto scheme = plan({device("127.0.77.4", 1)}, packaged(270));
    ASSERT_EQ(scheme["127.0.77.4"].devices.size(), 1u);

    FirmwareUpdateManager updates(*config);
    ASSERT_TRUE(runToEnd(updates, scheme));
    EXPECT_TRUE(updates.progress->isDone());
    EXPECT_EQ(updates.progressMap(), (FirmwareProgressMap{{"127.0.77.4@270", {270, NO_IPAPI, 0}}}));
    EXPECT_EQ(sim->master(0).unit(0).value("idfwvs"), 262);
}

// An image that has gone from disk since it was chosen: the line names the fault, nothing is
// sent, and the transfer is counted so that the run completes.
TEST_F(FirmwareUpdateSim, MissingImageFileIsReportedWithoutTraffic) {
    start({master("127.0.77.8", {unit("mpdu", 1, 5)})});
    FirmwareDescriptor gone{270, "test", (dir / "KVFW-0270-0012AB34-C0DE-gone.bin").string()};
    auto scheme = plan({device("127.0.77.8", 1)}, gone);
    LogCapture log;
    FirmwareUpdateManager updates(*config);
    ASSERT_TRUE(runToEnd(updates, scheme));
    EXPECT_TRUE(updates.progress->isDone());
    const auto line = updates.progressLine("127.0.77.8#1@270");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->status, FirmwareUpdater::STATUS_BAD_FILE);
    EXPECT_NE(line->detail.find("KVFW-0270-0012AB34-C0DE-gone.bin"), std::string::npos) << line->detail;
    EXPECT_TRUE(log.contains("KVFW-0270-0012AB34-C0DE-gone.bin"));
    EXPECT_TRUE(firmwareFrames(sim->master(0)).empty());
    EXPECT_EQ(sim->master(0).unit(0).restartCount(), 0u);
}

// The master drops the connection when block 3 arrives: the transfer ends in "IPAPI error" with
// the reason, the unit is neither verified nor rebooted, and the transfer is counted, so that the
// run ends by itself.
TEST_F(FirmwareUpdateSim, FailedBlockTransferEndsInIpapiError) {
    start({master("127.0.77.5", {unit("mpdu", 1, 5)})});
    Master& m = sim->master(0);
    Faults faults = m.faults();
    faults.ipapi.closeAtFirmwareBlock = 3;
    m.setFaults(faults);

    auto scheme = plan({device("127.0.77.5", 1)}, packaged(270));
    LogCapture log;
    FirmwareUpdateManager updates(*config);
    ASSERT_TRUE(runToEnd(updates, scheme)) << "a failed transfer ends the run";
    EXPECT_TRUE(updates.progress->isDone());
    const auto line = updates.progressLine("127.0.77.5#1@270");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->status, "IPAPI error");
    EXPECT_NE(line->detail.find("block"), std::string::npos) << line->detail;
    EXPECT_NE(line->detail.find("the unit was not restarted and keeps its firmware"), std::string::npos)
        << line->detail;
    EXPECT_TRUE(log.contains("Error occurred: 0 BLOCK") || log.contains("Timeout: 0 BLOCK"));
    ASSERT_NE(device("127.0.77.5", 1)->communicator->ipapi(), nullptr);
    EXPECT_EQ(device("127.0.77.5", 1)->communicator->ipapi()->timeout, FirmwareUpdater::UPDATE_IPAPI_TIMEOUT);
    EXPECT_EQ(m.unit(0).restartCount(), 0u);
    EXPECT_FALSE(m.unit(0).firmware().image().has_value());
    EXPECT_EQ(m.unit(0).value("idfwvs"), 262);
    const auto order = blockOrder(m);
    EXPECT_EQ(std::count(order.begin(), order.end(), size_t(3)), 1) << "nothing is sent again";
}

// Holds every updater thread that logs a line containing `fragment`, the first time it does, until
// release(): the test then acts while each of them is known to be at that point.
class LogHold {
public:
    explicit LogHold(std::string fragment) : state_(std::make_shared<State>()) {
        state_->fragment = std::move(fragment);
        sink_ = logger().addSink([state = state_](LogLevel, const std::string& line) { state->pass(line); });
    }
    ~LogHold() {
        release();
        logger().removeSink(sink_);
    }
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;

    // False when fewer than `count` threads arrived within a generous real-time bound.
    bool waitForHeld(size_t count) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return state_->held.size() >= count; });
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::string fragment;
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::thread::id> held;
        bool released = false;

        void pass(const std::string& line) {
            if (line.find(fragment) == std::string::npos) return;
            std::unique_lock lock(mutex);
            if (!held.insert(std::this_thread::get_id()).second) return;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
    };
    std::shared_ptr<State> state_;
    int sink_ = 0;
};

// An abort during the blocks stops the sending at once: every line shows "Aborted", the
// updaters are joined, and no unit is rebooted onto a half image.
TEST_F(FirmwareUpdateSim, AbortDuringBlocksLeavesEveryLineAborted) {
    start({master("127.0.77.6", {unit("mpdu", 1), unit("mpdu", 2)}, 7783),
           master("127.0.77.7", {unit("mpdu", 1, 5)}, 7783)});
    const std::string path = makeImage(270, 600 * 256);
    auto fw = parseFirmwareFile(path);
    ASSERT_TRUE(fw);
    // A ring by broadcast and a hybrid master on its own, updated in parallel.
    auto scheme = plan({device("127.0.77.6", 1), device("127.0.77.7", 1)}, *fw);
    ASSERT_EQ(scheme.size(), 2u);

    LogCapture log;
    FirmwareUpdateManager updates(*config);
    // Each updater stops where it reports its hundredth block, before sending it, until the abort
    // has been given: both transfers are under way when it comes, however loaded the machine. Let
    // go before the manager, which joins its updaters, whatever way the test ends.
    LogHold hold(" Writing block 100 of 600");
    ASSERT_TRUE(updates.startFirmwareUpgrade(scheme));
    ASSERT_TRUE(hold.waitForHeld(2)) << "both transfers reach their hundredth block";
    EXPECT_EQ(status(updates, "127.0.77.6@270"), "Writing FW");
    EXPECT_EQ(status(updates, "127.0.77.7#1@270"), "Writing FW");
    EXPECT_TRUE(updates.isProgressRunning());
    EXPECT_EQ(updates.updaterCount(), 2u);
    updates.abortAll();
    EXPECT_EQ(status(updates, "127.0.77.6@270"), "Aborted") << "set before abortAll returns";
    EXPECT_EQ(status(updates, "127.0.77.7#1@270"), "Aborted");
    hold.release();
    updates.waitForAbort();
    EXPECT_TRUE(updates.isProgressAborted());
    for (const auto& [label, line] : updates.progressMap()) EXPECT_EQ(line.status, "Aborted") << label;

    const Master& ring = sim->master(0);
    for (size_t i = 0; i < ring.unitCount(); ++i) {
        EXPECT_EQ(ring.unit(i).restartCount(), 1u) << "only the ring reboot before the header";
        EXPECT_FALSE(ring.unit(i).firmware().image().has_value());
    }
    const Master& alone = sim->master(1);
    EXPECT_EQ(alone.unit(0).restartCount(), 0u);
    EXPECT_FALSE(alone.unit(0).firmware().image().has_value());
    // Each updater sent the block it held when the abort came and stopped right after it.
    for (const Master* m : {&ring, &alone}) {
        ASSERT_TRUE(blockArrives(*m, 99)) << m->address();
        const auto order = blockOrder(*m);
        EXPECT_EQ(order.back(), 99u) << m->address() << ": nothing is sent after it";
        EXPECT_EQ(std::count(order.begin(), order.end(), size_t(99)), 1) << m->address();
        EXPECT_LT(order.size(), 600u) << m->address() << ": the transfer stopped";
    }
}

// An abort while the reboot after the image waits for the unit ends that wait at once: the
// updater is joined without waiting the 20 s out, the line shows "Aborted", the unit was sent
// its restart, and no connection is set up again while it may still be restarting.
TEST_F(FirmwareUpdateSim, AbortDuringTheRebootWaitEndsItAtOnce) {
    start({master("127.0.77.9", {unit("mpdu", 1, 5)})});
    const std::string path = makeImage(270, 2 * 256);
    auto fw = parseFirmwareFile(path);
    ASSERT_TRUE(fw);
    auto scheme = plan({device("127.0.77.9", 1)}, *fw);
    ASSERT_EQ(scheme["127.0.77.9"].devices.size(), 1u);

    LogCapture log;
    // From the moment the unit is sent its restart the clock runs slow: the wait that follows
    // would take a minute if the abort did not end it.
    auto rebooting = std::make_shared<std::atomic<bool>>(false);
    const int sink = logger().addSink([rebooting](LogLevel, const std::string& line) {
        if (line.rfind("Rebooting units", 0) == 0 && !rebooting->exchange(true)) sysclock().setScale(3);
    });
    FirmwareUpdateManager updates(*config);
    ASSERT_TRUE(updates.startFirmwareUpgrade(scheme));
    // The reboot's tracker meets its counters right before the wait begins.
    const bool reached = waitFor(
        updates, [&] { return log.contains("ProgressManager ResetManager state changed: (done, 100"); });
    updates.abortAll();
    auto joined = std::async(std::launch::async, [&] { updates.waitForAbort(); });
    const auto outcome = joined.wait_for(std::chrono::seconds(30));
    joined.wait();
    logger().removeSink(sink);
    sysclock().setScale(0.01);

    ASSERT_TRUE(reached && rebooting->load()) << "the update did not reach its reboot";
    EXPECT_EQ(outcome, std::future_status::ready) << "the abort waited for the reboot wait to end";
    EXPECT_TRUE(updates.isProgressAborted());
    EXPECT_EQ(updates.progressMap(), (FirmwareProgressMap{{"127.0.77.9#1@270", {270, "Aborted", 0}}}));
    EXPECT_EQ(sim->master(0).unit(0).restartCount(), 1u);
    EXPECT_FALSE(log.contains("Resetting connection to"));
    EXPECT_FALSE(log.contains("0 Success."));
}

// Addressed transfers read one reply per block, except to a zPDU, which is never asked. A unit
// that does not answer only slows its transfer: the blocks all go out and the run completes.
TEST_F(FirmwareUpdateSim, RepliesAreReadPerBlockExceptFromAZpdu) {
    start(
        {master("127.0.77.10", {unit("mpdu", 1, 5)}, 7783), master("127.0.77.11", {unit("zpdu", 1)}, 7783)});
    const std::string path = makeImage(270, 3 * 256);  // blocks 0, 1 and the held-back block 2
    auto fw = parseFirmwareFile(path);
    ASSERT_TRUE(fw);
    for (size_t i = 0; i < sim->masterCount(); ++i) {
        Faults faults = sim->master(i).faults();
        faults.ipapi.noReply = true;
        sim->master(i).setFaults(faults);
    }
    struct Case {
        const char* ip;
        size_t replies;  // "No response." lines: one per block that waited for a reply
    } cases[] = {{"127.0.77.10", 3}, {"127.0.77.11", 0}};
    for (const Case& c : cases) {
        // An addressed entry as the dialog would hand it over (a zPDU is never planned so).
        InterfaceMap scheme = generateInterfaceDict({device(c.ip, 1)});
        scheme[c.ip].devices[0].args = {{"fw", firmwareDescriptorToValue(*fw)}, {"broadcast", false}};
        LogCapture log;
        FirmwareUpdateManager updates(*config);
        ASSERT_TRUE(updates.startFirmwareUpgrade(scheme));
        ASSERT_TRUE(waitFor(updates)) << c.ip;
        updates.progress->closeThreads();
        EXPECT_TRUE(updates.progress->isDone()) << c.ip;
        const auto lines = log.lines();
        EXPECT_EQ(size_t(std::count(lines.begin(), lines.end(), "0 No response.")), c.replies) << c.ip;
        const Master& m = sim->master(c.ip == std::string("127.0.77.10") ? 0 : 1);
        EXPECT_EQ(blockOrder(m), (std::vector<size_t>{0, 1, 2})) << c.ip;
        EXPECT_EQ(m.unit(0).firmware().image(), std::optional<Bytes>(fileBytes(path))) << c.ip;
    }
}

// Fault cases of the simulated units against the whole procedure: each run ends by itself with
// the true outcome, and no unit takes an image it did not fully receive.
TEST_F(FirmwareUpdateSim, ARingSilentFromTheSixthBlockFailsWithEveryUnitNamed) {
    start({master("127.0.77.12", {unit("mpdu", 1), unit("mpdu", 2)})});
    const Master& m = sim->master(0);
    ipapiFaults([](auto& f) { f.silentFromFirmwareBlock = 5; });
    const auto line = runOne(plan({device("127.0.77.12", 1)}, packaged(270)), "127.0.77.12@270");
    EXPECT_EQ(line.status, FirmwareUpdater::STATUS_FAILED) << "never Done for a ring that kept its firmware";
    EXPECT_EQ(line.units, reporting("127.0.77.12", {1, 2}, 262));
    EXPECT_EQ(line.detail, "127.0.77.12#1 reports version 262; 127.0.77.12#2 reports version 262");
    for (size_t i = 0; i < m.unitCount(); ++i) {
        EXPECT_EQ(m.unit(i).firmware().refused, "incomplete") << "unit " << i + 1;
        EXPECT_EQ(m.unit(i).value("idfwvs"), 262) << "unit " << i + 1;
    }
}

TEST_F(FirmwareUpdateSim, ARingThatNeverComesBackAfterTheFinalRestartFails) {
    start({master("127.0.77.13", {unit("mpdu", 1), unit("mpdu", 2)})});
    const Master& m = sim->master(0);
    // The ring reboot before the header is the first restart. The check gives up once the
    // restart wait is over.
    ipapiFaults([](auto& f) { f.neverBackFromRestart = 2; });
    const auto line = runOne(plan({device("127.0.77.13", 2)}, packaged(268)), "127.0.77.13@268");
    EXPECT_EQ(line.status, FirmwareUpdater::STATUS_FAILED);
    EXPECT_EQ(line.units, reporting("127.0.77.13", {1, 2}, std::nullopt));
    EXPECT_NE(line.detail.find("127.0.77.13#2 did not answer after the restart"), std::string::npos)
        << line.detail;
    EXPECT_EQ(m.unit(0).restartCount(), 2u);
}

// Every block refused: the transfer stops at the first refusal, the unit is neither verified
// nor restarted, and the transfer is counted, so the run ends by itself.
TEST_F(FirmwareUpdateSim, AUnitThatRefusesEveryBlockIsNeverRestarted) {
    start({master("127.0.77.14", {unit("mpdu", 1, 5)})});
    const Master& m = sim->master(0);
    ipapiFaults([](auto& f) { f.nakFirmwareBlocks = true; });
    const auto line = runOne(plan({device("127.0.77.14", 1)}, packaged(270)), "127.0.77.14#1@270");
    EXPECT_EQ(line.status, "IPAPI error");
    EXPECT_EQ(line.detail,
              "the unit refused block 0 of 22 (NAK); the unit was not restarted and keeps its firmware");
    EXPECT_EQ(blockOrder(m), (std::vector<size_t>{0})) << "nothing is sent after the refusal";
    EXPECT_EQ(m.unit(0).restartCount(), 0u);
    EXPECT_EQ(m.unit(0).value("idfwvs"), 262);
}

// A unit that answers each block late only slows its transfer: it still ends in "Success".
TEST_F(FirmwareUpdateSim, AUnitThatTricklesItsRepliesIsStillUpdated) {
    start({master("127.0.77.15", {unit("mpdu", 1, 5)})});
    ipapiFaults([](auto& f) { f.latency = 0.5; });  // five times the block delay of a hybrid master
    const std::string path = makeImage(270, 8 * 256);
    EXPECT_EQ(runOne(plan({device("127.0.77.15", 1)}, *parseFirmwareFile(path)), "127.0.77.15#1@270"),
              (FirmwareProgressLine{270, "Success", 100, "", reporting("127.0.77.15", {1}, 270)}));
    EXPECT_EQ(sim->master(0).unit(0).firmware().image(), std::optional<Bytes>(fileBytes(path)));
}

// An image whose bytes do not match its name is never sent, even to units that would take any
// image: the updater checks the bytes it is about to send.
TEST_F(FirmwareUpdateSim, AnImageThatDoesNotMatchItsNameIsNeverSent) {
    Value trusting = unit("mpdu", 1, 5);
    trusting["accept_any_image"] = true;
    start({master("127.0.77.16", {trusting})});
    const std::string good = makeImage(270, 4 * 256);
    const auto cut = dir / "cut" / std::filesystem::path(good).filename();
    std::filesystem::create_directories(cut.parent_path());
    const Bytes bytes = fileBytes(good);
    kvst::testing::writeBytes(cut, Bytes(bytes.begin(), bytes.begin() + 700));
    const auto line =
        runOne(plan({device("127.0.77.16", 1)}, *parseFirmwareFile(cut.string())), "127.0.77.16#1@270");
    EXPECT_EQ(line.status, FirmwareUpdater::STATUS_BAD_FILE);
    EXPECT_NE(line.detail.find("checksum of the bytes"), std::string::npos) << line.detail;
    EXPECT_TRUE(firmwareFrames(sim->master(0)).empty());
    EXPECT_EQ(sim->master(0).unit(0).restartCount(), 0u);
}

}  // namespace
