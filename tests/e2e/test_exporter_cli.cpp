// The kvst-exporter program: every fault of its input (targets file, register list, listen
// address, web configuration, secrets in the environment) ends it with a message naming the
// fault and a non-zero status before anything listens; a good run serves the simulator's units,
// stops cleanly on SIGTERM, and shows no secret in its log (even with --debug) or its metrics.
// Masters of this file live on 127.0.32.x.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "hlapi/helper.h"
#include "sim/simulator.h"
#include "tests/support/cli_process.h"
#include "tests/support/exposition.h"
#include "tests/support/sim_scenario.h"
#include "tests/support/test_config.h"

using hlapi::Value;
using kvst::testing::CliOutcome;
using kvst::testing::CliRun;
namespace scenario = kvst::testing::scenario;

namespace {

// Runs the real exporter executable as a child process and judges it by its exit status, its error
// output and the metrics it serves. The first test works through a table of faulty command lines,
// each run to its end, with input files written into the fixture's folder. The second starts a
// simulator inside the test process, points the exporter at it over loopback, scrapes until a
// voltage appears, then signals the child and reads its outcome. HeldPort serves both: as an
// occupied port in the first and as the source of a free one in the second.
constexpr const char* KEY = "3232323232323232";
constexpr const char* PASSWORD = "webapi-secret-32";
const std::string MASTER = "127.0.32.11";
const std::string LISTEN = "127.0.32.1";

class ExporterProgram : public ::testing::Test {
protected:
    std::filesystem::path dir = kvst::testing::testDirectory();

    // The temporary stream is destroyed at the end of its statement, so the text is flushed and
    // the file closed before the path reaches a child process.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
    CliOutcome run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
        CliRun r{dir, std::move(args), std::move(env)};
        r.program = "exporter/kvst-exporter";
        return kvst::testing::runCli(r);
    }
    std::string targets() { return write("targets.json", Value{{"10.0.0.1", {{"ipapi_key", KEY}}}}.dump()); }
};

// A port of LISTEN that a socket of this test holds.
struct HeldPort {
    // Initialised before the constructor body runs, which binds this descriptor. The port stays 0
    // when any step there fails, so a caller can test for that.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    HeldPort() {
        // Zeroed, so sin_port is 0 and the kernel picks a free port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, LISTEN.c_str(), &a.sin_addr);
        socklen_t size = sizeof a;
        // The order matters: getsockname can report the chosen port only after bind. Listening as
        // well as binding makes Linux refuse another bind to the same address and port, even with
        // SO_REUSEADDR.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
            port = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

}  // namespace

TEST_F(ExporterProgram, BadInputEndsTheRunBeforeAnythingListens) {
    const std::string good = targets();
    const std::string notJson = write("broken.json", "{\"10.0.0.1\": ");
    const std::string range = write("range.json", Value{{"10.0.0.*", {{"ipapi_key", KEY}}}}.dump());
    // Used by two cases: with no environment the key is missing, while a malformed KVST_IPAPI_KEY
    // must be reported as the variable's own fault.
    const std::string keyless = write("keyless.json", Value{{"10.0.0.1", Value::object()}}.dump());
    // The prefix and cost are well formed, but 17 characters follow where bcrypt has 53 (22 of
    // salt, 31 of hash). The text is distinctive so that the loop can look for it in the log.
    const std::string badHash = write("hash.yml", "basic_auth_users:\n  prom: $2y$10$tooShortToBeAHash\n");
    const std::string misspelt = write("misspelt.yml", "basic_auth_user:\n  prom: x\n");
    const std::string missingCert =
        write("cert.yml", "tls_server_config:\n  cert_file: none.crt\n  key_file: none.key\n");
    // Must outlive the loop below: the last case needs the port still occupied.
    HeldPort held;
    ASSERT_GT(held.port, 0);
    const std::string listen = "--listen=" + LISTEN + ":" + std::to_string(held.port);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        // 2 for input that is rejected, 1 when the input is good but the address cannot be bound.
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{}, {}, 2, "no targets file given (-t FILE)"},
        {{"-t", (dir / "none.json").string()}, {}, 2, "none.json: cannot be read"},
        {{"-t", notJson}, {}, 2, "broken.json: not valid JSON"},
        {{"-t", range}, {}, 2, "target \"10.0.0.*\" is a range"},
        {{"-t", keyless}, {}, 2, "\"ipapi_key\" is missing"},
        {{"-t", keyless},
         {{"KVST_IPAPI_KEY", "short"}},
         2,
         "KVST_IPAPI_KEY is not an IPAPI key of 16 characters"},
        {{"-t", good, "--registers", "imvoac,bogus"},
         {},
         2,
         "--registers imvoac,bogus: \"bogus\" is not a register"},
        {{"-t", good, "--listen", "localhost:80"}, {}, 2, "--listen localhost:80 is not ADDRESS:PORT"},
        {{"-t", good, "--interval", "-1"}, {}, 2, "--interval -1"},
        {{"-t", good, "--web-config", (dir / "none.yml").string()}, {}, 2, "none.yml: cannot be read"},
        {{"-t", good, "--web-config", badHash}, {}, 2, "the hash of user \"prom\" is not a bcrypt hash"},
        {{"-t", good, "--web-config", misspelt}, {}, 2, "\"basic_auth_user\" is not a key"},
        {{"-t", good, "--web-config", missingCert}, {}, 2, "none.crt: not a usable PEM certificate"},
        {{"-t", good, listen}, {}, 1, "cannot listen on " + LISTEN + ":" + std::to_string(held.port)},
    };
    for (const auto& c : cases) {
        // All cases share the same assertions, so the trace tells which arguments failed.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Listening"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("tooShortToBeAHash"), std::string::npos) << r.err;
    }
}

TEST_F(ExporterProgram, ServesTheSiteStopsOnSigtermAndShowsNoSecret) {
    Value ring = Value::array({scenario::unit("mpdu", 1, "", {{"imvoac", {232.5, 0, 0}}})});
    kvst::sim::Simulator sim(
        Value{{"masters",
               Value::array({scenario::Master(MASTER, ring).ipapi(KEY, 7783).webapi("admin", PASSWORD)})}});
    sim.start();
    Value params = scenario::params(sim.master(MASTER), KEY, "admin", PASSWORD);
    // With the key left in the file, the run could succeed without the variable ever being read.
    params.erase("ipapi_key");  // from the environment
    const std::string file = write("site.json", Value{{MASTER, params}}.dump());
    HeldPort probe;  // a free port: taken, then given back for the exporter
    const int port = probe.port;
    ::close(probe.fd);
    // The destructor closes fd again; -1 makes that a harmless error instead of closing a
    // descriptor number reused since.
    probe.fd = -1;
    CliRun r{dir,
             {"-t", file, "--listen", LISTEN + ":" + std::to_string(port), "--interval", "0.5", "--debug"},
             {{"KVST_IPAPI_KEY", KEY}}};
    r.program = "exporter/kvst-exporter";
    kvst::testing::CliProcess exporter(r);
    std::string metrics;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Early rounds may find the connection refused, or a page still without the voltage, so only
    // that series ends the loop. On time-out the last page is kept and the value check below
    // fails.
    while (std::chrono::steady_clock::now() < deadline) {
        httplib::Client client(LISTEN, port);
        if (auto res = client.Get("/metrics"); res && res->status == 200) {
            metrics = res->body;
            if (metrics.find("kvst_input_voltage_volts{") != std::string::npos) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto samples = kvst::testing::exposedSamples(metrics);
    // The label set is left open after uid because further labels follow it.
    EXPECT_EQ(kvst::testing::exposedValue(samples, "kvst_input_voltage_volts{uid=\"" + MASTER + "#1\""),
              232.5);
    // Has to precede wait, since the exporter serves until it is told to stop.
    exporter.signal(SIGTERM);
    const auto outcome = exporter.wait();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("Stopping on SIGTERM"), std::string::npos) << outcome.err;
    // With --debug the library's frame traces are in the log: still no key, no password.
    EXPECT_NE(outcome.err.find("DEBUG - "), std::string::npos);
    for (const std::string& secret : {std::string(KEY), std::string(PASSWORD)}) {
        EXPECT_EQ(outcome.err.find(secret), std::string::npos) << secret;
        EXPECT_EQ(metrics.find(secret), std::string::npos) << secret;
    }
}
