// Register table rules: the lookup of every mnemonic by name (an index built once), turning a
// mnemonic list into table records, and the write check every value passes before it is sent.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/kvdm/registers.h"

using namespace hlapi;

namespace {

using Cases = std::vector<std::pair<const Register*, Value>>;

// Runs check over every case per iteration; items are single calls.
template <class Check>
void runCases(benchmark::State& state, const Cases& cases, Check check) {
    for (auto _ : state)
        for (const auto& [reg, value] : cases) benchmark::DoNotOptimize(check(*reg, value));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cases.size()));
}

Value checkWrite(const Register& reg, const Value& value) {
    return RegisterHelper::checkWriteInput(reg, value).ok;
}

std::vector<std::string> allMnemonics() {
    std::vector<std::string> out;
    for (const Register& reg : Registers()) out.push_back(reg.Mnemonic);
    return out;
}

// One pass looks up each of the 221 mnemonics; items are single lookups.
void BM_Register_LookupAll(benchmark::State& state) {
    const auto mnemonics = allMnemonics();
    for (auto _ : state)
        for (const auto& mnemonic : mnemonics)
            benchmark::DoNotOptimize(RegisterHelper::registerLookup(mnemonic));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(mnemonics.size()));
}
BENCHMARK(BM_Register_LookupAll);

void BM_Register_LookupUnknown(benchmark::State& state) {
    const std::string unknown = "zzzzzz";
    for (auto _ : state) benchmark::DoNotOptimize(RegisterHelper::registerLookup(unknown));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Register_LookupUnknown);

// The whole table given in reverse order: every record found, put back into table order.
void BM_Register_MnemonicsToRegistersAll(benchmark::State& state) {
    auto mnemonics = allMnemonics();
    std::vector<std::string> reversed(mnemonics.rbegin(), mnemonics.rend());
    for (auto _ : state) benchmark::DoNotOptimize(RegisterHelper::mnemonicsToRegisters(reversed));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(reversed.size()));
}
BENCHMARK(BM_Register_MnemonicsToRegistersAll);

// checkWriteInput over every register with a value of its type (each passes the check).
void BM_Register_CheckWriteInputAll(benchmark::State& state) {
    Cases cases;
    for (const Register& reg : Registers()) cases.emplace_back(&reg, kvst::bench::sampleValue(reg, 3));
    for (const auto& [reg, value] : cases) {
        if (!RegisterHelper::checkWriteInput(*reg, value)) {
            state.SkipWithError(("sample value refused for " + reg->Mnemonic).c_str());
            return;
        }
    }
    runCases(state, cases, checkWrite);
}
BENCHMARK(BM_Register_CheckWriteInputAll);

// The same with a value of the wrong type for each register: the refusal path, message included.
void BM_Register_CheckWriteInputRefusedAll(benchmark::State& state) {
    Cases cases;
    for (const Register& reg : Registers()) {
        Value wrong = reg.Type == RegisterType::INT ? Value("text") : Value(7);
        cases.emplace_back(&reg, reg.Repeats > 1 ? Value::array({wrong}) : wrong);
    }
    runCases(state, cases, checkWrite);
}
BENCHMARK(BM_Register_CheckWriteInputRefusedAll);

// formatData: raw workbook input (texts) converted to each register's type.
void BM_Register_FormatDataAll(benchmark::State& state) {
    Cases cases;
    for (const Register& reg : Registers()) {
        Value raw = kvst::bench::sampleValue(reg, 5);
        if (raw.is_array())
            for (auto& element : raw) element = element.is_string() ? element : Value(element.dump());
        else if (!raw.is_string())
            raw = raw.dump();
        cases.emplace_back(&reg, std::move(raw));
    }
    runCases(state, cases, RegisterHelper::formatData);
}
BENCHMARK(BM_Register_FormatDataAll);

}  // namespace
