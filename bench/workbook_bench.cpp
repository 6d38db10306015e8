// The read dialog's workbook export and the write dialog's import: 1000 devices x 20 registers
// (every 11th row of the register table, so single values, text, addresses and multi-channel
// registers alike). Besides time, the process's peak resident set (getrusage ru_maxrss) is
// reported; it is a peak over the whole process, so scripts/bench runs each of these in a
// process of its own: rss_before_MiB is the peak before the first workbook was built, and
// rss_growth_MiB what the workbook work added on top.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/result_map.h"
#include "spreadsheet/xlsx_file.h"

using namespace hlapi;
using kvst::spreadsheet::XLSXFile;

namespace {

constexpr unsigned DEVICES = 1000;
constexpr unsigned REGISTERS = 20;

std::vector<const Register*> benchRegisters() {
    std::vector<const Register*> out;
    const auto& table = Registers();
    for (size_t i = 0; i < table.size() && out.size() < REGISTERS; i += 11) out.push_back(&table[i]);
    return out;
}

ResultMap readResults() {
    const auto registers = benchRegisters();
    ResultMap results;
    for (unsigned d = 0; d < DEVICES; ++d) {
        DeviceEntry entry;
        for (const Register* reg : registers) entry.data[reg->Mnemonic] = kvst::bench::sampleValue(*reg, d);
        results.emplace(kvst::bench::siteUid(d), std::move(entry));
    }
    return results;
}

unsigned columnCount() {
    unsigned columns = 1;  // the uid
    for (const Register* reg : benchRegisters()) columns += reg->Repeats > 1 ? reg->valueCount() + 1 : 1;
    return columns;
}

std::filesystem::path workDir() {
    auto dir = std::filesystem::temp_directory_path() / ("kvst-bench-xlsx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// The peak before any workbook work of this process (google benchmark calls each benchmark more
// than once, so a figure taken at the start of a call would include the calls before it).
double baselineRssMiB() {
    static const double baseline = kvst::bench::peakRssMiB();
    return baseline;
}

void memoryCounters(benchmark::State& state, const std::filesystem::path& file) {
    const double peak = kvst::bench::peakRssMiB();
    state.counters["rss_before_MiB"] = baselineRssMiB();
    state.counters["peak_rss_MiB"] = peak;
    state.counters["rss_growth_MiB"] = peak - baselineRssMiB();
    state.counters["file_KiB"] = static_cast<double>(std::filesystem::file_size(file)) / 1024.0;
    state.counters["columns"] = columnCount();
    state.SetItemsProcessed(state.iterations() * DEVICES);
}

void BM_Workbook_Export(benchmark::State& state) {
    baselineRssMiB();
    const ResultMap results = readResults();
    const auto dir = workDir();
    const std::string path = (dir / "export.xlsx").string();
    for (auto _ : state) {
        if (!XLSXFile().exportFile(path, results)) {
            state.SkipWithError(("the workbook could not be written: " + path).c_str());
            break;
        }
    }
    if (std::filesystem::exists(path)) memoryCounters(state, path);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Workbook_Export)->Unit(benchmark::kMillisecond);

void BM_Workbook_Import(benchmark::State& state) {
    baselineRssMiB();
    const auto dir = workDir();
    const std::string path = (dir / "import.xlsx").string();
    if (!XLSXFile().exportFile(path, readResults())) {
        state.SkipWithError(("the workbook could not be written: " + path).c_str());
        return;
    }
    for (auto _ : state) {
        auto imported = XLSXFile().importFile(path);
        if (!imported.scheme || imported.scheme->size() != DEVICES) {
            state.SkipWithError(("import failed: " + imported.message).c_str());
            break;
        }
        benchmark::DoNotOptimize(imported);
    }
    memoryCounters(state, path);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Workbook_Import)->Unit(benchmark::kMillisecond);

}  // namespace
