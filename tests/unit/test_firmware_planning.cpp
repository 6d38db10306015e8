// Firmware update planning and the update manager's bookkeeping. The units are device objects
// restored from a device cache file (real device kinds answering from their cached registers,
// without a network connection), so each case states its ring in a few lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hlapi/clock.h"
#include "hlapi/device_manager.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/log.h"
#include "hlapi/managers/firmware_files.h"
#include "hlapi/managers/firmware_update_manager.h"
#include "hlapi/managers/firmware_update_scheme.h"
#include "hlapi/platform/sleep_inhibitor.h"

using namespace hlapi;

namespace {

// One unit of a test site.
struct UnitDef {
    // Units with the same address go into one bundle of the cache file, so a shared address is
    // what puts test units on one ring.
    std::string ip;
    int unit = 1;
    std::string type = "mpdu";
    // With nullopt the "idfwvs" register is left out of the cached identification, which makes a
    // unit whose version cannot be read.
    std::optional<int> firmware = 262;
    // Mode 5 marks a hybrid master in these tests and 7 an ordinary ring member. With nullopt the
    // whole "ethernet" entry is left out, as the classic zpdu units here need.
    std::optional<int> ethmod = 7;
    // The id is written to both the record and the cached "idchip" register. Two units with equal
    // ids at different addresses stand for one physical unit seen twice, so give units distinct
    // ids wherever a test is not about that.
    std::array<int, 3> hwid{0, 0, 0};
};

// The fixed "0" in front pads a three-digit version to the four digits of the name format: 270
// gives "KVFW-0270-00000000-0000-test.bin". No such file is created, so the descriptor serves
// planning but not a real transfer.
FirmwareDescriptor image(int version) {
    return {version, "test", "/images/KVFW-0" + std::to_string(version) + "-00000000-0000-test.bin"};
}

// A test first calls site() to fill the manager, then takes units with device() and builds a plan
// with selection(). Calling device() before site() finds an empty manager.
class FirmwarePlanning : public ::testing::Test {
protected:
    // The folder name holds the suite name as well as the test name because a second suite derives
    // from this fixture. The folder is emptied at the start, not at the end, so a configuration or
    // cache file from an earlier run cannot leak in, while the files of the latest run stay for
    // inspection.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::path(KVST_BINARY_DIR) / "test-firmware-planning" /
              (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        config = std::make_unique<HLAPI>(dir.string());
        manager = std::make_unique<DeviceManager>(*config);
    }

    // Loads the units through the device cache file, as the application restores a site.
    void site(const std::vector<UnitDef>& units) {
        Value bundles = Value::array();
        // Maps an address to the index of its bundle, in order of first appearance. Units of one
        // address need not stand together in the list: a later one is still appended to the bundle
        // opened by the first.
        std::map<std::string, size_t> bundleOf;
        for (const UnitDef& u : units) {
            Value cache = Value::object();
            if (u.type == "gateway") {
                // A gateway's registers are stored directly, while the other kinds wrap theirs in
                // a pair of a number and the register object. The two shapes are not
                // interchangeable.
                cache["gateway"] = {{"idfwvs", 18263}};
            } else {
                Value identification = {{"idchip", u.hwid}};
                if (u.firmware) identification["idfwvs"] = *u.firmware;
                cache["identification"] = {1.0, identification};
                if (u.ethmod) cache["ethernet"] = {1.0, {{"ethmod", *u.ethmod}}};
            }
            // The record is read by position, so the order of its eight fields matters. A gateway
            // is written as unit 0 whatever the definition says, and the tests look it up under
            // that number.
            Value record = {u.type, u.ip, u.type == "gateway" ? 0 : u.unit, nullptr, false, -1,
                            u.hwid, cache};
            if (!bundleOf.count(u.ip)) {
                bundleOf[u.ip] = bundles.size();
                bundles.push_back(Value::array());
            }
            bundles[bundleOf[u.ip]].push_back(record);
        }
        const auto path = dir / "devices.json";
        // The file is an array of a header and the bundles. The compatibility number comes from
        // the running configuration, so the header follows when that number changes. The stream is
        // a temporary that closes at the end of this statement, which puts the whole text on disk
        // before loadFile reads it.
        std::ofstream(path) << Value::array(
                                   {{{"compat", config->getConfig("file_compat_nr")}, {"graph_sum", nullptr}},
                                    bundles})
                                   .dump();
        manager->loadFile(path.string());
        // A failed ASSERT leaves site() only, not the test that called it, so the test's later
        // failures may be mere consequences of this one.
        ASSERT_TRUE(manager->progress->isDone()) << "device cache file of the test site not loaded";
    }

    // An unknown unit is recorded as a failure but the null pointer is still returned, so look for
    // this message first when a test breaks off afterwards.
    DevicePtr device(const std::string& ip, int unit) {
        auto d = manager->getDevice(ip, unit);
        EXPECT_TRUE(d) << ip << "#" << unit;
        return d;
    }

    // The dialog's first steps: the interface map of the selection, "fw" on every entry, and
    // optional arguments the user set.
    InterfaceMap selection(const std::vector<std::pair<DevicePtr, FirmwareDescriptor>>& picks,
                           const Value& extraArgs = Value::object()) {
        // Entries are matched to the picks by pointer, so the picks must be the manager's own
        // objects, as device() returns them. An entry without a pick keeps its arguments as
        // generated.
        std::vector<DevicePtr> devices;
        for (const auto& p : picks) devices.push_back(p.first);
        InterfaceMap scheme = generateInterfaceDict(devices);
        for (auto& [address, interface] : scheme)
            for (auto& entry : interface.devices)
                for (const auto& p : picks)
                    if (p.first == entry.device) {
                        entry.args["fw"] = firmwareDescriptorToValue(p.second);
                        // These are set after "fw", so an extra argument of that name would
                        // replace the descriptor.
                        for (const auto& [k, v] : extraArgs.items()) entry.args[k] = v;
                    }
        return scheme;
    }

    std::filesystem::path dir;
    std::unique_ptr<HLAPI> config;
    // Declared after config because it is built on a reference to it: members are destroyed in
    // reverse order, so the manager goes before the configuration it refers to.
    std::unique_ptr<DeviceManager> manager;
};

// "uid fw<version> flag flag ..." per entry, flags in a fixed order; per address in map order.
std::vector<std::string> summary(const InterfaceMap& scheme) {
    std::vector<std::string> out;
    for (const auto& [address, interface] : scheme) {
        for (const auto& entry : interface.devices) {
            // The uid is dereferenced unchecked, so each entry's device must have one; the
            // expected lines show it as address#unit.
            std::string line = *entry.device->getUid();
            auto fw = firmwareDescriptorFromValue(entry.args.value("fw", Value()));
            // An entry whose "fw" is missing or is no valid descriptor prints "fw?" instead of
            // ending the test.
            line += " fw" + (fw ? std::to_string(fw->version) : std::string("?"));
            for (const char* flag : {"broadcast", "fast", "incompatible", "collateral", "deep"})
                if (entryFlag(entry.args, flag)) line += std::string(" ") + flag;
            // Tells a "broadcast" that is present and false from one that is absent. The first
            // prints "addressed"; the second prints neither word, as for a unit whose version
            // cannot be read and for which no way of sending was chosen.
            if (entry.args.contains("broadcast") && !entryFlag(entry.args, "broadcast")) line += " addressed";
            out.push_back(line);
        }
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST_F(FirmwarePlanning, IsCompatibleFollowsGenerationsAndVersionSteps) {
    // Fields left out take the defaults of UnitDef, so units 1, 2, 4 and 5 are in mode 7 and
    // differ only in their version.
    site({{"10.0.0.1", 1, "mpdu", 252},
          {"10.0.0.1", 2, "mpdu", 258},
          {"10.0.0.1", 3, "zpdu", 150, std::nullopt},
          {"10.0.0.1", 4, "mpdu", 262},
          {"10.0.0.1", 5, "mpdu", std::nullopt},
          {"10.0.0.1", 0, "gateway"}});
    FirmwareUpdateScheme plan(*manager);
    struct Case {
        int unit;
        int target;
        bool compatible;
    } cases[] = {
        {1, 262, false},                                  // below 258 and the target above 258
        {1, 258, true},  {1, 252, true}, {2, 270, true},  // 258 itself may go further
        {3, 150, false},                                  // a classic target is below 252
        {3, 262, false},                                  // generations differ
        {4, 150, false},                                  // generations differ
        {4, 250, false},                                  // below 252
        {4, 252, true},                                   // going back within the generation is allowed
        {5, 270, false},                                  // version unreadable
        {0, 270, false},                                  // a gateway never
    };
    // Asks about one unit and one target at a time, with no scheme involved, so ring effects such
    // as collaterals play no part in these answers.
    for (const Case& c : cases)
        EXPECT_EQ(plan.isCompatible(*device("10.0.0.1", c.unit), image(c.target)), c.compatible)
            << "unit " << c.unit << " to " << c.target;
    // Unit 4 accepts version 252 above, so the refusal here comes from the value alone. A value
    // that is no descriptor must be answered with false, not with an exception.
    EXPECT_FALSE(plan.isCompatible(*device("10.0.0.1", 4), Value("not a descriptor")));
}

TEST_F(FirmwarePlanning, ThreeUnitHybridRingEndsInOneBroadcast) {
    // The first unit is a hybrid master (mode 5); the others are in mode 7.
    site({{"10.0.0.1", 1, "mpdu", 262, 5, {1, 1, 1}},
          {"10.0.0.1", 2, "mpdu", 262, 7, {1, 1, 2}},
          {"10.0.0.1", 3, "mpdu", 262, 7, {1, 1, 3}}});
    FirmwareUpdateScheme plan(*manager);
    // All three units are picked, so the master has an entry of its own and is also reached by the
    // broadcast meant for units 2 and 3.
    auto scheme = selection({{device("10.0.0.1", 1), image(270)},
                             {device("10.0.0.1", 2), image(270)},
                             {device("10.0.0.1", 3), image(270)}});
    // On a fresh selection there are no collaterals to remove. The call stands here because
    // planning is repeated after each change in the dialog, and this is the order used then.
    plan.removeCollateralsFWUScheme(scheme);
    plan.prepareFWUScheme(scheme);
    // The master appears twice: its own entry is marked incompatible because the broadcast already
    // reaches it, and a collateral entry at the end shows that it will be updated that way.
    EXPECT_EQ(summary(scheme),
              (Lines{"10.0.0.1#1 fw270 fast incompatible addressed", "10.0.0.1#2 fw270 broadcast",
                     "10.0.0.1#3 fw270 broadcast", "10.0.0.1#1 fw270 broadcast collateral"}));
    // The filter drops the incompatible entry of unit 1, keeps the first broadcast of version 270,
    // which is unit 2's, and drops unit 3 and the collateral as covered by it.
    plan.filterFWUScheme(scheme);
    EXPECT_EQ(summary(scheme), (Lines{"10.0.0.1#2 fw270 broadcast"}));
}

TEST_F(FirmwarePlanning, HybridMasterAloneIsUpdatedFastOnItsOwn) {
    site({{"10.0.0.1", 1, "mpdu", 262, 5, {1, 1, 1}}});
    FirmwareUpdateScheme plan(*manager);
    // With no other unit broadcasting on the ring, the master's own entry stays compatible, unlike
    // in the three-unit case.
    auto scheme = selection({{device("10.0.0.1", 1), image(270)}});
    plan.prepareFWUScheme(scheme);
    EXPECT_EQ(summary(scheme), (Lines{"10.0.0.1#1 fw270 fast addressed"}));

    // The user ticks "broadcast" and the dialog plans again: the unit is no longer fast.
    scheme["10.0.0.1"].devices[0].args["broadcast"] = true;
    // The same scheme is planned again, so the arguments written by the previous plan are still
    // there. Preparing must therefore clear a stale "fast" as well as set a new one.
    plan.removeCollateralsFWUScheme(scheme);
    plan.prepareFWUScheme(scheme);
    EXPECT_EQ(summary(scheme), (Lines{"10.0.0.1#1 fw270 broadcast"}));
    // Unticked again: fast once more.
    scheme["10.0.0.1"].devices[0].args["broadcast"] = false;
    plan.removeCollateralsFWUScheme(scheme);
    plan.prepareFWUScheme(scheme);
    plan.filterFWUScheme(scheme);
    EXPECT_EQ(summary(scheme), (Lines{"10.0.0.1#1 fw270 fast addressed"}));
}

TEST_F(FirmwarePlanning, OneSelectedMemberBringsTheRingAsCollaterals) {
    site({{"10.0.0.1", 0, "gateway"},
          {"10.0.0.1", 1, "mpdu", 262, 7, {2, 2, 1}},
          {"10.0.0.1", 2, "mpdu", 262, 7, {2, 2, 2}},
          {"10.0.0.1", 3, "mtra", 262, 7, {2, 2, 3}},
          {"10.0.0.2", 1, "mpdu", 262, 7, {3, 3, 1}}});
    FirmwareUpdateScheme plan(*manager);
    auto scheme = selection({{device("10.0.0.1", 2), image(268)}});
    plan.prepareFWUScheme(scheme);
    EXPECT_EQ(summary(scheme), (Lines{"10.0.0.1#2 fw268 broadcast", "10.0.0.1#1 fw268 broadcast collateral",
                                      "10.0.0.1#3 fw268 broadcast collateral"}));

    // A new plan after another choice starts again from the selection alone.
    plan.removeCollateralsFWUScheme(scheme);
    // Only the added entries go. The selected unit keeps the "broadcast" that the first plan gave
    // it, and the second plan must arrive at the same result from there.
    EXPECT_EQ(summary(scheme), (Lines{"10.0.0.1#2 fw268 broadcast"}));
    plan.prepareFWUScheme(scheme);
    plan.filterFWUScheme(scheme);
    EXPECT_EQ(summary(scheme), (Lines{"10.0.0.1#2 fw268 broadcast"}));
}

TEST_F(FirmwarePlanning, EntryDecisionsPerUnit) {
    site({{"10.0.0.1", 1, "mpdu", 252, 7, {4, 4, 1}},
          {"10.0.0.1", 2, "mpdu", 262, 7, {4, 4, 2}},
          {"10.0.0.1", 3, "mpdu", std::nullopt, 7, {4, 4, 3}},
          {"10.0.0.1", 4, "zpdu", 150, std::nullopt, {4, 4, 4}}});
    FirmwareUpdateScheme plan(*manager);
    // Unit 2 is left out here and inserted by hand below, because its entry needs a "broadcast" of
    // false before the plan is made. With all four units present, no collateral is added.
    auto scheme = selection({{device("10.0.0.1", 1), image(262)},
                             {device("10.0.0.1", 3), image(262)},
                             {device("10.0.0.1", 4), image(150)}});
    // The user asked for an addressed update of unit 2: a false the user chose stays.
    scheme["10.0.0.1"].devices.insert(
        scheme["10.0.0.1"].devices.begin() + 1,
        {device("10.0.0.1", 2), {{"fw", firmwareDescriptorToValue(image(262))}, {"broadcast", false}}});
    plan.prepareFWUScheme(scheme);
    // Unit 3 cannot say its version: it stays in sight, not updated; 252 cannot go to 262; the
    // classic unit is broadcast-only and incompatible, and its ring is "deep" from the point it
    // is met.
    EXPECT_EQ(summary(scheme),
              (Lines{"10.0.0.1#1 fw262 broadcast incompatible deep", "10.0.0.1#2 fw262 deep addressed",
                     "10.0.0.1#3 fw262 incompatible deep", "10.0.0.1#4 fw150 broadcast incompatible deep"}));
    // Each entry that is not updated says why.
    const std::vector<std::pair<int, std::optional<std::string>>> reasons = {
        {1, "version 252 must first be updated to 258"},
        {2, std::nullopt},
        {3, "the firmware version cannot be read"},
        {4, "versions below 252 cannot be installed"}};
    for (const auto& [unit, reason] : reasons) {
        // Unit 2 was inserted at index 1, between units 1 and 3, so the entries stand in unit
        // order and unit n is found at index n - 1.
        const auto& entry = scheme["10.0.0.1"].devices[unit - 1];
        EXPECT_EQ(plan.notUpdatableReason(*entry.device, entry.args["fw"]), reason) << "unit " << unit;
    }
    plan.filterFWUScheme(scheme);
    // Unit 1's broadcast has the same version but is incompatible, so it is not sent and cannot
    // stand in for unit 2. The addressed update therefore stays.
    EXPECT_EQ(summary(scheme), (Lines{"10.0.0.1#2 fw262 deep addressed"}));
}

// The transfer kept for a ring lists every unit it is to bring to its version, so that each is
// asked for its version after the restart: the broadcast targets and collateral units of that
// version, not the units that cannot take it.
TEST_F(FirmwarePlanning, AKeptBroadcastCoversEveryUnitItUpdates) {
    // Unit 2 at version 252 cannot go straight to 270 and must be missing from the covered units.
    // Unit 3 is not selected and enters as a collateral.
    site({{"10.0.0.1", 1, "mpdu", 262, 7, {8, 8, 1}},
          {"10.0.0.1", 2, "mpdu", 252, 7, {8, 8, 2}},
          {"10.0.0.1", 3, "mpdu", 262, 7, {8, 8, 3}},
          {"10.0.0.2", 1, "mpdu", 262, 5, {8, 9, 1}}});
    FirmwareUpdateScheme plan(*manager);
    auto scheme = selection({{device("10.0.0.1", 1), image(270)},
                             {device("10.0.0.1", 2), image(270)},
                             {device("10.0.0.2", 1), image(270)}});
    plan.prepareFWUScheme(scheme);
    plan.filterFWUScheme(scheme);
    // Checked with ASSERT because the lines below index the first entry of both addresses.
    ASSERT_EQ(summary(scheme), (Lines{"10.0.0.1#1 fw270 broadcast", "10.0.0.2#1 fw270 fast addressed"}));
    // Unit 3's own entry was filtered out, yet it is listed here because the kept broadcast
    // updates it too. Without that, its version would not be asked for after the restart.
    EXPECT_EQ(scheme["10.0.0.1"].devices[0].covers,
              (std::vector<DevicePtr>{device("10.0.0.1", 1), device("10.0.0.1", 3)}));
    // An addressed update covers its own unit alone.
    EXPECT_EQ(scheme["10.0.0.2"].devices[0].covers, (std::vector<DevicePtr>{device("10.0.0.2", 1)}));
}

TEST_F(FirmwarePlanning, ClassicUnitMakesEveryEntryPresentDeep) {
    // The classic unit is not selected and gets no collateral entry, since a 270 image is of the
    // other generation. Its mere presence on the ring still sets "deep".
    site({{"10.0.0.1", 1, "mpdu", 262, 7, {5, 5, 1}},
          {"10.0.0.1", 2, "zpdu", 150, std::nullopt, {5, 5, 2}},
          {"10.0.0.1", 3, "mpdu", 262, 7, {5, 5, 3}}});
    FirmwareUpdateScheme plan(*manager);
    auto scheme = selection({{device("10.0.0.1", 1), image(270)}});
    plan.prepareFWUScheme(scheme);
    // Unit 3's collateral entry is added after the classic unit was met.
    EXPECT_EQ(summary(scheme),
              (Lines{"10.0.0.1#1 fw270 broadcast deep", "10.0.0.1#3 fw270 broadcast collateral"}));
    plan.filterFWUScheme(scheme);
    EXPECT_EQ(summary(scheme), (Lines{"10.0.0.1#1 fw270 broadcast deep"}));
}

TEST_F(FirmwarePlanning, HybridMasterReachedByAnotherRingsBroadcastIsNotUpdatedOnItsOwn) {
    // 10.0.0.5's master (hardware id 7-7-7) also sits on the ring behind 10.0.0.4.
    site({{"10.0.0.4", 1, "mpdu", 262, 7, {6, 6, 1}},
          {"10.0.0.4", 2, "mpdu", 262, 7, {7, 7, 7}},
          {"10.0.0.5", 1, "mpdu", 262, 5, {7, 7, 7}}});
    // The two appearances of the master differ in address, unit number and mode, so the hardware
    // id is what links them.
    FirmwareUpdateScheme plan(*manager);
    auto scheme = selection({{device("10.0.0.4", 1), image(270)}, {device("10.0.0.5", 1), image(270)}});
    plan.prepareFWUScheme(scheme);
    EXPECT_EQ(summary(scheme), (Lines{"10.0.0.4#1 fw270 broadcast", "10.0.0.4#2 fw270 broadcast collateral",
                                      "10.0.0.5#1 fw270 fast incompatible addressed"}));
    plan.filterFWUScheme(scheme);
    EXPECT_EQ(summary(scheme), (Lines{"10.0.0.4#1 fw270 broadcast"}));
    // An address left without entries is removed from the map, not kept empty. The check uses
    // count because the subscript operator would insert the address it asks about.
    EXPECT_EQ(scheme.count("10.0.0.5"), 0u);
}

TEST_F(FirmwarePlanning, FilterKeepsOneTransferPerVersionAndAddress) {
    site({{"10.0.0.1", 1, "mpdu", 262, 7},
          {"10.0.0.1", 2, "mpdu", 262, 7},
          {"10.0.0.1", 3, "mpdu", 262, 7},
          {"10.0.0.1", 4, "mpdu", 262, 7}});
    FirmwareUpdateScheme plan(*manager);
    // Builds entries by hand, without a planning step, so that the filter is tested on exactly
    // these arguments.
    auto entry = [&](int unit, int version, bool broadcast) {
        return InterfaceDeviceEntry{
            device("10.0.0.1", unit),
            {{"fw", firmwareDescriptorToValue(image(version))}, {"broadcast", broadcast}}};
    };
    struct Case {
        const char* name;
        std::vector<InterfaceDeviceEntry> entries;
        Lines kept;
    } cases[] = {
        {"two versions by broadcast are both sent",
         {entry(1, 270, true), entry(2, 268, true)},
         {"10.0.0.1#1 fw270 broadcast", "10.0.0.1#2 fw268 broadcast"}},
        {"one broadcast per version",
         {entry(1, 270, true), entry(2, 270, true)},
         {"10.0.0.1#1 fw270 broadcast"}},
        {"a broadcast covers an addressed update of its version, wherever that stands",
         {entry(1, 270, false), entry(2, 270, true), entry(3, 268, false)},
         {"10.0.0.1#2 fw270 broadcast", "10.0.0.1#3 fw268 addressed"}},
        {"addressed updates of one address without a broadcast are all sent",
         {entry(1, 270, false), entry(2, 270, false)},
         {"10.0.0.1#1 fw270 addressed", "10.0.0.1#2 fw270 addressed"}},
    };
    // The filter changes the scheme in place, so each case gets a fresh one. In the third case the
    // 270 broadcast of unit 2 removes unit 1's addressed update, which stands before it, while
    // unit 3 stays because nothing broadcasts 268.
    for (auto& c : cases) {
        InterfaceMap scheme;
        scheme["10.0.0.1"].devices = c.entries;
        plan.filterFWUScheme(scheme);
        EXPECT_EQ(summary(scheme), c.kept) << c.name;
    }
}

// ---- The manager's bookkeeping ----

class FirmwareManagerBookkeeping : public FirmwarePlanning {};

TEST_F(FirmwareManagerBookkeeping, EmptyPlanStartsNothing) {
    FirmwareUpdateManager updates(*config);
    EXPECT_FALSE(updates.startFirmwareUpgrade(InterfaceMap{}));
    InterfaceMap emptyAddress;
    // The bare subscript is enough to insert the address with an empty list of devices; such a
    // plan must count as empty too.
    emptyAddress["10.0.0.1"];
    EXPECT_FALSE(updates.startFirmwareUpgrade(emptyAddress));
    // A refused start must leave no trace: no progress state, no updater and no lines that a
    // display could mistake for a running update.
    EXPECT_FALSE(updates.progress->getState().has_value());
    EXPECT_EQ(updates.updaterCount(), 0u);
    EXPECT_TRUE(updates.progressMap().empty());
}

TEST_F(FirmwareManagerBookkeeping, OneUpdaterServesThreeAddressesWithoutIpapi) {
    // Declared first and so destroyed last, which keeps the scale in force until the update
    // manager below is gone.
    ScopedClockScale fast(0.001);
    // Two threads are allowed for three addresses, yet the test expects a single updater, so the
    // limit is shown not to be the number started. It is written before the update manager is
    // created.
    config->writeConfig({{"max_threads", 2}});
    site({{"10.0.0.1", 1, "mpdu", 262, 7}, {"10.0.0.2", 1, "mpdu", 262, 5}, {"10.0.0.3", 1, "mpdu", 262, 7}});
    InterfaceMap scheme;
    scheme["10.0.0.1"].devices = {
        {device("10.0.0.1", 1), {{"fw", firmwareDescriptorToValue(image(270))}, {"broadcast", true}}}};
    scheme["10.0.0.2"].devices = {
        {device("10.0.0.2", 1), {{"fw", firmwareDescriptorToValue(image(270))}, {"broadcast", false}}}};
    scheme["10.0.0.3"].devices = {
        {device("10.0.0.3", 1), {{"fw", firmwareDescriptorToValue(image(268))}, {"broadcast", true}}}};

    // The capture begins before the manager exists and outlives it, so no line of the run is
    // missed.
    LogCapture log;
    FirmwareUpdateManager updates(*config);
    ASSERT_TRUE(updates.startFirmwareUpgrade(scheme));
    EXPECT_EQ(updates.updaterCount(), 1u);
    updates.progress->waitForInit();
    while (updates.isProgressRunning()) sysclock().sleep(0.1);
    updates.progress->closeThreads();
    EXPECT_TRUE(updates.progress->isDone());

    const std::string noIpapi = "Error: No IPAPI, is IPAPI logged in?";
    // The key tells how the update is sent: a broadcast is filed as address@version, an addressed
    // one as address#unit@version, as for 10.0.0.2. One failing address does not stop the others,
    // so all three report the error at 0 percent.
    EXPECT_EQ(updates.progressMap(), (FirmwareProgressMap{{"10.0.0.1@270", {270, noIpapi, 0}},
                                                          {"10.0.0.2#1@270", {270, noIpapi, 0}},
                                                          {"10.0.0.3@268", {268, noIpapi, 0}}}));
    auto lines = log.lines();
    // One line per address, all from thread 0, shows that the single updater took the three tasks
    // one after another.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Thread 0 received interface task") != std::string::npos;
                            }),
              3);
    EXPECT_FALSE(log.contains("Thread 1 received"));
    EXPECT_EQ(log.contains("System is darwin, launching caffeinate"), SleepInhibitor::supported());
}

TEST_F(FirmwareManagerBookkeeping, AbortedLinesAreNeverOverwritten) {
    FirmwareUpdateManager updates(*config);
    updates.setProgress("10.0.0.1", 270, "Writing FW", 42);
    updates.setProgress("10.0.0.2#3", 268, "Success", 100);
    updates.abortAll();
    // One late report comes between abortAll and waitForAbort and one after both, as from a thread
    // that is still finishing. Neither may change its line: the first keeps 42 percent, not 100.
    updates.setProgress("10.0.0.1", 270, "FW verification", 100);
    updates.waitForAbort();
    updates.setProgress("10.0.0.2#3", 268, "Done", 100);
    // Even a line that had reached "Success" reads "Aborted", and each keeps the percentage it had
    // when the abort came.
    EXPECT_EQ(updates.progressMap(), (FirmwareProgressMap{{"10.0.0.1@270", {270, "Aborted", 42}},
                                                          {"10.0.0.2#3@268", {268, "Aborted", 100}}}));
    // A line that did not exist is still stored.
    updates.setProgress("10.0.0.9", 270, "Preparing", 0);
    EXPECT_EQ(updates.progressLine("10.0.0.9@270"), (FirmwareProgressLine{270, "Preparing", 0}));
    // Clears aborted lines as well, so that a following run does not find entries it cannot
    // overwrite.
    updates.reset();
    EXPECT_TRUE(updates.progressMap().empty());
}

TEST(SleepInhibitor, OnlyMacOsHasOne) {
    SleepInhibitor inhibitor;
#if defined(__APPLE__)
    EXPECT_TRUE(SleepInhibitor::supported());
#else
    EXPECT_FALSE(SleepInhibitor::supported());
    EXPECT_FALSE(inhibitor.start());
    EXPECT_FALSE(inhibitor.running());
    // Ending an inhibitor that was never started counts as success, so a caller can end it without
    // asking first whether the platform has one.
    EXPECT_TRUE(inhibitor.terminate());
#endif
}

}  // namespace
