// kvst-sim's WEBAPI side driven with a plain HTTP client (cpp-httplib), not the library's own
// WEBAPI client: handshake, tokens, paths, replies, faults, HTTPS and IPv6.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "sim/certificate.h"
#include "sim/simulator.h"
#include "sim/webapi_server.h"

using hlapi::Value;
using kvst::sim::Faults;
using kvst::sim::WebapiFaults;

namespace {

// The fixture finds its master by this address, so it must stay equal to the first master's
// address in the SetUp document.
const char* ADDRESS = "127.0.0.203";

// The token written out independently: 8 hex digits of uptime * 8 + userid, then the first
// 8 hex digits of HMAC-SHA256 over those 4 bytes (big-endian) keyed with "user:password".
std::string token(uint32_t uptime, unsigned userid, const std::string& user, const std::string& password) {
    // Multiplying by 8 leaves the low three bits for the userid. An uptime of 1000 with userid 2
    // gives 8002, or 00001f42 in hex. A userid above 7 would spill into the uptime.
    uint32_t m = uptime * 8 + userid;
    // The shifts put the high byte first whatever the byte order of the host, and these bytes are
    // what the HMAC covers.
    unsigned char msg[4] = {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
    std::string key = user + ":" + password;
    unsigned char mac[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), msg, 4, mac, &len);
    // Eight digits for the number and eight for four bytes of the HMAC, plus the closing zero. The
    // other 28 bytes of the HMAC are not used.
    char out[17];
    std::snprintf(out, sizeof out, "%08x%02x%02x%02x%02x", m, mac[0], mac[1], mac[2], mac[3]);
    return out;
}

// Each test gets its own running simulator and a client logged in as the admin account, so changes
// to registers, accounts or faults do not reach the next test. The helpers send requests with a
// fresh token.
class SimWebapi : public ::testing::Test {
protected:
    void SetUp() override {
        // The unit addresses 1, 3 and 4 leave a gap, so a lookup by position would give a
        // different unit than a lookup by address. The second master has a gateway before its ring
        // and serves the gateway test. The port 0 entries let the system choose.
        Value scenario = Value::parse(R"({"masters": [
          {"address": "127.0.0.203", "ipapi_port": 0, "key": "1234567890123456", "webapi_port": 0,
           "accounts": [{"userid": 2, "user": "admin", "password": "secret-a"},
                        {"userid": 5, "user": "viewer", "password": "secret-v"}],
           "units": [
             {"kind": "mpdu", "address": 1, "hardware_id": "10-20-30"},
             {"kind": "mpdu", "address": 3, "hardware_id": "10-20-31"},
             {"kind": "mtrb", "address": 4, "hardware_id": "1-2-3"}]},
          {"address": "127.0.0.208", "ipapi_port": 0, "key": "1234567890123456", "webapi_port": 0,
           "accounts": [{"userid": 2, "user": "admin", "password": "secret-g"}],
           "gateway": {"registers": {"horist": 0, "hobrin": 1, "stdvnm": "gw"}},
           "units": [{"kind": "mtrb", "address": 1, "hardware_id": "8-8-1"}]}]})");
        sim = std::make_unique<kvst::sim::Simulator>(scenario);
        // The start must come before the client is made, because the port is known only after the
        // bind.
        sim->start();
        client = std::make_unique<httplib::Client>(ADDRESS, master().webapiPort());
        login("admin", "secret-a");
    }

    kvst::sim::Master& master() { return sim->master(ADDRESS); }

    // Runs the handshake and keeps the account, so later requests are made in its name. Calling it
    // again switches the fixture to another account. It returns void because the ASSERT macros
    // leave the function with a plain return.
    void login(const std::string& user, const std::string& password) {
        auto r = client->Post("/userid", "user=" + user, "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << user;
        auto fields = kvst::sim::formDecode(r->body);
        // The reply is a form with the fields userid and time. at() throws when one is missing, so
        // a malformed handshake fails the test at this point.
        userid = std::stoul(fields.at("userid"));
        uptime = std::stoul(fields.at("time"));
        this->user = user;
        this->password = password;
    }
    // Builds the header anew for each call, because the token contains the uptime and one too far
    // from the master's clock is refused.
    httplib::Headers auth() const {
        return {{"Authorization", "mPDU-auth-v1 " + token(master_uptime(), userid, user, password)}};
    }
    // Asks the simulator directly and does not reuse the uptime from the handshake, which grows
    // older as the test runs.
    uint32_t master_uptime() const { return sim->master(ADDRESS).uptime(); }

    httplib::Result get(const std::string& path) { return client->Get(path.c_str(), auth()); }
    // The body is sent as given, so callers must percent-encode it themselves, as in rack%207.
    httplib::Result post(const std::string& path, const std::string& body) {
        return client->Post(path.c_str(), auth(), body, "application/x-www-form-urlencoded");
    }
    static std::map<std::string, std::string> fields(const httplib::Result& r) {
        return kvst::sim::formDecode(r->body);
    }

    // Declared before the client so that it is destroyed after it, since members go in reverse
    // order.
    std::unique_ptr<kvst::sim::Simulator> sim;
    std::unique_ptr<httplib::Client> client;
    unsigned userid = 0;
    uint32_t uptime = 0;
    std::string user, password;
};

TEST(SimWebapiToken, MatchesTheProtocolsExampleAndAnIndependentComputation) {
    std::string t = kvst::sim::WebapiHandler::expectedToken(1000, 2, "admin", "pw");
    // 1000 * 8 + 2 is 8002, which is 1f42 in hex, padded to eight digits.
    EXPECT_EQ(t.substr(0, 8), "00001f42");
    EXPECT_EQ(t.size(), 16u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The helper above computes the token by its own code, so a mistake in the handler is not
    // repeated on both sides of the comparison.
    EXPECT_EQ(t, token(1000, 2, "admin", "pw"));
}

TEST_F(SimWebapi, HandshakeGivesTheAccountsUseridAndTheUptime) {
    EXPECT_EQ(userid, 2u);
    // The uptime does not begin at 0: right after the start it is already 1000 or more.
    EXPECT_GE(uptime, 1000u);
    auto unknown = client->Post("/userid", "user=nobody", "application/x-www-form-urlencoded");
    EXPECT_EQ(unknown->status, 401);
    EXPECT_EQ(unknown->body, "");
}

TEST_F(SimWebapi, RequestsWithoutAValidTokenGet401WithoutAResultField) {
    // The refused rows with a token each differ from the good one in a single part: password,
    // uptime, scheme or userid. Each refusal can therefore be put down to that part. The uptime
    // row is 300 ahead of the master.
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", {}, 401},
        {"wrong password",
         {{"Authorization", "mPDU-auth-v1 " + token(master_uptime(), 2, "admin", "wrong")}},
         401},
        {"uptime far off",
         {{"Authorization", "mPDU-auth-v1 " + token(master_uptime() + 300, 2, "admin", "secret-a")}},
         401},
        {"other scheme",
         {{"Authorization", "Bearer " + token(master_uptime(), 2, "admin", "secret-a")}},
         401},
        {"a userid with no account",
         {{"Authorization", "mPDU-auth-v1 " + token(master_uptime(), 3, "admin", "secret-a")}},
         401},
        {"good token", auth(), 200},
    };
    for (const auto& k : cases) {
        auto r = client->Get("/databus/1/register/idfwvs", k.headers);
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(r->status, k.status) << k.what;
        if (k.status == 401) {
            // The body must be empty, whereas the refusals of requests with a valid token carry a
            // result field. A client can tell the two apart by this.
            EXPECT_EQ(r->body, "") << k.what;
        }
    }
    auto log = master().receivedWebRequests();
    // The handshake in SetUp is entry 0 and the six cases follow, which makes seven. Entry 1 is
    // then the request without a token, and the last entry is the good one.
    ASSERT_GE(log.size(), 7u);
    EXPECT_FALSE(log[1].tokenOk);
    EXPECT_TRUE(log.back().tokenOk);
}

TEST_F(SimWebapi, RegisterReadsByMnemonicAndChannel) {
    auto r = get("/databus/1/register/idfwvs");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r->body, "idfwvs=262");

    // A single number fills all 54 channels with 12.5, then the last one is set apart. setElement
    // counts from 0, so its index 53 is channel 54 in the path and in the reply.
    master().unitForAddress(3)->setValue("stomcm", 12.5);
    master().unitForAddress(3)->setElement(*hlapi::RegisterHelper::registerLookup("stomcm"), 53, 400.0);
    // The number after the slash asks for that many channels. The suffix in stimct_2 further down
    // asks for one channel only.
    auto m = fields(get("/databus/3/register/stomcm/54"));
    EXPECT_EQ(m.size(), 54u);
    EXPECT_EQ(m["stomcm_1"], "12.5");
    // Whole values are written without a decimal part, so 400.0 comes back as 400.
    EXPECT_EQ(m["stomcm_54"], "400");

    // Address 0 reaches the first unit here as it does in the lookup by address. The space in the
    // name is percent-encoded in the reply.
    EXPECT_EQ(get("/databus/0/register/stdvnm")->body, "stdvnm=Unit%201");
    EXPECT_EQ(fields(get("/databus/1/register/stimct_2")),
              (std::map<std::string, std::string>{{"stimct_2", "1"}}));

    auto missing = get("/databus/9/register/idfwvs");
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "result=ERR_NOTFOUND");
    EXPECT_EQ(get("/databus/1/register/nosuch")->status, 404);
    // This register exists but may not be read over WEBAPI, so the result differs from that of an
    // unknown name.
    EXPECT_EQ(get("/databus/1/register/uspswd")->body, "result=ERR_FORBIDDEN");
}

TEST_F(SimWebapi, WritesLandInTheStateIpapiServes) {
    auto r = post("/databus/1/register/stimct_2", "stimct_2=5");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "result=OK");
    auto& unit = *master().unitForAddress(1);
    // Channels count from 1 in the path and from 0 in the array, so channel 2 changes the middle
    // element and leaves its neighbours at 1.
    EXPECT_EQ(unit.value("stimct"), Value::array({1, 5, 1}));
    // The raw bytes are checked as well as the value, which shows that both views come from one
    // state.
    EXPECT_EQ(unit.bytes(0, 1149, 3), (kvst::sim::Bytes{1, 5, 1}));

    EXPECT_EQ(post("/databus/1/register/stdvnm", "stdvnm=rack%207")->body, "result=OK");
    // The %20 in the body is decoded before the value is stored.
    EXPECT_EQ(unit.value("stdvnm"), "rack 7");
    // Channel 28 of an extension register is element 1 of the extension layer.
    EXPECT_EQ(post("/databus/3/register/stomcm_28", "stomcm_28=2.5")->status, 200);
    // 2.5 is stored in hundredths as 250, which is FA 00 with the low byte first. The base layer
    // covers channels 1 to 27, so 28 opens the extension layer.
    EXPECT_EQ(master().unitForAddress(3)->bytes(1, 1068, 2), (kvst::sim::Bytes{0xFA, 0x00}));

    // A 403 means the register may not be written at all, whatever the value. A 422 means the
    // register is writable but the value, channel or field does not fit: the text has 17 letters,
    // and stimct has 3 channels.
    struct Case {
        const char* what;
        std::string path, body;
        int status;
        std::string reply;
    } cases[] = {
        {"read-only register", "/databus/1/register/idfwvs", "idfwvs=1", 403, "result=ERR_FORBIDDEN"},
        {"text too long", "/databus/1/register/stdvnm", "stdvnm=abcdefghijklmnopq", 422,
         "result=ERR_REJECTED"},
        {"not a number", "/databus/1/register/stpkdr", "stpkdr=ten", 422, "result=ERR_REJECTED"},
        {"channel beyond the register", "/databus/1/register/stimct_4", "stimct_4=1", 422,
         "result=ERR_REJECTED"},
        {"field missing", "/databus/1/register/stpkdr", "other=1", 422, "result=ERR_REJECTED"},
        {"power meter override: stomct not writable over WEBAPI", "/databus/4/register/stomct_1",
         "stomct_1=5", 403, "result=ERR_FORBIDDEN"},
    };
    for (const auto& k : cases) {
        auto res = post(k.path, k.body);
        EXPECT_EQ(res->status, k.status) << k.what;
        EXPECT_EQ(res->body, k.reply) << k.what;
    }
    // Two of the refused requests were aimed at this register, and neither changed it.
    EXPECT_EQ(unit.value("stpkdr"), 0);
}

TEST_F(SimWebapi, TheViewerRoleWritesNothing) {
    // This replaces the admin login from SetUp, so the requests below carry the viewer's token.
    login("viewer", "secret-v");
    EXPECT_EQ(userid, 5u);
    EXPECT_EQ(get("/databus/1/register/stblsu")->status, 200);
    EXPECT_EQ(post("/databus/1/register/stblsu", "stblsu=1")->status, 403);
    // The status alone would not show whether the write took effect before it was refused, so the
    // unit is asked too.
    EXPECT_FALSE(master().unitForAddress(1)->backlightFlashing());
}

TEST_F(SimWebapi, GroupReadsGiveEveryWebapiReadableRegister) {
    // The prefix picks the unit: the address and the last part of the chip id below belong to the
    // unit at address 3.
    auto id = fields(get("/databus/3/group/identification"));
    EXPECT_EQ(id["idfwvs"], "262");
    // The elements of idchip are the three parts of the hardware id 10-20-31, numbered from 1.
    EXPECT_EQ(id["idchip_1"], "10");
    EXPECT_EQ(id["idchip_3"], "31");
    EXPECT_EQ(id["idaddr"], "3");
    EXPECT_EQ(id.size(), 13u);  // 10 single registers and the three elements of idchip

    auto settings = fields(get("/databus/3/group/settings"));
    // Registers with an extension appear with all their channels, so the last one is 54 and there
    // is no 55.
    EXPECT_EQ(settings.count("stomcm_54"), 1u);
    EXPECT_EQ(settings.count("stomcm_55"), 0u);

    // The account is added while the server runs, and the next request already lists it at the
    // position of its userid.
    master().setAccount(1, "root", std::string("pw"));
    auto users = fields(get("/databus/1/group/users"));
    EXPECT_EQ(users["usname_1"], "root");
    EXPECT_EQ(users["usname_2"], "admin");
    // The group leaves out the register that a direct read refuses with ERR_FORBIDDEN.
    EXPECT_EQ(users.count("uspswd_1"), 0u);
    EXPECT_EQ(get("/databus/1/group/nosuch")->status, 404);
}

TEST_F(SimWebapi, ScanAddressChangeAndAccountChange) {
    auto scan = fields(post("/scan", ""));
    // Scan entries are numbered from 1 in ring order and are not keyed by address: entry 2 is the
    // unit at address 3.
    EXPECT_EQ(scan["scan_total"], "3");
    EXPECT_EQ(scan["scan_addr_2"], "3");
    EXPECT_EQ(scan["scan_hwid_2"], "10-20-31");
    EXPECT_EQ(scan["scan_hwid_3"], "1-2-3");

    // The unit is named by its hardware id, not its address. This still works when the address is
    // the thing being changed.
    EXPECT_EQ(post("/address/1-2-3", "idaddr=7")->body, "result=OK");
    EXPECT_EQ(master().unitByHardwareId("1-2-3")->address(), 7);
    EXPECT_EQ(post("/address/9-9-9", "idaddr=7")->status, 404);
    // 70000 does not fit in 16 bits, so it is refused as a value with 422, while an unknown
    // hardware id gives 404.
    EXPECT_EQ(post("/address/1-2-3", "idaddr=70000")->status, 422);

    // Userid 3 has no account in the scenario, so this request, sent as admin, creates one. The
    // password comes together with chpasswd=1.
    EXPECT_EQ(post("/save/user", "userid=3&username=power&chpasswd=1&password=pw3")->body, "result=OK");
    EXPECT_EQ(master().account(3)->password, "pw3");
    // Logging in with the new account shows that the change reaches both the handshake and the
    // token check.
    login("power", "pw3");
    EXPECT_EQ(userid, 3u);
    EXPECT_EQ(get("/databus/1/register/idfwvs")->status, 200);
    // A power account may change only its own entry.
    EXPECT_EQ(post("/save/user", "userid=2&username=x")->status, 403);
}

TEST_F(SimWebapi, MasterRequestsTakeNoDatabusPrefix) {
    // Scan, address change and account change belong to the master as a whole. A unit prefix turns
    // them into unknown paths, even the prefix for address 0.
    struct Case {
        const char* path;
        const char* body;
    } cases[] = {{"/databus/1/scan", ""},
                 {"/databus/0/scan", ""},
                 {"/databus/3/address/1-2-3", "idaddr=7"},
                 {"/databus/1/save/user", "userid=2&username=x"}};
    for (const auto& k : cases) {
        auto r = post(k.path, k.body);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, 404) << k.path;
        EXPECT_EQ(r->body, "result=ERR_NOTFOUND") << k.path;
    }
    // The refused requests would have set the address to 7 and the name to x, so the old values
    // show that nothing was carried out.
    EXPECT_EQ(master().unitByHardwareId("1-2-3")->address(), 4);
    EXPECT_EQ(master().account(2)->name, "admin");
    // The same scan without the prefix succeeds, which leaves the prefix as the cause of the 404.
    EXPECT_EQ(post("/scan", "")->status, 200);
}

TEST_F(SimWebapi, AGatewayAnswersItsRingStatusAndScenarioRegistersAndTakesNoWrites) {
    const auto& gw = sim->master("127.0.0.208");
    // The fixture's client is connected to the first master, so this test needs its own client and
    // its own token.
    httplib::Client c("127.0.0.208", gw.webapiPort());
    // The token is made once for the whole test, unlike auth(), so the test relies on the master
    // accepting an uptime slightly behind its clock.
    const httplib::Headers headers = {
        {"Authorization", "mPDU-auth-v1 " + token(gw.uptime(), 2, "admin", "secret-g")}};
    auto get = [&](const std::string& path) { return c.Get(path.c_str(), headers); };
    // The gateway answers for idfwvs and the registers named in the scenario, and gives 404 for
    // honruf and for the host group. A path without a prefix reaches it as well, while prefix 1
    // goes through to the mtrb behind it, which has its own firmware number.
    struct Case {
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"/databus/0/register/idfwvs", 200, "idfwvs=18263"},
        {"/databus/0/register/horist", 200, "horist=0"},
        {"/databus/0/register/hobrin", 200, "hobrin=1"},
        {"/register/stdvnm", 200, "stdvnm=gw"},
        {"/databus/0/register/honruf", 404, "result=ERR_NOTFOUND"},
        {"/databus/0/group/host", 404, "result=ERR_NOTFOUND"},
        {"/databus/1/register/idfwvs", 200, "idfwvs=150"},
    };
    for (const auto& k : cases) {
        auto r = get(k.path);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_EQ(r->body, k.body) << k.path;
    }
    auto write =
        c.Post("/databus/0/register/stdvnm", headers, "stdvnm=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(write);
    // The account is an admin, and the same register takes writes on an mpdu, so the refusal comes
    // from the gateway itself.
    EXPECT_EQ(write->status, 403);
    EXPECT_EQ(gw.gateway()->value("stdvnm"), "gw");
    // The ring scan names the ring behind the gateway, not the gateway.
    auto scan = c.Post("/scan", headers, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->status, 200);
    EXPECT_EQ(kvst::sim::formDecode(scan->body),
              (std::map<std::string, std::string>{
                  {"scan_total", "1"}, {"scan_addr_1", "1"}, {"scan_hwid_1", "8-8-1"}}));
}

TEST_F(SimWebapi, TheIpapiKeyWrittenOverWebapiIsTheKeyIpapiUsesFromThenOn) {
    EXPECT_EQ(master().key(), "1234567890123456");
    // The key is read and written here as an ordinary register of unit 0.
    EXPECT_EQ(get("/databus/0/register/iarc4k")->body, "iarc4k=1234567890123456");
    EXPECT_EQ(post("/databus/0/register/iarc4k", "iarc4k=6543210987654321")->status, 200);
    // The master's key follows the register at once, with no restart between the write and this
    // check.
    EXPECT_EQ(master().key(), "6543210987654321");
}

TEST_F(SimWebapi, TheLogNeverShowsTheIpapiKey) {
    // Made before the request so that the log lines of that request are captured.
    hlapi::LogCapture capture;
    get("/databus/0/register/iarc4k");
    EXPECT_FALSE(capture.contains("1234567890123456"));
    // The check above would also pass if nothing had been logged. This one shows that the register
    // was logged with its value masked.
    EXPECT_TRUE(capture.contains("iarc4k=***"));
}

TEST_F(SimWebapi, FaultsApplyToTheirWindowOnly) {
    WebapiFaults f;
    f.status = 500;
    // The fault applies only to paths containing this text, so channels 1 and 3 are served
    // normally between and around the failing request.
    f.pathContains = "stimct_2";
    Faults all;
    all.webapi = f;
    // The whole set of faults is handed over at once, so changes to the local object have no
    // effect until the next call.
    master().setFaults(all);
    EXPECT_EQ(post("/databus/1/register/stimct_1", "stimct_1=2")->status, 200);
    auto broken = post("/databus/1/register/stimct_2", "stimct_2=2");
    EXPECT_EQ(broken->status, 500);
    EXPECT_EQ(broken->body, "");
    EXPECT_EQ(post("/databus/1/register/stimct_3", "stimct_3=2")->status, 200);

    // Clears the status and path left from the first part, which would otherwise still apply.
    all.webapi = {};
    all.webapi.contentType = "text/plain; charset=utf-8";
    // One matching request passes, the next one is changed, and then the fault is used up. The
    // three reads below show this as normal, altered, normal.
    all.webapi.skip = 1;
    all.webapi.remaining = 1;
    master().setFaults(all);
    EXPECT_EQ(get("/databus/1/register/idfwvs")->get_header_value("Content-Type"),
              "application/x-www-form-urlencoded");
    EXPECT_EQ(get("/databus/1/register/idfwvs")->get_header_value("Content-Type"),
              "text/plain; charset=utf-8");
    EXPECT_EQ(get("/databus/1/register/idfwvs")->get_header_value("Content-Type"),
              "application/x-www-form-urlencoded");

    // The handshake is spared unless asked for.
    all.webapi = {};
    // No path is set, so the fault covers the other requests too. The handshake stays out of it
    // until includeUserid is set.
    all.webapi.status = 500;
    master().setFaults(all);
    EXPECT_EQ(client->Post("/userid", "user=admin", "application/x-www-form-urlencoded")->status, 200);
    all.webapi.includeUserid = true;
    master().setFaults(all);
    EXPECT_EQ(client->Post("/userid", "user=admin", "application/x-www-form-urlencoded")->status, 500);
}

TEST_F(SimWebapi, TheRequestLogHoldsWhatTheClientSent) {
    // Drops the handshake entry from SetUp, so the log holds just the request sent below.
    master().clearReceived();
    post("/databus/1/register/stimct_1", "stimct_1=3");
    auto log = master().receivedWebRequests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/databus/1/register/stimct_1");
    EXPECT_EQ(log[0].host, std::string(ADDRESS) + ":" + std::to_string(master().webapiPort()));
    // rfind with position 0 looks only at the start of the text, which makes it a test for the
    // prefix.
    EXPECT_EQ(log[0].authorization.rfind("mPDU-auth-v1 ", 0), 0u);
    // The log holds the body already decoded into fields.
    EXPECT_EQ(log[0].fields, (std::map<std::string, std::string>{{"stimct_1", "3"}}));
    EXPECT_EQ(log[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(log[0].status, 200);
}

// The process id in the name keeps test runs at the same time from overwriting each other's files.
std::filesystem::path tempFile(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("kvst-sim-" + std::to_string(::getpid()) + "-" + name);
}

// HTTPS with a generated certificate, and with certificate files handed in; the client verifies.
TEST(SimWebapiHttps, ServesWithAVerifiableCertificate) {
    auto pem = kvst::sim::makeSelfSignedCertificate("127.0.0.205");
    auto certFile = tempFile("cert.pem"), keyFile = tempFile("key.pem"), outFile = tempFile("out.pem"),
         strangerFile = tempFile("stranger.pem");
    // This certificate carries the first master's address but belongs to another key. A client
    // that trusts only this one must fail there because of the key, not the name.
    std::ofstream(strangerFile) << kvst::sim::makeSelfSignedCertificate("127.0.0.204").certificate;
    // The second master reads these files, so they must be written before the simulator is made.
    std::ofstream(certFile) << pem.certificate;
    std::ofstream(keyFile) << pem.privateKey;
    // The first master generates its certificate and writes it to cert_out, and the second uses
    // the files handed in. With ipapi_port null there is no IPAPI side, and neither master has to
    // give a key.
    Value scenario = {{"masters",
                       {{{"address", "127.0.0.204"},
                         {"ipapi_port", nullptr},
                         {"webapi_port", 0},
                         {"https", {{"cert_out", outFile.string()}}},
                         {"accounts", {{{"userid", 2}, {"user", "admin"}, {"password", "pw"}}}},
                         {"units", {{{"kind", "mpdu"}}}}},
                        {{"address", "127.0.0.205"},
                         {"ipapi_port", nullptr},
                         {"webapi_port", 0},
                         {"https", {{"cert", certFile.string()}, {"key", keyFile.string()}}},
                         {"accounts", {{{"userid", 2}, {"user", "admin"}, {"password", "pw"}}}},
                         {"units", {{{"kind", "mpdu"}}}}}}}};
    kvst::sim::Simulator sim(scenario);
    // The file named by cert_out can be used by the clients below only after this.
    sim.start();
    struct Case {
        const char* address;
        std::filesystem::path ca;
    } cases[] = {{"127.0.0.204", outFile}, {"127.0.0.205", certFile}};
    for (const auto& k : cases) {
        auto& m = sim.master(k.address);
        EXPECT_EQ(m.webapiBaseUrl(),
                  "https://" + std::string(k.address) + ":" + std::to_string(m.webapiPort()));
        httplib::SSLClient trusting(k.address, m.webapiPort());
        // A self-signed certificate is its own issuer, so the client is given the server's
        // certificate as the one authority to trust.
        trusting.set_ca_cert_path(k.ca.string().c_str());
        trusting.enable_server_certificate_verification(true);
        auto r = trusting.Post("/userid", "user=admin", "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << k.address << ": " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
        // A client that does not trust the certificate gets no exchange at all.
        httplib::SSLClient doubting(k.address, m.webapiPort());
        doubting.enable_server_certificate_verification(true);
        doubting.set_ca_cert_path(strangerFile.string().c_str());
        // The result converts to false when there was no HTTP reply at all, so this is a failed
        // connection and not an error status.
        EXPECT_FALSE(doubting.Post("/userid", "user=admin", "application/x-www-form-urlencoded"))
            << k.address;
    }
    EXPECT_FALSE(sim.master("127.0.0.204").certificatePem().empty());
    sim.stop();
    for (const auto& f : {certFile, keyFile, outFile, strangerFile}) std::filesystem::remove(f);
}

// The generated certificate is written as every file of the tree is: a new file renamed over the
// old one (another name of the old file keeps the old bytes, where writing into it would change
// both), and what a killed write of the same file left behind is removed.
TEST(SimWebapiHttps, TheCertificateFileIsReplacedWhole) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvst-sim-cert-XXXXXX").string();
    // mkdtemp writes the final name into the buffer it is given, so the folder path below may be
    // taken from pattern only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern, out = folder / "out.pem", kept = folder / "kept.pem",
                                leftover = folder / "out.pem.tmp-0123456789abcdef";
    std::ofstream(out) << "old certificate";
    // Both names now lead to the same file. Writing into out.pem would show through kept.pem,
    // while renaming a new file over it leaves kept.pem with the old bytes.
    std::filesystem::create_hard_link(out, kept);
    std::ofstream(leftover) << "half a certificate";
    struct timespec hourAgo[2];
    ::clock_gettime(CLOCK_REALTIME, &hourAgo[0]);
    // Dates the leftover an hour back, so that it looks abandoned and not like a write still under
    // way.
    hourAgo[0].tv_sec -= 3600;
    hourAgo[1] = hourAgo[0];
    // The two entries are the access and the modification time. This must run after the leftover
    // is written, since writing sets the modification time to now.
    ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), hourAgo, 0), 0);

    kvst::sim::Simulator sim(Value{{"masters",
                                    {{{"address", "127.0.0.206"},
                                      {"ipapi_port", nullptr},
                                      {"webapi_port", 0},
                                      {"https", {{"cert_out", out.string()}}},
                                      {"units", {{{"kind", "mpdu"}}}}}}}});
    sim.start();
    std::stringstream written, old;
    written << std::ifstream(out).rdbuf();
    old << std::ifstream(kept).rdbuf();
    // The file must match the certificate the master holds exactly, which also rules out remains
    // of the old text.
    EXPECT_EQ(written.str(), sim.master("127.0.0.206").certificatePem());
    EXPECT_EQ(old.str(), "old certificate");
    EXPECT_FALSE(std::filesystem::exists(leftover));
    sim.stop();
    std::filesystem::remove_all(folder);
}

TEST(SimWebapiIpv6, ServesOnTheIpv6LoopbackWithBracketsInTheHost) {
    Value scenario =
        Value::parse(R"({"masters": [{"address": "::1", "ipapi_port": 0, "key": "1234567890123456",
        "webapi_port": 0, "accounts": [{"userid": 2, "user": "admin", "password": "pw"}],
        "units": [{"kind": "mpdu"}]}]})");
    kvst::sim::Simulator sim(scenario);
    sim.start();
    auto& m = sim.master("::1");
    // An IPv6 address contains colons itself, so the brackets keep it apart from the port.
    EXPECT_EQ(m.webapiBaseUrl(), "http://[::1]:" + std::to_string(m.webapiPort()));
    // The client takes the bare address and adds the brackets to the Host header, which the
    // request log then shows.
    httplib::Client c("::1", m.webapiPort());
    auto r = c.Post("/userid", "user=admin", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(m.receivedWebRequests().at(0).host.find("[::1]"), std::string::npos);
    // The scenario asked for port 0, so any other number means the IPAPI side was bound on the
    // IPv6 address as well.
    EXPECT_NE(m.ipapiPort(), 0);
}

}  // namespace
