// The renumbering procedure against kvst-sim over real sockets, on a scaled clock: units moved
// through temporary addresses above every address in use and reached by hardware id, the
// verification after each phase with its re-sends, and the failures it reports. Every master of
// this file lives on 127.0.65.x.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlapi/clock.h"
#include "hlapi/communication/frame.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/managers/reset_manager.h"
#include "hlapi/managers/unit_renumbering.h"
#include "hlapi/uid.h"
#include "sim/simulator.h"
#include "tests/support/sim_scenario.h"
#include "tests/support/test_config.h"

using namespace hlapi;
using kvst::sim::Master;
using kvst::sim::ReceivedFrame;
using kvst::sim::Simulator;

namespace {

constexpr const char* KEY = "6565656565656565";
using Sent = std::pair<std::string, int>;  // (hardware id, address) of one address change

std::string hw(int n, int address) {
    return "65-" + std::to_string(n) + "-" + std::to_string(address);
}

// The ring's units by address, hardware id "65-<n>-<address>".
Value ring(int n, const std::vector<int>& addresses) {
    Value units = Value::array();
    for (int a : addresses) units.push_back(kvst::testing::scenario::unit("mpdu", a, hw(n, a)));
    return units;
}

// What the procedure reported, in order.
struct Reports {
    std::vector<int> progress;
    std::vector<ResultMap> results;
    std::vector<std::string> errors;
};

class UnitRenumberingSim : public ::testing::Test {
protected:
    // Time-outs of a second in real time: a reply that a loaded machine delays must not count as
    // missing, or a unit would drop out of a reload (and stay unconfirmed) or be sent its address
    // once more. With the scan ending once the counted units have answered, only a test whose
    // replies never come waits them out.
    static Value patientTimeouts() {
        return {{"ipapi_timeout", 100}, {"webapi_timeout", 100}, {"scan_timeout", 100}};
    }
    // n: this test's number, the last byte of its master's address.
    void start(int n, const std::vector<int>& addresses, Value extra = Value::object(),
               Value timeouts = patientTimeouts()) {
        number = n;
        Value masterEntry =
            kvst::testing::scenario::Master("127.0.65." + std::to_string(n), ring(n, addresses)).ipapi(KEY);
        masterEntry.update(extra);
        sim = std::make_unique<Simulator>(Value{{"masters", {masterEntry}}});
        sim->start();
        m = &sim->master(0);
        const auto dir = kvst::testing::testDirectory();
        config = std::make_unique<HLAPI>(dir.string());
        timeouts["ipapi_port"] = m->ipapiPort();
        config->writeConfig(timeouts);
        params = kvst::testing::scenario::params(*m, KEY, "operator", "renumber-pass");
        targets = {{m->address(), params}};
        devices = std::make_unique<DeviceManager>(*config);
        devices->loadInterfaces(targets);
        m->clearReceived();
    }

    // A renumber entry as the write dialog builds it from the loaded unit at `current`.
    RenumberEntry entry(int current, int next) {
        DevicePtr device = devices->getDevice(m->address(), current);
        EXPECT_TRUE(device) << "no loaded unit at " << current;
        auto id = device ? device->read("idchip", "single", true, true) : std::nullopt;
        return {current, next, id.value_or(Value()), current, {}};
    }

    ResultMap scheme(const std::vector<RenumberEntry>& entries) {
        ResultMap out;
        for (const auto& e : entries)
            out[Helper::formatUid(m->address(), e.OriginalAddr)] = DeviceEntry{
                devices->getDevice(m->address(), e.OriginalAddr), Value{{"idaddr", e.NewUnitAddress}}};
        return out;
    }

    // Runs the procedure; during(step) is called after each progress report (step from 1).
    Reports renumber(std::vector<RenumberEntry> entries, const std::function<void(int)>& during = {},
                     std::optional<ResultMap> writeScheme = std::nullopt) {
        Reports reports;
        UnitRenumbering::Callbacks callbacks;
        callbacks.updateProgress = [&](int step) {
            reports.progress.push_back(step);
            if (during) during(static_cast<int>(reports.progress.size()));
        };
        callbacks.renumber_pdu_result = [&](const ResultMap& r) { reports.results.push_back(r); };
        callbacks.send_error = [&](const std::string& e) { reports.errors.push_back(e); };
        const ResultMap ws = writeScheme ? *writeScheme : scheme(entries);
        UnitRenumbering procedure(std::move(entries), ws, *devices, targets, callbacks);
        running = &procedure;
        procedure.run();
        running = nullptr;
        finalEntries = procedure.entries();
        return reports;
    }

    // Every address change the master received, in order (IPAPI frames, then WEBAPI requests: a
    // test uses one protocol for them).
    std::vector<Sent> sent() const {
        std::vector<Sent> out;
        for (const ReceivedFrame& f : m->receivedFrames())
            if (f.frameOk && f.command == CMD_SETADDRESS) out.emplace_back(f.hardwareId, *f.newAddress);
        for (const auto& r : m->receivedWebRequests())
            if (r.path.rfind("/address/", 0) == 0)
                out.emplace_back(r.path.substr(9), std::stoi(r.fields.at("idaddr")));
        return out;
    }

    std::vector<int> addresses() const {
        std::vector<int> out;
        for (size_t i = 0; i < m->unitCount(); ++i) out.push_back(m->unit(i).address());
        return out;
    }

    std::string uid(int address) const { return Helper::formatUid(m->address(), address); }

    // The record of one uid in the last result: the unit's hardware id and its idaddr status.
    std::pair<std::string, bool> record(const Reports& r, int originalAddress) const {
        const auto& last = r.results.back();
        auto it = last.find(uid(originalAddress));
        if (it == last.end()) return {"missing", false};
        auto id = it->second.device->read("idchip", "single", true, true);
        return {id ? *UnitRenumbering::hardwareIdText(*id) : "?", it->second.data.at("idaddr").get<bool>()};
    }

    const std::vector<int> FIVE_STEPS{20, 20, 20, 20, 20};
    ScopedClockScale clock{0.01};
    int number = 0;
    std::unique_ptr<Simulator> sim;
    Master* m = nullptr;
    std::unique_ptr<HLAPI> config;
    std::unique_ptr<DeviceManager> devices;
    Value params;
    Helper::Targets targets;
    std::vector<RenumberEntry> finalEntries;
    UnitRenumbering* running = nullptr;  // the procedure renumber() runs, for an abort
};

// Units 1 and 2 swap with 5 as the highest address: the unit at 2 (sorted first) goes to 6, the
// unit at 1 to 7, then both to their final addresses; both records end confirmed.
TEST_F(UnitRenumberingSim, SwapThroughTemporaryAddresses) {
    start(1, {1, 2, 3, 4, 5});
    auto r = renumber({entry(1, 2), entry(2, 1)});
    EXPECT_EQ(sent(), (std::vector<Sent>{{hw(1, 2), 6}, {hw(1, 1), 7}, {hw(1, 2), 1}, {hw(1, 1), 2}}));
    EXPECT_EQ(addresses(), (std::vector<int>{2, 1, 3, 4, 5}));
    EXPECT_EQ(r.progress, FIVE_STEPS);
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].size(), 2u);
    EXPECT_EQ(record(r, 1), std::make_pair(hw(1, 1), true));  // named by its original address
    EXPECT_EQ(record(r, 2), std::make_pair(hw(1, 2), true));
    for (const auto& e : finalEntries) EXPECT_EQ(e.UnitAddress, e.NewUnitAddress);
}

// An abort stops the procedure before the next unit is moved: after the sorting nothing is sent;
// after the temporary phase the units stay at their temporary addresses, the device set is
// loaded once more and shows them there, and the run reports the abort with the result first.
TEST_F(UnitRenumberingSim, AnAbortStopsBeforeTheNextUnitAndTellsWhereTheUnitsAre) {
    struct Case {
        int abortAt;  // progress report after which the abort comes
        std::vector<Sent> sent;
        std::vector<int> addresses;
    } cases[] = {{1, {}, {1, 2, 3, 4, 5}}, {2, {{hw(11, 2), 6}, {hw(11, 1), 7}}, {7, 6, 3, 4, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("abort after report " + std::to_string(c.abortAt));
        start(11, {1, 2, 3, 4, 5});
        auto r = renumber({entry(1, 2), entry(2, 1)}, [&](int step) {
            if (step == c.abortAt) running->abort();
        });
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(addresses(), c.addresses);
        EXPECT_EQ(r.progress.size(), size_t(c.abortAt));
        EXPECT_EQ(r.errors, std::vector<std::string>{UnitRenumbering::ABORT_ERROR});
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_EQ(record(r, 1).second, false);
        EXPECT_EQ(record(r, 2).second, false);
        for (int address : c.addresses) EXPECT_TRUE(devices->getDevice(m->address(), address)) << address;
    }
}

// A rotation of three addresses, a unit moving into the free address 4 and a unit that keeps
// its address: temporary addresses from 8 with a gap where the kept unit stands; the kept unit
// is never written and still confirmed.
TEST_F(UnitRenumberingSim, RotationGapAndKeptAddress) {
    start(2, {1, 2, 3, 5, 7});
    auto r = renumber({entry(1, 3), entry(2, 1), entry(3, 2), entry(5, 5), entry(7, 4)});
    EXPECT_EQ(sent(), (std::vector<Sent>{{hw(2, 7), 8},
                                         {hw(2, 3), 10},
                                         {hw(2, 2), 11},
                                         {hw(2, 1), 12},
                                         {hw(2, 7), 4},
                                         {hw(2, 3), 2},
                                         {hw(2, 2), 1},
                                         {hw(2, 1), 3}}));
    EXPECT_EQ(addresses(), (std::vector<int>{3, 1, 2, 5, 4}));
    EXPECT_EQ(r.progress, FIVE_STEPS);
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.results.size(), 1u);
    for (int original : {1, 2, 3, 5, 7})
        EXPECT_EQ(record(r, original), std::make_pair(hw(2, original), true));
}

// No room above the highest address: nothing is written, the result is all false and the
// threshold message follows it.
TEST_F(UnitRenumberingSim, NoRoomForTemporaryAddresses) {
    start(3, {1, 65533});
    std::vector<RenumberEntry> entries{entry(1, 2)};
    ResultMap ws = scheme(entries);
    ws[uid(65533)] = DeviceEntry{devices->getDevice(m->address(), 65533), Value{{"stdvnm", "other"}}};
    auto r = renumber(entries, {}, ws);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(r.progress, std::vector<int>{20});
    EXPECT_EQ(r.errors, std::vector<std::string>{"Maximum temporary unit address size exceeds 65535"});
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].size(), 2u);
    EXPECT_EQ(record(r, 1).second, false);
    EXPECT_EQ(record(r, 65533).second, false);
    EXPECT_EQ(addresses(), (std::vector<int>{1, 65533}));
}

// Two units share address 2, so the ring scan hands both to the unit renumbering; the first of
// them, identified on its own, is moved away by its hardware id while the other keeps 2, and the
// reload then finds all three units with addresses of their own.
TEST_F(UnitRenumberingSim, SharedAddressResolvedByHardwareId) {
    Value units = {{{"kind", "mpdu"}, {"address", 1}, {"hardware_id", "65-9-1"}},
                   {{"kind", "mpdu"}, {"address", 2}, {"hardware_id", "65-9-2"}},
                   {{"kind", "mpdu"}, {"address", 2}, {"hardware_id", "65-9-3"}}};
    start(9, {}, {{"units", units}});
    ASSERT_EQ(devices->devices().size(), 1u);
    EXPECT_EQ(devices->result()->unitsToRenumber.size(), 2u);
    devices->loadInterfaces(Helper::Targets{{uid(2), params}});  // the unit that answers at 2
    auto r = renumber({entry(2, 4)});
    EXPECT_EQ(sent(), (std::vector<Sent>{{"65-9-2", 5}, {"65-9-2", 4}}));
    EXPECT_EQ(addresses(), (std::vector<int>{1, 4, 2}));
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.progress, FIVE_STEPS);
    EXPECT_EQ(record(r, 2), std::make_pair(std::string("65-9-2"), true));
    EXPECT_EQ(devices->devices().size(), 3u);
    EXPECT_TRUE(devices->result()->unitsToRenumber.empty());
}

// A unit found at its old address after the reload is sent its temporary address again and
// confirmed in the next attempt.
TEST_F(UnitRenumberingSim, UnitStillWrongAfterReloadIsSentAgain) {
    start(4, {1, 2, 3, 4, 5});
    auto r = renumber({entry(1, 2), entry(2, 1)}, [&](int step) {
        // After the temporary writes: the unit at 1 did not take its new address.
        if (step == 2) m->setAddressByHardwareId(hw(4, 1), 1);
    });
    EXPECT_EQ(sent(),
              (std::vector<Sent>{{hw(4, 2), 6}, {hw(4, 1), 7}, {hw(4, 1), 7}, {hw(4, 2), 1}, {hw(4, 1), 2}}));
    EXPECT_EQ(addresses(), (std::vector<int>{2, 1, 3, 4, 5}));
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.progress, FIVE_STEPS);
    EXPECT_EQ(record(r, 1), std::make_pair(hw(4, 1), true));
    EXPECT_EQ(record(r, 2), std::make_pair(hw(4, 2), true));
}

// A unit that is away during every reload (restarting) neither confirms nor fails: the others
// are renumbered and confirmed, its own record stays false, and no error is reported.
TEST_F(UnitRenumberingSim, MissingUnitDoesNotFailTheVerification) {
    start(5, {1, 2, 3, 4, 5}, {{"restart_seconds", 100000}});
    auto r = renumber({entry(2, 4), entry(4, 2), entry(5, 5)}, [&](int step) {
        if (step == 1) m->writeBytes(m->unit(4), 0, ResetManager::REBOOT_REGISTER_ADDRESS, {1}, false);
    });
    // Threshold 6: the unit at 5 keeps its address (gap at 6), 4 goes to 7, 2 to 8.
    EXPECT_EQ(sent(), (std::vector<Sent>{{hw(5, 4), 7}, {hw(5, 2), 8}, {hw(5, 4), 2}, {hw(5, 2), 4}}));
    EXPECT_EQ(addresses(), (std::vector<int>{1, 4, 3, 2, 5}));
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.progress, FIVE_STEPS);
    EXPECT_EQ(record(r, 2), std::make_pair(hw(5, 2), true));
    EXPECT_EQ(record(r, 4), std::make_pair(hw(5, 4), true));
    EXPECT_EQ(record(r, 5).second, false);
}

// The final address is held by a unit that is not moved: the two units now share it, drop out of
// the loaded set and are handed to the unit renumbering; the record stays false.
TEST_F(UnitRenumberingSim, ClashWithAnUnmovedUnit) {
    start(6, {1, 2, 3});
    auto r = renumber({entry(3, 2)});
    EXPECT_EQ(sent(), (std::vector<Sent>{{hw(6, 3), 4}, {hw(6, 3), 2}}));
    EXPECT_EQ(addresses(), (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(record(r, 3).second, false);
    auto loaded = devices->result();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->unitsToRenumber,
              (std::vector<RenumberUnit>{{m->address(), hw(6, 2)}, {m->address(), hw(6, 3)}}));
}

// The account may not change unit addresses (WEBAPI only): every send is refused, the unit never
// moves, and after ten attempts the verification failure is reported with an all-false result.
// The final address is still written, and its verification fails without checking again.
TEST_F(UnitRenumberingSim, VerificationFailsWhenTheUnitNeverMoves) {
    start(7, {1, 2, 3},
          {{"ipapi_port", nullptr},
           {"webapi_port", 0},
           {"accounts", {{{"userid", 4}, {"user", "operator"}, {"password", "renumber-pass"}}}}});
    ASSERT_EQ(devices->devices().size(), 3u);
    auto r = renumber({entry(3, 4)});
    // Threshold 5 (the requested 4 counts): the temporary write, ten re-sends, the final write.
    std::vector<Sent> expected(1 + UnitRenumbering::VERIFY_ATTEMPTS, Sent{hw(7, 3), 5});
    expected.push_back({hw(7, 3), 4});
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(addresses(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(r.progress, (std::vector<int>{20, 20, 20, 20}));
    EXPECT_EQ(r.errors,
              std::vector<std::string>(2, "Possible error in verification of newly written unit addresses"));
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_EQ(record(r, 3).second, false);
}

// The master goes away before the first write: the failed write is the error reported, the
// result stays all false.
TEST_F(UnitRenumberingSim, FailedWriteIsTheErrorReported) {
    // Nothing answers once the master is gone, so every time-out expires: short ones keep the
    // twenty reloads quick, and no reply can be missed where none comes.
    start(8, {1, 2, 3}, Value::object(),
          {{"ipapi_timeout", 20}, {"webapi_timeout", 20}, {"scan_timeout", 12}});
    auto r = renumber({entry(1, 2), entry(2, 1)}, [&](int step) {
        if (step == 1) sim->stopMaster(*m);
    });
    EXPECT_EQ(r.errors, std::vector<std::string>(2, "Error while writing new unit address to device."));
    EXPECT_EQ(r.progress, (std::vector<int>{20, 20, 20, 20}));
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_EQ(record(r, 1).second, false);
    EXPECT_EQ(record(r, 2).second, false);
    EXPECT_EQ(addresses(), (std::vector<int>{1, 2, 3}));
}

struct ThresholdCase {
    std::vector<std::pair<int, int>> entries;  // (current, final)
    int highestLoaded;
    std::optional<int> threshold;
};

TEST(TemporaryThreshold, OneAboveEverythingAndBelowTheLimit) {
    const std::vector<ThresholdCase> cases = {
        {{{1, 2}, {2, 1}}, 5, 6},
        {{{1, 9}}, 3, 10},                // a requested address counts
        {{{12, 1}}, 3, 13},               // a current address counts
        {{}, 0, 1},                       // nothing loaded, nothing asked
        {{{1, 2}}, 65532, 65533},         // 65532 + 1 + 1 < 65535
        {{{1, 2}}, 65533, std::nullopt},  // 65533 + 1 + 1 reaches 65535
        {{{1, 2}, {2, 3}}, 65532, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<RenumberEntry> entries;
        for (auto [from, to] : c.entries) entries.push_back({from, to, Value(), from, {}});
        EXPECT_EQ(UnitRenumbering::temporaryThreshold(entries, c.highestLoaded), c.threshold)
            << c.highestLoaded;
    }
}

TEST(HardwareIdText, SequenceOrText) {
    EXPECT_EQ(UnitRenumbering::hardwareIdText(Value{1, 2, 3}), "1-2-3");
    EXPECT_EQ(UnitRenumbering::hardwareIdText("65535-0-7"), "65535-0-7");
    for (const Value& bad : {Value{1, 2}, Value{1, 2, 65536}, Value{1, -2, 3}, Value("1-2"), Value("1-2-3-4"),
                             Value("1--3"), Value("a-b-c"), Value(nullptr), Value(7)})
        EXPECT_FALSE(UnitRenumbering::hardwareIdText(bad)) << bad.dump();
}

}  // namespace

// Units the ring scan reported without a usable address (one at 0, two sharing 3) are not
// loaded: the entries name their ring, so their addresses go by hardware id through it, first
// to temporary addresses, then to the final ones; afterwards every unit is loaded.
TEST_F(UnitRenumberingSim, UnloadedUnitsAreReachedThroughTheirRing) {
    Value units = {{{"kind", "mpdu"}, {"address", 1}, {"hardware_id", "65-10-1"}},
                   {{"kind", "mpdu"}, {"address", 0}, {"hardware_id", "65-10-2"}},
                   {{"kind", "mpdu"}, {"address", 3}, {"hardware_id", "65-10-3"}},
                   {{"kind", "mpdu"}, {"address", 3}, {"hardware_id", "65-10-4"}}};
    start(10, {}, {{"units", units}});
    ASSERT_EQ(devices->devices().size(), 1u);
    ASSERT_EQ(devices->result()->unitsToRenumber.size(), 3u);
    std::vector<RenumberEntry> entries;
    int next = 1;
    const auto loaded = devices->result();
    for (const auto& [key, hwid] : loaded->unitsToRenumber)
        entries.push_back({0, ++next, Value(hwid), 0, m->address()});
    auto r = renumber(entries, {}, ResultMap{});
    EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors.front());
    EXPECT_EQ(r.progress, FIVE_STEPS);
    // Temporary addresses from 5 (above the proposals 2 to 4), then the proposals.
    const auto changes = sent();
    ASSERT_EQ(changes.size(), 6u);
    for (size_t i = 0; i < 3; ++i) EXPECT_GE(changes[i].second, 5) << changes[i].first;
    for (size_t i = 3; i < 6; ++i) EXPECT_LE(changes[i].second, 4) << changes[i].first;
    std::map<std::string, int> now;
    for (size_t i = 0; i < m->unitCount(); ++i) now[m->unit(i).hardwareId()] = m->unit(i).address();
    EXPECT_EQ(now["65-10-1"], 1);
    for (const auto& e : entries) EXPECT_EQ(now[e.HWaddr.get<std::string>()], e.NewUnitAddress);
    EXPECT_EQ(devices->devices().size(), 4u);
    EXPECT_TRUE(devices->result()->unitsToRenumber.empty());
}
