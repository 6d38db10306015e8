#include "cli/operations/discover.h"

#include <algorithm>

#include "cli/address_range.h"
#include "cli/connection_defaults.h"
#include "cli/exit_status.h"
#include "cli/inputs.h"
#include "cli/interrupt.h"
#include "cli/library_settings.h"
#include "cli/result_document.h"
#include "hlapi/communication/connection_params.h"
#include "hlapi/network_scanner.h"
#include "hlapi/targets_file.h"
#include "hlapi/uid.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

// These names are compared with those from protocolsOf and written into "dontUse", so the spelling
// has to fit both.
constexpr const char* IPAPI = "IPAPI";
constexpr const char* WEBAPI = "WEBAPI";

// The parameters of the scan: the -t entry for RANGE (or the file's only entry), then the
// defaults; no value (after logging why) when the file cannot serve.
std::optional<Value> scanParameters(const Options& options, const Console& console) {
    std::string fault;
    const auto defaults = connectionDefaults(options, &fault);
    if (!defaults) {
        console.error("Invalid arguments: " + fault);
        return std::nullopt;
    }
    Value params = Value::object();
    if (options.targets) {
        const auto file = hlapi::loadTargets(*options.targets);
        if (!file.targets) {
            console.critical("Input JSON error: " + file.fault);
            return std::nullopt;
        }
        const auto& targets = *file.targets;
        auto entry = std::find_if(targets.begin(), targets.end(),
                                  [&](const auto& t) { return t.first == *options.discover; });
        if (entry == targets.end() && targets.size() == 1) entry = targets.begin();
        if (entry == targets.end()) {
            console.critical("Input JSON error: " + *options.targets +
                             ": with --discover the file must hold " + "one target, or one for \"" +
                             *options.discover + "\"");
            return std::nullopt;
        }
        params = entry->second;
    }
    return hlapi::withDefaults(std::move(params), *defaults);
}

// A targets entry without secrets for an address that answered on the given protocols.
Value discoveredEntry(const hlapi::ConnectionParams& params, const std::vector<std::string>& answered) {
    using P = hlapi::ConnectionParams;
    // The user and port include those taken from the defaults. The IPAPI key and the WEBAPI
    // password are left out on purpose, because the entry is printed.
    Value entry = Value::object();
    if (params.webapi_user) entry[P::WEBAPI_USER] = *params.webapi_user;
    if (params.webapi_port) entry[P::WEBAPI_PORT] = *params.webapi_port;
    Value dontUse = Value::array();
    // Lists the protocols that did not answer, in this fixed order: an address that answered only
    // on WEBAPI gets ["IPAPI"], one that answered on both gets an empty list.
    for (const char* protocol : {IPAPI, WEBAPI})
        if (std::find(answered.begin(), answered.end(), protocol) == answered.end())
            dontUse.push_back(protocol);
    entry[P::DONT_USE] = std::move(dontUse);
    return entry;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

}  // namespace

int runDiscover(const Options& options, const Console& console) {
    std::string fault;
    const auto addresses = expandRange(*options.discover, &fault);
    if (!addresses) {
        console.error("Invalid arguments: --discover " + fault);
        return EXIT_INVALID;
    }
    const auto params = scanParameters(options, console);
    if (!params) return EXIT_INVALID;

    const auto config = librarySettings(options, console);
    if (!config) return EXIT_INVALID;
    const auto given = hlapi::ConnectionParams::read(*params);
    if (!given.ipapi_key)
        console.info("No IPAPI key (" + std::string(hlapi::IPAPI_KEY_VARIABLE) + "): only WEBAPI is probed");
    console.info("Discovering " + std::to_string(addresses->size()) + " addresses of " + *options.discover);
    hlapi::NetworkScanner scanner(config.get(), *addresses, given.webapi_port.value_or(80),
                                  given.webapi_user.value_or(std::string()), given.ipapi_key, given.dontUse);
    console.showLibraryWarnings(false);
    scanner.startScan();
    console.showPercentage(*scanner.progress, {"Discovering", {}, [&] { scanner.abortScan(); }});
    console.showLibraryWarnings(true);

    auto found = scanner.getResult().value_or(std::vector<std::string>{});
    std::sort(found.begin(), found.end(), hlapi::Helper::uidLess);
    Value targets = Value::object();
    for (const auto& address : found) {
        const auto answered = scanner.protocolsOf(address);
        console.info(address + ": " + joined(answered));
        targets[address] = discoveredEntry(given, answered);
    }
    console.info("Found " + std::to_string(found.size()) + " addresses");
    printDocument(targets, options.pretty);
    if (InterruptHandler::requested()) return EXIT_INTERRUPTED;
    if (scanner.progress->isAborted() || scanner.progress->isError()) {
        console.error("The scan of " + *options.discover + " ended in state " +
                      scanner.progress->getState().value_or("unset"));
        return EXIT_FAIL;
    }
    return EXIT_OK;
}

}  // namespace kvst::cli
