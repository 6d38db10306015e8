// Bulk reads against kvst-sim in this process, over real loopback sockets: N masters on
// 127.0.70.10 onwards (IPAPI port 7783, no WEBAPI), each heading a ring of M units. Two layers:
//  - IPAPIProtocol: one client and one thread per master, group reads of every unit, a new
//    connection per group read as the communicator makes them;
//  - MultiReadWrite::readAll over the devices the device manager identified, its workers one per
//    address; the register caches are reset to the state after identification before each run.
// Figures: units per second (every unit read completely once) and group reads per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_site.h"
#include "hlapi/clock.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/managers/multi_read_write.h"

using namespace hlapi;

namespace {

constexpr const char* KEY = "7070707070707070";
constexpr const char* NETWORK = "127.0.70";  // 127.0.70.10 is the first master

// Groups on layer 0 and the extension layer that every mPDU answers over IPAPI.
const std::vector<std::string> GROUPS = {"identification", "settings", "pdu_measures", "output_measures"};

// The site of a size, kept while consecutive benchmarks use the same size.
kvst::bench::BenchSite& site(int masters, int units) {
    static std::unique_ptr<kvst::bench::BenchSite> current;
    if (!current || current->masters() != masters || current->units() != units) {
        current.reset();  // its addresses are taken again by the next site
        current = std::make_unique<kvst::bench::BenchSite>(NETWORK, KEY, masters, units);
    }
    return *current;
}

std::string masterAddress(int index) {
    return kvst::bench::BenchSite::masterAddress(NETWORK, index);
}

void setRates(benchmark::State& state, int64_t units, int64_t groupReads) {
    using C = benchmark::Counter;
    state.counters["units/s"] = C(static_cast<double>(units * state.iterations()), C::kIsRate);
    state.counters["group_reads/s"] = C(static_cast<double>(groupReads * state.iterations()), C::kIsRate);
    state.SetItemsProcessed(units * state.iterations());
}

// Arguments: masters, units per master; times are wall-clock (the work is on other threads).
void siteSizes(benchmark::internal::Benchmark* b) {
    b->Args({1, 1})->Args({1, 30})->Args({8, 30})->Args({32, 30})->UseRealTime()->Unit(
        benchmark::kMillisecond);
}

void BM_Bulk_IpapiGroupReads(benchmark::State& state) {
    const int masters = static_cast<int>(state.range(0));
    const int units = static_cast<int>(state.range(1));
    kvst::bench::BenchSite* s = nullptr;
    std::vector<std::unique_ptr<IPAPIProtocol>> clients;
    try {
        s = &site(masters, units);
        for (int i = 0; i < masters; ++i) {
            clients.push_back(
                std::make_unique<IPAPIProtocol>(&s->config(), masterAddress(i), Value{{"ipapi_key", KEY}}));
            if (!clients.back()->conn) throw std::runtime_error("no IPAPI session with " + masterAddress(i));
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::atomic<int64_t> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int i = 0; i < masters; ++i)
            workers.emplace_back([&, i] {
                IPAPIProtocol& client = *clients[i];
                for (int unit = 1; unit <= units; ++unit)
                    for (const auto& group : GROUPS)
                        if (!client.readGroup({}, group, static_cast<uint16_t>(unit)).isOk()) ++failures;
            });
        for (auto& worker : workers) worker.join();
    }
    if (failures) state.SkipWithError((std::to_string(failures.load()) + " group reads failed").c_str());
    setRates(state, int64_t(masters) * units, int64_t(masters) * units * int64_t(GROUPS.size()));
}
BENCHMARK(BM_Bulk_IpapiGroupReads)->Apply(siteSizes);

// One mnemonic of each benchmark group that the unit may read, so that a unit costs one group
// read per group (the identification group is cached since identification).
std::vector<std::string> readableMnemonics(AbstractDevice& device) {
    std::vector<std::string> out;
    for (const auto& group : GROUPS)
        for (const Register* reg : RegisterHelper::groupRegisters(group))
            if (RegisterHelper::scopeAllows(reg->Read, "IPAPI") && device.canReadRegister(*reg)) {
                out.push_back(reg->Mnemonic);
                break;
            }
    return out;
}

void BM_Bulk_MultiReadWriteReadAll(benchmark::State& state) {
    const int masters = static_cast<int>(state.range(0));
    const int units = static_cast<int>(state.range(1));
    kvst::bench::BenchSite* s = nullptr;
    std::vector<std::string> mnemonics;
    try {
        s = &site(masters, units);
        const auto& devices = s->devices();
        if (devices.size() != size_t(masters) * size_t(units))
            throw std::runtime_error("identified " + std::to_string(devices.size()) + " of " +
                                     std::to_string(masters * units) + " units");
        mnemonics = readableMnemonics(*devices.front());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    MultiReadWrite bulk(s->config(), s->devices());
    int64_t missing = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s->resetCaches();
        state.ResumeTiming();
        auto result = bulk.readAll(mnemonics, true);
        if (!result || result->size() != s->devices().size()) {
            state.SkipWithError("the bulk read did not give an entry per device");
            break;
        }
        for (const auto& [uid, entry] : *result)
            for (const auto& [mnemonic, value] : entry.data.items()) missing += value.is_null();
    }
    if (missing) state.SkipWithError((std::to_string(missing) + " values could not be read").c_str());
    // The identification group is served from the cache: one group read per other group.
    int64_t perUnit = 0;
    for (const auto& mnemonic : mnemonics)
        perUnit += RegisterHelper::registerLookup(mnemonic)->Group != AbstractDevice::IDENTIFICATION_GROUP;
    std::string label;
    for (const auto& mnemonic : mnemonics) label += (label.empty() ? "" : ",") + mnemonic;
    state.SetLabel(label);
    setRates(state, int64_t(masters) * units, int64_t(masters) * units * perUnit);
}
BENCHMARK(BM_Bulk_MultiReadWriteReadAll)->Apply(siteSizes);

}  // namespace
