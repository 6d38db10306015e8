// validateWrite: the write plan and every refusal of an imported write scheme, over devices
// identified on a simulated site (the access checks need live protocols). Nothing is written.
// Masters of this file: 127.0.61.11 (mPDU ring with a zPDU, IPAPI and WEBAPI as admin) and
// 127.0.61.12 (WEBAPI only). Every port is ephemeral, so that the test cases of this file can run
// in parallel processes.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <map>

#include "hlapi/clock.h"
#include "hlapi/device_manager.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/managers/multi_read_write.h"
#include "sim/simulator.h"

using namespace hlapi;

namespace {

// The simulated hybrid master takes this text as its key and the interface loaded for it takes the
// same text as "ipapi_key", so both ends of the IPAPI link agree.
constexpr const char* KEY = "6161616161616161";
const std::string HYBRID = "127.0.61.11";
const std::string WEBONLY = "127.0.61.12";

// The address becomes the part of the uid after "#": the unit with address 4 on HYBRID is looked
// up as HYBRID + "#4".
Value unit(const std::string& kind, int address, const std::string& hwid) {
    return {{"kind", kind}, {"address", address}, {"hardware_id", hwid}};
}

// A list holding one account. Its name and password must stay equal to those in webParams, because
// the simulator checks logins against this list.
Value admin() {
    return Value::array({{{"userid", 2}, {"user", "admin"}, {"password", "admin-pass"}}});
}

// The port is a parameter because it is ephemeral and can be read only from the simulator.
Value webParams(int port) {
    return {{"webapi_port", port}, {"webapi_user", "admin"}, {"webapi_pass", "admin-pass"}};
}

// One simulated site serves the whole suite: SetUpTestSuite starts the simulator, writes the
// configuration and lets the device manager load both masters once. The tests then fetch devices
// with device(), hand a scheme to validateWrite, mostly through validateOne, and compare the
// planned writes and the refusals. They share the manager, so a test that changed a device would
// be felt by the tests after it.
class ValidateWrite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Created first and deleted last, so that the clock scale covers the whole life of the
        // simulator, the configuration and the manager.
        scale = new ScopedClockScale(0.1);
        // Port 0 asks for an ephemeral port, while the null "ipapi_port" gives the second master
        // no IPAPI, which makes it the WEBAPI-only one.
        sim = new kvst::sim::Simulator(
            Value{{"masters",
                   {{{"address", HYBRID},
                     {"ipapi_port", 0},
                     {"key", KEY},
                     {"webapi_port", 0},
                     {"accounts", admin()},
                     {"units",
                      {unit("mpdu", 1, "61-1-1"), unit("mpdu", 2, "61-1-2"), unit("mpdu", 3, "61-1-3"),
                       unit("zpdu", 4, "61-1-4")}}},
                    {{"address", WEBONLY},
                     {"ipapi_port", nullptr},
                     {"webapi_port", 0},
                     {"accounts", admin()},
                     {"units", {unit("mpdu", 1, "61-2-1"), unit("mpdu", 2, "61-2-2")}}}}}});
        // The start comes before the calls of ipapiPort() and webapiPort() below, since the site
        // was described with port 0 and the real numbers are needed there.
        sim->start();
        // The process id keeps parallel test processes out of each other's configuration. Ids are
        // reused, so a directory left by an earlier process is removed first.
        const auto dir =
            std::filesystem::path(KVST_BINARY_DIR) / "test-validate-write" / std::to_string(::getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        config = new HLAPI(dir.string());
        // The interface entries below carry a WEBAPI port but no IPAPI port. The ephemeral IPAPI
        // port reaches the manager through this configuration, so it is written before the
        // interfaces are loaded.
        config->writeConfig({{"ipapi_port", sim->master(HYBRID).ipapiPort()},
                             {"scan_timeout", 2},
                             {"ipapi_timeout", 30},
                             {"webapi_timeout", 30}});
        manager = new DeviceManager(*config);
        Value hybrid = webParams(sim->master(HYBRID).webapiPort());
        hybrid["ipapi_key"] = KEY;
        // An empty list rules out no protocol for the hybrid master; the other master's list names
        // IPAPI, which it does not serve.
        hybrid["dontUse"] = Value::array();
        Value webOnly = webParams(sim->master(WEBONLY).webapiPort());
        webOnly["dontUse"] = {"IPAPI"};
        manager->loadInterfaces(Value{{HYBRID, hybrid}, {WEBONLY, webOnly}});
    }
    static void TearDownTestSuite() {
        // Deleted in reverse order of creation, because the manager was built on the configuration
        // and talks to the simulator.
        delete manager;
        delete config;
        delete sim;
        delete scale;
    }

    static DevicePtr device(const std::string& uid) {
        for (const auto& d : manager->devices())
            if (d->getUid() == uid) return d;
        throw std::runtime_error("no device " + uid);
    }
    // One row of a write scheme for a known device.
    static ValidatedEntry validateOne(const std::string& uid, const Value& data) {
        // The scheme has this one row, and each call is a validation of its own. An address
        // planned in one call, such as 12, is therefore free again in the next.
        ResultMap scheme;
        scheme[uid] = DeviceEntry{device(uid), data};
        return MultiReadWrite::validateWrite(scheme, *manager).at(uid);
    }

    // Static because SetUpTestSuite is static and runs once, before a fixture object exists;
    // inline so that the members need no definition outside the class.
    static inline ScopedClockScale* scale = nullptr;
    static inline kvst::sim::Simulator* sim = nullptr;
    static inline HLAPI* config = nullptr;
    static inline DeviceManager* manager = nullptr;
};

// The parentheses select the vector constructor that takes a count: noneTimes(3) is a list of
// three "None" texts. Braces could be read as a list of elements instead.
Value noneTimes(size_t n) {
    return Value(std::vector<std::string>(n, "None"));
}

}  // namespace

// Four units on the hybrid master and two on the other make six. If this fails, the site is at
// fault and failures of the other tests follow from it.
TEST_F(ValidateWrite, TheSiteIsIdentified) {
    ASSERT_EQ(manager->devices().size(), 6u);
    EXPECT_EQ(device(HYBRID + "#1")->devType(), "mpdu");
    EXPECT_EQ(device(HYBRID + "#4")->devType(), "zpdu");
    EXPECT_EQ(device(WEBONLY + "#2")->devType(), "mpdu");
}

// One table of single-register rows: what is written and what is refused with which reason.
TEST_F(ValidateWrite, RefusesEachRowWithItsReason) {
    // A refusal pairs the register's long name with the reason, so input under "idaddr" is refused
    // as "unitAddress". An accepted row has an empty refused list, and a refused one has an empty
    // plan.
    struct Case {
        const char* what;
        std::string uid;
        Value input;
        Value data;  // the planned writes
        std::vector<Refusal> refused;
    };
    // A full list of 54 elements with "None" at 5, 6 and 40. The expected plan holds 0 at these
    // places, since single gaps in an integer list are filled rather than refused.
    Value stomct = Value::array();
    for (int i = 0; i < 54; ++i) stomct.push_back(i == 5 || i == 6 || i == 40 ? Value("None") : Value(2));
    Value stomctFilled = stomct;
    for (int i : {5, 6, 40}) stomctFilled[i] = 0;

    // The rows on "None" belong together. Alone, or as every element, it means "input empty";
    // among real values it becomes the blank of the register's type: 0, "" or 0.0. The outlet
    // unlock differs, as "None" and the empty text are both "invalid input" there.
    const std::vector<Case> cases = {
        {"neighbour's unit address",
         HYBRID + "#1",
         {{"idaddr", 2}},
         Value::object(),
         {{"unitAddress", "address already exists"}}},
        {"own unit address",
         HYBRID + "#1",
         {{"idaddr", 1}},
         Value::object(),
         {{"unitAddress", "address already exists"}}},
        {"unit address above 65535",
         HYBRID + "#1",
         {{"idaddr", 70000}},
         Value::object(),
         {{"unitAddress", "invalid input"}}},
        {"unit address that is no number",
         HYBRID + "#1",
         {{"idaddr", "twelve"}},
         Value::object(),
         {{"unitAddress", "invalid input"}}},
        {"unit address as workbook text", HYBRID + "#1", {{"idaddr", "12"}}, {{"idaddr", 12}}, {}},
        {"outlet state",
         HYBRID + "#1",
         {{"swocst", noneTimes(54)}},
         Value::object(),
         {{"swocst", "outlet state is read-only in KVST"}}},
        {"outlet unlock None",
         HYBRID + "#1",
         {{"swounl", "nOnE"}},
         Value::object(),
         {{"unlock", "invalid input"}}},
        {"outlet unlock empty",
         HYBRID + "#1",
         {{"swounl", ""}},
         Value::object(),
         {{"unlock", "invalid input"}}},
        {"outlet unlock value", HYBRID + "#1", {{"swounl", 1}}, {{"swounl", 1}}, {}},
        {"register without write scope",
         HYBRID + "#1",
         {{"idfwvs", 300}},
         Value::object(),
         {{"firmwareVersion", "not writable"}}},
        {"WEBAPI-only register on a classic unit",
         HYBRID + "#4",
         {{"etshnm", "pdu-1"}},
         Value::object(),
         {{"hostname", "not writable"}}},
        {"user names alone",
         HYBRID + "#1",
         {{"usname", {"a", "b", "c", "d", "e"}}},
         Value::object(),
         {{"usersUsername", "no access"}}},
        {"single None",
         HYBRID + "#2",
         {{"stdvnm", "NONE"}},
         Value::object(),
         {{"deviceName", "input empty"}}},
        {"every element None",
         HYBRID + "#2",
         {{"stimct", noneTimes(3)}},
         Value::object(),
         {{"inputCTratio", "input empty"}}},
        {"no element (no channel columns)",
         HYBRID + "#2",
         {{"stimct", Value::array()}},
         Value::object(),
         {{"inputCTratio", "input empty"}}},
        {"some INT elements None", HYBRID + "#2", {{"stomct", stomct}}, {{"stomct", stomctFilled}}, {}},
        {"ASCII elements None",
         HYBRID + "#2",
         {{"stinnm", {"L1", "None", "L3"}}},
         {{"stinnm", {"L1", "", "L3"}}},
         {}},
        {"FD elements None",
         HYBRID + "#2",
         {{"stimcm", {16.0, "None", 32.0}}},
         {{"stimcm", {16.0, 0.0, 32.0}}},
         {}},
        {"too long a text",
         HYBRID + "#2",
         {{"stdvnm", "a name of twenty chars"}},
         Value::object(),
         {{"deviceName", "invalid register length"}}},
        {"number for a text register",
         HYBRID + "#2",
         {{"stdvlc", 3.5}},
         Value::object(),
         {{"deviceLocation", "wrong data type"}}},
        {"too few elements",
         HYBRID + "#2",
         {{"stinnm", {"L1", "L2"}}},
         Value::object(),
         {{"inputName", "invalid repeat length"}}},
        {"integer too big for its bytes",
         HYBRID + "#2",
         {{"stimct", {1, 2, 300}}},
         Value::object(),
         {{"inputCTratio", "invalid data length"}}},
        {"unknown mnemonic dropped silently", HYBRID + "#2", {{"zzzzzz", 1}}, Value::object(), {}},
        {"quoted IPAPI key",
         HYBRID + "#3",
         {{"iarc4k", "\"1234567890123456\""}},
         {{"iarc4k", "1234567890123456"}},
         {}},
    };
    // Plan and refusals are compared as a whole, so an unexpected extra write fails a row just as
    // a missing one does. The trace names the row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = validateOne(c.uid, c.input);
        EXPECT_EQ(out.data, c.data);
        EXPECT_EQ(out.not_writable, c.refused);
        EXPECT_EQ(out.device, device(c.uid));
    }
}

// The input starts with the host name and ends with the unit address, so the expected order cannot
// come from the order of the input.
TEST_F(ValidateWrite, PlansUnitAddressUnlockLoginsThenRegistersWithTheHostNameLast) {
    const Value input = {{"etshnm", "rack-a-1"}, {"stdvlc", "Hall 9"},
                         {"snisdn", "snmp-a-1"}, {"uspswd", {"p1", "p2", "p3"}},
                         {"stdvnm", "Rack A"},   {"usname", {"super", "admin"}},
                         {"swounl", 1},          {"idaddr", 12}};
    const auto out = validateOne(HYBRID + "#1", input);
    // Collected by iteration because the order of the keys is what is tested here.
    std::vector<std::string> order;
    for (const auto& [k, v] : out.data.items()) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"idaddr", "swounl", "login", "stdvnm", "stdvlc", "snisdn",
                                               "etshnm"}));
    // Pairs element by element, as many as the shorter sequence.
    EXPECT_EQ(out.data["login"],
              Value::array({Value::array({"super", "p1"}), Value::array({"admin", "p2"})}));
    // The third password has no user name to go with it. It is left out of the login without a
    // refusal.
    EXPECT_TRUE(out.not_writable.empty());
}

TEST_F(ValidateWrite, NewUnitAddressesAreSharedByTheWholeValidation) {
    ResultMap scheme;
    scheme[HYBRID + "#2"] = DeviceEntry{device(HYBRID + "#2"), {{"idaddr", 12}}};
    // Another master: its own units do not clash, but 12 was given away in this validation.
    scheme[WEBONLY + "#1"] = DeviceEntry{device(WEBONLY + "#1"), {{"idaddr", 12}, {"stdvnm", "B1"}}};
    // Address 1 belongs to the first unit of this same master, hence "address already exists". The
    // 12 of the row above is held by no unit and clashes only with another row, hence "duplicate
    // unit address".
    scheme[WEBONLY + "#2"] = DeviceEntry{device(WEBONLY + "#2"), {{"idaddr", 1}}};
    const auto out = MultiReadWrite::validateWrite(scheme, *manager);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out.at(HYBRID + "#2").data, Value({{"idaddr", 12}}));
    // A refusal concerns one register, not the row: the address is refused while the name beside
    // it is still planned.
    EXPECT_EQ(out.at(WEBONLY + "#1").data, Value({{"stdvnm", "B1"}}));
    EXPECT_EQ(out.at(WEBONLY + "#1").not_writable,
              (std::vector<Refusal>{{"unitAddress", "duplicate unit address"}}));
    EXPECT_EQ(out.at(WEBONLY + "#2").not_writable,
              (std::vector<Refusal>{{"unitAddress", "address already exists"}}));
}

// Plain texts count as lists of one, so "viewer1" and "pw" give a login list with a single pair.
// Without the passwords the same names are refused, as the table above shows.
TEST_F(ValidateWrite, UserNamesWithPasswordsBecomeOneLoginWrite) {
    const auto out = validateOne(HYBRID + "#1", {{"usname", "viewer1"}, {"uspswd", "pw"}});
    EXPECT_EQ(out.data, Value({{"login", Value::array({Value::array({"viewer1", "pw"})})}}));
    EXPECT_TRUE(out.not_writable.empty());
}

TEST_F(ValidateWrite, ARowForAUnitThatIsNotLoadedPlansNothing) {
    ResultMap scheme;
    // Built by hand because device() throws for an unknown uid. The null device yields an empty
    // plan and one refusal for the device itself, with none for "stdvnm".
    scheme["127.0.61.99#4"] = DeviceEntry{nullptr, {{"stdvnm", "ghost"}}};
    const auto out = MultiReadWrite::validateWrite(scheme, *manager);
    EXPECT_EQ(out.at("127.0.61.99#4").data, Value::object());
    EXPECT_EQ(out.at("127.0.61.99#4").not_writable, (std::vector<Refusal>{{"device", "not found"}}));
}

TEST_F(ValidateWrite, SendsNothing) {
    auto& m = sim->master(HYBRID);
    // Drops what the simulator recorded while the site was identified, so that the loops below
    // judge only later traffic.
    m.clearReceived();
    // The input mixes a plain text, a free unit address and a list without values. The result is
    // not needed, only the traffic it might cause.
    validateOne(HYBRID + "#1", {{"stdvnm", "x"}, {"idaddr", 40}, {"stomct", noneTimes(54)}});
    // An empty record passes as well. A frame with another command, or a web request other than
    // GET, fails the test.
    for (const auto& frame : m.receivedFrames())
        EXPECT_TRUE(frame.command == 0x01 || frame.command == 0x02) << "command " << int(frame.command);
    for (const auto& request : m.receivedWebRequests()) EXPECT_EQ(request.method, "GET") << request.path;
}
