// Ordering of large result maps: uids of 10 000 units (334 masters of 30 units on 10.0.x.y) as
// the library meets them after a bulk read, in the arbitrary order the workers finish. Covers the
// typed result map (kept in uid order by itself), makeOrdered on the typed map and on a plain
// JSON map, sortUIDs, the per-entry register ordering, and reading such a map back from text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/ordered_json.h"
#include "hlapi/result_map.h"
#include "hlapi/uid.h"

using namespace hlapi;

namespace {

// uids in a fixed shuffled order, so that every run sorts the same input.
std::vector<std::string> shuffledUids(size_t count) {
    std::vector<std::string> uids;
    uids.reserve(count);
    for (unsigned i = 0; i < count; ++i) uids.push_back(kvst::bench::siteUid(i));
    std::mt19937 random(20261218);
    std::shuffle(uids.begin(), uids.end(), random);
    return uids;
}

// The data of one entry: a handful of registers given out of register order, as a read of
// mnemonics in the user's order leaves them.
Value entryData(unsigned seed) {
    static const char* const mnemonics[] = {"stdvnm", "idfwvs", "idaddr", "stdvlc", "idchip", "ethmod"};
    Value data = Value::object();
    for (const char* mnemonic : mnemonics) {
        const Register* reg = RegisterHelper::registerLookup(mnemonic);
        data[mnemonic] = reg ? kvst::bench::sampleValue(*reg, seed) : Value(nullptr);
    }
    return data;
}

ResultMap typedResults(const std::vector<std::string>& uids) {
    ResultMap results;
    unsigned seed = 0;
    for (const auto& uid : uids) results[uid] = DeviceEntry{nullptr, entryData(seed++)};
    return results;
}

Value jsonResults(const std::vector<std::string>& uids) {
    Value results = Value::object();
    unsigned seed = 0;
    for (const auto& uid : uids) results[uid] = {{"device", nullptr}, {"data", entryData(seed++)}};
    return results;
}

constexpr int64_t UIDS = 10000;

// Times order() on a fresh copy of input per iteration (the copy is made outside the timing).
template <class Map, class Order>
void orderCopies(benchmark::State& state, const Map& input, Order order) {
    for (auto _ : state) {
        state.PauseTiming();
        Map results = input;
        state.ResumeTiming();
        benchmark::DoNotOptimize(order(results));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Order_UidLessPairs(benchmark::State& state) {
    const auto uids = shuffledUids(UIDS);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Helper::uidLess(uids[i], uids[i + 1]));
        i = (i + 1) % (uids.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Order_UidLessPairs);

// Filling the typed result map with 10 000 entries; items are entries.
void BM_Order_ResultMapInsert(benchmark::State& state) {
    const auto uids = shuffledUids(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        ResultMap results;
        for (const auto& uid : uids) results.emplace(uid, DeviceEntry{});
        benchmark::DoNotOptimize(results);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Order_ResultMapInsert)->Arg(UIDS)->Unit(benchmark::kMillisecond);

void BM_Order_ResultMapFind(benchmark::State& state) {
    const auto uids = shuffledUids(UIDS);
    ResultMap results;
    for (const auto& uid : uids) results.emplace(uid, DeviceEntry{});
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(results.find(uids[i]));
        i = (i + 1) % uids.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Order_ResultMapFind);

void BM_Order_SortUIDs(benchmark::State& state) {
    const auto uids = shuffledUids(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Helper::sortUIDs(uids));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Order_SortUIDs)->Arg(UIDS)->Unit(benchmark::kMillisecond);

// makeOrdered on the typed map: each entry's data put into register order (the copy of the
// unordered map is made outside the timing).
void BM_Order_MakeOrderedTyped(benchmark::State& state) {
    const ResultMap input = typedResults(shuffledUids(static_cast<size_t>(state.range(0))));
    orderCopies(state, input, [](ResultMap& results) { return &Helper::makeOrdered(results); });
}
BENCHMARK(BM_Order_MakeOrderedTyped)->Arg(UIDS)->Unit(benchmark::kMillisecond);

// The bulk reader's output ordering: uid order plus register order with pseudo-registers kept.
void BM_Order_MultiReadWriteOrdered(benchmark::State& state) {
    const ResultMap input = typedResults(shuffledUids(static_cast<size_t>(state.range(0))));
    orderCopies(state, input, [](ResultMap& results) { return MultiReadWrite::ordered(std::move(results)); });
}
BENCHMARK(BM_Order_MultiReadWriteOrdered)->Arg(UIDS)->Unit(benchmark::kMillisecond);

// makeOrdered on a plain JSON result map (the form of the command-line front end's documents).
// Arguments show how it grows: ordered_json looks keys up linearly.
void BM_Order_MakeOrderedJson(benchmark::State& state) {
    const Value input = jsonResults(shuffledUids(static_cast<size_t>(state.range(0))));
    orderCopies(state, input, [](Value& results) { return Helper::makeOrdered(std::move(results)); });
}
BENCHMARK(BM_Order_MakeOrderedJson)->Arg(1000)->Arg(UIDS)->Unit(benchmark::kMillisecond);

// Filling a plain JSON result map by uid, as a JSON document is built up entry by entry.
void BM_Order_JsonResultMapInsert(benchmark::State& state) {
    const auto uids = shuffledUids(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        Value results = Value::object();
        for (const auto& uid : uids) results[uid] = nullptr;
        benchmark::DoNotOptimize(results);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Order_JsonResultMapInsert)->Arg(1000)->Arg(UIDS)->Unit(benchmark::kMillisecond);

// Reading a saved result map (one member per uid) back in member order: the library's ordered
// parser, which the device cache file and hlapi_config.json go through, against ordered_json's
// own parser, which looks up every member among those before it.
void parseBenchmark(benchmark::State& state, Value (*parse)(const std::string&)) {
    const std::string text = jsonResults(shuffledUids(static_cast<size_t>(state.range(0)))).dump();
    for (auto _ : state) benchmark::DoNotOptimize(parse(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
void BM_Order_ParseOrderedJson(benchmark::State& state) {
    parseBenchmark(state, [](const std::string& text) { return Helper::parseOrderedJson(text); });
}
BENCHMARK(BM_Order_ParseOrderedJson)->Arg(1000)->Arg(UIDS)->Unit(benchmark::kMillisecond);
void BM_Order_ParseJsonOwnParser(benchmark::State& state) {
    parseBenchmark(state, [](const std::string& text) { return Value::parse(text); });
}
BENCHMARK(BM_Order_ParseJsonOwnParser)->Arg(1000)->Arg(UIDS)->Unit(benchmark::kMillisecond);

}  // namespace
