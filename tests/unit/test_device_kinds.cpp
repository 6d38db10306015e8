// Device kinds without a network: the kind decision table, the access rules by kind and firmware
// as tables, the register cache and its expiry on the scaled clock, uids and the JSON form, the
// grouping by address, and the device cache file of the device manager. Every device here has a
// communicator without protocols, so nothing leaves the process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/file_text.h"
#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/config_defaults.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/device_kinds.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"

using namespace hlapi;

namespace {

// The library defaults with a few values changed; kept in memory.
class TestConfig : public ConfigProvider {
public:
    explicit TestConfig(const Value& overrides = Value::object()) : values_(HLAPI_DEFAULT_CONFIG()) {
        // Overrides replace whole top-level keys; a nested value is not merged with the default it
        // replaces.
        for (auto it = overrides.begin(); it != overrides.end(); ++it) values_[it.key()] = it.value();
    }
    Value getConfig(const std::string& key) const override {
        if (!values_.contains(key)) throw std::invalid_argument(UNKNOWN_CONFIG_KEY_MESSAGE);
        return values_[key];
    }
    Value getConfig() const override { return values_; }
    bool writeConfig(const Value& data) override {
        // Written values land in the same map that getConfig() reads, so later reads in the test
        // see them.
        for (auto it = data.begin(); it != data.end(); ++it) values_[it.key()] = it.value();
        return true;
    }

private:
    Value values_;
};

// Returns the table's own record and not a copy, because DeviceKinds compares its address with
// what recordFor() returns. An unknown mnemonic throws, so a mistyped name fails at once.
const Register& reg(const std::string& mnemonic) {
    const Register* r = RegisterHelper::registerLookup(mnemonic);
    if (!r) throw std::runtime_error("no register " + mnemonic);
    return *r;
}

// A record that exists only in this test, introduced in firmware `added`.
Register synthetic(unsigned added, const std::string& read = "ALL") {
    // Only Added and Read differ between callers. The other fields are fixed, so a different
    // access result comes from one of those two.
    Register r;
    r.Mnemonic = "tstreg";
    r.Added = added;
    r.Read = read;
    r.Write = "-";
    r.WriteAccess = "-";
    r.Group = "settings";
    return r;
}

// An offline device of a kind whose identification group holds the firmware (or none).
std::shared_ptr<AbstractDevice> offline(const std::string& type, std::optional<long> firmware,
                                        const ConfigProvider* config = nullptr,
                                        const std::string& ip = "10.0.0.1", int unit = 1) {
    auto device = createDeviceOfType(type, config, ip, unit, nullptr, std::nullopt);
    // The same idkvdt of 0 is stored for each kind. The kind was already settled by the type
    // string, so this value does not have to agree with it.
    Value ident = {{"idkvdt", 0}};
    if (firmware) ident["idfwvs"] = *firmware;
    // A gateway keeps its registers as a plain object under "gateway", without the time stamp the
    // other kinds put in front of a group. It is therefore filled through setData(), while
    // storeGroup() adds the stamp for the others.
    if (type == "gateway") {
        device->setData(firmware ? Value{{"gateway", {{"idfwvs", *firmware}}}} : Value::object());
    } else {
        device->storeGroup("identification", ident);
    }
    return device;
}

using kvst::testing::readFile;

std::filesystem::path testDir() {
    // The test info is null outside a running test, so testDir() may be called only from a test
    // body or from SetUp().
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::path(KVST_BINARY_DIR) / "test-devices" /
               (std::string(info->test_suite_name()) + "." + info->name());
    // Emptying the directory first keeps files of an earlier run from satisfying a check. The name
    // holds suite and test, so tests running side by side do not delete each other's files.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

// ---- Kind decision ----

TEST(KindDecision, Table) {
    using O = KindDecision::Outcome;
    struct Case {
        Value ident;
        Value configuration;
        // Separates a configuration not asked for yet from one that was asked for and gave
        // nothing: with a null configuration, false leads to NeedConfiguration and true to
        // NoConfiguration.
        bool configurationRead;
        O outcome;
        std::string type;
    };
    // Both values count: the table changes cfnrph to 1 or cfnrno to 24 in turn, and either change
    // turns "mtrb" into "zpdu".
    const Value mtrbConfig = {{"cfnrph", 0}, {"cfnrno", 27}};
    // Firmware 200 is the border for idkvdt 0: 199 still depends on the configuration, while 200
    // is an "mpdu" without one and 262 ignores the one given. Types 2 and 3 are decided without
    // regard to low or high firmware. A type that is unknown, absent or given as the text "0" is
    // InvalidType.
    const std::vector<Case> cases = {
        {{{"idkvdt", 0}, {"idfwvs", 150}}, nullptr, false, O::NeedConfiguration, ""},
        {{{"idkvdt", 0}, {"idfwvs", 150}}, mtrbConfig, true, O::Kind, "mtrb"},
        {{{"idkvdt", 0}, {"idfwvs", 150}}, {{"cfnrph", 0}, {"cfnrno", 24}}, true, O::Kind, "zpdu"},
        {{{"idkvdt", 0}, {"idfwvs", 150}}, {{"cfnrph", 1}, {"cfnrno", 27}}, true, O::Kind, "zpdu"},
        {{{"idkvdt", 0}, {"idfwvs", 150}}, nullptr, true, O::NoConfiguration, ""},
        {{{"idkvdt", 0}, {"idfwvs", 199}}, mtrbConfig, true, O::Kind, "mtrb"},
        {{{"idkvdt", 0}, {"idfwvs", 200}}, nullptr, false, O::Kind, "mpdu"},
        {{{"idkvdt", 0}, {"idfwvs", 262}}, mtrbConfig, true, O::Kind, "mpdu"},
        {{{"idkvdt", 1}, {"idfwvs", 150}}, nullptr, false, O::Kind, "mtrb"},
        {{{"idkvdt", 1}, {"idfwvs", 262}}, nullptr, false, O::Kind, "mtra"},
        {{{"idkvdt", 2}, {"idfwvs", 10}}, nullptr, false, O::Kind, "mpdu_g3"},
        {{{"idkvdt", 3}, {"idfwvs", 999}}, nullptr, false, O::Kind, "mtrbe"},
        {{{"idkvdt", 7}, {"idfwvs", 262}}, nullptr, false, O::InvalidType, ""},
        {{{"idfwvs", 262}}, nullptr, false, O::InvalidType, ""},
        {{{"idkvdt", "0"}, {"idfwvs", 262}}, nullptr, false, O::InvalidType, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ident.dump() + " " + c.configuration.dump());
        const KindDecision d = decideKind(c.ident, c.configuration, c.configurationRead);
        EXPECT_EQ(d.outcome, c.outcome);
        EXPECT_EQ(d.type, c.type);
    }
}

TEST(DeviceKinds, TypeStringsOrdersAndOverrides) {
    struct Case {
        std::string type;
        std::vector<std::string> order;
        AccessRule rule;
        bool powerMeter;
    };
    const std::vector<std::string> ip{"IPAPI"}, web{"WEBAPI", "IPAPI"};
    const std::vector<Case> cases = {
        {"zpdu", ip, AccessRule::Classic, false},    {"mpdu", web, AccessRule::Hybrid, false},
        {"mpdu_g3", web, AccessRule::Hybrid, false}, {"mtrb", ip, AccessRule::Classic, true},
        {"mtrbe", web, AccessRule::Hybrid, false},   {"mtra", web, AccessRule::Hybrid, true},
        {"gateway", ip, AccessRule::Gateway, false},
    };
    // A kind added to the library without a row here fails at this line, so the table cannot
    // silently fall behind.
    ASSERT_EQ(deviceTypeStrings().size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto d = createDeviceOfType(c.type, nullptr, "10.0.0.1", 3, nullptr, std::nullopt);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->devType(), c.type);
        EXPECT_EQ(deviceToType(*d), c.type);
        EXPECT_EQ(d->defaultOrder(), c.order);
        EXPECT_EQ(d->accessRule(), c.rule);
        EXPECT_EQ(d->deviceSpecificRegisterOverrides().size(), c.powerMeter ? 2u : 0u);
        if (c.powerMeter) {
            // For the power meter kinds recordFor() must answer with the device's own override.
            // For the others, the check further down compares addresses: they share the table's
            // record.
            const Register* stomct = d->recordFor("stomct");
            EXPECT_EQ(stomct->Write, "DATABUS, IPAPI, SNMP, MODBUS, DATABUS_INFRA");
            EXPECT_EQ(d->recordFor("stimct")->Repeats, 3);
        } else {
            EXPECT_EQ(d->recordFor("stomct"), &reg("stomct"));
        }
        // The device's communicator keeps the order it was created with, not the kind's.
        EXPECT_EQ(d->order, ConfigProvider::DEFAULT_PROTOCOL_ORDER);
        EXPECT_FALSE(d->isOnline());
    }
    // "abstract" is a type string that deviceToType() can return but that cannot be created by
    // name, so the probe is constructed directly.
    EXPECT_EQ(createDeviceOfType("abstract", nullptr, "10.0.0.1", 1, nullptr, std::nullopt), nullptr);
    AbstractDevice probe(nullptr, "10.0.0.1");
    EXPECT_EQ(deviceToType(probe), "abstract");
    EXPECT_EQ(probe.accessRule(), AccessRule::None);
}

// ---- Access rules ----

TEST(AccessRules, ByKindFirmwareAndAdded) {
    struct Case {
        std::string type;
        std::optional<long> firmware;
        Register record;
        bool allowed;
    };
    // The limits are inclusive: firmware 150 may use a register added in 150. The classic cap of
    // 200 applies on top of that, so "zpdu" at 262 is refused a register from 262, and with
    // unknown firmware 201 is refused while 160 passes. A Read text that lists WEBAPI among others
    // does not count as WEBAPI-only.
    const std::vector<Case> cases = {
        // classic: nothing newer than the firmware, nothing above 200, nothing WEBAPI-only
        {"zpdu", 150, synthetic(120), true},
        {"zpdu", 150, synthetic(160), false},
        {"zpdu", 150, synthetic(150), true},
        {"zpdu", 262, synthetic(262), false},
        {"zpdu", std::nullopt, synthetic(201), false},
        {"zpdu", std::nullopt, synthetic(160), true},
        {"zpdu", 150, synthetic(0), true},
        {"zpdu", 150, synthetic(0, "WEBAPI"), false},
        {"zpdu", 150, synthetic(0, "WEBAPI,IPAPI"), true},
        {"mtrb", 150, synthetic(160), false},
        {"mtrb", 150, synthetic(0, "WEBAPI"), false},
        // hybrid: nothing newer than the firmware; everything when it is unknown
        {"mpdu", 262, synthetic(264), false},
        {"mpdu", 262, synthetic(262), true},
        {"mpdu", 262, synthetic(0, "WEBAPI"), true},
        {"mpdu", std::nullopt, synthetic(999), true},
        {"mpdu_g3", 150, synthetic(160), false},
        {"mtrbe", 262, synthetic(201), true},
        {"mtra", 262, synthetic(266), false},
        // gateway: its ring registers only, and those not on firmware 0
        {"gateway", 18263, reg("idfwvs"), true},
        {"gateway", 18263, reg("horist"), true},
        {"gateway", 18263, reg("hobrin"), true},
        {"gateway", 0, reg("horist"), false},
        {"gateway", 0, reg("hobrin"), false},
        {"gateway", 0, reg("idfwvs"), true},
        {"gateway", std::nullopt, reg("horist"), true},
        {"gateway", 18263, reg("stdvnm"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " fw " + (c.firmware ? std::to_string(*c.firmware) : "unknown") + " added " +
                     std::to_string(c.record.Added) + " " + c.record.Mnemonic + " read " + c.record.Read);
        auto d = offline(c.type, c.firmware);
        EXPECT_EQ(d->hasDeviceSpecificAccess(c.record), c.allowed);
        // No protocol is connected, yet the answer equals the kind's rule. Being allowed to read
        // does not depend on being online.
        EXPECT_EQ(d->canReadRegister(c.record), c.allowed);
    }
    // The base class has the rule None, which refuses nothing, not even a new register that is
    // WEBAPI-only.
    AbstractDevice probe(nullptr, "10.0.0.1", 1);
    EXPECT_TRUE(probe.hasDeviceSpecificAccess(synthetic(999, "WEBAPI")));
}

TEST(AccessRules, RefusedSingleReadLogsAndAnswersNothing) {
    auto zpdu = offline("zpdu", 150);
    // The value is put into the cache on purpose: the refusal below shows that the access rule is
    // checked before the cache could answer.
    zpdu->storeGroup("ethernet", {{"ethmod", 5}});
    LogCapture log;
    EXPECT_FALSE(zpdu->read("ethmod"));
    EXPECT_TRUE(log.contains("Device zpdu at 10.0.0.1#1 is not allowed to access register ethmod"));
    EXPECT_FALSE(zpdu->read("nosuch"));
    EXPECT_TRUE(log.contains("Invalid register: nosuch"));

    auto mpdu = offline("mpdu", 262);
    mpdu->storeGroup("ethernet", {{"ethmod", 5}});
    EXPECT_EQ(mpdu->read("ethmod"), Value({{"ethmod", 5}}));
    // The third argument permits an answer from the cache, and the fourth asks for the bare value
    // instead of an object keyed by mnemonic.
    EXPECT_EQ(mpdu->read("ethmod", "single", true, true), Value(5));
    EXPECT_TRUE(mpdu->isHybridMaster());
}

TEST(AccessRules, WritePermissionWithoutProtocols) {
    // canWriteRegister() gives either true or the text "not writable". A refusal is thus a
    // non-empty value, and callers have to compare with true and not just test whether something
    // came back.
    auto mpdu = offline("mpdu", 262);
    // "ALL" is writable whichever protocol is connected, even none.
    EXPECT_EQ(mpdu->canWriteRegister(reg("stdvnm")), Value(true));
    EXPECT_EQ(mpdu->canWriteRegister(reg("stpkdr")), Value("not writable"));
    // Refused by the kind first.
    auto zpdu = offline("zpdu", 150);
    EXPECT_EQ(zpdu->canWriteRegister(reg("ethmod")), Value("not writable"));
}

TEST(RingRoles, AssumedAndByMode) {
    struct Case {
        std::string type;
        std::optional<bool> first;
        std::optional<long> mode;
        bool assumed;
        bool master;
        bool hybrid;
    };
    // The roles come from two sources. Being first in the ring makes the kinds that take part an
    // assumed master without any mode, while modes 7 and 39 make an "mpdu" master even when it is
    // not first. Modes 0, 5, 13 and 21 set the hybrid flag, but alone they do not make a master.
    // "zpdu" and "mtrb" get no role from being first.
    const std::vector<Case> cases = {
        {"mpdu", true, std::nullopt, true, true, false},
        {"mpdu", false, 7, false, true, false},
        {"mpdu", false, 39, false, true, false},
        {"mpdu", std::nullopt, 5, false, false, true},
        {"mtra", true, 0, true, true, true},
        {"mtrbe", true, 13, true, true, true},
        {"mpdu_g3", false, 21, false, false, true},
        {"zpdu", true, std::nullopt, false, false, false},
        {"mtrb", true, std::nullopt, false, false, false},
        {"gateway", true, std::nullopt, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto d = offline(c.type, c.type == "gateway" ? 18263 : 262);
        d->setFirstInRing(c.first);
        // Without a mode no ethernet group is stored, so the roles must be worked out with ethmod
        // unknown.
        if (c.mode) d->storeGroup("ethernet", {{"ethmod", *c.mode}});
        EXPECT_EQ(d->assumeRingMaster(), c.assumed);
        EXPECT_EQ(d->isRingMaster(), c.master);
        EXPECT_EQ(d->isHybridMaster(), c.hybrid);
    }
}

// ---- Cache ----

TEST(DeviceCache, ExpiresOnTheScaledClock) {
    ScopedClockScale fast(0.001);
    TestConfig config(Value{{"cache_expire", 10}});
    auto d = offline("mpdu", 262, &config);
    EXPECT_EQ(d->cacheExpire(), 10);
    // Fresh reads get a day, so that a slow machine cannot let the entry expire before them.
    d->setCacheExpire(86400);
    d->storeGroup("settings", {{"stdvnm", "rack"}, {"stpkdr", 3}});
    EXPECT_EQ(d->read("stdvnm", "single", true, true), Value("rack"));
    EXPECT_EQ(d->read("settings", "group"), Value({{"stdvnm", "rack"}, {"stpkdr", 3}}));
    // Without the cache flag the device is asked, and without protocols nothing comes back.
    EXPECT_FALSE(d->read("settings", "group", false));

    // The expiry is applied when reading and not stored with the entry, so lowering it now also
    // affects the group stored above.
    d->setCacheExpire(10);
    // At a scale of 0.001 this takes about 11 real milliseconds but moves the clock past the 10
    // second limit.
    sysclock().sleep(11);
    EXPECT_FALSE(d->read("stdvnm"));
    EXPECT_FALSE(d->read("settings", "group"));
    // The stale entry stays as it was: a failed read caches nothing and drops nothing.
    EXPECT_EQ(d->data()["settings"][1]["stdvnm"], "rack");
    // Identification never expires.
    EXPECT_EQ(d->read("idfwvs", "single", true, true), Value(262));

    // -1 switches expiry off, so the entry that was refused as stale a moment ago answers again.
    d->setCacheExpire(-1);
    EXPECT_EQ(d->read("stdvnm", "single", true, true), Value("rack"));
}

TEST(DeviceCache, StampsAreWallClockSeconds) {
    // The cache file carries the stamps to another run, so they must be calendar time.
    const double wall =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The minute of tolerance is far smaller than the gap to a clock that counts from boot, yet
    // wide enough for a slow run.
    EXPECT_NEAR(AbstractDevice::cacheClock(), wall, 60.0);
    auto d = offline("mpdu", 262);
    EXPECT_NEAR(d->data()["identification"][0].get<double>(), wall, 60.0);
}

TEST(DeviceCache, IdentificationCachedAYearAgoIsStillFresh) {
    auto d = offline("mpdu", 262);
    const double yearAgo = AbstractDevice::cacheClock() - 365.0 * 24 * 3600;
    // Both groups carry the same old stamp, so the different answers below can come only from the
    // group's name: identification is exempt from expiry, settings is not.
    d->setData({{"identification", {yearAgo, {{"idfwvs", 262}, {"idkvdt", 0}}}},
                {"settings", {yearAgo, {{"stdvnm", "old"}}}}});
    EXPECT_EQ(d->read("idkvdt", "single", true, true), Value(0));
    EXPECT_FALSE(d->read("stdvnm"));
}

TEST(DeviceCache, ClearFromCacheKeepsTheGroupStamp) {
    auto d = offline("mpdu", 262);
    d->storeGroup("settings", {{"stdvnm", "rack"}, {"stpkdr", 3}});
    const double stamp = d->data()["settings"][0];
    d->clearFromCache("stdvnm");
    d->clearFromCache("nosuch");
    // The stamp is unchanged and only the one register is gone. Renewing the stamp would make the
    // remaining values look freshly read. The unknown mnemonic is ignored.
    EXPECT_EQ(d->data()["settings"], Value::array({stamp, {{"stpkdr", 3}}}));
    // A register missing from a fresh group does not count as an answer: the device would be
    // asked, and without protocols that gives nothing.
    EXPECT_FALSE(d->read("stdvnm"));
    EXPECT_EQ(d->read("stpkdr", "single", true, true), Value(3));
    d->clearAllCache();
    EXPECT_EQ(d->data(), Value::object());
}

TEST(DeviceCache, GatewayAnswersSinglesFromItsOwnCache) {
    auto g = offline("gateway", 18263);
    g->setData({{"gateway", {{"idfwvs", 18263}, {"horist", 1}}}});
    // The cache flag is false here, and still the cached value comes back: unlike the other kinds,
    // a gateway has no other source for a single register.
    EXPECT_EQ(g->read("horist", "single", false, true), Value(1));
    EXPECT_EQ(g->read("idfwvs"), Value({{"idfwvs", 18263}}));
    EXPECT_FALSE(g->read("host", "group"));
    EXPECT_FALSE(g->read("stdvnm"));
    EXPECT_EQ(g->write("stdvnm", "single", "x"), Value(false));
    // With firmware 0 the ring register is refused even though it is in the cache, since the
    // access rule comes first.
    g->setData({{"gateway", {{"idfwvs", 0}, {"horist", 1}}}});
    EXPECT_FALSE(g->read("horist"));
}

// ---- Writes without a protocol ----

TEST(DeviceWrites, NothingWithoutProtocolOrValue) {
    auto d = offline("mpdu", 262);
    EXPECT_FALSE(d->write("stdvnm", "single", "x"));
    EXPECT_FALSE(d->write("stdvnm", "single", nullptr));
    EXPECT_FALSE(d->write("idaddr", "single", 12));
    EXPECT_FALSE(d->setUnitAddress(70000));
    EXPECT_FALSE(d->setUnitAddress("x"));
    // A malformed key is reported by an exception, unlike the other setters here, which return an
    // empty or false result.
    EXPECT_THROW(d->setRC4Key("12345"), std::invalid_argument);
    try {
        // This text is exactly 16 characters long, so it is refused for not being hexadecimal and
        // not for its length.
        d->setRC4Key("not a key at all");
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Expected a hex string of length 16.");
    }
    LogCapture log;
    // One bad entry refuses the whole list, although the first entry is well formed. The second
    // password has 17 characters, and the log names the user but not the password.
    EXPECT_FALSE(d->setCredentials(Value::array({{"super", "pw"}, {"admin", std::string(17, 'x')}})));
    EXPECT_TRUE(log.contains("Invalid credentials entered for user admin"));
    // Drops the earlier lines, so that the next checks see only what the next call logs.
    log.clear();
    // An entry of three elements is no user and password pair, so its content cannot be trusted to
    // hold a name in the right place. The message gives the position instead, counted from 0: the
    // second entry is position 1.
    EXPECT_FALSE(d->setCredentials(Value::array({{"super", "pw"}, Value::array({"admin", "hidden-pw", 3})})));
    EXPECT_TRUE(log.contains("Invalid credentials entered for user at position 1"));
    EXPECT_FALSE(log.contains("hidden-pw"));
    EXPECT_FALSE(d->setCredentials("hidden-pw"));
    EXPECT_FALSE(log.contains("hidden-pw"));
    // A well-formed list passes the checks and fails only at the missing connection, which shows
    // that the entries are examined first.
    EXPECT_FALSE(d->setCredentials(Value::array({{"super", "pw"}})));
    EXPECT_TRUE(log.contains("Could not update credentials: WEBAPI not connected"));
}

// ---- Names and JSON ----

TEST(DeviceNames, UidsAndJson) {
    auto mtra = createDeviceOfType("mtra", nullptr, "10.1.2.3", 4, nullptr, std::nullopt);
    EXPECT_EQ(mtra->to_json(), Value({{"type", "mtra"}, {"ip", "10.1.2.3"}, {"unit", 4}}));
    EXPECT_EQ(Value(mtra), mtra->to_json());
    EXPECT_EQ(mtra->uid(), "10.1.2.3#4");
    EXPECT_EQ(mtra->getUid(), "10.1.2.3#4");

    auto v6 = createDeviceOfType("mpdu", nullptr, "fd00::5", 2, nullptr, std::nullopt);
    // uid() drops the colons of an IPv6 address and getUid() keeps them, so the two are
    // interchangeable for IPv4 only. Mixing them as keys would lose IPv6 devices.
    EXPECT_EQ(v6->uid(), "fd005#2");
    EXPECT_EQ(v6->getUid(), "fd00::5#2");

    auto gateway = createDeviceOfType("gateway", nullptr, "10.1.2.3", 9, nullptr, std::nullopt);
    // The unit 9 passed in is ignored: a gateway takes unit 0, and its uid follows from that.
    EXPECT_EQ(gateway->unitAddress(), 0);
    EXPECT_EQ(gateway->uid(), "10.1.2.3#0");

    AbstractDevice probe(nullptr, "10.1.2.3");
    // Without a unit address there is no uid at all, rather than one with an invented number.
    EXPECT_FALSE(probe.getUid());
    EXPECT_FALSE(probe.uid());
    EXPECT_EQ(probe.to_json(), Value({{"type", "abstract"}, {"ip", "10.1.2.3"}, {"unit", nullptr}}));
    // A null device pointer becomes a JSON null and is not dereferenced.
    EXPECT_EQ(Value(std::shared_ptr<AbstractDevice>()), Value());
}

TEST(DeviceLoad, SetsOnlyWhatIsGiven) {
    auto d = offline("mpdu", 262);
    d->setFirstInRing(true);
    d->setRingStatus(-1);
    Value cache = {{"settings", {1.0, {{"stdvnm", "a"}}}}};
    // The empty first argument must leave firstInRing as set above, while ring status and cache
    // are replaced.
    d->load(std::nullopt, std::optional<int>(3), cache);
    // Changing the caller's object after the load shows that the device holds its own copy of the
    // cache.
    cache["settings"][1]["stdvnm"] = "changed";
    EXPECT_EQ(d->firstInRing(), true);
    EXPECT_EQ(d->ring_status(), 3);
    EXPECT_EQ(d->data()["settings"][1]["stdvnm"], "a");
}

// ---- Grouping ----

TEST(Grouping, BundlesAndInterfaceDict) {
    auto make = [](const std::string& ip, int unit) {
        return createDeviceOfType("mpdu", nullptr, ip, unit, nullptr, std::nullopt);
    };
    auto a2 = make("10.0.0.9", 2), a1 = make("10.0.0.9", 1), b10 = make("10.0.0.10", 10),
         b3 = make("10.0.0.10", 3);
    // Holds a null pointer and a2 twice; neither may add an entry to the bundles or to the map.
    const std::vector<DevicePtr> input = {a2, b10, nullptr, a1, b3, a2};
    const auto bundles = bundleDevicesByCommunicator(input);
    ASSERT_EQ(bundles.size(), 2u);
    // Bundles keep the order in which addresses and devices first appear, so a2 stays ahead of a1.
    // The interface map below sorts instead.
    EXPECT_EQ(bundles[0], (std::vector<DevicePtr>{a2, a1}));
    EXPECT_EQ(bundles[1], (std::vector<DevicePtr>{b10, b3}));

    const InterfaceMap map = generateInterfaceDict(input);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, "10.0.0.10");
    const auto& first = map.begin()->second.devices;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].device, b3);
    EXPECT_EQ(first[1].device, b10);
    EXPECT_EQ(map.at("10.0.0.9").devices[0].device, a1);

    const Value asValue = interfaceDictToValue(map);
    EXPECT_EQ(asValue.begin().key(), "10.0.0.10");
    EXPECT_EQ(
        asValue["10.0.0.9"],
        Value(
            {{"devices",
              {{{"device", {{"type", "mpdu"}, {"ip", "10.0.0.9"}, {"unit", 1}}}, {"args", Value::object()}},
               {{"device", {{"type", "mpdu"}, {"ip", "10.0.0.9"}, {"unit", 2}}}, {"args", Value::object()}}}},
             {"args", Value::object()}}));
}

// ---- Device manager without traffic ----

TEST(DeviceManagerOffline, EmptyTargetsFinishAtOnce) {
    TestConfig config;
    DeviceManager manager(config);
    manager.loadInterfaces(Helper::Targets{});
    EXPECT_TRUE(manager.progress->isDone());
    ASSERT_TRUE(manager.result());
    EXPECT_EQ(manager.result()->devicesAdded, 0);
    EXPECT_EQ(manager.result()->updatedDevices, 0);
    EXPECT_FALSE(manager.result()->graphChecksumMatched);
    EXPECT_TRUE(manager.result()->unitsToRenumber.empty());
}

TEST(DeviceManagerOffline, TargetKeysThatAreNoAddressesCountAsEvaluated) {
    ScopedClockScale fast(0.01);
    TestConfig config;
    DeviceManager manager(config);
    // None of the three keys is a single address with an optional numeric unit: a pattern, a plain
    // word, and a unit that is not a number. They must still count towards the target, or the
    // progress would never be complete.
    manager.startLoadInterfaces(Value{
        {"10.1.2.*", Value::object()}, {"not-an-address", Value::object()}, {"10.1.2.3#x", Value::object()}});
    // The load runs in the background. Without this wait the loop below could look before the work
    // had begun, find nothing running and go on too early.
    manager.progress->waitForInit();
    while (manager.progress->isRunning()) sysclock().sleep(0.01);
    manager.progress->closeThreads();
    EXPECT_TRUE(manager.progress->isDone());
    EXPECT_EQ(manager.progress->getStatus()->target, 3);
    EXPECT_TRUE(manager.devices().empty());
    EXPECT_EQ(manager.result()->devicesAdded, 0);
}

class DeviceCacheFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testDir();
        graph = dir / "graph.png";
        // The content does not matter, since the image is used only through its checksum. The
        // temporary stream closes at the end of the statement, so the file is complete before
        // document() computes its sum.
        std::ofstream(graph) << "not really a png";
    }
    // Two bundles: a gateway ring and a PDU ring.
    Value document(int compat) const {
        const Value header = {{"compat", compat}, {"graph_sum", Helper::fileMD5(graph.string())}};
        // Each device is a record of eight positions: type, address, unit, a mode that matches the
        // cached ethmod or null, first in ring, ring status, the chip id as in idchip or null, and
        // the cached groups. The tests index records by these positions.
        const Value gatewayRing = Value::array(
            {Value::array(
                 {"gateway", "10.0.0.9", 0, nullptr, true, -2, nullptr, {{"gateway", {{"idfwvs", 18263}}}}}),
             Value::array(
                 {"mtrb",
                  "10.0.0.9",
                  1,
                  nullptr,
                  false,
                  -2,
                  {7, 7, 1},
                  {{"identification", {1.5, {{"idfwvs", 150}, {"idkvdt", 0}, {"idchip", {7, 7, 1}}}}}}})});
        // This record carries a key and three communities, so that the round trip can show them
        // missing from the saved file.
        const Value pduRing = Value::array({Value::array(
            {"mpdu",
             "10.0.0.10",
             1,
             5,
             true,
             -1,
             {1, 2, 3},
             {{"identification", {2.5, {{"idfwvs", 262}, {"idkvdt", 0}, {"idchip", {1, 2, 3}}}}},
              {"ethernet", {2.5, {{"ethmod", 5}}}},
              {"ipapi", {2.5, {{"iarc4k", "1234567890123456"}, {"iaport", 7783}}}},
              {"snmp",
               {2.5,
                {{"snmpv1", 1},
                 {"sncmpb", "rd-community"},
                 {"sncmpr", "wr-community"},
                 {"sncmtr", "tr-community"}}}}}})});
        // The document is a pair of header and bundles; a bundle is in turn an array of device
        // records.
        return Value::array({header, Value::array({gatewayRing, pduRing})});
    }
    void write(const Value& doc, const std::string& name = "devices.json") const {
        std::ofstream(dir / name) << doc.dump();
    }
    std::filesystem::path dir, graph;
};

TEST_F(DeviceCacheFile, RoundTripKeepsEverythingButSecrets) {
    TestConfig config;
    DeviceManager manager(config);
    write(document(6));
    manager.loadFile((dir / "devices.json").string(), graph.string());
    EXPECT_TRUE(manager.progress->isDone());
    ASSERT_TRUE(manager.result());
    EXPECT_EQ(manager.result()->devicesAdded, 3);
    EXPECT_TRUE(manager.result()->graphChecksumMatched);
    const auto devices = manager.devices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]->devType(), "gateway");
    EXPECT_EQ(devices[1]->devType(), "mtrb");
    EXPECT_EQ(devices[2]->devType(), "mpdu");
    // A bundle shares one communicator, without protocols.
    EXPECT_EQ(devices[0]->communicator, devices[1]->communicator);
    EXPECT_NE(devices[1]->communicator, devices[2]->communicator);
    for (const auto& d : devices) {
        EXPECT_FALSE(d->isOnline());
        // Loaded devices do not expire their cache. Only so can the stamps of 1.5 and 2.5 seconds,
        // long past for a wall clock, still give the answers read below.
        EXPECT_EQ(d->cacheExpire(), -1);
    }
    EXPECT_EQ(devices[2]->firstInRing(), true);
    EXPECT_EQ(devices[2]->ring_status(), -1);
    EXPECT_EQ(devices[2]->read("ethmod", "single", true, true), Value(5));
    EXPECT_EQ(devices[0]->read("idfwvs", "single", true, true), Value(18263));
    EXPECT_EQ(manager.getDevice("10.0.0.9", 1), devices[1]);
    // The address is known but the unit is not, which gives a null pointer and not another device
    // of that address.
    EXPECT_EQ(manager.getDevice("10.0.0.9", 2), nullptr);

    ASSERT_TRUE(manager.saveFile((dir / "again.json").string(), graph.string()));
    const std::string text = readFile(dir / "again.json");
    // Searches the raw text and not the parsed members, so a secret is found wherever in the file
    // it might have ended up.
    EXPECT_EQ(text.find("1234567890123456"), std::string::npos);
    EXPECT_EQ(text.find("-community"), std::string::npos);
    Value expected = document(6);
    // The path reads: bundles, second bundle, first device, cached groups, then the register
    // object behind the group's stamp.
    expected[1][1][0][7]["ipapi"][1].erase("iarc4k");
    for (const char* community : {"sncmpb", "sncmpr", "sncmtr"})
        expected[1][1][0][7]["snmp"][1].erase(community);
    // Apart from the erased secrets the documents must be equal, stamps and checksum included, so
    // saving does not renew the age of the data.
    EXPECT_EQ(Value::parse(text), expected);
    // No name with ".tmp" may be left in the directory once a save has succeeded.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

    // Without a graph image the sum is null and nothing matches.
    ASSERT_TRUE(manager.saveFile((dir / "nograph.json").string()));
    EXPECT_TRUE(Value::parse(readFile(dir / "nograph.json"))[0]["graph_sum"].is_null());
    DeviceManager other(config);
    // A missing image only clears the checksum match; the devices are loaded all the same, as the
    // comparison of the serialized results shows.
    other.loadFile((dir / "again.json").string(), (dir / "missing.png").string());
    EXPECT_TRUE(other.progress->isDone());
    EXPECT_FALSE(other.result()->graphChecksumMatched);
    EXPECT_EQ(other.getResultSerialized(), manager.getResultSerialized());
}

TEST_F(DeviceCacheFile, IncompatibleOrBrokenFilesAreRefused) {
    TestConfig config;
    DeviceManager manager(config);
    write(document(6));
    // Fills the manager first, so that the loop can show that a refused file leaves the devices
    // already loaded in place.
    manager.loadFile((dir / "devices.json").string());
    ASSERT_EQ(manager.devices().size(), 3u);

    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"compat5.json", document(5).dump()},
        {"nocompat.json", Value::array({Value::object(), Value::array()}).dump()},
        {"notjson.json", "[{\"compat\": 6}, ["},
        {"missing.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // missing.json is deliberately not written, so that case covers a file that cannot be
        // opened. Its empty text is unused.
        if (c.name != "missing.json") std::ofstream(dir / c.name) << c.text;
        LogCapture log;
        // Clears the aborted state left by the previous case; otherwise the check below could pass
        // without this load having done anything. Only the progress is reset, and the devices
        // stay.
        manager.progress->reset();
        manager.loadFile((dir / c.name).string());
        EXPECT_TRUE(manager.progress->isAborted());
        EXPECT_TRUE(log.contains("Incompatible save file"));
        EXPECT_EQ(manager.devices().size(), 3u);
        EXPECT_EQ(manager.result()->devicesAdded, 0);
    }
}

TEST_F(DeviceCacheFile, BadRecordsAreSkippedAndTheLoadEndsInError) {
    ScopedClockScale fast(0.01);
    TestConfig config;
    DeviceManager manager(config);
    Value doc = document(6);
    // The two bad records fail for different reasons: this one is a position short of eight, the
    // next has all eight but names an unknown kind.
    doc[1][1].push_back(
        Value::array({"mpdu", "10.0.0.10", 2, nullptr, false, nullptr, nullptr}));  // 7 positions
    doc[1][1].push_back(Value::array({"toaster", "10.0.0.10", 3, nullptr, false, nullptr, nullptr, {}}));
    write(doc);
    LogCapture log;
    manager.startLoadFile((dir / "devices.json").string());
    manager.progress->waitForInit();
    while (manager.progress->isRunning()) sysclock().sleep(0.01);
    manager.progress->closeThreads();
    // The load ends in error even though the good records were kept, so callers must not take an
    // error to mean that no devices were loaded.
    EXPECT_TRUE(manager.progress->isError());
    EXPECT_TRUE(log.contains("File load error, skipping device"));
    EXPECT_EQ(manager.devices().size(), 3u);
}

TEST_F(DeviceCacheFile, ResultForms) {
    TestConfig config;
    DeviceManager manager(config);
    write(document(6));
    manager.loadFile((dir / "devices.json").string());
    // getResult() returns a variant whose type depends on the name passed: "raw" gives the device
    // list, "serialized" a Value, and no name or an unknown one the interface map. std::get throws
    // if the form is not the one expected.
    const auto raw = std::get<std::vector<DevicePtr>>(manager.getResult("raw"));
    EXPECT_EQ(raw, manager.devices());
    const auto byDefault = std::get<InterfaceMap>(manager.getResult());
    const auto byOther = std::get<InterfaceMap>(manager.getResult("anything"));
    EXPECT_EQ(interfaceDictToValue(byDefault), interfaceDictToValue(byOther));
    EXPECT_EQ(byDefault.begin()->first, "10.0.0.10");
    // The second argument limits the output to the devices given, here only the "mpdu", so one
    // bundle with one record comes back instead of two bundles.
    const auto serialized = std::get<Value>(manager.getResult("serialized", std::vector<DevicePtr>{raw[2]}));
    ASSERT_EQ(serialized.size(), 1u);
    EXPECT_EQ(serialized[0][0][0], "mpdu");
    EXPECT_EQ(serialized[0][0][3], 5);
    EXPECT_EQ(serialized[0][0][6], Value({1, 2, 3}));

    // Unlike progress->reset(), this drops the devices and the result as well, and the progress
    // has no state afterwards.
    manager.reset();
    EXPECT_TRUE(manager.devices().empty());
    EXPECT_FALSE(manager.result());
    EXPECT_FALSE(manager.progress->getState());
}
