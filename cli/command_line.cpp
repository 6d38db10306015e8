#include "cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "cli/console.h"
#include "cli/inputs.h"
#include "cli/json_text.h"
#include "cli/options.h"
#include "cli/result_document.h"
#include "hlapi/device_manager.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/network_scanner.h"
#include "spreadsheet/device_manager_directory.h"
#include "spreadsheet/xlsx_file.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

constexpr const char* INVALID_ARGUMENTS = "Invalid arguments";
constexpr const char* INPUT_JSON_ERROR = "Input JSON error";
constexpr const char* INVALID_READ_WRITE = "Invalid Read/Write input";
constexpr const char* COULD_NOT_PARSE = "Could not parse input";

// The document alone on standard output; the run's exit status is returned by its caller.
void returnResult(const Value& doc, bool pretty) {
    std::cout << jsonText(doc, pretty) << "\n";
    std::cout.flush();
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string listText(const std::vector<std::string>& items) {
    Value list = Value::array();
    for (const auto& i : items) list.push_back(i);
    return jsonText(list, false);
}

bool stoppedBadly(const hlapi::ProgressManager& tracker) {
    return tracker.isAborted() || tracker.isError();
}

// What the run is to do once the devices are known.
struct Job {
    std::vector<std::string> readList;
    Value writeMap;
    std::optional<std::string> workbook;  // --from-xlsx
};

class Run {
public:
    Run(const Options& options, const Console& console) : o(options), console(console) {}

    int operator()() {
        const auto targetsFile = loadTargets(*o.targets);
        if (!targetsFile.targets)
            return invalid(std::string(INPUT_JSON_ERROR) + ": " + targetsFile.fault, true);
        targets = hlapi::Helper::organizeInterfaces(*targetsFile.targets);
        console.info("Filtered out " + std::to_string(targetsFile.targets->size() - targets.size()) +
                     " interfaces (duplicate entries)");
        if (int status = prepareJob(); status != EXIT_OK) return status;

        hlapi::HLAPI config;
        if (!scan(config)) return fail(failureDocument(SCAN_FAILED));

        hlapi::DeviceManager manager(config);
        manager.startLoadInterfaces(targets);
        console.info("Identifying / scanning (databus) " + std::to_string(targets.size()) + " targets");
        console.showPercentage(*manager.progress);
        if (stoppedBadly(*manager.progress)) return fail(failureDocument(IDENTIFICATION_FAILED));
        const auto devices = manager.devices();
        console.info("Found " + std::to_string(devices.size()) + " devices");
        const UnitLists lists = unitLists(manager);
        if (!lists.renumber.empty()) return fail(failureDocument(RENUMBER_NEEDED, lists));

        std::optional<hlapi::ValidatedScheme> refusals;
        hlapi::DataMap data;
        if (job.workbook) {
            kvst::spreadsheet::DeviceManagerDirectory directory(manager);
            auto imported = kvst::spreadsheet::XLSXFile(&directory).importFile(*job.workbook);
            if (!imported.scheme)
                return invalid(std::string(COULD_NOT_PARSE) + ": " + *job.workbook + ": " + imported.message);
            refusals = hlapi::MultiReadWrite::validateWrite(*imported.scheme, manager);
            for (const auto& [uid, entry] : *refusals)
                if (entry.device && !entry.data.empty())
                    data[entry.device->getUid().value_or(uid)] = entry.data;
        } else if (!job.writeMap.is_null()) {
            for (const auto& d : devices)
                if (auto uid = d->getUid()) data[*uid] = job.writeMap;
        }

        console.info("Executing...");
        hlapi::MultiReadWrite bulk(config, devices);
        if (job.workbook || !job.writeMap.is_null())
            bulk.startWriteAll(data);
        else
            bulk.startReadAll(job.readList);
        console.showPercentage(*bulk.progress);
        if (stoppedBadly(*bulk.progress)) return fail(failureDocument(MULTI_READ_WRITE_FAILED));
        const auto results = hlapi::MultiReadWrite::ordered(bulk.result().value_or(hlapi::ResultMap{}));
        returnResult(successDocument(results, lists, refusals), o.pretty);
        if (o.xlsxOut && !kvst::spreadsheet::XLSXFile().exportFile(*o.xlsxOut, results)) {
            console.error("Could not write the workbook " + *o.xlsxOut);
            return EXIT_FAIL;
        }
        if (o.xlsxOut) console.info("Workbook written to " + *o.xlsxOut);
        return EXIT_OK;
    }

private:
    int invalid(const std::string& line, bool critical = false) const {
        critical ? console.critical(line) : console.error(line);
        return EXIT_INVALID;
    }

    int fail(const Value& doc) const {
        returnResult(doc, o.pretty);
        return EXIT_FAIL;
    }

    int prepareJob() {
        const int modes = o.read.has_value() + o.write.has_value() + o.fromXlsx.has_value();
        if (modes != 1)
            return invalid(std::string(INVALID_READ_WRITE) + ": give exactly one of -r, -w and --from-xlsx");
        if (o.xlsxOut && !o.read) return invalid(std::string(INVALID_READ_WRITE) + ": --xlsx goes with -r");
        if (o.read) job.readList = parseReadInput(lowered(*o.read));
        if (o.write) {
            std::string fault;
            auto map = parseWriteInput(*o.write, &fault);
            if (!map) return invalid(std::string(COULD_NOT_PARSE) + ": " + fault);
            job.writeMap = std::move(*map);
        }
        if (o.fromXlsx) {
            // The layout is checked before any traffic; the rows are matched to units afterwards.
            auto imported = kvst::spreadsheet::XLSXFile().importFile(*o.fromXlsx);
            if (!imported.scheme)
                return invalid(std::string(COULD_NOT_PARSE) + ": " + *o.fromXlsx + ": " + imported.message);
            job.workbook = o.fromXlsx;
        }
        if (o.xlsxOut) {
            const auto folder = std::filesystem::absolute(*o.xlsxOut).parent_path();
            std::error_code ec;
            if (!std::filesystem::is_directory(folder, ec))
                return invalid(std::string(INVALID_ARGUMENTS) + ": the folder of --xlsx " + *o.xlsxOut +
                               " does not exist");
        }
        return EXIT_OK;
    }

    // Replaces the wildcard targets by the addresses found in them; false when a scan failed.
    bool scan(const hlapi::HLAPI& config) {
        std::vector<std::string> found;
        for (const auto& [key, params] : targets) {
            if (!isWildcardKey(key)) continue;
            console.info("Scanning (network) " + key);
            std::optional<std::string> key16;
            if (params.contains("ipapi_key") && params["ipapi_key"].is_string())
                key16 = params["ipapi_key"].get<std::string>();
            std::vector<std::string> dontUse;
            if (auto skip = params.find("dontUse"); skip != params.end() && skip->is_array())
                for (const auto& p : *skip) dontUse.push_back(p.get<std::string>());
            const auto port = params.find("webapi_port");
            const auto user = params.find("webapi_user");
            hlapi::NetworkScanner scanner(
                &config, key, port != params.end() && port->is_number_integer() ? port->get<int>() : 80,
                user != params.end() && user->is_string() ? user->get<std::string>() : std::string(), key16,
                dontUse);
            scanner.startScan();
            console.showPercentage(*scanner.progress);
            if (stoppedBadly(*scanner.progress)) {
                console.error("The scan of " + key + " ended in state " +
                              scanner.progress->getState().value_or("unset"));
                return false;
            }
            const auto addresses = scanner.getResult().value_or(std::vector<std::string>{});
            console.info(key + " -> " + listText(addresses));
            found.insert(found.end(), addresses.begin(), addresses.end());
        }
        hlapi::Helper::subnetsToIPs(targets, found);
        return true;
    }

    static UnitLists unitLists(const hlapi::DeviceManager& manager) {
        UnitLists lists;
        for (const auto& [address, unit] : manager.unknownDevices())
            lists.unknown.push_back(hlapi::Helper::formatUid(address, unit));
        if (auto result = manager.result())
            for (const auto& [key, hwid] : result->unitsToRenumber)
                lists.renumber.push_back(key + "#" + hwid);
        return lists;
    }

    const Options& o;
    const Console& console;
    hlapi::Helper::Targets targets;
    Job job;
};

}  // namespace

int commandLine(int argc, char** argv) {
    const auto options = parseOptions(argc, argv);
    if (!options) {
        Console console(false, false);
        console.error(std::string(INVALID_ARGUMENTS) + " (kvst-cli --help lists the options)");
        return EXIT_INVALID;
    }
    if (options->help) {
        std::cout << usageText();
        return EXIT_OK;
    }
    if (options->exportKvdm) {
        std::cout << hlapi::exportRegisterTableCsv();
        return EXIT_OK;
    }
    Console console(options->silent, options->debug);
    if (!options->targets) {
        console.critical(std::string(INPUT_JSON_ERROR) + ": no targets file given (-t FILE)");
        return EXIT_INVALID;
    }
    try {
        return Run(*options, console)();
    } catch (const std::exception& e) {
        console.critical(std::string("Unexpected failure: ") + e.what());
        return EXIT_FAIL;
    }
}

}  // namespace kvst::cli
