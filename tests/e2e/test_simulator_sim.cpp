// The simulator as the library and the kvst-sim program meet it over real sockets: a gateway's
// ring status, the master requests that take no databus prefix, a unit that refuses long reads,
// and the program's log under many connections at once. Every master of this file lives on
// 127.0.87.x.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/devices/device_kinds.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/log.h"
#include "sim/simulator.h"
#include "tests/support/test_config.h"

using namespace hlapi;
using kvst::sim::Master;
using kvst::sim::Simulator;

namespace {

constexpr const char* KEY = "8787878787878787";

Value masterSpec(const std::string& address, Value extra = Value::object()) {
    Value m = {{"address", address},
               {"ipapi_port", 0},
               {"key", KEY},
               {"webapi_port", 0},
               {"accounts", {{{"userid", 2}, {"user", "admin"}, {"password", "s3cret-pass"}}}},
               {"units",
                {{{"kind", "mpdu"}, {"address", 1}, {"hardware_id", "87-1-1"}},
                 {{"kind", "mtra"}, {"address", 2}, {"hardware_id", "87-1-2"}}}}};
    m.update(extra);
    return m;
}

class SimulatorSim : public ::testing::Test {
protected:
    void start(Value masters) {
        sim = std::make_unique<Simulator>(Value{{"masters", std::move(masters)}});
        sim->start();
        config = kvst::testing::testSettings({{"ipapi_port", sim->master(0).ipapiPort()},
                                              {"ipapi_timeout", 5},
                                              {"webapi_timeout", 5},
                                              {"downshift_tries", 100}});
    }
    std::shared_ptr<Communicator> communicator(const Master& m, std::vector<std::string> order) const {
        Value params = {{"dontUse", Value::array()},
                        {"ipapi_key", KEY},
                        {"webapi_port", m.webapiPort()},
                        {"webapi_user", "admin"},
                        {"webapi_pass", "s3cret-pass"}};
        return std::make_shared<Communicator>(config.get(), m.address(), params, std::move(order));
    }

    std::unique_ptr<Simulator> sim;
    std::unique_ptr<HLAPI> config;
};

}  // namespace

// The ring graph takes a gateway ring's status from horist and hobrin of the gateway: both
// protocols read what the scenario set, and a gateway without them reports a whole ring.
TEST_F(SimulatorSim, AGatewaysRingStatusReadsThroughTheGatewayDevice) {
    start({masterSpec("127.0.87.1", {{"gateway", {{"registers", {{"horist", 0}, {"hobrin", 2}}}}}}),
           masterSpec("127.0.87.2", {{"gateway", true}})});
    struct Case {
        const char* address;
        int horist, hobrin;
    } cases[] = {{"127.0.87.1", 0, 2}, {"127.0.87.2", 1, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.address);
        Master& m = sim->master(k.address);
        config->writeConfig({{"ipapi_port", m.ipapiPort()}});
        auto ipapi = communicator(m, {"IPAPI"});
        ASSERT_TRUE(ipapi->isGateway());
        auto gateway = createDeviceOfType("gateway", config.get(), m.address(), 0, ipapi, std::nullopt);
        ASSERT_TRUE(gateway);
        EXPECT_EQ(gateway->read("horist", "single", false, true), Value(k.horist));
        EXPECT_EQ(gateway->read("hobrin", "single", false, true), Value(k.hobrin));
        EXPECT_EQ(gateway->read("idfwvs", "single", false, true), Value(18263));

        auto web = communicator(m, {"WEBAPI"});
        auto r = web->read("hobrin", "single", 0);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value, (Value{{"hobrin", k.hobrin}}));
        // Nothing else of the gateway answers, on either side.
        EXPECT_TRUE(ipapi->read("stdvnm", "single", 0).noValue());
        EXPECT_TRUE(web->read("stdvnm", "single", 0).noValue());
    }
}

// The ring scan, the address change and the account change are the master's own requests: under
// a databus prefix the simulator knows no such path, as a client that sent one would learn.
TEST_F(SimulatorSim, MasterRequestsUnderADatabusPrefixAreUnknownPaths) {
    start({masterSpec("127.0.87.3")});
    Master& m = sim->master(0);
    auto web = communicator(m, {"WEBAPI"});
    WEBAPIProtocol* client = web->webapi();
    ASSERT_NE(client, nullptr);
    struct Case {
        const char* path;
        Value fields;
    } cases[] = {{"/scan", Value::object()},
                 {"/address/87-1-2", {{"idaddr", 9}}},
                 {"/save/user", {{"userid", 2}, {"username", "x"}}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        auto bridged = client->_request_internal("POST", k.path, k.fields, 1, std::nullopt);
        ASSERT_TRUE(bridged.ok());
        EXPECT_EQ(bridged.reply.status, 404);
        EXPECT_EQ(bridged.reply.result, "ERR_NOTFOUND");
    }
    EXPECT_EQ(m.unitByHardwareId("87-1-2")->address(), 2);
    EXPECT_EQ(m.account(2)->name, "admin");
    // Without the prefix the master answers.
    auto scan = client->_request_internal("POST", "/scan", Value::object(), std::nullopt, std::nullopt);
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(scan.reply.status, 200);
    EXPECT_EQ(scan.reply.data.value("scan_total", ""), "2");
}

// A unit that answers no read of more than 499 bytes (one reply frame) still gives the library
// every single register, the long ones in two requests; a group whose span is longer (host,
// 2246 bytes in one request) fails over IPAPI, and the communicator falls through to WEBAPI.
TEST_F(SimulatorSim, AUnitThatRefusesLongReadsAnswersEverySingleRegisterAndLongGroupsFallThrough) {
    start({masterSpec("127.0.87.4", {{"faults", {{"ipapi", {{"max_read_length", 499}}}}}})});
    Master& m = sim->master(0);
    auto ipapi = communicator(m, {"IPAPI"});
    auto hounad = ipapi->read("hounad", "single", 1);
    ASSERT_TRUE(hounad.ok());
    ASSERT_EQ(hounad.value["hounad"].size(), 255u);
    EXPECT_EQ(hounad.value["hounad"][1], 2);
    ASSERT_TRUE(ipapi->read("identification", "group", 2).ok());
    for (const auto& f : m.receivedFrames()) {
        if (f.length && (f.command == 0x01 || f.command == 0x02)) {
            EXPECT_LE(*f.length, 499u);
        }
    }

    m.clearReceived();
    EXPECT_TRUE(ipapi->read("host", "group", 1).noValue());
    auto both = communicator(m, {"IPAPI", "WEBAPI"});
    LogCapture log;
    auto host = both->read("host", "group", 1);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host.value["honruf"], 2);
    EXPECT_TRUE(log.contains("-> Fail, trying next protocol"));
    EXPECT_FALSE(m.receivedWebRequests().empty());

    kvst::sim::Faults faults = m.faults();
    faults.ipapi.maxReadLength = 100;
    m.setFaults(faults);
    EXPECT_TRUE(ipapi->read("hounad", "single", 1).noValue());
    EXPECT_TRUE(ipapi->read("idfwvs", "single", 1).ok());
}

namespace {

// The stderr of a kvst-sim process, written to a file (the process never waits for a reader).
class SimProcess {
public:
    SimProcess(const std::filesystem::path& scenario, const std::filesystem::path& log) : log_(log) {
        const std::string program = std::string(KVST_BINARY_DIR) + "/sim/kvst-sim";
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
            ::execl(program.c_str(), program.c_str(), "--scenario", scenario.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~SimProcess() { stop(); }
    // The whole log so far.
    std::string output() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Waits (polling on the library clock, at most 30 nominal seconds) for a fragment of the log.
    bool waitFor(const std::string& fragment) const {
        for (int i = 0; i < 3000; ++i) {
            if (output().find(fragment) != std::string::npos) return true;
            sysclock().sleep(0.01);
        }
        return false;
    }
    int stop() {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int status_ = 0;
};

}  // namespace

// Every request is one log line; many connections served at once never mix two lines.
TEST(SimulatorProgram, LogLinesStayWholeUnderConcurrentConnections) {
    const std::string program = std::string(KVST_BINARY_DIR) + "/sim/kvst-sim";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
    const auto dir = kvst::testing::testDirectory();
    const auto scenario = dir / "site.json";
    std::ofstream(scenario) << Value{{"masters",
                                      {{{"name", "m"},
                                        {"address", "127.0.87.10"},
                                        {"ipapi_port", 0},
                                        {"key", KEY},
                                        {"units", {{{"kind", "mpdu"}}, {{"kind", "mpdu"}}}}}}}}
                                   .dump();
    SimProcess process(scenario, dir / "stderr.txt");
    ASSERT_TRUE(process.waitFor("2 unit(s)")) << process.output();
    std::smatch port;
    const std::string banner = process.output();
    ASSERT_TRUE(std::regex_search(banner, port, std::regex("IPAPI listening on 127\\.0\\.87\\.10:(\\d+)")));
    auto config =
        kvst::testing::testSettings({{"ipapi_port", std::stoi(port[1])}, {"ipapi_timeout", 5}}, ".config");

    constexpr int THREADS = 8, READS = 40;
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int t = 0; t < THREADS; ++t) {
        clients.emplace_back([&, t] {
            Communicator c(config.get(), "127.0.87.10", {{"dontUse", {"WEBAPI"}}, {"ipapi_key", KEY}},
                           {"IPAPI"});
            for (int i = 0; i < READS; ++i)
                if (c.read(i % 2 ? "idfwvs" : "stdvnm", "single", 1 + t % 2).ok()) ++answered;
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered, THREADS * READS);
    EXPECT_EQ(WEXITSTATUS(process.stop()), 0);

    const std::regex whole("(DEBUG|INFO|WARNING|ERROR|CRITICAL) - [^\\n]*");
    const std::regex levelInside("(DEBUG|INFO|WARNING|ERROR|CRITICAL) - ");
    std::istringstream lines(process.output());
    std::string line;
    int requests = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
        // One level marker per line: a second one would be the start of another line.
        auto markers = std::distance(std::sregex_iterator(line.begin(), line.end(), levelInside),
                                     std::sregex_iterator());
        ASSERT_EQ(markers, 1) << line;
        if (line.find("sim m: IPAPI 02 01") != std::string::npos) ++requests;
    }
    // Every read, and each connection's session test, left its own line.
    EXPECT_GE(requests, THREADS * READS);
}
