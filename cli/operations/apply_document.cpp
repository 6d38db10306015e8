#include "cli/operations/apply_document.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "hlapi/communication/hardware_id.h"
#include "hlapi/helper.h"
#include "hlapi/input_file.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/ordered_json.h"
#include "hlapi/text.h"
#include "hlapi/uid.h"
#include "spreadsheet/xlsx_file.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

// A desired state names a few values per unit for thousands of units at most.
constexpr size_t MAX_DOCUMENT_BYTES = 64u << 20;
constexpr const char* IPAPI_KEY_REGISTER = "iarc4k";
const char* const TYPES[] = {"zpdu", "mpdu", "mpdu_g3", "mtrb", "mtrbe", "mtra", "gateway"};

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

// Watches the member names of every object of a JSON text: the ordered parser keeps only the
// last value of a repeated name, which would lose a wanted value without a word.
struct NameWatch : nlohmann::json_sax<nlohmann::json> {
    std::vector<std::set<std::string>> open;
    std::optional<std::string> repeated;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        open.emplace_back();
        return true;
    }
    bool key(string_t& name) override {
        if (!repeated && !open.back().insert(name).second) repeated = name;
        return true;
    }
    bool end_object() override {
        open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // The ordered parse that follows reports the error itself.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

// The first member name that occurs twice in one object of the text.
std::optional<std::string> repeatedName(const std::string& text) {
    NameWatch watch;
    nlohmann::json::sax_parse(text, &watch);
    return watch.repeated;
}

// A raw element converted to the register's type, as -w converts its texts; null when it
// cannot be (a truth value, null, a list or a map never is an element).
Value convertElement(const hlapi::Register& reg, const Value& raw) {
    if (!raw.is_string() && !raw.is_number()) return nullptr;
    hlapi::Register one = reg;
    one.Repeats = 1;
    one.Extension = false;
    Value value = hlapi::RegisterHelper::formatData(one, raw);
    // A read gives the IPAPI key between double quotes; the key itself is wanted.
    if (reg.Mnemonic == IPAPI_KEY_REGISTER && value.is_string()) {
        std::string key = value.get<std::string>();
        key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
        value = key;
    }
    return value;
}

class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    // The fault text for a selector, and for one of its registers.
    std::string fault(const std::string& selector, const std::string& text) const {
        return path_ + ": selector " + inQuotes(selector) + ": " + text;
    }
    std::string fault(const std::string& selector, const std::string& mnemonic,
                      const std::string& text) const {
        return fault(selector, "register " + inQuotes(mnemonic) + ": " + text);
    }

    // One register's value of the JSON form; false with the fault set.
    bool wanted(const std::string& selector, const std::string& mnemonic, const Value& raw, Wanted& out,
                std::string& why) const {
        const hlapi::Register* reg = hlapi::RegisterHelper::registerLookup(mnemonic);
        if (!reg) {
            why = fault(selector, mnemonic, "not a register");
            return false;
        }
        out.reg = reg;
        const Value* value = &raw;
        if (raw.is_object() && raw.size() == 1 && raw.contains(WRITE_ONLY_FLAG)) {
            if (reg->Read != "-") {
                why = fault(
                    selector, mnemonic,
                    std::string("can be read, so it is compared and needs no ") + inQuotes(WRITE_ONLY_FLAG));
                return false;
            }
            out.writeOnly = true;
            value = &raw.at(WRITE_ONLY_FLAG);
        }
        const std::string type = hlapi::RegisterHelper::return_type_as_text(reg->Type).value_or("?");
        if (reg->valueCount() == 1) {
            out.single = convertElement(*reg, *value);
            if (out.single.is_null()) {
                why = fault(selector, mnemonic, value->dump() + " is not a value of type " + type);
                return false;
            }
            return true;
        }
        return channels(selector, *reg, *value, type, out, why);
    }

    // A repeated register: a list of every channel or {"channel": element}.
    bool channels(const std::string& selector, const hlapi::Register& reg, const Value& value,
                  const std::string& type, Wanted& out, std::string& why) const {
        const unsigned n = reg.valueCount();
        const std::string form = "a list of " + std::to_string(n) + " values of type " + type +
                                 " or {\"channel\": value} with channels 1 to " + std::to_string(n);
        if (value.is_array()) {
            if (value.size() != n) {
                why = fault(selector, reg.Mnemonic,
                            "a list of " + std::to_string(value.size()) + " values, not " + form);
                return false;
            }
            for (unsigned i = 0; i < n; ++i) {
                Value element = convertElement(reg, value[i]);
                if (element.is_null()) {
                    why = fault(selector, reg.Mnemonic,
                                "channel " + std::to_string(i + 1) + ": " + value[i].dump() +
                                    " is not of type " + type);
                    return false;
                }
                out.channels[i + 1] = std::move(element);
            }
            return true;
        }
        if (!value.is_object() || value.empty()) {
            why = fault(selector, reg.Mnemonic, value.dump() + " is not " + form);
            return false;
        }
        for (const auto& [key, raw] : value.items()) {
            const auto channel = hlapi::RegisterHelper::parseDecimalInteger(key);
            if (!channel || *channel < 1 || *channel > n || std::to_string(*channel) != key) {
                why = fault(selector, reg.Mnemonic,
                            "channel " + inQuotes(key) + " is not a channel from 1 to " + std::to_string(n));
                return false;
            }
            Value element = convertElement(reg, raw);
            if (element.is_null()) {
                why = fault(selector, reg.Mnemonic,
                            "channel " + key + ": " + raw.dump() + " is not of type " + type);
                return false;
            }
            out.channels[static_cast<unsigned>(*channel)] = std::move(element);
        }
        return true;
    }

    // Adds a selector's registers, merging with an earlier selector that matches the same units
    // (10.1.2.3#2 and 10.1.2.3#02); false with the fault on a disagreement.
    bool add(DesiredState& state, Selector selector, std::string& why) const {
        for (auto& earlier : state.selectors) {
            if (earlier.kind != selector.kind || earlier.key != selector.key) continue;
            for (auto& [mnemonic, wanted] : selector.registers) {
                auto it = earlier.registers.find(mnemonic);
                if (it == earlier.registers.end()) {
                    earlier.registers.emplace(mnemonic, std::move(wanted));
                    continue;
                }
                if (auto conflict = conflictBetween(it->second, wanted)) {
                    why = fault(selector.text, mnemonic,
                                "disagrees with selector " + inQuotes(earlier.text) + *conflict);
                    return false;
                }
                overlay(it->second, wanted);
            }
            return true;
        }
        state.selectors.push_back(std::move(selector));
        return true;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

DocumentLoad fromJson(const std::string& path, const std::string& text) {
    Reader reader(path);
    Value doc;
    try {
        if (auto repeated = repeatedName(text))
            return {std::nullopt, path + ": the name " + inQuotes(*repeated) + " occurs twice in one object"};
        doc = hlapi::Helper::parseOrderedJson(text);
    } catch (const std::exception& e) {
        return {std::nullopt, path + ": not valid JSON (" + e.what() + ")"};
    }
    if (!doc.is_object() || doc.empty())
        return {std::nullopt, path + ": not a desired state (a JSON object: selector -> {mnemonic: value})"};
    DesiredState state{path, {}};
    for (const auto& [text, registers] : doc.items()) {
        std::string why;
        auto selector = parseSelector(text, &why);
        if (!selector) return {std::nullopt, reader.fault(text, why)};
        if (!registers.is_object() || registers.empty())
            return {std::nullopt, reader.fault(text, "not an object of mnemonic -> wanted value")};
        for (const auto& [mnemonic, raw] : registers.items()) {
            Wanted wanted;
            if (!reader.wanted(text, mnemonic, raw, wanted, why)) return {std::nullopt, why};
            selector->registers.emplace(mnemonic, std::move(wanted));
        }
        if (!reader.add(state, std::move(*selector), why)) return {std::nullopt, why};
    }
    return {std::move(state), ""};
}

// One workbook cell's value: its element, or no value for an empty cell ("None") or a channel
// the sheet does not hold (null).
std::optional<Value> cellElement(const hlapi::Register& reg, const Value& cell) {
    if (cell.is_null() || (cell.is_string() && hlapi::isNoneText(cell.get<std::string>())))
        return std::nullopt;
    Value element = convertElement(reg, cell);
    if (element.is_null()) return std::nullopt;
    return element;
}

// A workbook as --xlsx writes it: each row's uid selects its unit, its filled cells are the
// wanted values; empty cells want nothing.
DocumentLoad fromWorkbook(const std::string& path) {
    auto imported = kvst::spreadsheet::XLSXFile().importFile(path);
    if (!imported.scheme) return {std::nullopt, path + ": " + imported.message};
    Reader reader(path);
    DesiredState state{path, {}};
    for (const auto& [uid, row] : *imported.scheme) {
        std::string why;
        auto selector = parseSelector(uid, &why);
        if (!selector) return {std::nullopt, reader.fault(uid, why)};
        for (const auto& [mnemonic, value] : row.data.items()) {
            const hlapi::Register* reg = hlapi::RegisterHelper::registerLookup(mnemonic);
            if (!reg) return {std::nullopt, reader.fault(uid, mnemonic, "not a register")};
            Wanted wanted;
            wanted.reg = reg;
            if (reg->valueCount() == 1) {
                auto element = cellElement(*reg, value);
                if (!element) continue;
                wanted.single = std::move(*element);
            } else {
                const Value cells = value.is_array() ? value : Value::array();
                for (size_t i = 0; i < cells.size() && i < reg->valueCount(); ++i)
                    if (auto element = cellElement(*reg, cells[i]))
                        wanted.channels[i + 1] = std::move(*element);
                if (wanted.channels.empty()) continue;
            }
            selector->registers.emplace(mnemonic, std::move(wanted));
        }
        if (!reader.add(state, std::move(*selector), why)) return {std::nullopt, why};
    }
    if (state.selectors.empty()) return {std::nullopt, path + ": the workbook names no unit"};
    return {std::move(state), ""};
}

}  // namespace

int specificity(SelectorKind kind) {
    switch (kind) {
        case SelectorKind::All:
            return 0;
        case SelectorKind::Type:
            return 1;
        default:
            return 2;
    }
}

std::optional<Selector> parseSelector(const std::string& text, std::string* fault) {
    auto refuse = [&](const std::string& why) -> std::optional<Selector> {
        if (fault) *fault = why;
        return std::nullopt;
    };
    Selector s;
    s.text = text;
    auto prefixed = [&](const char* prefix) {
        const std::string p(prefix);
        if (text.compare(0, p.size(), p) != 0) return false;
        s.key = text.substr(p.size());
        return true;
    };
    if (text == "*") {
        s.kind = SelectorKind::All;
    } else if (prefixed("type:")) {
        s.kind = SelectorKind::Type;
        if (std::find(std::begin(TYPES), std::end(TYPES), s.key) == std::end(TYPES))
            return refuse("not a device type (zpdu, mpdu, mpdu_g3, mtrb, mtrbe, mtra, gateway)");
    } else if (prefixed("serial:")) {
        s.kind = SelectorKind::Serial;
        if (s.key.empty()) return refuse("no serial number after \"serial:\"");
    } else if (prefixed("hwid:")) {
        s.kind = SelectorKind::HardwareId;
        const auto id = hlapi::HardwareId::parse(s.key);
        if (!id) return refuse("not a hardware id (three numbers 0 to 65535 joined by \"-\")");
        s.key = id->text();
    } else {
        s.kind = SelectorKind::Uid;
        const auto uid = hlapi::Helper::parseUid(text);
        if (!uid || !uid->unit || !hlapi::Helper::parseIP(uid->address))
            return refuse(
                "not a selector: a uid (10.1.2.3#2), \"serial:...\", \"hwid:a-b-c\", \"type:...\" or \"*\"");
        s.key = hlapi::Helper::formatUid(uid->address, *uid->unit);
    }
    return s;
}

std::optional<std::string> conflictBetween(const Wanted& a, const Wanted& b) {
    if (a.writeOnly != b.writeOnly) return std::string(" on ") + inQuotes(WRITE_ONLY_FLAG);
    if (!a.single.is_null() && !b.single.is_null() && a.single != b.single) return std::string();
    for (const auto& [channel, element] : b.channels) {
        auto it = a.channels.find(channel);
        if (it != a.channels.end() && it->second != element) return " on channel " + std::to_string(channel);
    }
    return std::nullopt;
}

void overlay(Wanted& base, const Wanted& over) {
    if (!over.single.is_null()) base.single = over.single;
    for (const auto& [channel, element] : over.channels) base.channels[channel] = element;
    base.writeOnly = over.writeOnly;
}

std::optional<Value> wholeValue(const Wanted& wanted, const Value& current) {
    if (wanted.reg->valueCount() == 1) return wanted.single;
    const unsigned n = wanted.reg->valueCount();
    Value out = Value::array();
    for (unsigned c = 1; c <= n; ++c) {
        auto it = wanted.channels.find(c);
        if (it != wanted.channels.end()) {
            out.push_back(it->second);
        } else if (current.is_array() && current.size() == n) {
            out.push_back(current[c - 1]);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

DocumentLoad loadDesiredState(const std::string& path) {
    std::string fault;
    const auto text = hlapi::readInputFile(path, MAX_DOCUMENT_BYTES, "a desired state", fault);
    if (!text) return {std::nullopt, fault};
    // Workbooks are zip archives; everything else must be JSON.
    if (text->compare(0, 4, std::string("PK\x03\x04", 4)) == 0) return fromWorkbook(path);
    return fromJson(path, *text);
}

}  // namespace kvst::cli
