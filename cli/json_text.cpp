#include "cli/json_text.h"

namespace kvst::cli {

namespace {

constexpr int INDENT = 4;

// Scalars as the library's writer gives them, with ASCII escapes; bytes that are not UTF-8 are
// replaced rather than failing the whole document.
std::string scalarText(const hlapi::Value& value) {
    return value.dump(-1, ' ', true, hlapi::Value::error_handler_t::replace);
}

void write(std::string& out, const hlapi::Value& value, bool pretty, int depth) {
    const bool object = value.is_object();
    if (!object && !value.is_array()) {
        out += scalarText(value);
        return;
    }
    if (value.empty()) {
        out += object ? "{}" : "[]";
        return;
    }
    const std::string inner = pretty ? "\n" + std::string((depth + 1) * INDENT, ' ') : "";
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        out += inner;
        if (object) {
            out += scalarText(hlapi::Value(it.key()));
            out += ": ";
        }
        write(out, *it, pretty, depth + 1);
    }
    if (pretty) out += "\n" + std::string(depth * INDENT, ' ');
    out += object ? '}' : ']';
}

}  // namespace

std::string jsonText(const hlapi::Value& value, bool pretty) {
    std::string out;
    write(out, value, pretty, 0);
    return out;
}

}  // namespace kvst::cli
