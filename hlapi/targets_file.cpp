#include "hlapi/targets_file.h"

#include "hlapi/communication/connection_params.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/connection_defaults.h"
#include "hlapi/input_file.h"
#include "hlapi/ordered_json.h"
#include "hlapi/uid.h"

namespace hlapi {

namespace {

bool isAddressKey(const std::string& key) {
    const auto uid = Helper::parseUid(key);
    return uid && Helper::parseIP(uid->address).has_value();
}

// The fault of one connection parameter map, or empty. The values are checked as the protocols
// check them when a unit is set up, where a fault would only leave the unit unreachable.
std::string parameterFault(const Value& params) {
    std::optional<ParamFault> fault;
    ConnectionParams::read(params, &fault);
    return fault ? fault->text() : std::string();
}

}  // namespace

std::string missingParameters(const Helper::Targets& targets) {
    for (const auto& [key, params] : targets) {
        const auto given = ConnectionParams::read(params);
        if (!params.is_object() || !given.uses("IPAPI")) continue;
        if (!given.ipapi_key)
            return "target \"" + key + "\": \"ipapi_key\" is missing; IPAPI needs a key of " +
                   std::to_string(IPAPIProtocol::KEY_LENGTH) + " characters (in the file or in " +
                   IPAPI_KEY_VARIABLE + "), or name \"IPAPI\" in \"dontUse\"";
    }
    return {};
}

bool isWildcardKey(const std::string& key) {
    if (key.size() < 2 || key.compare(key.size() - 2, 2, ".*") != 0) return false;
    if (key.find('*') != key.size() - 1) return false;
    return Helper::parseIP(key.substr(0, key.size() - 1) + "0") == std::optional<std::string>("IPv4");
}

TargetsFile loadTargets(const std::string& path) {
    std::string fault;
    const auto text = readInputFile(path, MAX_TARGETS_FILE_BYTES, "a targets file", fault);
    if (!text) return {std::nullopt, fault};
    Value doc;
    try {
        // Ordered as written, in time proportional to the text however many targets it holds.
        doc = Helper::parseOrderedJson(*text);
    } catch (const std::exception& e) {
        return {std::nullopt, path + ": not valid JSON (" + e.what() + ")"};
    }
    if (!doc.is_object()) return {std::nullopt, path + ": not a JSON object of targets"};
    for (const auto& [key, params] : doc.items()) {
        if (!isAddressKey(key) && !isWildcardKey(key))
            return {std::nullopt, path + ": target \"" + key +
                                      "\" is not an address, an address \"#\" unit, or an IPv4 range "
                                      "ending in \"*\""};
        if (auto fault = parameterFault(params); !fault.empty())
            return {std::nullopt, path + ": target \"" + key + "\": " + fault};
    }
    return {Helper::toTargets(doc), ""};
}

}  // namespace hlapi
