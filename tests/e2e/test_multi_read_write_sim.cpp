// Bulk read and write against kvst-sim over real sockets: one worker per address, the result
// map in uid and register order, values that cannot be read, quoted IPAPI keys, the unit
// address move of a write, data for units outside the set, refusals, and abort.
// Masters of this file live on 127.0.62.x; their ports are ephemeral, so that the test cases
// can run in parallel processes (one IPAPI master per site, the others WEBAPI only).
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <thread>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/device_kinds.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/log.h"
#include "hlapi/managers/multi_read_write.h"
#include "sim/simulator.h"
#include "tests/support/sim_scenario.h"

using namespace hlapi;
using kvst::sim::Master;

namespace {

constexpr const char* KEY = "6262626262626262";
const std::string A = "127.0.62.11";  // IPAPI and WEBAPI
const std::string B = "127.0.62.12";  // WEBAPI only

namespace scenario = kvst::testing::scenario;
using scenario::unit;

class MultiReadWriteSim : public ::testing::Test {
protected:
    // a: the ring behind A (IPAPI and WEBAPI), b: the ring behind B (WEBAPI only).
    void start(Value a, Value b, Value aExtra = Value::object()) {
        Value masterA = scenario::Master(A, std::move(a)).ipapi(KEY).webapi("admin", "admin-pass");
        masterA.update(aExtra);
        Value masters = Value::array({masterA});
        const bool withB = !b.empty();
        if (withB)
            masters.push_back(scenario::Master(B, std::move(b)).withoutIpapi().webapi("admin", "admin-pass"));
        sim = std::make_unique<kvst::sim::Simulator>(Value{{"masters", masters}});
        sim->start();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::path(KVST_BINARY_DIR) / "test-multi-read-write" / info->name();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        config = std::make_unique<HLAPI>(dir.string());
        // Time-outs of seconds (scaled), so that a loaded machine does not miss an answer.
        config->writeConfig({{"ipapi_port", sim->master(A).ipapiPort()},
                             {"scan_timeout", 2},
                             {"ipapi_timeout", 30},
                             {"webapi_timeout", 30}});
        manager = std::make_unique<DeviceManager>(*config);
        Value targets = {{A, params(A)}};
        if (withB) targets[B] = params(B);
        manager->loadInterfaces(targets);
        ASSERT_TRUE(manager->progress->isDone());
    }
    Value params(const std::string& address) const {
        return scenario::params(sim->master(address), KEY, "admin", "admin-pass");
    }
    DevicePtr device(const std::string& uid) const {
        for (const auto& d : manager->devices())
            if (d->getUid() == uid) return d;
        throw std::runtime_error("no device " + uid);
    }
    static std::vector<std::string> keys(const Value& map) {
        std::vector<std::string> out;
        for (const auto& [k, v] : map.items()) out.push_back(k);
        return out;
    }
    static std::vector<std::string> uids(const ResultMap& result) {
        std::vector<std::string> out;
        for (const auto& [uid, entry] : result) out.push_back(uid);
        return out;
    }

    ScopedClockScale scale{0.1};
    std::unique_ptr<kvst::sim::Simulator> sim;
    std::filesystem::path dir;
    std::unique_ptr<HLAPI> config;
    std::unique_ptr<DeviceManager> manager;
};

}  // namespace

TEST_F(MultiReadWriteSim, ReadsEveryMnemonicFromEveryDeviceWithOneWorkerPerAddress) {
    start(
        {unit("mpdu", 1, "62-1-1", {{"stdvnm", "A one"}}), unit("zpdu", 2, "62-1-2", {{"stdvnm", "A two"}})},
        {unit("mpdu", 1, "62-2-1", {{"stdvnm", "B one"}})});
    MultiReadWrite bulk(*config, manager->devices());
    LogCapture log;
    // Given out of register order; ethmod is WEBAPI-only, which a classic zPDU may not read.
    const auto result = bulk.readAll({"stdvnm", "ethmod", "idaddr", "idfwvs"});
    ASSERT_TRUE(result);
    EXPECT_TRUE(log.contains("Starting 2 threads for mass read of 4 registers on 3 devices."));
    const auto status = bulk.progress->getStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->target, 12);
    EXPECT_EQ(status->progress, 12);
    EXPECT_TRUE(bulk.progress->isDone());
    EXPECT_EQ(bulk.progress->getName(), "MultiReadWrite");

    EXPECT_EQ(uids(*result), (std::vector<std::string>{A + "#1", A + "#2", B + "#1"}));
    for (const auto& [uid, entry] : *result) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(entry.device, device(uid));
        EXPECT_EQ(keys(entry.data), (std::vector<std::string>{"idfwvs", "idaddr", "stdvnm", "ethmod"}));
    }
    EXPECT_EQ(result->at(A + "#1").data["stdvnm"], "A one");
    EXPECT_EQ(result->at(A + "#2").data["idfwvs"], 150);
    EXPECT_EQ(result->at(B + "#1").data["idaddr"], 1);
    EXPECT_TRUE(result->at(A + "#1").data["ethmod"].is_number_integer());
    // Refused by the zPDU's access rule: null, and still counted.
    EXPECT_TRUE(result->at(A + "#2").data["ethmod"].is_null());
    // The blocking answer and the stored result are the same run.
    EXPECT_EQ(bulk.result()->size(), 3u);
}

TEST_F(MultiReadWriteSim, OneWorkerServesEveryAddressWhenMaxThreadsIsOne) {
    start({unit("mpdu", 1, "62-3-1")}, {unit("mpdu", 1, "62-4-1"), unit("mpdu", 2, "62-4-2")});
    config->writeConfig({{"max_threads", 1}});
    MultiReadWrite bulk(*config, manager->devices());
    const auto result = bulk.readSingle("stdvnm");
    EXPECT_EQ(uids(result), (std::vector<std::string>{A + "#1", B + "#1", B + "#2"}));
    // readSingle gives the bare value.
    EXPECT_EQ(result.at(B + "#2").data, "Unit 2");
}

TEST_F(MultiReadWriteSim, TheGroupReadsOfOneAddressShareOneConnection) {
    start({unit("mpdu", 1, "62-9-1"), unit("mpdu", 2, "62-9-2"), unit("mpdu", 3, "62-9-3")}, Value::array());
    for (const auto& d : manager->devices()) d->communicator->setProtocolOrder({"IPAPI", "WEBAPI"});
    for (const auto& d : manager->devices()) d->clearAllCache();
    Master& master = sim->master(A);
    master.clearReceived();
    const size_t connections = master.connectionCount();
    MultiReadWrite bulk(*config, manager->devices());
    // Four groups per unit (identification, settings over both layers, two measure groups).
    const auto result = bulk.readAll({"idkvdm", "stdvnm", "pditem", "omkwht"});
    ASSERT_TRUE(result);
    for (const auto& [uid, entry] : *result)
        for (const auto& [mnemonic, value] : entry.data.items())
            EXPECT_FALSE(value.is_null()) << uid << " " << mnemonic;
    const auto frames = master.receivedFrames();
    ASSERT_GE(frames.size(), 12u);
    for (const auto& f : frames) EXPECT_EQ(f.connection, frames.front().connection);
    EXPECT_EQ(master.connectionCount(), connections + 1);
    // Closed when the run ends.
    for (int i = 0; i < 1000 && master.openConnections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(master.openConnections(), 0u);
}

TEST_F(MultiReadWriteSim, TheIpapiKeyIsReadAsQuotedTextAndWrittenBackWithoutQuotes) {
    start({unit("mpdu", 1, "62-5-1")}, Value::array());
    MultiReadWrite bulk(*config, device(A + "#1"));
    const auto read = bulk.readAll({"iarc4k"});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at(A + "#1").data["iarc4k"], std::string("\"") + KEY + "\"");

    ResultMap scheme;
    scheme[A + "#1"] = DeviceEntry{device(A + "#1"), {{"iarc4k", read->at(A + "#1").data["iarc4k"]}}};
    const auto plan = MultiReadWrite::validateWrite(scheme, *manager);
    ASSERT_TRUE(plan.at(A + "#1").not_writable.empty());
    EXPECT_EQ(plan.at(A + "#1").data, Value({{"iarc4k", KEY}}));
    const auto written = bulk.writeAll({{A + "#1", plan.at(A + "#1").data}});
    ASSERT_TRUE(written);
    EXPECT_EQ(written->at(A + "#1").data, Value({{"iarc4k", true}}));
    EXPECT_EQ(sim->master(A).unitForAddress(1)->value("iarc4k"), KEY);
}

TEST_F(MultiReadWriteSim, AUnitAddressWriteMovesTheEntryAndTheFollowingWritesGoToTheNewAddress) {
    start({unit("mpdu", 1, "62-6-1"), unit("mpdu", 4, "62-6-4")}, Value::array());
    MultiReadWrite bulk(*config, manager->devices());
    ResultMap scheme;
    scheme[A + "#4"] = DeviceEntry{device(A + "#4"), {{"stdvnm", "Moved"}, {"idaddr", 12}}};
    const auto plan = MultiReadWrite::validateWrite(scheme, *manager);
    ASSERT_EQ(keys(plan.at(A + "#4").data), (std::vector<std::string>{"idaddr", "stdvnm"}));

    const auto result = bulk.writeAll({{A + "#4", plan.at(A + "#4").data}});
    ASSERT_TRUE(result);
    EXPECT_EQ(uids(*result), (std::vector<std::string>{A + "#12"}));
    EXPECT_EQ(result->at(A + "#12").data, Value({{"idaddr", true}, {"stdvnm", true}}));
    EXPECT_EQ(result->at(A + "#12").device, device(A + "#12"));
    const auto* moved = sim->master(A).unitByHardwareId("62-6-4");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->address(), 12);
    EXPECT_EQ(moved->value("stdvnm"), "Moved");
}

TEST_F(MultiReadWriteSim, WriteStatusesAreTrueOrFalse) {
    start({unit("mpdu", 1, "62-7-1"), unit("zpdu", 2, "62-7-2")}, {unit("mpdu", 1, "62-8-1")});
    MultiReadWrite bulk(*config, manager->devices());
    // stdvnm takes 16 characters: the zPDU's IPAPI refuses nothing here, all three write.
    const auto names = bulk.writeSingle("stdvnm", "Renamed");
    for (const auto& [uid, entry] : names) EXPECT_EQ(entry.data, true) << uid;
    EXPECT_EQ(sim->master(B).unitForAddress(1)->value("stdvnm"), "Renamed");

    // A value the register cannot take, a register no protocol may write, a repeated register
    // given one value (no value to write): all false, none stops the run.
    const auto result = bulk.writeAll({{A + "#1", {{"stdvnm", "far too long a device name"}, {"idfwvs", 1}}},
                                       {B + "#1", {{"stomct", nullptr}, {"stdvlc", "Row 2"}}}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at(A + "#1").data, Value({{"idfwvs", false}, {"stdvnm", false}}));
    EXPECT_EQ(result->at(B + "#1").data, Value({{"stdvlc", true}, {"stomct", false}}));
    EXPECT_FALSE(result->count(A + "#2"));
    EXPECT_TRUE(bulk.progress->isDone());
}

TEST_F(MultiReadWriteSim, DataForAUidOutsideTheSetIsDroppedSoTheRunEnds) {
    start({unit("mpdu", 1, "62-9-1")}, Value::array());
    MultiReadWrite bulk(*config, manager->devices());
    LogCapture log;
    const auto result =
        bulk.writeAll({{A + "#1", {{"stdvlc", "Here"}}}, {A + "#9", {{"stdvlc", "Nowhere"}}}});
    ASSERT_TRUE(result);
    EXPECT_TRUE(bulk.progress->isDone());
    EXPECT_EQ(bulk.progress->getStatus()->target, 1);
    EXPECT_EQ(uids(*result), (std::vector<std::string>{A + "#1"}));
    EXPECT_TRUE(log.contains("Dropping write data for " + A + "#9"));
}

TEST_F(MultiReadWriteSim, NothingToDoIsDoneAtOnce) {
    start({unit("mpdu", 1, "62-10-1")}, Value::array());
    MultiReadWrite none(*config, std::vector<DevicePtr>{});
    EXPECT_TRUE(none.readAll({"stdvnm"})->empty());
    EXPECT_TRUE(none.progress->isDone());
    MultiReadWrite bulk(*config, manager->devices());
    EXPECT_TRUE(bulk.readAll({})->empty());
    EXPECT_TRUE(bulk.progress->isDone());
    EXPECT_TRUE(bulk.writeAll({})->empty());
    EXPECT_TRUE(bulk.progress->isDone());
}

TEST_F(MultiReadWriteSim, AbortStopsEveryWorkerBeforeItsNextRegister) {
    // Every answer takes a while, so that the abort lands mid-run.
    start({unit("zpdu", 1, "62-11-1"), unit("zpdu", 2, "62-11-2"), unit("zpdu", 3, "62-11-3")},
          Value::array(), {{"faults", {{"ipapi", {{"latency", 0.5}}}, {"webapi", {{"latency", 0.5}}}}}});
    auto tracker = createProgressManager(*config, "bulk read");
    MultiReadWrite bulk(*config, manager->devices(), tracker);
    EXPECT_EQ(bulk.progress, tracker);
    // Each of these is in another group: one group read per register and unit.
    sim->master(A).clearReceived();
    bulk.startReadAll({"stdvnm", "imvoac", "swocst", "omkwht", "snsval"});
    tracker->waitForInit();
    // Aborted while the first read is in flight.
    // (The guard only keeps a broken run from hanging the suite.)
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sim->master(A).receivedFrames().empty() && sim->master(A).receivedWebRequests().empty())
        ASSERT_LT(std::chrono::steady_clock::now(), guard) << "no read reached the device";
    tracker->abort();
    tracker->closeThreads();
    EXPECT_TRUE(tracker->isAborted());
    const auto status = tracker->getStatus();
    ASSERT_TRUE(status);
    EXPECT_LT(status->progress, 15);
    const auto result = bulk.result();
    ASSERT_TRUE(result);
    size_t values = 0;
    for (const auto& [uid, entry] : *result) values += entry.data.size();
    // A value stored just as the abort came is not counted any more.
    EXPECT_GE(values, static_cast<size_t>(status->progress));
    EXPECT_LE(values, static_cast<size_t>(status->progress) + 1);
}
