#include "cli/inputs.h"

#include "hlapi/kvdm/register_helper.h"
#include "hlapi/text.h"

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

}  // namespace kvst::cli
