#include "cli/inputs.h"

#include <fstream>
#include <sstream>

#include "hlapi/communication/value_codec.h"
#include "hlapi/kvdm/register_helper.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const auto next = text.find(at, from);
        parts.push_back(text.substr(from, next - from));
        if (next == std::string::npos) return parts;
        from = next + 1;
    }
}

bool isAddressKey(const std::string& key) {
    const auto uid = hlapi::Helper::parseUid(key);
    return uid && hlapi::Helper::parseIP(uid->address).has_value();
}

// The fault of one connection parameter map, or empty.
std::string parameterFault(const Value& params) {
    if (!params.is_object()) return "its connection parameters are not a JSON object";
    for (const char* text : {"webapi_user", "webapi_pass", "ipapi_key"})
        if (params.contains(text) && !params[text].is_string() && !params[text].is_null())
            return std::string("\"") + text + "\" is not a text";
    if (params.contains("webapi_port") && !params["webapi_port"].is_null()) {
        const auto& port = params["webapi_port"];
        if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535)
            return "\"webapi_port\" is not a port number from 1 to 65535";
    }
    if (params.contains("dontUse") && !params["dontUse"].is_null()) {
        const auto& skip = params["dontUse"];
        bool ok = skip.is_array();
        if (ok)
            for (const auto& p : skip) ok = ok && p.is_string() && (p == "IPAPI" || p == "WEBAPI");
        if (!ok) return "\"dontUse\" is not an array of the protocol names \"IPAPI\" and \"WEBAPI\"";
    }
    return {};
}

}  // namespace

std::vector<std::string> parseReadInput(const std::string& text) {
    return split(text, ',');
}

std::optional<Value> parseWriteInput(const std::string& text, std::string* fault) {
    // Values go to devices and into logs and documents as text, which must be UTF-8.
    if (!hlapi::isValidUtf8(text)) {
        if (fault) *fault = "the write list is not UTF-8 text";
        return std::nullopt;
    }
    Value out = Value::object();
    for (const auto& piece : split(text, ',')) {
        const auto parts = split(piece, '=');
        const hlapi::Register* reg =
            parts.size() == 2 ? hlapi::RegisterHelper::registerLookup(parts[0]) : nullptr;
        if (!reg) {
            if (fault)
                *fault = parts.size() == 2 ? "\"" + parts[0] + "\" is not a register"
                                           : "\"" + piece + "\" is not one mnemonic=value pair";
            return std::nullopt;
        }
        out[parts[0]] = hlapi::RegisterHelper::formatData(*reg, Value(parts[1]));
    }
    return out;
}

bool isWildcardKey(const std::string& key) {
    if (key.size() < 2 || key.compare(key.size() - 2, 2, ".*") != 0) return false;
    if (key.find('*') != key.size() - 1) return false;
    return hlapi::Helper::parseIP(key.substr(0, key.size() - 1) + "0") == std::optional<std::string>("IPv4");
}

TargetsFile loadTargets(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {std::nullopt, path + ": cannot be read"};
    std::stringstream text;
    text << in.rdbuf();
    Value doc;
    try {
        doc = Value::parse(text.str());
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
    return {hlapi::Helper::toTargets(doc), ""};
}

}  // namespace kvst::cli
