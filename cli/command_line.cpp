#include "cli/command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/connection_defaults.h"
#include "cli/console.h"
#include "cli/fleet.h"
#include "cli/inputs.h"
#include "cli/interrupt.h"
#include "cli/library_settings.h"
#include "cli/operations/discover.h"
#include "cli/operations/operation.h"
#include "cli/options.h"
#include "cli/result_document.h"
#include "hlapi/clock.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/targets_file.h"
#include "version/version.h"

namespace kvst::cli {

namespace {

constexpr const char* INVALID_ARGUMENTS = "Invalid arguments";
constexpr const char* INPUT_JSON_ERROR = "Input JSON error";
constexpr const char* INVALID_READ_WRITE = "Invalid Read/Write input";
// Tests and demos against the simulator: real seconds per nominal second of the library's clock.
constexpr const char* CLOCK_SCALE_VARIABLE = "KVST_CLOCK_SCALE";

// The operation the options ask for; null (after logging why) when they ask for none or several.
std::unique_ptr<Operation> chosenOperation(const Options& o, const Console& console) {
    const int modes = o.read.has_value() + o.write.has_value() + o.fromXlsx.has_value() + o.reboot +
                      o.locate.has_value() + o.firmware.has_value() + o.renumber + o.apply.has_value();
    if (modes != 1) {
        console.error(
            std::string(INVALID_READ_WRITE) +
            ": give exactly one of -r, -w, --from-xlsx, --reboot, --locate, --firmware, --renumber, "
            "--apply and --discover");
        return nullptr;
    }
    if (o.reboot) return makeReboot(o, console);
    if (o.locate) return makeLocate(o, console);
    if (o.firmware) return makeFirmwareUpdate(o, console);
    if (o.renumber) return makeRenumber(o, console);
    if (o.apply) return makeApply(o, console);
    return makeReadWrite(o, console);
}

// The checks that need neither the targets nor an operation.
bool argumentsHold(const Options& o, const Console& console) {
    if (o.noBroadcast && !o.firmware) {
        console.error(std::string(INVALID_ARGUMENTS) + ": --no-broadcast goes with --firmware");
        return false;
    }
    // An unset variable leaves the clock as it is. A valid one takes effect right here, so this
    // check also changes state and has to run before any work that uses the library's clock.
    if (const char* scale = std::getenv(CLOCK_SCALE_VARIABLE)) {
        const auto value = hlapi::RegisterHelper::parseDecimalNumber(scale);
        if (!value || *value <= 0) {
            console.error(std::string(INVALID_ARGUMENTS) + ": " + CLOCK_SCALE_VARIABLE +
                          " is not a positive number");
            return false;
        }
        hlapi::sysclock().setScale(*value);
    }
    return true;
}

int runOnTargets(const Options& o, const Console& console) {
    if (!o.targets) {
        console.critical(std::string(INPUT_JSON_ERROR) + ": no targets file given (-t FILE)");
        return EXIT_INVALID;
    }
    const auto targetsFile = hlapi::loadTargets(*o.targets);
    if (!targetsFile.targets) {
        console.critical(std::string(INPUT_JSON_ERROR) + ": " + targetsFile.fault);
        return EXIT_INVALID;
    }
    auto targets = hlapi::Helper::organizeInterfaces(*targetsFile.targets);
    console.info("Filtered out " + std::to_string(targetsFile.targets->size() - targets.size()) +
                 " interfaces (duplicate entries)");
    auto operation = chosenOperation(o, console);
    if (!operation) return EXIT_INVALID;
    std::string fault;
    const auto defaults = connectionDefaults(o, &fault);
    if (!defaults) {
        console.error(std::string(INVALID_ARGUMENTS) + ": " + fault);
        return EXIT_INVALID;
    }
    hlapi::applyDefaults(targets, *defaults);
    if (const auto missing = hlapi::missingParameters(targets); !missing.empty()) {
        console.critical(std::string(INPUT_JSON_ERROR) + ": " + *o.targets + ": " + missing);
        return EXIT_INVALID;
    }
    if (int status = operation->check(); status != EXIT_OK) return status;

    const auto config = librarySettings(o, console);
    if (!config) return EXIT_INVALID;
    Fleet fleet(console, *config, std::move(targets));
    if (!fleet.scan()) {
        printDocument(failureDocument(InterruptHandler::requested() ? INTERRUPTED : SCAN_FAILED), o.pretty);
        return InterruptHandler::requested() ? EXIT_INTERRUPTED : EXIT_FAIL;
    }
    if (!fleet.identify()) {
        printDocument(failureDocument(InterruptHandler::requested() ? INTERRUPTED : IDENTIFICATION_FAILED),
                      o.pretty);
        return InterruptHandler::requested() ? EXIT_INTERRUPTED : EXIT_FAIL;
    }
    const UnitLists lists = fleet.lists();
    // A stop that came as identification ended: nothing is changed after it.
    if (InterruptHandler::requested()) {
        printDocument(failureDocument(INTERRUPTED, lists), o.pretty);
        return EXIT_INTERRUPTED;
    }
    if (operation->needsNumberedUnits() && !lists.renumber.empty()) {
        printDocument(failureDocument(RENUMBER_NEEDED, lists), o.pretty);
        return EXIT_FAIL;
    }
    return operation->run(fleet);
}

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
    if (options->version) {
        std::cout << "kvst-cli " << kvst::versionText() << "\n";
        return EXIT_OK;
    }
    if (options->exportKvdm) {
        std::cout << hlapi::exportRegisterTableCsv();
        return EXIT_OK;
    }
    const auto style = progressStyle(options->progress, ::isatty(STDERR_FILENO) == 1);
    if (!style) {
        Console console(false, false);
        console.error(std::string(INVALID_ARGUMENTS) + ": --progress takes auto, lines or json, not " +
                      *options->progress);
        return EXIT_INVALID;
    }
    Console console(options->silent, options->debug, *style);
    if (!argumentsHold(*options, console)) return EXIT_INVALID;
    InterruptHandler interrupts;
    try {
        if (options->discover) {
            if (options->read || options->write || options->fromXlsx || options->reboot || options->locate ||
                options->firmware || options->renumber || options->apply) {
                console.error(std::string(INVALID_READ_WRITE) + ": --discover goes with no other operation");
                return EXIT_INVALID;
            }
            return runDiscover(*options, console);
        }
        return runOnTargets(*options, console);
    } catch (const std::exception& e) {
        console.critical(std::string("Unexpected failure: ") + e.what());
        return EXIT_FAIL;
    }
}

}  // namespace kvst::cli
