// The read dialog's workbook export and the write dialog's import: 1000 devices x 20 registers
// (every 11th row of the register table, so single values, text, addresses and multi-channel
// registers alike). Besides time, the process's peak resident set (getrusage ru_maxrss) is
// reported; it is a peak over the whole process, so scripts/bench runs each of these in a
// process of its own: rss_before_MiB is the peak before the first workbook was built, and
// rss_growth_MiB what the workbook work added on top.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/result_map.h"
#include "spreadsheet/xlsx_file.h"
#include "spreadsheet/xlsx_reader.h"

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
    // scripts/bench hands the same table to openpyxl through this copy.
    if (const char* keep = std::getenv("KVST_BENCH_WORKBOOK_OUT"); keep && std::filesystem::exists(path))
        std::filesystem::copy_file(path, keep, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Workbook_Export)->Unit(benchmark::kMillisecond);

// The cells of BM_Workbook_Export's workbook, as libxlsxwriter is given them: row by row, each
// with its text and whether it carries the red fill; and the column widths.
struct Grid {
    struct Cell {
        lxw_row_t row;
        lxw_col_t col;
        std::string text;  // empty: a blank red cell of the names row
        bool red;
    };
    std::vector<Cell> cells;
    std::map<lxw_col_t, double> widths;
};

Grid gridOf(const kvst::spreadsheet::Sheet& sheet) {
    Grid grid;
    for (int r = 1; r <= sheet.maxRow(); ++r) {
        for (int c = 1; c <= sheet.maxColumn(); ++c) {
            const auto& cell = sheet.cell(r, c);
            const bool red = (r <= 2 && c >= 2) || (r >= 3 && c == 1);
            if (cell.empty() && !(r == 2 && red)) continue;
            grid.cells.push_back(
                {static_cast<lxw_row_t>(r - 1), static_cast<lxw_col_t>(c - 1), cell.text, red});
            auto& width = grid.widths[static_cast<lxw_col_t>(c - 1)];
            width = std::max(width, static_cast<double>(cell.text.size()));
        }
    }
    return grid;
}

// libxlsxwriter's own floor for those cells: nothing to convert or lay out. constantMemory: rows
// streamed out and strings written inline; otherwise the cells are kept until the end and the
// strings go to the shared-string table (the form most other programs save).
bool writeBare(const std::string& path, const Grid& grid, bool constantMemory) {
    lxw_workbook_options options{};
    options.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
    lxw_workbook* workbook = workbook_new_opt(path.c_str(), &options);
    if (!workbook) return false;
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    lxw_format* red = workbook_add_format(workbook);
    format_set_pattern(red, LXW_PATTERN_SOLID);
    format_set_bg_color(red, XLSXFile::FILL_COLOUR);
    format_set_fg_color(red, XLSXFile::FILL_COLOUR);
    for (const auto& [col, width] : grid.widths)
        if (width > 0) worksheet_set_column(sheet, col, col, width, nullptr);
    for (const auto& cell : grid.cells) {
        if (cell.text.empty())
            worksheet_write_blank(sheet, cell.row, cell.col, red);
        else
            worksheet_write_string(sheet, cell.row, cell.col, cell.text.c_str(), cell.red ? red : nullptr);
    }
    return workbook_close(workbook) == LXW_NO_ERROR;
}

// The cells of the export, read back from a workbook XLSXFile wrote into dir.
std::optional<Grid> exportedGrid(const std::filesystem::path& dir, std::string& error) {
    const std::string source = (dir / "source.xlsx").string();
    if (!XLSXFile().exportFile(source, readResults())) {
        error = "the workbook could not be written: " + source;
        return std::nullopt;
    }
    auto sheet = kvst::spreadsheet::readActiveSheet(source, &error);
    if (!sheet) return std::nullopt;
    return gridOf(*sheet);
}

// Argument 1: constant-memory mode, 0: the default mode.
void BM_Workbook_ExportBare(benchmark::State& state) {
    baselineRssMiB();
    const auto dir = workDir();
    const std::string path = (dir / "bare.xlsx").string();
    std::string error;
    const auto grid = exportedGrid(dir, error);
    if (!grid) {
        state.SkipWithError(("the table could not be read back: " + error).c_str());
        return;
    }
    for (auto _ : state) {
        if (!writeBare(path, *grid, state.range(0) != 0)) {
            state.SkipWithError(("the workbook could not be written: " + path).c_str());
            break;
        }
    }
    if (std::filesystem::exists(path)) memoryCounters(state, path);
    state.counters["cells"] = static_cast<double>(grid->cells.size());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Workbook_ExportBare)->ArgName("constant_memory")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The measured loop of the import benchmarks: the workbook read once per iteration.
void importEveryIteration(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        auto imported = XLSXFile().importFile(path);
        if (!imported.scheme || imported.scheme->size() != DEVICES) {
            state.SkipWithError(("import failed: " + imported.message).c_str());
            break;
        }
        benchmark::DoNotOptimize(imported);
    }
}

void BM_Workbook_Import(benchmark::State& state) {
    baselineRssMiB();
    const auto dir = workDir();
    const std::string path = (dir / "import.xlsx").string();
    if (!XLSXFile().exportFile(path, readResults())) {
        state.SkipWithError(("the workbook could not be written: " + path).c_str());
        return;
    }
    importEveryIteration(state, path);
    memoryCounters(state, path);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Workbook_Import)->Unit(benchmark::kMillisecond);

// The same table saved with a shared-string table, as spreadsheet programs save it after an edit.
void BM_Workbook_ImportSharedStrings(benchmark::State& state) {
    baselineRssMiB();
    const auto dir = workDir();
    const std::string path = (dir / "shared.xlsx").string();
    std::string error;
    const auto grid = exportedGrid(dir, error);
    if (!grid || !writeBare(path, *grid, false)) {
        state.SkipWithError(("the shared-string workbook could not be made: " + error).c_str());
        return;
    }
    importEveryIteration(state, path);
    memoryCounters(state, path);
    if (const char* keep = std::getenv("KVST_BENCH_SHARED_WORKBOOK_OUT"))
        std::filesystem::copy_file(path, keep, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Workbook_ImportSharedStrings)->Unit(benchmark::kMillisecond);

}  // namespace
