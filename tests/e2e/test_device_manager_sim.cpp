// Identification and device objects against kvst-sim over real sockets: a ring of every kind, a
// gateway, a unit still at address 0, a unit of unknown type, a key that is no address, single
// unit keys, re-identification that keeps caches, the device cache file, and the special writes.
// Every master of this file lives on 127.0.43.x; all of them use the IPAPI port 7783, since one
// configuration serves all addresses of an identification. Each test has its own addresses, so
// that tests running in parallel never share one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/device_kinds.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "sim/simulator.h"
#include "spreadsheet/device_manager_directory.h"
#include "tests/support/sim_scenario.h"

using namespace hlapi;
using kvst::sim::Master;
using kvst::sim::Simulator;

namespace {

// The masters built below hold this key and params() hands it to the client, so the two sides
// agree unless a test changes one. The cache file test also searches the saved text for it.
constexpr const char* KEY = "4343434343434343";
constexpr int IPAPI_PORT = 7783;
// Command number that must not appear among a master's received frames when a single unit is
// identified.
constexpr uint8_t SCAN_COMMAND = 0x90;

// Gives each test its own directory, named after suite and test. It is emptied first, so a
// configuration or devices.json from an earlier run cannot influence this one. Call it only while
// a test is running, since it asks gtest for the current one.
std::filesystem::path testDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::path(KVST_BINARY_DIR) / "test-device-manager" /
               (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

namespace scenario = kvst::testing::scenario;
using scenario::unit;

// A master that speaks both protocols. The admin account has id 2 and the password that params()
// uses; the login test looks for that same id in the request that saves the new password.
Value pduMaster(const std::string& address, Value units) {
    return scenario::Master(address, std::move(units))
        .ipapi(KEY, IPAPI_PORT)
        .webapi("super", "super-pass", 1)
        .account(2, "admin", "s3cret-pass");
}

// A master with IPAPI but no WEBAPI, so devices behind it are reached over a single protocol.
Value gatewayMaster(const std::string& address, Value units) {
    return scenario::Master(address, std::move(units)).ipapi(KEY, IPAPI_PORT).gateway();
}

// Looks up a register that must exist. An unknown mnemonic throws and so fails the test with its
// name, instead of handing a null pointer to the checks.
const Register& reg(const std::string& mnemonic) {
    const Register* r = RegisterHelper::registerLookup(mnemonic);
    if (!r) throw std::runtime_error("no register " + mnemonic);
    return *r;
}

// Common ground of the tests: start() brings up the simulator and a manager configured for it,
// identify() runs one complete load, and byUid() and traffic() look at the outcome from the
// manager's side and from the master's side. A test has to call start() before any of the others,
// because the pointers are empty until then.
class DeviceManagerSim : public ::testing::Test {
protected:
    // The simulator runs before anything can connect to it, and the configuration is written
    // before the manager is built on it. The short scan_timeout limits the wait for scan answers,
    // while the large cache_expire suits the tests that expect cached values to be used again.
    void start(Value masters) {
        sim = std::make_unique<Simulator>(Value{{"masters", std::move(masters)}});
        sim->start();
        dir = testDir();
        config = std::make_unique<HLAPI>(dir.string());
        config->writeConfig({{"ipapi_port", IPAPI_PORT},
                             {"ipapi_timeout", 5},
                             {"webapi_timeout", 5},
                             {"scan_timeout", 2},
                             {"cache_expire", 1000}});
        manager = std::make_unique<DeviceManager>(*config);
    }
    // Connection parameters of a master: WEBAPI as admin when it has WEBAPI, and the IPAPI key.
    Value params(const std::string& address) const {
        return scenario::params(sim->master(address), KEY, "admin", "s3cret-pass");
    }
    // Identification as the main window runs it: start, poll the tracker, join.
    void identify(const Value& targets) {
        manager->startLoadInterfaces(targets);
        // The load runs on another thread. Without this wait the loop below could find the tracker
        // not yet running and leave before the load has begun.
        manager->progress->waitForInit();
        while (manager->progress->isRunning()) sysclock().sleep(0.05);
        manager->progress->closeThreads();
    }
    // Indexes the devices by uid. Two devices with the same uid would collapse into one entry, so
    // comparing the map's size with the expected count also finds duplicates. A device without a
    // uid must not occur here, as the optional is dereferenced unchecked.
    std::map<std::string, DevicePtr> byUid() const {
        std::map<std::string, DevicePtr> out;
        for (const auto& d : manager->devices()) out[*d->getUid()] = d;
        return out;
    }
    // Counts what the master received over both protocols since the last clearTraffic(). It is
    // measured at the simulator, so 0 means that the client really sent nothing, whichever
    // protocol it might have chosen.
    size_t traffic(const std::string& address) const {
        const Master& m = sim->master(address);
        return m.receivedFrames().size() + m.receivedWebRequests().size();
    }
    void clearTraffic(const std::string& address) const { sim->master(address).clearReceived(); }

    // Declared first and therefore destroyed last, so the scaled clock stays in force while the
    // manager and the simulator are taken down.
    ScopedClockScale scale{0.1};
    // Outlives the manager, whose loader thread may still log its last line when the tracker
    // has already stopped running.
    LogCapture log;
    // Members are destroyed in reverse order: the manager goes before the configuration it was
    // built on, and both go before the simulator. Keep this order when adding members.
    std::unique_ptr<Simulator> sim;
    std::filesystem::path dir;
    std::unique_ptr<HLAPI> config;
    std::unique_ptr<DeviceManager> manager;
};

}  // namespace

// The ring has six units of known kinds, unit 7 with a device type nobody knows, and one unit
// still at address 0. Only the six become devices; the other two must show up in the lists of
// leftovers.
TEST_F(DeviceManagerSim, IdentifiesARingOfEveryKindAGatewayAndTheUnitsLeftOver) {
    const std::string ring = "127.0.43.11", gw = "127.0.43.12";
    start(
        {pduMaster(ring, {unit("mpdu", 1, "43-1-1"), unit("zpdu", 2, "43-1-2"), unit("mtrb", 3, "43-1-3"),
                          unit("mtra", 4, "43-1-4"), unit("mtrbe", 5, "43-1-5"), unit("mpdu_g3", 6, "43-1-6"),
                          unit("mpdu", 7, "43-1-7", {{"idkvdt", 7}}), unit("zpdu", 0, "43-1-8")}),
         gatewayMaster(gw, {unit("mtrb", 1, "43-2-1"), unit("zpdu", 2, "43-2-2")})});
    log.clear();
    // The third key is a pattern, not an address. It counts as a target and yields no device, yet
    // the load must still end as done.
    identify({{ring, params(ring)}, {gw, params(gw)}, {"10.99.99.*", params(ring)}});

    EXPECT_TRUE(manager->progress->isDone());
    const auto status = manager->progress->getStatus();
    ASSERT_TRUE(status);
    // 3 targets + 8 units of the ring + gateway, 1 and 2 behind the gateway.
    EXPECT_EQ(status->target, 14);
    // Progress reaches the full target although two units and one key gave no device: what cannot
    // be used still counts as handled.
    EXPECT_EQ(status->progress, 14);

    // Maps each uid to its kind and to whether it is the first in its ring. That is unit 1 in the
    // ring and the gateway itself at address 0; the ring's leftover unit at address 0 does not
    // take the place of unit 1.
    const std::map<std::string, std::pair<std::string, bool>> expected = {
        {ring + "#1", {"mpdu", true}},  {ring + "#2", {"zpdu", false}},  {ring + "#3", {"mtrb", false}},
        {ring + "#4", {"mtra", false}}, {ring + "#5", {"mtrbe", false}}, {ring + "#6", {"mpdu_g3", false}},
        {gw + "#0", {"gateway", true}}, {gw + "#1", {"mtrb", false}},    {gw + "#2", {"zpdu", false}},
    };
    const auto devices = byUid();
    // This and the check inside the loop are assertions because at() would throw on a missing uid.
    ASSERT_EQ(devices.size(), expected.size());
    for (const auto& [uid, kind] : expected) {
        SCOPED_TRACE(uid);
        ASSERT_TRUE(devices.count(uid));
        const DevicePtr& d = devices.at(uid);
        EXPECT_EQ(d->devType(), kind.first);
        EXPECT_EQ(d->firstInRing(), kind.second);
        if (kind.first != "gateway") {
            EXPECT_TRUE(d->data().contains("identification"));
            EXPECT_TRUE(d->ringIndex().has_value());
        }
    }
    // All devices of one address share its communicator.
    EXPECT_EQ(devices.at(ring + "#1")->communicator, devices.at(ring + "#6")->communicator);
    EXPECT_EQ(devices.at(gw + "#0")->communicator, devices.at(gw + "#2")->communicator);

    // The number in the pair is the unit address, not the device type; here both are 7. The test
    // of the classic unit without configuration lists its zPDU at address 2 as 2.
    EXPECT_EQ(manager->unknownDevices(), (std::vector<std::pair<std::string, int>>{{ring, 7}}));
    EXPECT_TRUE(log.contains("Invalid device type: 7 firmware version:262"));
    const auto result = manager->result();
    ASSERT_TRUE(result);
    // Six units of the ring, the gateway and the two units behind it: 6 + 1 + 2 = 9.
    EXPECT_EQ(result->devicesAdded, 9);
    EXPECT_EQ(result->updatedDevices, 0);
    // Address 0 does not serve to single out a unit for renumbering, so the entry carries the
    // master's address and the hardware id.
    EXPECT_EQ(result->unitsToRenumber, (std::vector<RenumberUnit>{{ring, "43-1-8"}}));

    // The kinds' access rules on live units: ethmod is WEBAPI-only, refused on a classic zPDU.
    EXPECT_EQ(devices.at(ring + "#1")->read("ethmod", "single", true, true).has_value(), true);
    EXPECT_FALSE(devices.at(ring + "#2")->read("ethmod"));
    EXPECT_EQ(devices.at(gw + "#0")->read("idfwvs", "single", true, true), Value(18263));
    // A refused write comes back as a value holding false, not as an empty optional. The
    // comparison tells the two apart.
    EXPECT_EQ(devices.at(gw + "#0")->write("stdvnm", "single", "x"), Value(false));

    // The interface map orders the addresses as text and the units by number.
    const InterfaceMap map = std::get<InterfaceMap>(manager->getResult());
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, ring);
    EXPECT_EQ(*map.at(gw).devices.front().device->getUid(), gw + "#0");
}

TEST_F(DeviceManagerSim, GatewayWithTwoUnitsCountsFourAndRefusesASecondGateway) {
    const std::string gw = "127.0.43.21";
    start({gatewayMaster(gw, {unit("mtrb", 1, "43-3-1"), unit("mtrb", 2, "43-3-2")})});
    identify({{gw, params(gw)}});
    EXPECT_TRUE(manager->progress->isDone());
    // One for the target itself, one for the gateway and one for each of the two units: 1 + 1 + 2
    // = 4.
    EXPECT_EQ(manager->progress->getStatus()->target, 4);
    EXPECT_EQ(manager->progress->getStatus()->progress, 4);
    auto devices = byUid();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices.at(gw + "#0")->firstInRing(), true);
    EXPECT_EQ(devices.at(gw + "#1")->firstInRing(), false);
    EXPECT_EQ(devices.at(gw + "#2")->firstInRing(), false);

    // A unit behind the gateway that does not answer identification stands for the gateway,
    // which is known already.
    log.clear();
    identify({{gw + "#9", params(gw)}});
    EXPECT_TRUE(manager->progress->isDone());
    EXPECT_TRUE(log.contains("Error! Device exists already, not possible!"));
    EXPECT_EQ(manager->devices().size(), 3u);
    EXPECT_TRUE(manager->unknownDevices().empty());

    // Without a known gateway it becomes one.
    manager->reset();
    identify({{gw + "#9", params(gw)}});
    ASSERT_EQ(manager->devices().size(), 1u);
    EXPECT_EQ(manager->devices()[0]->devType(), "gateway");
    // The key asked for unit 9, but the device that results is the gateway and so carries unit
    // address 0.
    EXPECT_EQ(manager->devices()[0]->unitAddress(), 0);
}

TEST_F(DeviceManagerSim, AUnitKeyIdentifiesThatUnitWithoutARingScan) {
    const std::string ring = "127.0.43.31";
    start(
        {pduMaster(ring, {unit("mpdu", 1, "43-4-1"), unit("mpdu", 4, "43-4-2"), unit("zpdu", 5, "43-4-3")})});
    identify({{ring + "#4", params(ring)}});
    EXPECT_TRUE(manager->progress->isDone());
    // The target and its one unit make 2. Units 1 and 5 of the same ring are neither counted nor
    // created.
    EXPECT_EQ(manager->progress->getStatus()->target, 2);
    const auto devices = manager->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(*devices[0]->getUid(), ring + "#4");
    // Unit 4 is first although the ring also has a unit 1, because it is the only unit that was
    // identified.
    EXPECT_EQ(devices[0]->firstInRing(), true);
    const Master& m = sim->master(ring);
    // A ring scan would show up at the master as this command over IPAPI or as the /scan path over
    // WEBAPI, so both records are searched.
    for (const auto& frame : m.receivedFrames()) EXPECT_NE(frame.command, SCAN_COMMAND);
    for (const auto& request : m.receivedWebRequests()) EXPECT_NE(request.path, "/scan");
}

TEST_F(DeviceManagerSim, ScanningAgainReplacesObjectsAndKeepsTheirCaches) {
    const std::string ring = "127.0.43.41";
    start({pduMaster(ring, {unit("mpdu", 1, "43-5-1", {{"stdvnm", "rack 41"}}), unit("mtrb", 2, "43-5-2")})});
    identify({{ring, params(ring)}});
    ASSERT_EQ(manager->devices().size(), 2u);
    // Holding this pointer keeps the old object alive through the second load. Its address
    // therefore cannot be reused, and the comparison with the new object below is meaningful.
    const DevicePtr oldMaster = manager->getDevice(ring, 1);
    // Reading the name fills the settings group of the cache, which gives the second load
    // something to inherit.
    ASSERT_EQ(oldMaster->read("stdvnm", "single", true, true), Value("rack 41"));
    const Value oldCache = oldMaster->data();

    identify({{ring, params(ring)}});
    EXPECT_TRUE(manager->progress->isDone());
    const auto result = manager->result();
    EXPECT_EQ(result->devicesAdded, 0);
    EXPECT_EQ(result->updatedDevices, 2);
    EXPECT_EQ(manager->devices().size(), 2u);
    const DevicePtr newMaster = manager->getDevice(ring, 1);
    ASSERT_TRUE(newMaster);
    // A second load creates new objects, so a pointer kept from before it no longer refers to the
    // device in the manager.
    EXPECT_NE(newMaster, oldMaster);
    const Value newCache = newMaster->data();
    EXPECT_EQ(newCache["settings"], oldCache["settings"]);
    // Settings must be carried over unchanged, whereas identification is read again on each load.
    // Its leading number may therefore grow but must not go back.
    EXPECT_GE(newCache["identification"][0].get<double>(), oldCache["identification"][0].get<double>());

    // The inherited group answers without traffic; so does the workbook directory.
    clearTraffic(ring);
    EXPECT_EQ(newMaster->read("stdvnm", "single", true, true), Value("rack 41"));
    kvst::spreadsheet::DeviceManagerDirectory directory(*manager);
    EXPECT_EQ(directory.findDevice(ring, 1), newMaster);
    EXPECT_EQ(directory.findDevice(ring, 3), nullptr);
    EXPECT_EQ(directory.readCurrent(newMaster, "stdvnm"), Value("rack 41"));
    EXPECT_EQ(traffic(ring), 0u);
    // A missing device, as findDevice() returns for unit 3, gives a null value instead of a
    // failure.
    EXPECT_TRUE(directory.readCurrent(nullptr, "stdvnm").is_null());

    manager->clearUpdatedDevices();
    EXPECT_EQ(manager->updatedDevices(), 0);

    // Changed settings reach every device and its clients.
    config->writeConfig(
        {{"ipapi_timeout", 3}, {"ipapi_yield", 0.25}, {"webapi_timeout", 4}, {"cache_expire", 77}});
    manager->applySettingsAllDevices();
    for (const auto& d : manager->devices()) {
        EXPECT_EQ(d->cacheExpire(), 77);
        ASSERT_NE(d->communicator->ipapi(), nullptr);
        EXPECT_EQ(d->communicator->ipapi()->timeout, 3);
        EXPECT_EQ(d->communicator->ipapi()->yield_time, 0.25);
        ASSERT_NE(d->communicator->webapi(), nullptr);
        EXPECT_EQ(d->communicator->webapi()->timeout, 4);
    }
}

TEST_F(DeviceManagerSim, CacheFileRoundTripGivesOfflineDevicesAnsweringFromCache) {
    const std::string ring = "127.0.43.51";
    start({pduMaster(ring, {unit("mpdu", 1, "43-6-1", {{"stdvnm", "saved"}}), unit("zpdu", 2, "43-6-2")})});
    identify({{ring, params(ring)}});
    ASSERT_EQ(manager->devices().size(), 2u);
    DevicePtr pdu = manager->getDevice(ring, 1);
    ASSERT_TRUE(pdu->read("stdvnm"));
    ASSERT_TRUE(pdu->read("ipapi", "group"));  // holds the IPAPI key
    // Gives one device a distinctive ring status, so that the comparison after loading has more
    // than default values to check.
    pdu->setRingStatus(-1);
    const std::string saved = (dir / "devices.json").string();
    ASSERT_TRUE(manager->saveFile(saved));
    std::stringstream text;
    text << std::ifstream(saved).rdbuf();
    // The key is searched for by its value and, on the next line, by its register name, so neither
    // a bare value nor an entry under that name may reach the file.
    EXPECT_EQ(text.str().find(KEY), std::string::npos);
    EXPECT_EQ(text.str().find("iarc4k"), std::string::npos);

    struct Snapshot {
        Value json;
        std::optional<bool> first;
        std::optional<int> ringStatus;
        Value identification;
    };
    // The snapshots hold plain values rather than device pointers, since the devices are released
    // before the file is loaded.
    std::vector<Snapshot> before;
    for (const auto& d : manager->devices())
        before.push_back({d->to_json(), d->firstInRing(), d->ring_status(), d->data()["identification"]});
    // Nothing is left to answer: the loaded devices must get along without the network.
    pdu.reset();
    manager->reset();
    sim->stop();

    DeviceManager loaded(*config);
    loaded.startLoadFile(saved);
    loaded.progress->waitForInit();
    while (loaded.progress->isRunning()) sysclock().sleep(0.05);
    loaded.progress->closeThreads();
    EXPECT_TRUE(loaded.progress->isDone());
    const auto after = loaded.devices();
    ASSERT_EQ(after.size(), before.size());
    // Devices are compared by position, so saving and loading must also keep their order.
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i]->to_json(), before[i].json);
        EXPECT_EQ(after[i]->firstInRing(), before[i].first);
        EXPECT_EQ(after[i]->ring_status(), before[i].ringStatus);
        EXPECT_FALSE(after[i]->isOnline());
        EXPECT_EQ(after[i]->data()["identification"], before[i].identification);
    }
    const DevicePtr offline = loaded.getDevice(ring, 1);
    EXPECT_EQ(offline->read("stdvnm", "single", true, true), Value("saved"));
    EXPECT_EQ(offline->read("idchip", "single", true, true), Value({43, 6, 1}));
    EXPECT_FALSE(offline->data()["ipapi"][1].contains("iarc4k"));

    // Written under another compat number, the file is refused and nothing changes.
    config->writeConfig({{"file_compat_nr", 5}});
    ASSERT_TRUE(loaded.saveFile(saved));
    config->writeConfig({{"file_compat_nr", 6}});
    // The tracker still reports the earlier load as done and has to be cleared first. loadFile()
    // then runs on this thread, so there is nothing to poll or join.
    loaded.progress->reset();
    loaded.loadFile(saved);
    EXPECT_TRUE(loaded.progress->isAborted());
    EXPECT_EQ(loaded.devices().size(), 2u);
}

TEST_F(DeviceManagerSim, SpecialWritesMoveTheUnitChangeTheLoginAndTheKey) {
    const std::string ring = "127.0.43.61";
    start(
        {pduMaster(ring, {unit("mpdu", 1, "43-7-1"), unit("mpdu", 2, "43-7-2"), unit("mtrb", 3, "43-7-3")})});
    identify({{ring, params(ring)}});
    ASSERT_EQ(manager->devices().size(), 3u);
    Master& m = sim->master(ring);
    const DevicePtr first = manager->getDevice(ring, 1);
    const DevicePtr second = manager->getDevice(ring, 2);
    const DevicePtr meter = manager->getDevice(ring, 3);

    // Refusals cost no traffic.
    clearTraffic(ring);
    // 70000 does not fit in 16 bits, whose largest value is 65535. On the next line a null value
    // is refused in the same way, before anything is sent.
    EXPECT_FALSE(second->setUnitAddress(70000));
    EXPECT_FALSE(second->write("stdvnm", "single", nullptr));
    EXPECT_EQ(traffic(ring), 0u);

    // Unit address: moved by hardware id, the uid follows.
    EXPECT_EQ(second->write("idaddr", "single", 12), Value(true));
    EXPECT_EQ(second->unitAddress(), 12);
    EXPECT_EQ(second->getUid(), ring + "#12");
    EXPECT_EQ(second->uid(), ring + "#12");
    // The unit is looked up by hardware id because that stays the same while the address changes
    // from 2 to 12.
    EXPECT_EQ(m.unitByHardwareId("43-7-2")->address(), 12);
    EXPECT_EQ(second->read("idaddr", "single", false, true), Value(12));

    // A single write drops that register from the cache only.
    ASSERT_TRUE(first->read("settings", "group"));
    EXPECT_EQ(first->write("stdvnm", "single", "renamed"), Value(true));
    clearTraffic(ring);
    EXPECT_TRUE(first->read("stpkdr"));
    EXPECT_EQ(traffic(ring), 0u);
    EXPECT_EQ(first->read("stdvnm", "single", true, true), Value("renamed"));
    EXPECT_GT(traffic(ring), 0u);
    // A refused value is false, and the communicator asks nobody.
    clearTraffic(ring);
    EXPECT_EQ(first->write("stpkdr", "single", "text"), Value(false));
    EXPECT_EQ(traffic(ring), 0u);

    // Write permissions with both protocols connected, logged in as admin.
    EXPECT_EQ(first->canWriteRegister(reg("stdvnm")), Value(true));
    EXPECT_EQ(first->canWriteRegister(reg("iarc4k")), Value(true));
    EXPECT_EQ(first->canWriteRegister(reg("uspswd")), Value("no access"));
    EXPECT_EQ(meter->canWriteRegister(reg("stomct")), Value(true));
    EXPECT_EQ(meter->canWriteRegister(reg("ethmod")), Value("not writable"));

    // Logins: the own account (admin) changes, later sessions use the new password.
    log.clear();
    // The position in the list selects the account: the second entry belongs to user id 2, which
    // the loop below looks for in the save requests. Null entries stand for accounts that are not
    // given.
    const Value pairs = Value::array({{"None", "None"}, {"admin", "new-pass-61"}, nullptr, nullptr, nullptr});
    EXPECT_EQ(first->write("login", "single", pairs), Value(true));
    EXPECT_EQ(first->communicator->connection_params["webapi_user"], "admin");
    EXPECT_EQ(first->communicator->connection_params["webapi_pass"], "new-pass-61");
    EXPECT_FALSE(log.contains("new-pass-61"));
    bool saved = false;
    for (const auto& r : m.receivedWebRequests())
        if (r.path == "/save/user" && r.fields.count("userid") && r.fields.at("userid") == "2") saved = true;
    EXPECT_TRUE(saved);
    // A new communicator has to log in from scratch, which shows that the stored parameters hold
    // the password the master now expects.
    Communicator fresh(config.get(), ring, first->communicator->connection_params);
    EXPECT_NE(fresh.webapi(), nullptr);
    EXPECT_EQ(first->read("stdvnm", "single", false, true), Value("renamed"));

    // IPAPI key: written over WEBAPI, then used by the live IPAPI client.
    EXPECT_THROW(first->setRC4Key("12"), std::invalid_argument);
    const std::string newKey = "1111222233334444";
    log.clear();
    // The write goes by the name irc4k, while the register in the permission check and in the
    // cache is iarc4k.
    EXPECT_EQ(first->write("irc4k", "single", newKey), Value(true));
    EXPECT_FALSE(log.contains(newKey));
    EXPECT_EQ(m.key(), newKey);
    EXPECT_EQ(first->communicator->connection_params["ipapi_key"], newKey);
    ASSERT_NE(first->communicator->ipapi(), nullptr);
    EXPECT_EQ(first->communicator->ipapi()->key, newKey);
    // Reads through the IPAPI client itself, past the device and its cache, so success means that
    // the master accepted the new key.
    EXPECT_TRUE(first->communicator->ipapi()->readRegister(reg("idfwvs"), 1).isOk());
    EXPECT_EQ(first->write("irc4k", "single", "bad"), Value(false));
}

// The loader calls finish() once its workers are joined; the abort stays what the run ends in.
TEST_F(DeviceManagerSim, AnAbortedIdentificationEndsAborted) {
    const std::string ring = "127.0.43.71";
    Value units = Value::array();
    for (int i = 1; i <= 6; ++i) units.push_back(unit("mpdu", i, "43-8-" + std::to_string(i)));
    start({pduMaster(ring, units)});
    kvst::sim::Faults slow;
    slow.webapi.latency = 2;
    slow.webapi.pathContains = "/group/identification";
    sim->master(ring).setFaults(slow);

    std::thread loader([&] { manager->loadInterfaces(Value{{ring, params(ring)}}); });
    manager->progress->waitForInit();
    while (manager->devices().empty() && manager->progress->isRunning()) sysclock().sleep(0.05);
    log.clear();
    manager->abort();
    loader.join();
    EXPECT_TRUE(log.contains("Aborting DeviceManager"));
    EXPECT_TRUE(manager->progress->isAborted());
    EXPECT_FALSE(manager->progress->isDone());
    EXPECT_TRUE(log.contains("ProgressManager DeviceManager ignored finish after an abort"));
    EXPECT_LT(manager->devices().size(), 6u);
    manager->abort();
    EXPECT_TRUE(log.contains("Could not abort DeviceManager: not running"));
}

TEST_F(DeviceManagerSim, AFailedRingScanBroadcastEndsThatTargetInError) {
    const std::string gw = "127.0.43.81";
    start({gatewayMaster(gw, {unit("mtrb", 1, "43-9-1")})});
    // The time-out must exceed the latency of 10 set below. With the 5 from start(), requests
    // would time out before their delayed answers arrived.
    config->writeConfig({{"ipapi_timeout", 30}});
    // Every answer waits, so that the master can go away between the gateway check and the
    // broadcast: the broadcast's connection is then refused.
    kvst::sim::Faults slow;
    slow.ipapi.latency = 10;
    sim->master(gw).setFaults(slow);
    log.clear();
    manager->startLoadInterfaces(Value{{gw, params(gw)}});
    // Waits until the master has received a second frame, whose answer is then still held back.
    // The limit of 2000 polls lets the test fail at the assertion instead of hanging.
    for (int polls = 0; sim->master(gw).receivedFrames().size() < 2 && polls < 2000; ++polls)
        sysclock().sleep(0.05);
    ASSERT_GE(sim->master(gw).receivedFrames().size(), 2u);
    sim->stop();
    manager->progress->waitForInit();
    while (manager->progress->isRunning()) sysclock().sleep(0.05);
    manager->progress->closeThreads();
    EXPECT_TRUE(log.contains("Failed to broadcast frame."));
    EXPECT_TRUE(manager->progress->isError());
    EXPECT_TRUE(manager->devices().empty());
    const auto status = manager->progress->getStatus();
    ASSERT_TRUE(status);
    // The failed target is not counted as handled, and no units were added to the total: 0 of 1.
    EXPECT_EQ(status->progress, 0);
    EXPECT_EQ(status->target, 1);
}

TEST_F(DeviceManagerSim, AClassicUnitWithoutConfigurationIsUnidentified) {
    const std::string ring = "127.0.43.91";
    start({pduMaster(ring, {unit("mpdu", 1, "43-10-1"), unit("zpdu", 2, "43-10-2")})});
    kvst::sim::Faults broken;
    broken.webapi.status = 500;
    broken.webapi.pathContains = "/databus/2/group/configuration";
    // Only the configuration group of unit 2 fails; unit 1 is still identified, and the load as a
    // whole ends as done.
    sim->master(ring).setFaults(broken);
    Value webOnly = params(ring);
    // With IPAPI left out, the group cannot be fetched over the other protocol instead.
    webOnly["dontUse"] = {"IPAPI"};
    log.clear();
    identify({{ring, webOnly}});
    EXPECT_TRUE(manager->progress->isDone());
    EXPECT_TRUE(log.contains("Could not read configuration group to determine MTRB/zPDU"));
    EXPECT_EQ(manager->unknownDevices(), (std::vector<std::pair<std::string, int>>{{ring, 2}}));
    ASSERT_EQ(manager->devices().size(), 1u);
    EXPECT_EQ(manager->devices()[0]->devType(), "mpdu");
    EXPECT_EQ(manager->devices()[0]->communicator->whichProtocols(), std::vector<std::string>{"WEBAPI"});
}

// A target at which no protocol answers is kept in the load's result with each protocol's
// reason: nothing listens (refused), the device holds another key, the handshake is refused,
// the device is silent (timed out), the key is no key at all, or every protocol is left out. A
// target with one protocol up is not.
TEST_F(DeviceManagerSim, TargetsWhereNoProtocolAnswersAreListedWithTheReasons) {
    const std::string up = "127.0.43.101", other = "127.0.43.102", none = "127.0.43.103";
    const std::string silent = "127.0.43.105";
    Value mute = pduMaster(silent, {unit("mpdu", 1, "43-105-1")});
    mute["faults"] = {{"ipapi", {{"no_reply", true}}}};
    start({pduMaster(up, {unit("mpdu", 1, "43-101-1")}), pduMaster(other, {unit("mpdu", 1, "43-102-1")}),
           mute});
    Value webOnly = params(up);
    webOnly["ipapi_key"] = "1111111111111111";  // IPAPI fails, WEBAPI answers: reachable
    Value wrongKey = params(other);
    // With a wrong key and an unknown user both protocols fail, and the expected text joins the
    // two reasons, WEBAPI before IPAPI.
    wrongKey["ipapi_key"] = "1111111111111111";
    wrongKey["webapi_user"] = "nobody";
    Value badKey = {{"ipapi_key", "short"}, {"dontUse", Value::array()}};
    Value nothing = {{"ipapi_key", KEY}, {"dontUse", {"IPAPI", "WEBAPI"}}};
    identify(Value{{up, webOnly},
                   {other, wrongKey},
                   {none, {{"ipapi_key", KEY}, {"dontUse", {"WEBAPI"}}}},
                   {none + "#4", badKey},
                   {"127.0.43.104", nothing},
                   {silent, {{"ipapi_key", KEY}, {"dontUse", {"WEBAPI"}}}}});
    // The load ends as done although five of its six targets were unreachable. Those are reported
    // in the result, not as an error of the load.
    ASSERT_TRUE(manager->progress->isDone());
    const auto result = manager->result();
    ASSERT_TRUE(result);
    std::map<std::string, std::string> reasons(result->unreachableTargets.begin(),
                                               result->unreachableTargets.end());
    // Checked with count() and before the lookups, because operator[] on the map would add an
    // empty entry for a missing target. Such an entry would still fail its own text comparison
    // below.
    EXPECT_EQ(reasons.count(up), 0u);
    EXPECT_EQ(reasons[other], "WEBAPI: HTTP status 401 to /userid; IPAPI: wrong key");
    EXPECT_EQ(reasons[none], "IPAPI: connection refused");
    // Results are kept per target key, so this address appears twice with different reasons. The
    // message itself names the address without the unit number.
    EXPECT_EQ(reasons[none + "#4"], "Invalid  RC4 key for " + none);
    EXPECT_EQ(reasons["127.0.43.104"], "no protocol to try (every protocol is in dontUse)");
    EXPECT_EQ(reasons[silent], "IPAPI: timed out");
    EXPECT_EQ(reasons.size(), 5u);
    EXPECT_EQ(byUid().count(up + "#1"), 1u);
}

TEST_F(DeviceManagerSim, RingScansOfManyMastersWaitForTheirAnswersTogether) {
    // One scan worker: a worker whose broadcast does nothing but wait for answers hands its
    // place on, so the next masters are scanned while the first still waits. The masters hold
    // their scan answers until the test has seen every master asked; then they answer last
    // first, each once the one before has been seen identifying, and the units to renumber
    // still come in the order of the targets.
    const std::vector<std::string> rings = {"127.0.43.131", "127.0.43.132", "127.0.43.133"};
    Value masters = Value::array();
    for (size_t i = 0; i < rings.size(); ++i) {
        const std::string id = "43-" + std::to_string(11 + i) + "-";
        masters.push_back(scenario::Master(rings[i], {unit("mpdu", 1, id + "1"), unit("zpdu", 2, id + "2"),
                                                      unit("mpdu", 0, id + "3")})
                              .ipapi(KEY, IPAPI_PORT));
    }
    start(masters);
    // 10 s of silence in real time: the scans must all be out long before it ends one.
    config->writeConfig({{"max_threads", 1}, {"scan_timeout", 100}});
    Value targets = Value::object();
    for (const auto& ring : rings) {
        sim->master(ring).holdScanReplies(true);
        targets[ring] = params(ring);
    }
    const auto seen = [&](const std::string& ring, auto&& what) {
        const auto frames = sim->master(ring).receivedFrames();
        return std::any_of(frames.begin(), frames.end(), what);
    };
    const auto asked = [&](const std::string& ring) {
        return seen(ring, [](const auto& f) { return f.command == SCAN_COMMAND; });
    };
    const auto identifying = [&](const std::string& ring) {
        // The identification group of unit 1, read from its start at 100.
        return seen(ring, [](const auto& f) { return f.start == 100 && f.unit == 1; });
    };
    const auto waitFor = [](auto&& done) {
        for (int polls = 0; polls < 3000 && !done(); ++polls)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    manager->startLoadInterfaces(targets);
    ASSERT_TRUE(waitFor([&] { return std::all_of(rings.begin(), rings.end(), asked); }));
    for (auto ring = rings.rbegin(); ring != rings.rend(); ++ring) {
        sim->master(*ring).holdScanReplies(false);
        EXPECT_TRUE(waitFor([&] { return identifying(*ring); })) << *ring;
    }
    manager->progress->waitForInit();
    while (manager->progress->isRunning()) sysclock().sleep(0.05);
    manager->progress->closeThreads();
    EXPECT_TRUE(manager->progress->isDone());
    const auto devices = byUid();
    EXPECT_EQ(devices.size(), 6u);
    for (const auto& ring : rings) {
        EXPECT_EQ(devices.count(ring + "#1"), 1u) << ring;
        EXPECT_EQ(devices.count(ring + "#2"), 1u) << ring;
    }
    const auto result = manager->result();
    ASSERT_TRUE(result);
    EXPECT_EQ(
        result->unitsToRenumber,
        (std::vector<RenumberUnit>{{rings[0], "43-11-3"}, {rings[1], "43-12-3"}, {rings[2], "43-13-3"}}));
}

// A gateway that serves the WEBAPI as well, identified with the default order (WEBAPI first):
// the gateway leads its ring as after an IPAPI scan.
TEST_F(DeviceManagerSim, AGatewayServingWebapiIsIdentifiedAsAGateway) {
    const std::string gw = "127.0.43.111";
    start({scenario::Master(gw, {unit("mtrb", 1, "43-111-1"), unit("mpdu", 2, "43-111-2")})
               .ipapi(KEY, IPAPI_PORT)
               .webapi("admin", "s3cret-pass")
               .gateway()});
    identify({{gw, params(gw)}});
    ASSERT_TRUE(manager->progress->isDone());
    EXPECT_TRUE(log.contains("Scanning " + gw + " using WEBAPI"));
    const auto devices = manager->devices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(*devices[0]->getUid(), gw + "#0");
    EXPECT_EQ(devices[0]->devType(), "gateway");
    EXPECT_EQ(devices[0]->firstInRing(), true);
    const auto units = byUid();
    EXPECT_EQ(units.at(gw + "#1")->devType(), "mtrb");
    EXPECT_EQ(units.at(gw + "#1")->firstInRing(), false);
    EXPECT_EQ(units.at(gw + "#2")->devType(), "mpdu");
    EXPECT_TRUE(manager->result()->unreachableTargets.empty());
}

// A master that passes its session test but whose ring scan names no unit is listed with the
// scan's failure; a master whose scan works is not.
TEST_F(DeviceManagerSim, AMasterWhoseRingScanNamesNoUnitIsListedWithTheReason) {
    const std::string silent = "127.0.43.121", refusing = "127.0.43.122", broken = "127.0.43.123";
    const std::string fine = "127.0.43.124";
    Value quiet = pduMaster(silent, {unit("mpdu", 1, "43-121-1")});
    quiet["faults"] = {{"ipapi", {{"no_scan_reply", true}}}};
    Value nak = pduMaster(refusing, {unit("mpdu", 1, "43-122-1")});
    nak["faults"] = {{"ipapi", {{"nak_broadcast_scan", true}}}};
    Value error = pduMaster(broken, {unit("mpdu", 1, "43-123-1")});
    error["faults"] = {{"webapi", {{"status", 500}, {"path_contains", "/scan"}}}};
    start({quiet, nak, error, pduMaster(fine, {unit("mpdu", 1, "43-124-1")})});
    const auto only = [&](const std::string& address, const char* protocol) {
        Value p = params(address);
        p["dontUse"] = {protocol};
        return p;
    };
    identify(Value{{silent, only(silent, "WEBAPI")},
                   {refusing, only(refusing, "WEBAPI")},
                   {broken, only(broken, "IPAPI")},
                   {fine, params(fine)}});
    ASSERT_TRUE(manager->progress->isDone());
    const auto result = manager->result();
    ASSERT_TRUE(result);
    const std::map<std::string, std::string> reasons(result->unreachableTargets.begin(),
                                                     result->unreachableTargets.end());
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{{silent, "ring scan: no answer"},
                                                           {refusing, "ring scan: NAK"},
                                                           {broken, "ring scan: HTTP 500"}}));
    EXPECT_EQ(manager->devices().size(), 1u);
}
