#include "cli/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/connection_defaults.h"
#include "hlapi/communication/connection_params.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/ordered_json.h"
#include "hlapi/text.h"
#include "hlapi/uid.h"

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

// The fault of one connection parameter map, or empty. The values are checked as the protocols
// check them when a unit is set up, where a fault would only leave the unit unreachable.
std::string parameterFault(const Value& params) {
    std::optional<hlapi::ParamFault> fault;
    hlapi::ConnectionParams::read(params, &fault);
    return fault ? fault->text() : std::string();
}

}  // namespace

std::optional<std::string> readInputFile(const std::string& path, size_t limit, const std::string& kind,
                                         std::string& fault) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fault = path + ": cannot be read (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        fault = path + ": not a regular file";
        return std::nullopt;
    }
    const std::string tooLarge = path + ": larger than " + std::to_string(limit >> 20) + " MiB, not " + kind;
    if (static_cast<unsigned long long>(info.st_size) > limit) {
        fault = tooLarge;
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fault = path + ": cannot be read (" + std::strerror(errno) + ")";
            return std::nullopt;
        }
        if (n == 0) return text;
        // The file may grow while it is read.
        if (text.size() + static_cast<size_t>(n) > limit) {
            fault = tooLarge;
            return std::nullopt;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
}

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

std::string missingParameters(const hlapi::Helper::Targets& targets) {
    for (const auto& [key, params] : targets) {
        const auto given = hlapi::ConnectionParams::read(params);
        if (!params.is_object() || !given.uses("IPAPI")) continue;
        if (!given.ipapi_key)
            return "target \"" + key + "\": \"ipapi_key\" is missing; IPAPI needs a key of " +
                   std::to_string(hlapi::IPAPIProtocol::KEY_LENGTH) + " characters (in the file or in " +
                   IPAPI_KEY_VARIABLE + "), or name \"IPAPI\" in \"dontUse\"";
    }
    return {};
}

bool isWildcardKey(const std::string& key) {
    if (key.size() < 2 || key.compare(key.size() - 2, 2, ".*") != 0) return false;
    if (key.find('*') != key.size() - 1) return false;
    return hlapi::Helper::parseIP(key.substr(0, key.size() - 1) + "0") == std::optional<std::string>("IPv4");
}

TargetsFile loadTargets(const std::string& path) {
    std::string fault;
    const auto text = readInputFile(path, MAX_TARGETS_FILE_BYTES, "a targets file", fault);
    if (!text) return {std::nullopt, fault};
    Value doc;
    try {
        // Ordered as written, in time proportional to the text however many targets it holds.
        doc = hlapi::Helper::parseOrderedJson(*text);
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
