// The WEBAPI client against kvst-sim over real sockets: handshake and tokens, the request paths
// and bodies the master receives, ERR_AUTH, time-outs, content types, IPv6, HTTPS with a test CA
// and account changes. Every master of this file lives on 127.0.41.x or ::1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "hlapi/clock.h"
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

// The library's own settings store in a directory of this test, holding the given values.
std::unique_ptr<HLAPI> settings(const Value& values, const std::string& tag = "") {
    return kvst::testing::testSettings(values, tag);
}

const Register& reg(const std::string& mnemonic) {
    const Register* r = RegisterHelper::registerLookup(mnemonic);
    if (!r) throw std::runtime_error("no register " + mnemonic);
    return *r;
}

namespace scenario = kvst::testing::scenario;

Value masterSpec(const std::string& address, int webapiPort = 0) {
    const Value units = {scenario::unit("mpdu", 1, "41-1-1"), scenario::unit("mpdu", 2, "41-1-2"),
                         scenario::unit("mpdu", 3, "41-1-3")};
    return scenario::Master(address, units).withoutIpapi().webapi("admin", "s3cret-pass", 2, webapiPort);
}

Value params(const Master& m, const std::string& pass = "s3cret-pass", const std::string& user = "admin") {
    return scenario::params(m, "", user, pass);
}

std::vector<std::string> paths(const Master& m) {
    std::vector<std::string> out;
    for (const auto& r : m.receivedWebRequests()) out.push_back(r.method + " " + r.path);
    return out;
}

class WebApiSim : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_unique<Simulator>(Value{{"masters", {masterSpec("127.0.41.1")}}});
        sim->start();
        master = &sim->master("127.0.41.1");
    }
    std::unique_ptr<WEBAPIProtocol> client(const std::string& pass = "s3cret-pass") {
        return std::make_unique<WEBAPIProtocol>(config.get(), "127.0.41.1", params(*master, pass));
    }
    void setWebFaults(const kvst::sim::WebapiFaults& w) {
        Faults f = master->faults();
        f.webapi = w;
        master->setFaults(f);
    }

    std::unique_ptr<HLAPI> config = settings({{"webapi_timeout", 5}});
    std::unique_ptr<Simulator> sim;
    Master* master = nullptr;
};

}  // namespace

TEST_F(WebApiSim, HandshakeThenTokenAcceptedOnEveryRequest) {
    auto c = client();
    ASSERT_TRUE(c->conn);
    ASSERT_TRUE(c->sync);
    EXPECT_EQ(c->sync->userid, 2u);
    master->unitForAddress(3)->setValue("stdvnm", "rack 3");

    auto r = c->readRegister(reg("stdvnm"), 3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, (Value{{"stdvnm", "rack 3"}}));
    r = c->readRegister(reg("idfwvs"), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value["idfwvs"], 262);

    const auto requests = master->receivedWebRequests();
    ASSERT_EQ(requests.size(), 3u);
    // The handshake names the user and carries no token; every later request carries a fresh one.
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /userid");
    EXPECT_EQ(requests[0].fields.at("user"), "admin");
    EXPECT_TRUE(requests[0].authorization.empty());
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[1].path, "/databus/3/register/stdvnm");
    EXPECT_EQ(requests[2].path, "/databus/0/register/idfwvs");
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_TRUE(std::regex_match(requests[i].authorization, std::regex("mPDU-auth-v1 [0-9a-f]{16}")))
            << requests[i].authorization;
        EXPECT_TRUE(requests[i].tokenOk);
        EXPECT_EQ(requests[i].status, 200);
    }
}

TEST_F(WebApiSim, RepeatedRegistersAndGroupsComeBackInChannelOrder) {
    Value amps = Value::array();
    for (int i = 0; i < 54; ++i) amps.push_back(0.5 * (i + 1));
    ASSERT_EQ(master->unitForAddress(3)->setValue("stomcm", amps), "");
    auto c = client();
    ASSERT_TRUE(c->conn);

    auto r = c->readRegister(reg("stomcm"), 3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value["stomcm"], amps);  // channels 1..54 in order although 10 sorts before 2 as text
    EXPECT_EQ(paths(*master).back(), "GET /databus/3/register/stomcm/54");

    std::vector<Register> rows;
    for (const Register* row : RegisterHelper::groupRegisters("settings"))
        if (RegisterHelper::scopeAllows(row->Read, "WEBAPI")) rows.push_back(*row);
    auto g = c->readGroup(rows, "settings", 3);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(paths(*master).back(), "GET /databus/3/group/settings");
    EXPECT_EQ(g.value["stomcm"], amps);
    EXPECT_EQ(g.value["stdvnm"], "Unit 3");
    EXPECT_EQ(g.value.size(), rows.size());

    // A unit that is not on the ring: refused, so no value (not a time-out).
    EXPECT_TRUE(c->readRegister(reg("idfwvs"), 9).noValue());
    EXPECT_TRUE(c->readGroup(rows, "settings", 9).noValue());
}

TEST_F(WebApiSim, RepeatedRegisterIsWrittenOnePostPerChannel) {
    auto c = client();
    ASSERT_TRUE(c->conn);
    master->clearReceived();
    auto w = c->writeRegister(reg("stimct"), 1, Value{5, 10, 20});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value, true);
    const auto requests = master->receivedWebRequests();
    ASSERT_EQ(requests.size(), 3u);
    for (int i = 1; i <= 3; ++i) {
        const std::string field = "stimct_" + std::to_string(i);
        EXPECT_EQ(requests[i - 1].method + " " + requests[i - 1].path, "POST /databus/1/register/" + field);
        EXPECT_EQ(requests[i - 1].fields,
                  (std::map<std::string, std::string>{{field, std::to_string(5 << (i - 1))}}));
    }
    EXPECT_EQ(master->unitForAddress(1)->value("stimct"), (Value{5, 10, 20}));

    // A decimal value travels in its shortest form and reads back unchanged.
    ASSERT_TRUE(c->writeRegister(reg("stnmcm"), 2, 12.0).value == true);
    EXPECT_EQ(master->receivedWebRequests().back().fields.at("stnmcm"), "12.0");
    EXPECT_EQ(c->readRegister(reg("stnmcm"), 2).value["stnmcm"], 12.0);

    // A value the unit refuses: false, not a time-out.
    auto refused = c->writeRegister(reg("stdvnm"), 2, std::string(40, 'x'));
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused.value, false);
}

TEST_F(WebApiSim, TimeOutInASeriesOfWritesStopsIt) {
    ScopedClockScale fast(0.05);  // 5 s time-out = 250 ms, 20 s latency = 1 s
    auto c = client();
    ASSERT_TRUE(c->conn);
    master->clearReceived();
    kvst::sim::WebapiFaults slow;
    slow.latency = 20;
    slow.skip = 1;  // the first POST is answered at once, the second hangs
    setWebFaults(slow);
    auto w = c->writeRegister(reg("stimct"), 1, Value{5, 10, 20});
    EXPECT_TRUE(w.timedOut());
    setWebFaults({});
    // A time-out neither disables the client nor is taken for a refusal.
    EXPECT_TRUE(c->conn);
    EXPECT_TRUE(c->readRegister(reg("idfwvs"), 0).ok());
    // The master logs a request when its reply is done; the delayed one ends a moment later.
    for (int i = 0; i < 1000 && master->receivedWebRequests().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto sent = paths(*master);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "POST /databus/1/register/stimct_1");
    EXPECT_NE(std::find(sent.begin(), sent.end(), "POST /databus/1/register/stimct_2"), sent.end());
    EXPECT_EQ(std::find(sent.begin(), sent.end(), "POST /databus/1/register/stimct_3"), sent.end());
}

TEST_F(WebApiSim, ErrAuthDisablesTheClientWithoutFurtherTraffic) {
    // The handshake does not check the password; the first token-checked request does.
    auto c = client("wrong-password");
    ASSERT_TRUE(c->conn);
    LogCapture log;
    auto r = c->readRegister(reg("idfwvs"), 0);
    EXPECT_TRUE(r.noValue());
    EXPECT_FALSE(c->conn);
    EXPECT_TRUE(c->invalidCredentials);
    EXPECT_TRUE(log.contains("Invalid auth"));
    EXPECT_EQ(master->receivedWebRequests().back().status, 401);

    const size_t before = master->receivedWebRequests().size();
    EXPECT_TRUE(c->readRegister(reg("idfwvs"), 0).noValue());
    // A write whose request was never sent is a failed write.
    auto w = c->writeRegister(reg("stdvnm"), 1, "x");
    EXPECT_TRUE(w.ok() && w.value == false);
    EXPECT_TRUE(c->sendRaw("/scan", "POST").noValue());
    EXPECT_EQ(master->receivedWebRequests().size(), before);
}

TEST_F(WebApiSim, StatusOnlyRepliesGiveTheResultCode) {
    auto c = client();
    ASSERT_TRUE(c->conn);
    kvst::sim::WebapiFaults f;
    f.status = 500;
    setWebFaults(f);
    auto raw = c->_request_internal("GET", "/register/idfwvs", Value::object(), 0, std::nullopt);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.reply.status, 500);
    EXPECT_EQ(raw.reply.result, "ERR_INTERNAL");
    EXPECT_TRUE(c->readRegister(reg("idfwvs"), 0).noValue());
    EXPECT_TRUE(c->conn);

    // A 401 without a "result" field disables the client as well.
    f.status = 401;
    setWebFaults(f);
    EXPECT_TRUE(c->readRegister(reg("idfwvs"), 0).noValue());
    EXPECT_FALSE(c->conn);
    EXPECT_TRUE(c->invalidCredentials);
}

TEST_F(WebApiSim, TextPlainWithCharsetHasNoFields) {
    auto c = client();
    ASSERT_TRUE(c->conn);
    kvst::sim::WebapiFaults f;
    f.contentType = "text/plain; charset=utf-8";
    setWebFaults(f);
    // Nothing to read in the reply: no value, not a time-out; a write is judged by its status.
    EXPECT_TRUE(c->readRegister(reg("idfwvs"), 0).noValue());
    auto w = c->writeRegister(reg("stdvnm"), 1, "rack 1");
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value, true);
    EXPECT_EQ(master->unitForAddress(1)->value("stdvnm"), "rack 1");

    f.contentType = "text/plain";
    setWebFaults(f);
    EXPECT_EQ(c->readRegister(reg("stdvnm"), 1).value, (Value{{"stdvnm", "rack 1"}}));
}

TEST_F(WebApiSim, RawRequestsAndTheAddressRejectionRule) {
    auto c = client();
    ASSERT_TRUE(c->conn);
    auto scan = c->sendRaw("/scan", "POST");
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(scan.reply.data["scan_total"], "3");
    EXPECT_EQ(scan.reply.data["scan_hwid_2"], "41-1-2");
    EXPECT_FALSE(scan.reply.data.contains("result"));
    EXPECT_EQ(paths(*master).back(), "POST /scan");

    auto moved = c->sendRaw("/address/41-1-3", "POST", std::nullopt, Value{{"idaddr", 7}});
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(master->unitByHardwareId("41-1-3")->address(), 7);

    // A refused address change still counts as answered; a refusal elsewhere is no value.
    LogCapture log;
    auto rejected = c->sendRaw("/address/41-1-3", "POST", std::nullopt, Value{{"idaddr", 70000}});
    ASSERT_TRUE(rejected.ok());
    EXPECT_EQ(rejected.reply.result, "ERR_REJECTED");
    EXPECT_TRUE(log.contains("WEBAPI unit address change response is ERR_REJECTED, assuming OK."));
    EXPECT_TRUE(c->sendRaw("/register/stdvnm", "POST", 1, Value{{"stdvnm", std::string(40, 'x')}}).noValue());
}

TEST_F(WebApiSim, OwnAccountChangeRenewsTheSession) {
    auto c = client();
    ASSERT_TRUE(c->conn);
    master->clearReceived();
    const std::vector<CredentialEntry> entries = {
        std::nullopt,
        std::make_pair(std::string("boss"), std::optional<std::string>("n3w-pass")),
        std::make_pair(std::string("none"), std::optional<std::string>("ignored")),
        std::make_pair(std::string("DISABLED"), std::optional<std::string>("x")),
        std::nullopt,
    };
    const auto results = c->updateCredentials(entries);
    EXPECT_EQ(results, (std::vector<bool>{true, true}));
    const auto requests = master->receivedWebRequests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/save/user");
    EXPECT_EQ(requests[0].fields,
              (std::map<std::string, std::string>{
                  {"userid", "2"}, {"username", "boss"}, {"chpasswd", "1"}, {"password", "n3w-pass"}}));
    // Account 2 is the session's own: the client takes the new name and password and shakes
    // hands again before the second change.
    EXPECT_EQ(requests[1].path, "/userid");
    EXPECT_EQ(requests[1].fields.at("user"), "boss");
    EXPECT_EQ(requests[2].path, "/save/user");
    EXPECT_EQ(requests[2].fields, (std::map<std::string, std::string>{{"userid", "4"}, {"username", ""}}));
    EXPECT_EQ(c->username, "boss");
    EXPECT_EQ(c->password, "n3w-pass");
    EXPECT_TRUE(c->conn);
    EXPECT_TRUE(c->readRegister(reg("idfwvs"), 0).ok());
}

TEST_F(WebApiSim, NoSecretReachesTheLog) {
    Logger::root().setLevel(LogLevel::Debug);
    LogCapture log;
    {
        auto c = client();
        ASSERT_TRUE(c->conn);
        c->readRegister(reg("stdvnm"), 1);
        c->writeRegister(reg("stimct"), 1, Value{1, 2, 3});
        c->_deserialize(reg("idfwvs"), "oops");
        c->updateCredentials(
            {std::nullopt, std::make_pair(std::string("admin"), std::optional<std::string>("n3w-pass"))});
        c->readRegister(reg("idfwvs"), 0);
    }
    std::vector<std::string> secrets = {"s3cret-pass", "n3w-pass"};
    for (const auto& r : master->receivedWebRequests())
        if (!r.authorization.empty())
            secrets.push_back(r.authorization.substr(r.authorization.find(' ') + 1));
    ASSERT_GT(secrets.size(), 3u);
    for (const auto& line : log.lines())
        for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
}

TEST(WebApiSimNoServer, RefusedConnectionLeavesTheClientOff) {
    // Nothing listens there: the handshake's exchange fails, the client stays off.
    auto config = settings({{"webapi_timeout", 5}});
    WEBAPIProtocol c(config.get(), "127.0.41.9", Value{{"webapi_port", 9}, {"webapi_user", "admin"}});
    EXPECT_FALSE(c.conn);
    EXPECT_FALSE(c.sync);
    c.conn = true;
    EXPECT_TRUE(c.sendRaw("/userid", "POST", std::nullopt, Value{{"user", "admin"}}).timedOut());
}

TEST(WebApiSimIPv6, BracketsOnEveryRequest) {
    Simulator sim(Value{{"masters", {masterSpec("::1")}}});
    try {
        sim.start();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    Master& m = sim.master("::1");
    auto config = settings({{"webapi_timeout", 5}});
    WEBAPIProtocol c(config.get(), "::1", params(m));
    ASSERT_TRUE(c.conn);
    EXPECT_EQ(c.ip, "::1");
    EXPECT_TRUE(c.readRegister(reg("idfwvs"), 0).ok());
    EXPECT_TRUE(c.writeRegister(reg("stimct"), 2, Value{1, 2, 3}).value == true);
    EXPECT_TRUE(c.readRegister(reg("stimct"), 2).ok());
    const auto requests = m.receivedWebRequests();
    ASSERT_EQ(requests.size(), 6u);  // handshake, read, three writes, read: none lost to a bad URL
    const std::string host = "[::1]:" + std::to_string(m.webapiPort());
    for (const auto& r : requests) EXPECT_EQ(r.host, host) << r.path;
    EXPECT_EQ(c._url("/scan"), "http://" + host + "/scan");
}

// ---------------------------------------------------------------------------------------------
// HTTPS on 443 against certificates of a CA made here.

namespace {

struct TestPki {
    std::filesystem::path dir;
    bool ok = false;

    TestPki(const std::string& name, const std::string& address) {
        dir = std::filesystem::path(KVST_BINARY_DIR) / "test-pki" / name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string d = dir.string();
        const std::string cmds =
            "cd '" + d + "' && " +
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
            "/CN=kvst-test-ca "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
            "openssl req -newkey rsa:2048 -nodes -keyout key.pem -out req.csr -subj /CN=" +
            address +
            " && "
            "printf 'subjectAltName=IP:" +
            address +
            "\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
            "openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2 "
            "-extfile ext.cnf";
        ok = std::system(("(" + cmds + ") >/dev/null 2>&1").c_str()) == 0;
    }
    std::string file(const std::string& n) const { return (dir / n).string(); }
};

constexpr const char* HTTPS_ADDRESS = "127.0.41.43";

}  // namespace

TEST(WebApiSimHttps, VerifiedAgainstTheConfiguredCaAndFailedVerificationIsATimeout) {
    TestPki site("site", HTTPS_ADDRESS);
    TestPki other("other", HTTPS_ADDRESS);
    ASSERT_TRUE(site.ok && other.ok) << "openssl could not make the test certificates";

    Value masterEntry = masterSpec(HTTPS_ADDRESS, 443);
    masterEntry["https"] = {{"cert", site.file("cert.pem")}, {"key", site.file("key.pem")}};
    Simulator sim(Value{{"masters", {masterEntry}}});
    try {
        sim.start();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "port 443 not available: " << e.what();
    }
    Master& m = sim.master(HTTPS_ADDRESS);
    const Value p = params(m);

    auto trusting = settings({{"webapi_timeout", 5}, {WEBAPI_CA_BUNDLE_KEY, site.file("ca.pem")}}, "-site");
    WEBAPIProtocol c(trusting.get(), HTTPS_ADDRESS, p);
    ASSERT_TRUE(c.conn);
    EXPECT_EQ(c._url("/userid"), std::string("https://") + HTTPS_ADDRESS + "/userid");
    auto r = c.readRegister(reg("idfwvs"), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value["idfwvs"], 262);

    // Another CA, or a settings store without the key (system trust store): the certificate is
    // not accepted, the handshake fails, and a forced request reports "TIMEOUT" rather than data.
    auto wrongCa = settings({{"webapi_timeout", 5}, {WEBAPI_CA_BUNDLE_KEY, other.file("ca.pem")}}, "-other");
    auto noKey = settings({{"webapi_timeout", 5}}, "-none");
    for (const HLAPI* cfg : {wrongCa.get(), noKey.get()}) {
        const size_t before = m.receivedWebRequests().size();
        WEBAPIProtocol untrusted(cfg, HTTPS_ADDRESS, p);
        EXPECT_FALSE(untrusted.conn);
        untrusted.conn = true;
        EXPECT_TRUE(untrusted.sendRaw("/userid", "POST", std::nullopt, Value{{"user", "admin"}}).timedOut());
        EXPECT_EQ(m.receivedWebRequests().size(), before);  // no request got through the TLS handshake
    }
}

// A certificate from a trusted CA but issued for another address is refused like an untrusted one.
TEST(WebApiSimHttps, CertificateForAnotherAddressIsRefused) {
    TestPki elsewhere("elsewhere", "127.0.41.44");
    ASSERT_TRUE(elsewhere.ok) << "openssl could not make the test certificates";
    // Its own address, so that it never shares port 443 with the other HTTPS test under ctest -j.
    const char* address = "127.0.41.45";
    Value masterEntry = masterSpec(address, 443);
    masterEntry["https"] = {{"cert", elsewhere.file("cert.pem")}, {"key", elsewhere.file("key.pem")}};
    Simulator sim(Value{{"masters", {masterEntry}}});
    try {
        sim.start();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "port 443 not available: " << e.what();
    }
    Master& m = sim.master(address);
    auto trusting = settings({{"webapi_timeout", 5}, {WEBAPI_CA_BUNDLE_KEY, elsewhere.file("ca.pem")}});
    WEBAPIProtocol c(trusting.get(), address, params(m));
    EXPECT_FALSE(c.conn);
    EXPECT_TRUE(m.receivedWebRequests().empty());
}
