// Fuzz target for the targets file of the command line, which a user writes by hand or a script
// generates: read and checked by loadTargets (from a temporary file of this process), then
// filtered (organizeInterfaces) and given the addresses a scan of its ranges could find
// (subnetsToIPs), as a run does before any traffic. The ordered JSON parser beneath sees the
// bytes directly as well.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hlapi/helper.h"
#include "hlapi/log.h"
#include "hlapi/ordered_json.h"
#include "hlapi/targets_file.h"
#include "scratch_folder.h"

namespace {

std::filesystem::path folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hlapi::Logger::root().setLevel(hlapi::LogLevel::Critical);
    folder = kvst::fuzz::scratchFolder("targets");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const hlapi::Value doc = hlapi::Helper::parseOrderedJson(text);
        (void)doc.dump(-1, ' ', false, hlapi::Value::error_handler_t::replace);
    } catch (const std::exception&) {
        // not JSON: loadTargets says so below
    }

    const std::filesystem::path path = folder / "targets.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const hlapi::TargetsFile file = hlapi::loadTargets(path.string());
    if (!file.targets) return 0;
    hlapi::Helper::Targets targets = hlapi::Helper::organizeInterfaces(*file.targets);
    // What a scan of each range might find: its first and last address.
    std::vector<std::string> found;
    for (const auto& [key, params] : targets) {
        if (!hlapi::isWildcardKey(key)) continue;
        found.push_back(key.substr(0, key.size() - 1) + "1");
        found.push_back(key.substr(0, key.size() - 1) + "254");
    }
    try {
        hlapi::Helper::subnetsToIPs(targets, found);
    } catch (const std::invalid_argument&) {
        // an address neither its range nor itself names: refused as a whole
    }
    (void)hlapi::Helper::targetsToValue(targets).dump(-1, ' ', false, hlapi::Value::error_handler_t::replace);
    return 0;
}
