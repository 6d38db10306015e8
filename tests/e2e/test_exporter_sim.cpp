// kvst-exporter's poller and HTTP server against kvst-sim over real sockets: the values served
// are the simulator's in base units and pass promtool; a master that stops answering drops to
// kvst_up 0 for its own units only; a master that answers slowly never holds up a scrape; a unit
// cabled into a running ring appears after the next identification; TLS and basic auth.
// Masters of this file live on 127.0.31.x with ephemeral ports (one IPAPI master per site).
#include <crypt.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "exporter/metrics_server.h"
#include "exporter/poller.h"
#include "hlapi/clock.h"
#include "hlapi/hlapi_config.h"
#include "sim/certificate.h"
#include "sim/simulator.h"
#include "tests/support/exposition.h"
#include "tests/support/sim_scenario.h"
#include "tests/support/test_config.h"

using hlapi::Value;
using namespace kvst::exporter;
using kvst::testing::exposedSamples;
using kvst::testing::exposedValue;
namespace scenario = kvst::testing::scenario;

namespace {

constexpr const char* KEY = "3131313131313131";
const std::string A = "127.0.31.11";      // IPAPI
const std::string B = "127.0.31.12";      // WEBAPI
const std::string LISTEN = "127.0.31.1";  // the exporter
constexpr double GENEROUS = 120;          // real seconds any wait may take on a loaded machine

std::string up(const std::string& uid) {
    return "kvst_up{uid=\"" + uid + "\"";
}
std::string metric(const std::string& name, const std::string& uid) {
    return name + "{uid=\"" + uid + "\"";
}

class ExporterSim : public ::testing::Test {
protected:
    // b: the units behind B; settings: the poll's.
    void start(Value b, PollSettings settings = {}, WebConfig web = {}) {
        Value ringA = Value::array({scenario::unit("mpdu", 1, "",
                                                   {{"stdvnm", "Rack A"},
                                                    {"imvoac", {231.4, 0, 0}},
                                                    {"imcrac", {3.25, 0, 0}},
                                                    {"imkwht", {1234, 0, 0}},
                                                    {"omcrac", 1.5},
                                                    {"swocst", 1}}),
                                    scenario::unit("zpdu", 2, "", {{"imvoac", {229.9, 0, 0}}})});
        Value masters =
            Value::array({scenario::Master(A, ringA).ipapi(KEY),
                          scenario::Master(B, std::move(b)).withoutIpapi().webapi("admin", "pw")});
        sim = std::make_unique<kvst::sim::Simulator>(Value{{"masters", masters}});
        sim->start();
        // Time-outs far beyond a loaded machine's delays; a stopped master refuses at once.
        config.writeConfig({{"ipapi_port", sim->master(A).ipapiPort()},
                            {"scan_timeout", 2},
                            {"ipapi_timeout", 600},
                            {"webapi_timeout", 600}});
        if (settings.registers.empty())
            settings.registers = {"imvoac", "imcrac", "imkwht", "omcrac", "swocst"};
        hlapi::Helper::Targets targets = {{A, scenario::params(sim->master(A), KEY, "admin", "pw")},
                                          {B, scenario::params(sim->master(B), KEY, "admin", "pw")}};
        poller = std::make_unique<Poller>(config, std::move(targets), settings);
        server = std::make_unique<MetricsServer>(std::move(web), [this] { return poller->snapshot(); });
        std::string fault;
        ASSERT_TRUE(server->bind({LISTEN, 0}, &fault)) << fault;
        serving = std::thread([this] { server->serve(); });
        poller->start();
    }
    void TearDown() override {
        // The simulator first: its stop closes every connection, so a read held up by a slow
        // master ends at once and the poller stops without waiting out its time-out.
        if (sim) sim->stop();
        if (poller) poller->stop();
        if (server) server->stop();
        if (serving.joinable()) serving.join();
    }

    std::string scrape(const std::string& path = "/metrics") {
        httplib::Client client(LISTEN, server->boundPort());
        client.set_read_timeout(static_cast<time_t>(GENEROUS), 0);
        auto res = client.Get(path);
        if (!res) ADD_FAILURE() << "no answer to " << path;
        if (res && res->status != 200) ADD_FAILURE() << path << ": status " << res->status;
        return res ? res->body : std::string();
    }
    // Scrapes after each new poll until check holds for the exposition (or the bound passes).
    std::map<std::string, double> until(
        const std::function<bool(const std::map<std::string, double>&)>& check) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(GENEROUS);
        uint64_t seen = 0;
        for (;;) {
            seen = poller->waitForPoll(seen, 5)->poll;
            auto samples = exposedSamples(scrape());
            if (check(samples) || std::chrono::steady_clock::now() > deadline) return samples;
        }
    }
    static bool has(const std::map<std::string, double>& s, const std::string& prefix, double value) {
        auto v = exposedValue(s, prefix);
        return v && *v == value;
    }
    double simValue(const std::string& address, size_t unit, const std::string& mnemonic,
                    size_t element = 0) {
        const Value v = sim->master(address).unit(unit).value(mnemonic);
        return (v.is_array() ? v[element] : v).get<double>();
    }

    hlapi::ScopedClockScale scale{0.1};
    std::unique_ptr<hlapi::HLAPI> settingsStore = hlapi::HLAPI::inMemory();
    hlapi::HLAPI& config = *settingsStore;
    std::unique_ptr<kvst::sim::Simulator> sim;
    std::unique_ptr<Poller> poller;
    std::unique_ptr<MetricsServer> server;
    std::thread serving;
};

Value ringB() {
    return Value::array(
        {scenario::unit("mtra", 1, "", {{"stdvnm", "Feed B"}, {"imvoac", {230.1, 230.2, 230.3}}})});
}

}  // namespace

TEST_F(ExporterSim, ValuesAreTheSimulatorsInBaseUnitsAndPassPromtool) {
    start(ringB());
    const auto s =
        until([](const auto& s) { return has(s, up("127.0.31.12#1"), 1) && has(s, up(A + "#2"), 1); });
    const std::string a1 = A + "#1";
    EXPECT_EQ(exposedValue(s, metric("kvst_input_voltage_volts", a1), "phase=\"1\""),
              simValue(A, 0, "imvoac"));
    EXPECT_EQ(exposedValue(s, metric("kvst_input_current_amperes", a1), "phase=\"1\""),
              simValue(A, 0, "imcrac"));
    EXPECT_EQ(exposedValue(s, metric("kvst_input_energy_joules_total", a1), "phase=\"1\""),
              simValue(A, 0, "imkwht") * 3.6e6);
    // One phase and 24 outlets on this unit: no series for the elements it does not have.
    EXPECT_FALSE(exposedValue(s, metric("kvst_input_voltage_volts", a1), "phase=\"2\""));
    EXPECT_EQ(exposedValue(s, metric("kvst_outlet_current_amperes", a1), "outlet=\"24\""),
              simValue(A, 0, "omcrac", 23));
    EXPECT_FALSE(exposedValue(s, metric("kvst_outlet_current_amperes", a1), "outlet=\"25\""));
    EXPECT_EQ(exposedValue(s, metric("kvst_outlet_state", a1), "outlet=\"3\""), 1);
    // Over WEBAPI, three phases.
    for (size_t phase = 0; phase < 3; ++phase)
        EXPECT_EQ(exposedValue(s, metric("kvst_input_voltage_volts", B + "#1"),
                               "phase=\"" + std::to_string(phase + 1) + "\""),
                  simValue(B, 0, "imvoac", phase));
    // The labels and the info metric carry the unit's identity.
    const std::string serial = sim->master(A).unit(0).value("idsnbr").get<std::string>();
    EXPECT_TRUE(exposedValue(s, "kvst_up{uid=\"" + a1 + "\",address=\"" + A +
                                    "\",unit=\"1\",kind=\"mpdu\",serial_number=\"" + serial +
                                    "\",device_name=\"Rack A\"}"));
    EXPECT_EQ(exposedValue(s, "kvst_unit_info{uid=\"" + B + "#1\"", "firmware_version=\"262\""), 1);
    EXPECT_EQ(exposedValue(s, "kvst_exporter_units_identified"), 3);

    const auto dir = kvst::testing::testDirectory();
    std::ofstream(dir / "metrics.txt") << scrape();
    const std::string command = "promtool check metrics < " + (dir / "metrics.txt").string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) said.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << said;
    EXPECT_EQ(said, "") << said;
    EXPECT_NE(scrape("/").find("/metrics"), std::string::npos);
}

TEST_F(ExporterSim, AStoppedMasterIsDownForItsUnitsOnly) {
    start(ringB());
    until([](const auto& s) { return has(s, up(B + "#1"), 1) && has(s, up(A + "#1"), 1); });
    sim->stopMaster(sim->master(B));
    const auto s = until([](const auto& s) { return has(s, up(B + "#1"), 0); });
    EXPECT_EQ(exposedValue(s, up(B + "#1")), 0);
    EXPECT_FALSE(exposedValue(s, metric("kvst_input_voltage_volts", B + "#1")));  // no stale values
    EXPECT_EQ(exposedValue(s, up(A + "#1")), 1);
    EXPECT_EQ(exposedValue(s, up(A + "#2")), 1);
    EXPECT_EQ(exposedValue(s, metric("kvst_input_voltage_volts", A + "#2"), "phase=\"1\""),
              simValue(A, 1, "imvoac"));
    EXPECT_GE(exposedValue(s, "kvst_exporter_poll_errors_total{reason=\"unit_not_answering\"}").value_or(0),
              1);
}

TEST_F(ExporterSim, ASlowMasterNeverHoldsUpAScrape) {
    start(ringB());
    until([](const auto& s) { return has(s, up(A + "#1"), 1); });
    const uint64_t before = poller->snapshot()->poll;
    // From now on every IPAPI answer of A takes 10 000 nominal seconds (far beyond the test):
    // the next poll stays in flight until the simulator stops.
    auto faults = sim->master(A).faults();
    faults.ipapi.latency = 10000;
    sim->master(A).setFaults(faults);
    const size_t asked = sim->master(A).exchanges().ipapi;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(GENEROUS);
    while (sim->master(A).exchanges().ipapi == asked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(sim->master(A).exchanges().ipapi, asked);
    // A poll waits on A now; every scrape answers at once from the last complete poll.
    for (int i = 0; i < 3; ++i) {
        const auto s = exposedSamples(scrape());
        EXPECT_EQ(exposedValue(s, "kvst_exporter_polls_total"), static_cast<double>(before));
        EXPECT_EQ(exposedValue(s, up(A + "#1")), 1);
        EXPECT_EQ(exposedValue(s, up(B + "#1")), 1);
    }
    EXPECT_EQ(poller->snapshot()->poll, before);
}

TEST_F(ExporterSim, AUnitCabledIntoARunningRingAppearsAfterIdentification) {
    Value b = ringB();
    b.push_back(scenario::unit("mtrb", 2, "", {{"imvoac", {228.0, 0, 0}}}));
    b.back()["on_ring"] = false;
    PollSettings settings;
    settings.interval = 2;
    settings.identifyInterval = 10;
    start(b, settings);
    auto s = until([](const auto& s) { return has(s, up(B + "#1"), 1); });
    EXPECT_FALSE(exposedValue(s, up(B + "#2")));
    sim->master(B).joinRing(1);
    s = until([](const auto& s) { return has(s, up(B + "#2"), 1); });
    EXPECT_EQ(exposedValue(s, up(B + "#2")), 1);
    EXPECT_EQ(exposedValue(s, "kvst_exporter_units_identified"), 4);
}

TEST_F(ExporterSim, TlsWithBasicAuthAnswersOnlyAKnownUser) {
    const auto dir = kvst::testing::testDirectory();
    const auto pem = kvst::sim::makeSelfSignedCertificate(LISTEN);
    std::ofstream(dir / "server.crt") << pem.certificate;
    std::ofstream(dir / "server.key") << pem.privateKey;
    crypt_data data{};
    const std::string hash = crypt_r("s3cret", crypt_gensalt("$2y$", 4, nullptr, 0), &data);
    std::ofstream(dir / "web.yml") << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                                      "basic_auth_users:\n  prom: "
                                   << hash << "\n";
    std::string fault;
    auto web = loadWebConfig((dir / "web.yml").string(), &fault);
    ASSERT_TRUE(web) << fault;
    start(ringB(), {}, *web);
    poller->waitForPoll(0, GENEROUS);
    auto get = [&](const std::string& user, const std::string& password) {
        httplib::SSLClient client(LISTEN, server->boundPort());
        client.set_ca_cert_path((dir / "server.crt").string().c_str());
        client.enable_server_certificate_verification(true);
        client.set_read_timeout(static_cast<time_t>(GENEROUS), 0);
        if (!user.empty()) client.set_basic_auth(user.c_str(), password.c_str());
        auto res = client.Get("/metrics");
        return res ? res->status : -1;
    };
    EXPECT_EQ(get("prom", "s3cret"), 200);
    EXPECT_EQ(get("prom", "wrong"), 401);
    EXPECT_EQ(get("nobody", "s3cret"), 401);
    EXPECT_EQ(get("", ""), 401);
    // Plain HTTP gets no answer from a TLS port.
    httplib::Client plain(LISTEN, server->boundPort());
    plain.set_read_timeout(static_cast<time_t>(GENEROUS), 0);
    auto res = plain.Get("/metrics");
    EXPECT_TRUE(!res || res->status != 200);
}
