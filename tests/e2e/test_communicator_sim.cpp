// The communicator against kvst-sim over real sockets: client set-up, the protocol walk with its
// fall-through, failure counting and downshift, scope tests, ring scans, gateways, address
// changes and restarts. Every master of this file lives on 127.0.42.x.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/config_provider.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "sim/simulator.h"
#include "tests/support/sim_scenario.h"
#include "tests/support/test_config.h"

using namespace hlapi;
using kvst::sim::Faults;
using kvst::sim::Master;
using kvst::sim::Simulator;

namespace {

// masterSpec() gives this key to the simulated master and params() gives it to the communicator,
// so the two agree unless a test changes one side. The log test also searches every captured line
// for it literally.
constexpr const char* KEY = "4242424242424242";

// The library's own settings store in a directory of this test, holding the given values.
std::unique_ptr<HLAPI> settings(const Value& values, const std::string& tag = "") {
    return kvst::testing::testSettings(values, tag);
}

namespace scenario = kvst::testing::scenario;

Value unitSpec(const std::string& kind, int address, const std::string& hwid) {
    return scenario::unit(kind, address, hwid);
}

// The web login here has to match the defaults of params(). The wrong-password test departs from
// it on purpose, on the client side only.
Value masterSpec(const std::string& address, Value units, bool gateway = false) {
    return scenario::Master(address, std::move(units))
        .ipapi(KEY)
        .webapi("admin", "s3cret-pass")
        .with("gateway", gateway);
}

// Each test gets a running simulator, a settings store and a shortcut to the master. Communicators
// receive the raw config pointer, so they must be gone before start() replaces the store. Tests
// keep them as locals, which are destroyed before the fixture's members.
class CommunicatorSim : public ::testing::Test {
protected:
    // SetUp() calls this once. A test that needs another ring calls sim.reset() and then start()
    // again, which replaces the simulator, the master pointer and the settings together.
    void start(Value masterEntry) {
        // Copied out first because the next line moves masterEntry away.
        const std::string address = masterEntry["address"];
        sim = std::make_unique<Simulator>(Value{{"masters", {std::move(masterEntry)}}});
        sim->start();
        master = &sim->master(address);
        // The port is taken from the running master. The time-outs are in seconds of the library's
        // clock, so a ScopedClockScale in a test shortens them: 12 s of scan silence at scale 0.01
        // is 120 ms.
        config = settings({{"ipapi_port", master->ipapiPort()},
                           {"ipapi_timeout", 5},
                           {"webapi_timeout", 5},
                           {"downshift_tries", 5},
                           {"scan_timeout", 12}});
    }
    void SetUp() override {
        // Tests depend on this exact ring: addresses 1 to 3 are taken, 4 is free, and the hardware
        // ids are distinct. Adding a unit changes the expected scan lists and the counts in the
        // log lines.
        start(masterSpec("127.0.42.1", {unitSpec("mpdu", 1, "42-1-1"), unitSpec("mtrb", 2, "42-1-2"),
                                        unitSpec("mpdu", 3, "42-1-3")}));
    }
    Value params(const std::string& pass = "s3cret-pass") const {
        return scenario::params(*master, KEY, "admin", pass);
    }
    // An empty order leaves the choice to the communicator, which then starts with WEBAPI before
    // IPAPI. A null p stands for the default parameters, so a communicator without connection
    // parameters cannot be made here; tests construct that one directly.
    std::unique_ptr<Communicator> make(std::vector<std::string> order = {}, Value p = Value()) {
        return std::make_unique<Communicator>(config.get(), master->address(), p.is_null() ? params() : p,
                                              std::move(order));
    }
    // Both halves are replaced on each call. setFaults({}) therefore ends every earlier fault, and
    // passing only web faults also resets the IPAPI ones.
    void setFaults(const kvst::sim::WebapiFaults& w, const kvst::sim::IpapiFaults& i = {}) {
        Faults f;
        f.webapi = w;
        f.ipapi = i;
        master->setFaults(f);
    }
    // Sums what the master received over both protocols. An unchanged sum across a call shows that
    // neither was used.
    size_t traffic() const { return master->receivedWebRequests().size() + master->receivedFrames().size(); }

    std::unique_ptr<Simulator> sim;
    // Not owned: it points into *sim, so it dangles after sim.reset() until start() sets it again.
    Master* master = nullptr;
    std::unique_ptr<HLAPI> config;
};

using Order = std::vector<std::string>;

// The ring scans below run in real time with a scan time-out of their own. A scan that must see
// an answer gets ANSWER_WAIT, long enough for a loaded machine (and paid in full where the scan
// then waits for the silence); one that must end in silence gets SILENCE_WAIT, as nothing can be
// missed by keeping it short.
constexpr double ANSWER_WAIT = 2;
constexpr double SILENCE_WAIT = 0.2;

}  // namespace

TEST_F(CommunicatorSim, ClientsAreSetUpInOrderAndOnlyWhenWanted) {
    LogCapture log;
    auto both = make();
    EXPECT_TRUE(log.contains("Setting up protocols for 127.0.42.1"));
    EXPECT_EQ(both->whichProtocols(), (Order{"WEBAPI", "IPAPI"}));
    EXPECT_EQ(both->protocol_order, ConfigProvider::DEFAULT_PROTOCOL_ORDER);
    // getProtocol() returns a variant: the alternative held tells which client it is, and
    // std::monostate means there is none by that name.
    EXPECT_TRUE(std::holds_alternative<WEBAPIProtocol*>(both->getProtocol("WEBAPI")));
    EXPECT_TRUE(std::holds_alternative<IPAPIProtocol*>(both->getProtocol("IPAPI")));

    Value noWeb = params();
    noWeb["dontUse"] = {"WEBAPI"};
    EXPECT_EQ(make({}, noWeb)->whichProtocols(), (Order{"IPAPI"}));
    EXPECT_EQ(make({"IPAPI"})->whichProtocols(), (Order{"IPAPI"}));
    // A client whose handshake or connection test fails is not kept.
    Value deadWeb = params();
    deadWeb["webapi_port"] = 9;
    auto ipOnly = make({}, deadWeb);
    EXPECT_EQ(ipOnly->whichProtocols(), (Order{"IPAPI"}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ipOnly->getProtocol("WEBAPI")));

    // A key that cannot be one fails the construction.
    Value badKey = params();
    badKey["ipapi_key"] = "123";
    EXPECT_THROW(make({}, badKey), std::invalid_argument);

    // Without connection parameters there is nothing to talk through.
    Communicator cached(config.get(), master->address());
    EXPECT_FALSE(cached.hasProtocol());
    EXPECT_TRUE(cached.read("idfwvs", "single", 1).noValue());
    // With no client at all, even an unknown mnemonic gives "no value". With a client present the
    // same read gives false, as RefusedValuesAndUnknownMnemonicsAskNoProtocol checks.
    EXPECT_TRUE(cached.read("nosuch", "single", 1).noValue());
}

// downshift_tries is 5 and the order changes only when the count goes above it. Failures 1 to 5
// leave WEBAPI first, and failure 6 moves it to the end. The count is not cleared by the move: it
// reads 6 afterwards.
TEST_F(CommunicatorSim, SixWebapiFailuresMoveItBehindIpapiWhileReadsFallThrough) {
    auto c = make();
    kvst::sim::WebapiFaults broken;
    broken.status = 500;
    setFaults(broken);
    LogCapture log;
    for (int i = 1; i <= 6; ++i) {
        auto r = c->read("idfwvs", "single", 1);
        ASSERT_TRUE(r.ok()) << i;  // every read, the sixth included, is answered through IPAPI
        EXPECT_EQ(r.value, (Value{{"idfwvs", 262}}));
        EXPECT_EQ(c->consecutiveFails["WEBAPI"], i);
        EXPECT_EQ(c->protocol_order, (i < 6 ? Order{"WEBAPI", "IPAPI"} : Order{"IPAPI", "WEBAPI"})) << i;
    }
    EXPECT_TRUE(log.contains("Read single idfwvs @ 127.0.42.1 unit 1 with WEBAPI"));
    EXPECT_TRUE(log.contains("-> Fail, trying next protocol"));
    EXPECT_TRUE(log.contains("-> Success, result = {\"idfwvs\":262}"));
    EXPECT_TRUE(log.contains("Decreasing WEBAPI priority in protocol order for 127.0.42.1"));
    EXPECT_EQ(c->consecutiveFails["IPAPI"], 0);

    // Back in order: a WEBAPI success clears its count (the order stays as it is).
    setFaults({});
    // Without this, IPAPI would still be first and answer the read itself. WEBAPI would not be
    // asked, and its count would stay at 6.
    c->setProtocolOrder({"WEBAPI", "IPAPI"});
    EXPECT_TRUE(c->read("idfwvs", "single", 1).ok());
    EXPECT_EQ(c->consecutiveFails["WEBAPI"], 0);
}

// A protocol passed over because the register is outside its scope counts as having failed,
// although nothing was sent through it. Six such reads are enough to demote IPAPI, just as six
// HTTP errors demote WEBAPI.
TEST_F(CommunicatorSim, WebapiOnlyRegisterDemotesIpapiWhenItIsFirst) {
    auto c = make({"IPAPI", "WEBAPI"});
    LogCapture log;
    for (int i = 1; i <= 6; ++i) {
        auto r = c->read("etcip4", "single", 1);
        ASSERT_TRUE(r.ok()) << i;
        EXPECT_TRUE(r.value.contains("etcip4"));
    }
    EXPECT_TRUE(log.contains("-> Not readable by IPAPI not in WEBAPI"));
    EXPECT_EQ(c->protocol_order, (Order{"WEBAPI", "IPAPI"}));
    // The group has no register IPAPI may read either.
    log.clear();
    // The loop above left WEBAPI first, where it would answer the group at once and the IPAPI
    // refusal would not be logged.
    c->setProtocolOrder({"IPAPI", "WEBAPI"});
    auto g = c->read("ethernet", "group", 1);
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(log.contains("-> Group ethernet not readable by IPAPI"));
}

TEST_F(CommunicatorSim, TimeoutFallsThroughAndNeverLeavesTheCommunicator) {
    // The clients are set up in real time. Then the WEBAPI time-out of 5 s is 250 ms and its 20 s
    // latency 1 s, while the IPAPI answer that must come gets 100 s = 5 s.
    config->writeConfig({{"ipapi_timeout", 100}});
    auto c = make();
    auto webOnly = make({"WEBAPI"});
    ScopedClockScale fast(0.05);
    kvst::sim::WebapiFaults slow;
    slow.latency = 20;
    setFaults(slow);
    LogCapture log;
    auto r = c->read("idfwvs", "single", 1);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(log.contains("TIMEOUT, trying next protocol"));
    EXPECT_EQ(c->consecutiveFails["WEBAPI"], 0);

    auto none = webOnly->read("idfwvs", "single", 1);
    EXPECT_TRUE(none.noValue());
    auto w = webOnly->write("stdvnm", "single", 1, "rack");
    EXPECT_TRUE(w.noValue());
    EXPECT_EQ(webOnly->consecutiveFails["WEBAPI"], 0);
    setFaults({});
}

TEST_F(CommunicatorSim, RefusedValuesAndUnknownMnemonicsAskNoProtocol) {
    auto c = make();
    // Taken after make(), since setting up the clients causes traffic of its own.
    const size_t before = traffic();
    LogCapture log;
    auto wrongType = c->write("stpkdr", "single", 1, "5");
    // False means the request itself was refused, while "no value" means no protocol could answer.
    // Callers can tell the two apart, so these checks must not be loosened to !ok().
    EXPECT_TRUE(wrongType.isFalse());
    EXPECT_TRUE(log.contains("-> wrong data type"));
    EXPECT_TRUE(c->write("nosuch", "single", 1, 5).isFalse());
    EXPECT_TRUE(log.contains("-> Invalid mnemonic"));
    EXPECT_TRUE(c->read("nosuch", "single", 1).isFalse());
    EXPECT_TRUE(log.contains("-> Invalid Mnemonic"));
    EXPECT_EQ(traffic(), before);
}

TEST_F(CommunicatorSim, CurrentTransformerRatioOfAPowerMeterIsWrittenThroughIpapi) {
    auto c = make();
    Value ratios = Value::array();
    // The values run 1 to 5 over and over, ending with 4 at index 53. A write that is cut short or
    // shifted by one place would not compare equal to them below.
    for (int i = 0; i < 54; ++i) ratios.push_back(i % 5 + 1);
    const size_t webBefore = master->receivedWebRequests().size();
    LogCapture log;
    // The override table replaces the register's definition for this call only. In it stomct is
    // outside WEBAPI's scope, so the walk passes on to IPAPI without a web request.
    auto w = c->write("stomct", "single", 2, ratios, &powerMeterRegisterOverrides());
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value, true);
    EXPECT_TRUE(log.contains("-> Not writable by WEBAPI not in DATABUS, IPAPI, SNMP, MODBUS, DATABUS_INFRA"));
    EXPECT_EQ(master->receivedWebRequests().size(), webBefore);
    EXPECT_EQ(master->unitForAddress(2)->value("stomct"), ratios);
    // Skipping WEBAPI for scope reasons counts against it like any other failure.
    EXPECT_EQ(c->consecutiveFails["WEBAPI"], 1);
    // Without the override the same register goes through WEBAPI.
    EXPECT_TRUE(c->write("stomct", "single", 2, ratios).ok());
    EXPECT_GT(master->receivedWebRequests().size(), webBefore);
}

TEST_F(CommunicatorSim, GroupsAreReadWithOverridesAndWrittenThroughWebapiOnly) {
    auto c = make();
    auto g = c->read("identification", "group", 3);
    ASSERT_TRUE(g.ok());
    // The hardware id given as text in the master's spec, 42-1-3, comes back from the register as
    // three numbers.
    EXPECT_EQ(g.value["idchip"], (Value{42, 1, 3}));
    EXPECT_EQ(g.value["idaddr"], 3);

    Value values = {{"stdvnm", "rack three"}, {"stpkdr", 70000}, {"stdvlc", "row 2"}};
    auto w = c->write("settings", "group", 3, values);
    // A group write is ok as a whole even when some of its registers were not written. The outcome
    // of each one is in the returned object, so ok() alone does not prove that a value arrived.
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value["stdvnm"], true);
    EXPECT_EQ(w.value["stdvlc"], true);
    EXPECT_EQ(w.value["stpkdr"], false);       // refused by the value check, never sent
    EXPECT_FALSE(w.value.contains("swocst"));  // not of this group
    EXPECT_EQ(w.value["stomcm"], false);       // no value given: not written
    EXPECT_EQ(master->unitForAddress(3)->value("stdvnm"), "rack three");

    auto ipOnly = make({"IPAPI"});
    // With IPAPI as the only client a group write throws instead of returning a failed result, so
    // callers need WEBAPI or a handler.
    EXPECT_ANY_THROW(ipOnly->write("settings", "group", 3, values));
}

TEST_F(CommunicatorSim, DisabledWebapiIsDroppedWhenNothingIsLeft) {
    auto c = make({"WEBAPI"}, params("wrong-password"));
    // A wrong password does not show during set-up: the client is kept, and the first real request
    // brings the refusal that disables it.
    ASSERT_TRUE(c->hasProtocol());
    LogCapture log;
    EXPECT_TRUE(c->read("idfwvs", "single", 1).noValue());
    EXPECT_TRUE(log.contains("-> Disabled protocol WEBAPI for 127.0.42.1"));
    EXPECT_TRUE(log.contains("-> No protocols available for read @ 127.0.42.1 data = "));
    EXPECT_FALSE(c->hasProtocol());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c->getProtocol("WEBAPI")));

    // Set up again with the right password, the client is back.
    c->connection_params["webapi_pass"] = "s3cret-pass";
    // Changing connection_params has no effect on clients by itself; they are built from it again
    // only here.
    c->reinitProtocols();
    EXPECT_TRUE(c->hasProtocol());
    EXPECT_TRUE(c->read("idfwvs", "single", 1).ok());
}

TEST_F(CommunicatorSim, TwoCommunicatorsKeepTheirOwnOrder) {
    auto a = make();
    auto b = make();
    // Called directly, the shift needs no failures first. The order belongs to each object, so b
    // keeps the default although both share one settings store.
    a->protocolOrderDownShift("WEBAPI");
    EXPECT_EQ(a->protocol_order, (Order{"IPAPI", "WEBAPI"}));
    EXPECT_EQ(b->protocol_order, (Order{"WEBAPI", "IPAPI"}));
    a->protocolOrderDownShift("WEBAPI");  // last already: stays
    EXPECT_EQ(a->protocol_order, (Order{"IPAPI", "WEBAPI"}));
}

TEST_F(CommunicatorSim, RebootUnitsInTheOrderGiven) {
    auto c = make();
    // Drops the requests made while setting up the clients, because the list of paths is compared
    // whole.
    master->clearReceived();
    auto r = c->rebootUnits({4, 2, 1});  // there is no unit 4: its write fails, the rest go on
    ASSERT_TRUE(r.ok());
    // The result stays true although unit 4 could not be written, so it does not tell whether each
    // unit restarted.
    EXPECT_EQ(r.value, true);
    std::vector<std::string> paths;
    for (const auto& q : master->receivedWebRequests()) paths.push_back(q.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/databus/4/register/rsboot", "/databus/2/register/rsboot",
                                               "/databus/1/register/rsboot"}));
    EXPECT_EQ(master->unitForAddress(2)->restartCount(), 1u);

    Communicator none(config.get(), master->address());
    EXPECT_TRUE(none.rebootUnits({1}).noValue());
}

TEST_F(CommunicatorSim, UnitAddressChangesByHardwareId) {
    auto ip = make({"IPAPI", "WEBAPI"});
    LogCapture log;
    EXPECT_TRUE(ip->setUnitAddress("42-1-3", 9).ok());
    EXPECT_TRUE(log.contains("setUnitAddress using IPAPI 42-1-3 9"));
    EXPECT_EQ(master->unitByHardwareId("42-1-3")->address(), 9);

    auto web = make({"WEBAPI"});
    // The id may also be given as three numbers, which mean the same unit as the text form. The
    // unit is found by that id, so its move to address 9 just before does not matter.
    EXPECT_TRUE(web->setUnitAddress(std::array<uint16_t, 3>{42, 1, 3}, 10).ok());
    EXPECT_TRUE(log.contains("setUnitAddress using WEBAPI 42-1-3 10 "));
    EXPECT_EQ(master->receivedWebRequests().back().path, "/address/42-1-3");
    EXPECT_EQ(master->unitByHardwareId("42-1-3")->address(), 10);
}

TEST_F(CommunicatorSim, KeysPasswordsAndCommunitiesNeverReachTheLog) {
    // Debug level lets the most detailed messages through to the capture, and the capture starts
    // before make() so that the set-up is covered too.
    Logger::root().setLevel(LogLevel::Debug);
    LogCapture log;
    auto c = make();
    const std::string newKey = "1111222233334444";
    EXPECT_TRUE(c->write("iarc4k", "single", 1, newKey).ok());  // WEBAPI only
    // The register write changed the master's real key. From here on two keys are in play, and the
    // loop at the end looks for both.
    EXPECT_EQ(master->key(), newKey);
    auto r = c->read("ipapi", "group", 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value["iarc4k"], newKey);
    c->write("ipapi", "group", 1, Value{{"iaenab", 1}, {"iarc4k", newKey}});
    // Proves that the write was logged with its value masked. Without this check the searches
    // below would also pass if nothing had been logged.
    EXPECT_TRUE(log.contains("data: \"***\" with WEBAPI"));
    // The SNMP communities open the unit to SNMP as a password does.
    const std::vector<std::pair<std::string, std::string>> communities = {
        {"sncmpb", "rd-community"}, {"sncmpr", "wr-community"}, {"sncmtr", "tr-community"}};
    for (const auto& [mnemonic, community] : communities)
        EXPECT_TRUE(c->write(mnemonic, "single", 1, community).ok());
    auto snmp = c->read("snmp", "group", 1);
    ASSERT_TRUE(snmp.ok());
    EXPECT_EQ(snmp.value["sncmpr"], "wr-community");
    EXPECT_TRUE(c->read("sncmtr", "single", 1).ok());
    for (const auto& line : log.lines()) {
        for (const auto& community : communities)
            EXPECT_EQ(line.find(community.second), std::string::npos) << line;
        EXPECT_EQ(line.find(newKey), std::string::npos) << line;
        EXPECT_EQ(line.find(KEY), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
    }
}

// ---------------------------------------------------------------------------------------------
// Ring scans

TEST_F(CommunicatorSim, GatewayRingWithSharedAndMissingAddresses) {
    sim.reset();
    start(masterSpec(
        "127.0.42.2",
        {unitSpec("mpdu", 3, "7-7-1"), unitSpec("mpdu", 0, "1-2-3"), unitSpec("mpdu", 3, "7-7-3")}, true));
    config->writeConfig({{"scan_timeout", ANSWER_WAIT}});  // a gateway has no count: the silence ends it
    auto c = make({"IPAPI", "WEBAPI"});
    EXPECT_TRUE(c->isGateway());
    LogCapture log;
    auto r = c->scan();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, (Value{"gateway", "7-7-1", "1-2-3", "7-7-3"}));
    EXPECT_TRUE(log.contains("Scanning 127.0.42.2 using IPAPI (t=2)"));
    EXPECT_TRUE(log.contains("127.0.42.2 is a gateway."));
    EXPECT_TRUE(log.contains("Got 3 response frames"));

    // Only IPAPI can tell a gateway.
    EXPECT_FALSE(make({"WEBAPI"})->isGateway());
}

// A gateway that serves the WEBAPI as well answers the ring scan there with its ring alone; the
// IPAPI client still tells that it is a gateway, and the marker comes first as after an IPAPI
// scan. Without an IPAPI client nothing can tell.
TEST_F(CommunicatorSim, GatewayServingWebapiIsRecognisedWhenWebapiAnswersTheScan) {
    sim.reset();
    start(masterSpec("127.0.42.6", {unitSpec("mtrb", 1, "6-6-1"), unitSpec("mpdu", 2, "6-6-2")}, true));
    auto c = make();
    ASSERT_EQ(c->whichProtocols(), (Order{"WEBAPI", "IPAPI"}));
    master->clearReceived();
    LogCapture log;
    auto r = c->scan();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, (Value{"gateway", 1, 2}));
    EXPECT_TRUE(log.contains("Scanning 127.0.42.6 using WEBAPI (t=12)"));
    EXPECT_TRUE(log.contains("127.0.42.6 is a gateway."));
    const auto frames = master->receivedFrames();
    EXPECT_TRUE(std::none_of(frames.begin(), frames.end(), [](const auto& f) { return f.command == 0x90; }));

    auto webOnly = make({"WEBAPI"});
    r = webOnly->scan();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, (Value{1, 2}));
}

// A scan that names no unit says why, per protocol tried.
TEST_F(CommunicatorSim, RingScanThatNamesNoUnitSaysWhy) {
    kvst::sim::IpapiFaults silent, refusing;
    silent.noScanReply = true;
    refusing.nakBroadcastScan = true;
    kvst::sim::WebapiFaults broken;
    broken.status = 500;
    broken.pathContains = "/scan";
    const struct Case {
        const char* what;
        Order order;
        kvst::sim::WebapiFaults web;
        kvst::sim::IpapiFaults ip;
        const char* failure;
        double scanTimeout;  // the refusal and the server's error must be seen
    } cases[] = {
        {"silence", {"IPAPI"}, {}, silent, "no answer", SILENCE_WAIT},
        {"refusal", {"IPAPI"}, {}, refusing, "NAK", ANSWER_WAIT},
        {"server error", {"WEBAPI"}, broken, {}, "HTTP 500", ANSWER_WAIT},
        {"both", {"WEBAPI", "IPAPI"}, broken, silent, "WEBAPI: HTTP 500; IPAPI: no answer", ANSWER_WAIT},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        config->writeConfig({{"scan_timeout", k.scanTimeout}});
        setFaults(k.web, k.ip);
        auto c = make(k.order);
        ASSERT_EQ(c->whichProtocols().size(), k.order.size());
        EXPECT_TRUE(c->scan().noValue());
        EXPECT_EQ(c->scanFailure(), k.failure);
    }
    setFaults({}, {});
    auto c = make();
    ASSERT_TRUE(c->scan().ok());
    EXPECT_EQ(c->scanFailure(), "");
}

TEST_F(CommunicatorSim, SilentIpapiScanFallsBackToWebapi) {
    sim.reset();
    start(masterSpec("127.0.42.3", {unitSpec("mpdu", 5, "8-8-1"), unitSpec("mpdu", 6, "8-8-2")}));
    auto c = make({"IPAPI", "WEBAPI"});
    EXPECT_FALSE(c->isGateway());
    kvst::sim::IpapiFaults wrongKey;
    wrongKey.wrongKey = true;  // answers nobody can read: no answers at all
    setFaults({}, wrongKey);
    LogCapture log;
    // Every wait of the IPAPI scan ends in a time-out, scaled; the WEBAPI scan after it gets its
    // 12 s in real time, so that a loaded machine cannot make the fallback's reply miss a scaled
    // time-out. The clients above were set up in real time for the same reason.
    ScopedClockScale fast(0.01);
    const int sink = logger().addSink([](LogLevel, const std::string& line) {
        if (line.rfind("Scanning 127.0.42.3 using WEBAPI", 0) == 0) sysclock().setScale(1);
    });
    auto r = c->scan();
    logger().removeSink(sink);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, (Value{5, 6}));
    EXPECT_TRUE(log.contains("Scanning 127.0.42.3 using WEBAPI (t=12)"));
    EXPECT_EQ(c->consecutiveFails["IPAPI"], 1);
    EXPECT_EQ(c->consecutiveFails["WEBAPI"], 0);
}

// Whether the master was asked for its count of units (honruf, at 40000) before the broadcast.
bool askedForCount(const Master& m) {
    const auto frames = m.receivedFrames();
    auto scan = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.command == 0x90; });
    return std::any_of(frames.begin(), scan, [](const auto& f) { return f.start == 40000; });
}

TEST_F(CommunicatorSim, RingScanEndsOnceTheCountedUnitsAnswered) {
    auto c = make({"IPAPI"});  // in real time: the count ends the scan long before the 12 s
    master->clearReceived();
    LogCapture log;
    auto r = c->scan();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, (Value{1, 2, 3}));
    EXPECT_TRUE(askedForCount(*master));
    EXPECT_TRUE(log.contains("Last ring scan of 127.0.42.1 found 3 units"));
    EXPECT_TRUE(log.contains("Broadcast to 127.0.42.1 ended early: the 3 answers the master counted came"));

    // Turned off, the scan asks for no count and waits for the silence.
    config->writeConfig({{"scan_early_end", 0}, {"scan_timeout", ANSWER_WAIT}});
    master->clearReceived();
    log.clear();
    r = c->scan();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, (Value{1, 2, 3}));
    EXPECT_FALSE(askedForCount(*master));
    EXPECT_FALSE(log.contains("ended early"));
}

TEST_F(CommunicatorSim, StaleCountKeepsTheScanGoingUntilSilence) {
    // Real time, so that the grace after the counted answers (at least a tenth of a second) is
    // long next to the moments between the simulator's answers even on a loaded machine.
    config->writeConfig({{"scan_timeout", 1}});
    // The count is 3 - 1 = 2. The third answer arrives within the grace period and shows the count
    // to be stale, so the scan goes back to waiting for silence.
    master->setUnitsAddedAfterScan(1);  // the count says 2; the ring holds 3
    auto c = make({"IPAPI"});
    LogCapture log;
    auto r = c->scan();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, (Value{1, 2, 3}));
    EXPECT_TRUE(log.contains("Last ring scan of 127.0.42.1 found 2 units"));
    EXPECT_TRUE(log.contains("Got 3 response frames"));
    EXPECT_FALSE(log.contains("ended early"));
}

TEST_F(CommunicatorSim, CountThatCannotBeReadFallsBackToTheSilence) {
    struct Case {
        const char* what;
        bool gateway;             // a gateway answers idfwvs only: no count at all
        unsigned addedAfterScan;  // 3 of 3: the master counts 0, which says nothing
        Value units;
    };
    const Case cases[] = {
        {"gateway", true, 0, Value{"gateway", 1, 2, 3}},
        {"count 0", false, 3, Value{1, 2, 3}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        sim.reset();
        start(masterSpec(
            "127.0.42.5",
            {unitSpec("mpdu", 1, "5-5-1"), unitSpec("mpdu", 2, "5-5-2"), unitSpec("mpdu", 3, "5-5-3")},
            k.gateway));
        master->setUnitsAddedAfterScan(k.addedAfterScan);
        config->writeConfig({{"scan_timeout", ANSWER_WAIT}});
        auto c = make({"IPAPI"});
        LogCapture log;
        auto r = c->scan();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value, k.units);
        EXPECT_TRUE(
            log.contains("Units found by the last ring scan of 127.0.42.5 unknown: waiting for silence"));
        EXPECT_FALSE(log.contains("ended early"));
    }
}

TEST(CommunicatorUnits, ScanListRules) {
    // A third unit on an address two earlier ones shared finds no number left and keeps it.
    const Value list = Communicator::addScannedUnits(
        Value::array(), {{3, "1-1-1"}, {0, "1-2-3"}, {3, "1-1-3"}, {4, "1-1-4"}, {3, "1-1-5"}});
    // The first 3 is entered as a number. When "1-1-3" also reports 3, that entry turns into
    // "1-1-1" and the newcomer is added by its id. Address 0 goes in by id at once. For "1-1-5"
    // the list holds no number 3 any more, so 3 is entered again.
    EXPECT_EQ(list, (Value{"1-1-1", "1-2-3", "1-1-3", 4, 3}));
    // Entries already in the list are kept, and text such as the gateway marker is not taken for
    // an address.
    EXPECT_EQ(Communicator::addScannedUnits(Value{"gateway"}, {{1, "a"}, {1, "b"}}),
              (Value{"gateway", "a", "b"}));
}

TEST(CommunicatorUnits, ScopeTests) {
    const Register& etcip4 = *RegisterHelper::registerLookup("etcip4");
    EXPECT_FALSE(Communicator::mayRead(etcip4, "IPAPI"));
    EXPECT_TRUE(Communicator::mayRead(etcip4, "WEBAPI"));
    const Register& idfwvs = *RegisterHelper::registerLookup("idfwvs");
    EXPECT_TRUE(Communicator::mayRead(idfwvs, "IPAPI"));
    EXPECT_FALSE(Communicator::mayWrite(idfwvs, "WEBAPI"));
    const Register& cfnrne = *RegisterHelper::registerLookup("cfnrne");  // Write ALL, access "-"
    EXPECT_FALSE(Communicator::mayWrite(cfnrne, "IPAPI"));
    // The override turns the write scope round, IPAPI yes and WEBAPI no, which is what sends the
    // power meter's ratios through IPAPI in the test further up.
    const Register& stomct = powerMeterRegisterOverrides().at("stomct");
    EXPECT_TRUE(Communicator::mayWrite(stomct, "IPAPI"));
    EXPECT_FALSE(Communicator::mayWrite(stomct, "WEBAPI"));
}
