// kvst-exporter scraped by a real Prometheus server: kvst-sim, kvst-exporter and Prometheus
// as processes on loopback, Prometheus with a throwaway configuration and storage folder and a
// 1 s scrape interval. Its HTTP API must answer a query for a voltage of a simulated unit with
// the simulator's value, and up{job="kvst"} with 1. Every process is stopped by its PID and the
// folder removed. Addresses of this file: 127.0.33.x.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "hlapi/value.h"
#include "tests/support/cli_process.h"
#include "tests/support/sim_scenario.h"
#include "tests/support/test_config.h"

using hlapi::Value;
using kvst::testing::CliProcess;
using kvst::testing::CliRun;
namespace scenario = kvst::testing::scenario;

namespace {

constexpr const char* KEY = "3333333333333333";
const std::string MASTER = "127.0.33.11";
const std::string EXPORTER = "127.0.33.1:9784";
const std::string PROMETHEUS_HOST = "127.0.33.2";
constexpr int PROMETHEUS_PORT = 9090;
constexpr double VOLTAGE = 233.7;

// The value of an instant query's first sample, when Prometheus has one.
std::optional<double> query(const std::string& promql) {
    httplib::Client client(PROMETHEUS_HOST, PROMETHEUS_PORT);
    client.set_read_timeout(30, 0);
    auto res = client.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    if (!res || res->status != 200) return std::nullopt;
    const Value doc = Value::parse(res->body, nullptr, false);
    if (doc.is_discarded() || doc.value("status", "") != "success") return std::nullopt;
    const Value& result = doc["data"]["result"];
    if (!result.is_array() || result.empty()) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
}

// Asks until the query answers, for as long as a loaded machine may need.
std::optional<double> queryUntilAnswered(const std::string& promql) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    for (;;) {
        if (auto v = query(promql)) return v;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Whether the address takes a TCP connection on the port, asked until it does: the exporter
// identifies its targets once at start, and a simulator still starting would be a target that
// never answered.
bool acceptsConnections(const std::string& address, int port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
        close(fd);
        if (connected) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

TEST(ExporterPrometheus, APrometheusServerScrapesTheSimulatorsValues) {
    const auto dir = kvst::testing::testDirectory();
    // The folder goes however the test ends; the processes are killed by their PIDs before it
    // (CliProcess's destructor) when the test ends early.
    struct RemoveFolder {
        std::filesystem::path dir;
        ~RemoveFolder() { std::filesystem::remove_all(dir); }
    } removeFolder{dir};
    std::filesystem::create_directories(dir / "prometheus-data");
    const Value ring = Value::array({scenario::unit("mpdu", 1, "", {{"imvoac", {VOLTAGE, 0, 0}}})});
    std::ofstream(dir / "site.json")
        << Value{{"masters", Value::array({scenario::Master(MASTER, ring).ipapi(KEY, 7783)})}}.dump();
    std::ofstream(dir / "targets.json")
        << Value{{MASTER, {{"ipapi_key", KEY}, {"dontUse", {"WEBAPI"}}}}}.dump();
    std::ofstream(dir / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                             "scrape_configs:\n  - job_name: kvst\n    static_configs:\n"
                                             "      - targets: ['"
                                          << EXPORTER << "']\n";
    {
        CliRun simRun{dir, {"--scenario", (dir / "site.json").string()}, {}};
        simRun.program = "sim/kvst-sim";
        CliProcess sim(simRun);
        ASSERT_TRUE(acceptsConnections(MASTER, 7783)) << "kvst-sim never listened on " << MASTER;
        CliRun exporterRun{
            dir, {"-t", (dir / "targets.json").string(), "--listen", EXPORTER, "--interval", "1"}, {}};
        exporterRun.program = "exporter/kvst-exporter";
        CliProcess exporter(exporterRun);
        CliRun prometheusRun{
            dir,
            {"--config.file=" + (dir / "prometheus.yml").string(),
             "--storage.tsdb.path=" + (dir / "prometheus-data").string(),
             "--web.listen-address=" + PROMETHEUS_HOST + ":" + std::to_string(PROMETHEUS_PORT)},
            {}};
        prometheusRun.program = "/usr/bin/prometheus";
        CliProcess prometheus(prometheusRun);
        ASSERT_GT(sim.pid(), 0);
        ASSERT_GT(exporter.pid(), 0);
        ASSERT_GT(prometheus.pid(), 0);

        const auto voltage =
            queryUntilAnswered("kvst_input_voltage_volts{uid=\"" + MASTER + "#1\",phase=\"1\",job=\"kvst\"}");
        EXPECT_EQ(voltage, VOLTAGE);
        EXPECT_EQ(queryUntilAnswered("up{job=\"kvst\"}"), 1);
        EXPECT_EQ(queryUntilAnswered("kvst_up{uid=\"" + MASTER + "#1\"}"), 1);

        for (CliProcess* p : {&prometheus, &exporter, &sim}) p->signal(SIGTERM);
        const auto prometheusEnd = prometheus.wait();
        const auto exporterEnd = exporter.wait();
        const auto simEnd = sim.wait();
        EXPECT_EQ(exporterEnd.status, 0) << exporterEnd.err;
        EXPECT_EQ(prometheusEnd.status, 0) << prometheusEnd.err;
        EXPECT_EQ(simEnd.status, 0) << simEnd.err;
    }
    std::filesystem::remove_all(dir);
    EXPECT_FALSE(std::filesystem::exists(dir));
}
