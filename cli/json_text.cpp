#include "cli/json_text.h"

#include <charconv>
#include <ostream>

namespace kvst::cli {

namespace {

constexpr int INDENT = 4;
constexpr size_t FLUSH_AT = 1 << 16;  // bytes gathered before they go to the stream

// Gathers the text and hands it to the stream (when there is one) in pieces.
class Writer {
public:
    explicit Writer(std::ostream* stream) : stream_(stream) {}
    ~Writer() { flush(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::string& text() { return text_; }
    void flush() {
        if (!stream_ || text_.empty()) return;
        stream_->write(text_.data(), static_cast<std::streamsize>(text_.size()));
        text_.clear();
    }
    // Scalars as the library's writer gives them, with ASCII escapes; bytes that are not UTF-8
    // are replaced rather than failing the whole document. Integers, booleans and null, the bulk
    // of a read's values, are written directly (the same text, without a writer per value).
    void scalar(const hlapi::Value& value) {
        if (value.is_number_integer()) {
            char digits[24];
            auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.get<int64_t>()).ptr;
            text_.append(digits, end);
        } else if (value.is_boolean()) {
            text_ += value.get<bool>() ? "true" : "false";
        } else if (value.is_null()) {
            text_ += "null";
        } else {
            text_ += value.dump(-1, ' ', true, hlapi::Value::error_handler_t::replace);
        }
    }
    void write(const hlapi::Value& value, bool pretty, int depth);

private:
    std::ostream* stream_;
    std::string text_;
};

void Writer::write(const hlapi::Value& value, bool pretty, int depth) {
    const bool object = value.is_object();
    if (!object && !value.is_array()) {
        scalar(value);
        return;
    }
    if (value.empty()) {
        text_ += object ? "{}" : "[]";
        return;
    }
    const std::string inner = pretty ? "\n" + std::string((depth + 1) * INDENT, ' ') : "";
    text_ += object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) text_ += pretty ? "," : ", ";
        first = false;
        text_ += inner;
        if (object) {
            scalar(hlapi::Value(it.key()));
            text_ += ": ";
        }
        write(*it, pretty, depth + 1);
        if (text_.size() >= FLUSH_AT) flush();
    }
    if (pretty) text_ += "\n" + std::string(depth * INDENT, ' ');
    text_ += object ? '}' : ']';
}

}  // namespace

std::string jsonText(const hlapi::Value& value, bool pretty) {
    Writer writer(nullptr);
    writer.write(value, pretty, 0);
    return std::move(writer.text());
}

void writeJson(std::ostream& out, const hlapi::Value& value, bool pretty) {
    Writer writer(&out);
    writer.write(value, pretty, 0);
}

}  // namespace kvst::cli
