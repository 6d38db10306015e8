// kvst-exporter's figures:
//  - a scrape of 2000 units x 20 measurements from the snapshot, under 20 concurrent scrapers
//    (cpp-httplib over loopback 127.0.72.1; the snapshot built once, as a poll leaves it);
//  - the cost of making that snapshot from a poll's readings (once per poll);
//  - a poll against kvst-sim (100 masters x 20 units on 127.0.71.x, IPAPI) beside the bulk read
//    kvst-cli -r makes of the same registers on the same site, and the process's RSS over polls.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_site.h"
#include "bench/bench_support.h"
#include "exporter/measurements.h"
#include "exporter/metrics_server.h"
#include "exporter/poller.h"
#include "exporter/snapshot.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/managers/multi_read_write.h"

using namespace kvst::exporter;
using hlapi::Value;

namespace {

constexpr const char* SCRAPE_HOST = "127.0.72.1";
constexpr const char* NETWORK = "127.0.71";
constexpr const char* KEY = "7171717171717171";
constexpr int UNITS = 2000;

// 20 series per unit: five input measurements of three phases, five totals.
const std::vector<std::string> TWENTY = {"imvoac", "imcrac", "impfac", "viwatt", "imkwht",
                                         "tovoac", "tocrac", "towatt", "tokwht", "pditem"};

std::vector<UnitReading> readings(int units) {
    std::vector<UnitReading> out;
    for (int i = 0; i < units; ++i) {
        UnitReading r;
        r.labels = {kvst::bench::siteUid(static_cast<unsigned>(i)),
                    "10.0.0.1",
                    std::to_string(i % 30 + 1),
                    "mpdu",
                    "SN" + std::to_string(100000 + i),
                    "Rack " + std::to_string(i),
                    "262"};
        r.up = true;
        const double v = 230 + i % 10 * 0.1;
        r.data = {{"cfnrph", 3},
                  {"imvoac", {v, v, v}},
                  {"imcrac", {1.5, 2.5, 3.5}},
                  {"impfac", {0.9, 0.9, 0.9}},
                  {"viwatt", {345.0, 575.0, 805.0}},
                  {"imkwht", {1234, 2345, 3456}},
                  {"tovoac", v},
                  {"tocrac", 7.5},
                  {"towatt", 1725.0},
                  {"tokwht", 7035},
                  {"pditem", 31.5}};
        out.push_back(std::move(r));
    }
    return out;
}

SnapshotPtr bigSnapshot() {
    std::vector<prometheus::MetricFamily> families = unitFamilies(readings(UNITS), TWENTY);
    for (auto& f : pollFamilies(PollStats{})) families.push_back(std::move(f));
    return std::make_shared<Snapshot>(Snapshot{serialize(families), 0, 1});
}

// The server of the scrape benchmark, started once for all its threads.
struct ScrapeServer {
    SnapshotPtr snapshot = bigSnapshot();
    MetricsServer server{WebConfig{}, [this] { return snapshot; }};
    std::thread serving;
    ScrapeServer() {
        std::string fault;
        if (!server.bind({SCRAPE_HOST, 0}, &fault)) throw std::runtime_error(fault);
        serving = std::thread([this] { server.serve(); });
    }
    ~ScrapeServer() {
        server.stop();
        serving.join();
    }
};

ScrapeServer& scrapeServer() {
    static ScrapeServer server;
    return server;
}

void BM_Exporter_Scrape(benchmark::State& state) {
    ScrapeServer* s = nullptr;
    try {
        s = &scrapeServer();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    httplib::Client client(SCRAPE_HOST, s->server.boundPort());
    client.set_keep_alive(false);  // as Prometheus scrapes: one request per scrape interval
    size_t bytes = 0;
    for (auto _ : state) {
        auto res = client.Get("/metrics");
        if (!res || res->status != 200) {
            state.SkipWithError("a scrape failed");
            break;
        }
        bytes = res->body.size();
    }
    using C = benchmark::Counter;
    state.counters["body_MiB"] = C(static_cast<double>(bytes) / (1 << 20), C::kAvgThreads);
    state.counters["series"] = C(static_cast<double>(UNITS) * 20, C::kAvgThreads);
}
BENCHMARK(BM_Exporter_Scrape)->Threads(1)->Threads(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Exporter_BuildSnapshot(benchmark::State& state) {
    const auto units = readings(UNITS);
    for (auto _ : state) {
        auto families = unitFamilies(units, TWENTY);
        benchmark::DoNotOptimize(serialize(families));
    }
    state.SetItemsProcessed(state.iterations() * UNITS);
}
BENCHMARK(BM_Exporter_BuildSnapshot)->Unit(benchmark::kMillisecond);

// The site of the poll benchmarks: 100 masters x 20 mPDUs with measurements and names.
kvst::bench::BenchSite& pollSite() {
    static kvst::bench::BenchSite site(
        NETWORK, KEY, 100, 20, {{"stdvnm", "Bench"}, {"imvoac", 231.5}, {"omcrac", 1.25}, {"swocst", 1}});
    return site;
}

hlapi::Helper::Targets targetsOf(kvst::bench::BenchSite& site) {
    return hlapi::Helper::toTargets(site.targets());
}

// What kvst-cli -r of the exporter's registers costs once the units are identified: one bulk
// read from the caches identification left.
void BM_Exporter_CliReadOfThePollsRegisters(benchmark::State& state) {
    auto& site = pollSite();
    const auto& devices = site.devices();
    const auto settingsStore = hlapi::HLAPI::inMemory();
    hlapi::HLAPI& config = *settingsStore;
    config.writeConfig({{"ipapi_port", kvst::bench::BenchSite::PORT}});
    Poller poller(config, {}, PollSettings{defaultRegisters()});
    hlapi::MultiReadWrite bulk(site.config(), devices);
    for (auto _ : state) {
        state.PauseTiming();
        site.resetCaches();
        state.ResumeTiming();
        if (!bulk.readAll(poller.readList(), true)) state.SkipWithError("no result");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(devices.size()));
}
BENCHMARK(BM_Exporter_CliReadOfThePollsRegisters)->UseRealTime()->Unit(benchmark::kMillisecond);

// One poll of the exporter on the same site: the caches dropped, one bulk read, the snapshot made
// and published. Also the process's RSS (simulator included) after 10 polls and at the end of the
// run; the exporter's own RSS over many polls is bench/exporter_rss.sh's.
void BM_Exporter_Poll(benchmark::State& state) {
    auto& site = pollSite();
    const auto settingsStore = hlapi::HLAPI::inMemory();
    hlapi::HLAPI& config = *settingsStore;
    config.writeConfig({{"ipapi_port", kvst::bench::BenchSite::PORT}});
    Poller poller(config, targetsOf(site), PollSettings{defaultRegisters()});
    {
        hlapi::ScopedClockScale fast(0.01);
        poller.identifyAll();
    }
    double rssAfterFirst = 0;
    int64_t polls = 0;
    for (auto _ : state) {
        poller.pollNow();
        if (++polls == 10) rssAfterFirst = kvst::bench::currentRssMiB();
    }
    const auto text = poller.snapshot()->text;
    state.counters["units"] = static_cast<double>(site.masters() * site.units());
    state.counters["rss_after_10_polls_MiB"] = rssAfterFirst;
    state.counters["rss_end_MiB"] = kvst::bench::currentRssMiB();
    state.counters["peak_rss_MiB"] = kvst::bench::peakRssMiB();
    state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
    state.SetItemsProcessed(polls * site.masters() * site.units());
}
BENCHMARK(BM_Exporter_Poll)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
