/*
 * Checks and converts loosely typed JSON values against records of the register table, and answers
 * lookups and permission questions about those records. Raw input goes through formatData first
 * and the result through checkWriteInput, since the check does no conversion: the text "42" for an
 * INT register is refused unless it was converted before. Both handle one element at a time
 * through a private helper, which they call once per array element when Repeats is above 1.
 * Lookups return pointers into the table itself, not copies.
 */
#include "hlapi/kvdm/register_helper.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "hlapi/text.h"
#include "hlapi/value.h"

namespace hlapi::RegisterHelper {

namespace {

// FD values are raw 16-bit: hundredths up to 327.67, then 32767 plus tenths up to raw 65535.
constexpr double kFdMax = 3276.8;

// A plain range test, so neither the locale nor a negative char from a non-ASCII byte can affect
// the result.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Removes a leading '+' or '-'; true for '-'.
bool takeSign(std::string_view& text) {
    // At most one sign is taken: "+-5" leaves "-5", which the callers then refuse because '-' is
    // not a digit.
    if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    return negative;
}

// Integer element of any width against [0, max]; negative or too large is out of range.
bool integerWithin(const Value& v, uint64_t max) {
    // Unsigned values are compared as such, because one above the int64_t maximum would turn
    // negative when read as signed.
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= max;
    const int64_t n = v.get<int64_t>();
    return n >= 0 && uint64_t(n) <= max;
}

// Returns the error text, or no value when nothing is wrong with the element. The type is compared
// before the size, so a mismatch in both reports "wrong data type".
std::optional<std::string> checkElement(const Register& reg, const Value& element) {
    if (element.is_number_integer()) {
        if (reg.Type != RegisterType::INT) return "wrong data type";
        // A two-byte register has the maximum 65535, so 65535 passes and 65536 or -1 fails.
        if (!integerWithin(element, intSizeToMax(reg.RegisterLength))) return "invalid data length";
    } else if (element.is_string()) {
        if (reg.Type != RegisterType::ASCII && reg.Type != RegisterType::IPV4 &&
            reg.Type != RegisterType::IPV6)
            return "wrong data type";
        if (reg.Type == RegisterType::ASCII &&
            utf8Length(element.get_ref<const std::string&>()) > reg.RegisterLength)
            return "invalid register length";
    } else if (element.is_number_float()) {
        if (reg.Type != RegisterType::FD) return "wrong data type";
        const double x = element.get<double>();
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(x >= 0.0 && x <= kFdMax)) return "invalid register length";
    }
    return std::nullopt;
}

// Null is the failure signal here, and formatData relies on it to give up on a whole array. Only
// the type is settled; ranges and lengths are left to checkElement.
Value convertElement(RegisterType type, const Value& raw) {
    switch (type) {
        case RegisterType::INT:
            if (raw.is_number_integer()) return raw;
            if (raw.is_number_float()) {
                // Fractions are cut toward zero: 3.9 becomes 3 and -3.9 becomes -3.
                const double x = std::trunc(raw.get<double>());
                // The range test keeps the cast defined; -2^63 is exact, 2^63 is the first value past.
                if (!std::isfinite(x) || x < -9223372036854775808.0 || x >= 9223372036854775808.0)
                    return nullptr;
                return int64_t(x);
            }
            if (raw.is_string()) {
                if (auto n = parseDecimalInteger(raw.get_ref<const std::string&>())) return *n;
            }
            return nullptr;
        case RegisterType::ASCII:
        case RegisterType::IPV4:
        case RegisterType::IPV6:
            if (raw.is_string()) return raw;
            if (raw.is_number_integer()) return raw.dump();
            // Shortest round-trip decimal form; NaN and infinity have no decimal form.
            if (raw.is_number_float() && std::isfinite(raw.get<double>())) return raw.dump();
            return nullptr;
        case RegisterType::FD:
            if (raw.is_number_float()) return raw;
            // Signed and unsigned integers are read separately so that values above the int64_t
            // maximum keep their magnitude.
            if (raw.is_number_unsigned()) return double(raw.get<uint64_t>());
            if (raw.is_number_integer()) return double(raw.get<int64_t>());
            if (raw.is_string()) {
                if (auto x = parseDecimalNumber(raw.get_ref<const std::string&>())) return *x;
            }
            return nullptr;
    }
    return nullptr;
}

// Built once on first use; initialization of a local static is thread-safe. The keys are views
// into the Mnemonic strings of the table, so the index holds only while the table stays unchanged
// in place. Should a mnemonic occur twice, emplace keeps the first row.
const std::unordered_map<std::string_view, const Register*>& mnemonicIndex() {
    static const auto index = [] {
        std::unordered_map<std::string_view, const Register*> map;
        for (const Register& reg : Registers()) map.emplace(reg.Mnemonic, &reg);
        return map;
    }();
    return index;
}

}  // namespace

// A decimal integer, optionally signed and surrounded by blanks. Values beyond 64 bits do not
// convert: no register holds more than 32 bits, so such input is a typing error, not data.
std::optional<int64_t> parseDecimalInteger(std::string_view text) {
    text = trimBlanks(text);
    const bool negative = takeSign(text);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!isDigit(c)) return std::nullopt;
    // Parsed without sign, because 9223372036854775808, the magnitude of the smallest int64_t,
    // does not fit a signed variable.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!negative) {
        if (magnitude > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(magnitude);
    }
    if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    // Negating magnitude - 1 and then subtracting 1 reaches -2^63 without signed overflow. Zero is
    // handled apart because magnitude - 1 would wrap.
    return magnitude == 0 ? 0 : -int64_t(magnitude - 1) - 1;
}

// A decimal number in ordinary ("12.5", ".5", "3.") or exponent ("1.2e3") notation, optionally
// signed and surrounded by blanks. Words such as "inf" or "nan" and hexadecimal forms are refused.
std::optional<double> parseDecimalNumber(std::string_view text) {
    std::string_view body = trimBlanks(text);
    const bool negative = takeSign(body);
    // The notation is scanned by hand first, since from_chars alone would accept "inf" and "nan".
    // Digits on both sides of the point share one count, so ".5" and "3." pass while "." fails.
    size_t i = 0, digits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && isDigit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t expDigits = 0;
        while (i < body.size() && isDigit(body[i])) ++i, ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // from_chars refuses a leading '+', so the sign is applied here.
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // Catches numbers that are well formed but too large for a double, such as "1e999".
    if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::string> return_type_as_text(RegisterType t) {
    switch (t) {
        case RegisterType::INT:
            return "INT";
        case RegisterType::ASCII:
            return "ASCII";
        case RegisterType::FD:
            return "FD";
        case RegisterType::IPV4:
            return "IPV4";
        case RegisterType::IPV6:
            return "IPV6";
    }
    return std::nullopt;
}

std::optional<std::string> register_name_comparison(std::string_view mnemonic) {
    if (const Register* reg = registerLookup(mnemonic)) return reg->Name;
    return std::nullopt;
}

uint64_t intSizeToMax(unsigned lengthBytes) {
    if (lengthBytes < 1 || lengthBytes > 4) return 0;
    // The shift is done in 64 bits because length 4 shifts by 32, which is undefined on a 32-bit
    // operand. Length 2 gives 65536 - 1 = 65535.
    return (uint64_t(1) << (8 * lengthBytes)) - 1;
}

const Register* registerLookup(std::string_view mnemonic) {
    const auto& index = mnemonicIndex();
    const auto it = index.find(mnemonic);
    return it == index.end() ? nullptr : it->second;
}

std::vector<const Register*> mnemonicsToRegisters(const std::vector<std::string>& mnemonics) {
    // The set removes repeats; the second pass, over the table, provides the order, whatever order
    // the caller used.
    std::set<const Register*> wanted;
    for (const std::string& m : mnemonics)
        if (const Register* reg = registerLookup(m)) wanted.insert(reg);
    std::vector<const Register*> result;
    for (const Register& reg : Registers())
        if (wanted.count(&reg)) result.push_back(&reg);
    return result;
}

std::vector<const Register*> groupRegisters(std::string_view group) {
    // The table is in ascending start, so its order is the group's address order.
    std::vector<const Register*> result;
    for (const Register& reg : Registers())
        if (reg.Group == group) result.push_back(&reg);
    return result;
}

bool isValidUnitAddress(const Value& address) {
    if (address.is_number_unsigned()) return address.get<uint64_t>() <= 65535;
    // Stays empty for floats, booleans, null and unreadable text, so 5.0 is refused while the text
    // " 5 " is accepted.
    std::optional<int64_t> n;
    if (address.is_number_integer()) n = address.get<int64_t>();
    if (address.is_string()) n = parseDecimalInteger(address.get_ref<const std::string&>());
    return n && *n >= 0 && *n <= 65535;
}

bool validateUserPass(const std::string& user, const std::string& password) {
    return utf8Length(user) <= 16 && utf8Length(password) <= 16;
}

std::optional<std::string> validateIPAPIKey(const std::string& key) {
    // Sign and blanks count toward the 16 characters, so '+' with 15 digits passes. The key is
    // returned untrimmed.
    if (utf8Length(key) != 16 || !parseDecimalInteger(key)) return std::nullopt;
    return key;
}

bool writableByUser(const Register& reg, const std::optional<std::string>& account) {
    const std::string& access = reg.WriteAccess;
    // Tested before the account, so "-" blocks even "super" and calls without an account.
    if (access == "-") return false;
    if (!account) return true;
    if (*account == "super") return true;
    // Roles are nested: each one also covers the access levels below it. An unrecognized account
    // name ends at the final false.
    if (*account == "admin") return access == "admin" || access == "power" || access == "user";
    if (*account == "power") return access == "power" || access == "user";
    if (*account == "user") return access == "user";
    return false;
}

CheckResult checkWriteInput(const Register& reg, const Value& value, const RegisterOverrides* overrides) {
    const Register* checked = &reg;
    if (overrides) {
        // An override replaces the whole record, so its type, length and repeats all apply instead
        // of the table's.
        if (auto it = overrides->find(reg.Mnemonic); it != overrides->end()) checked = &it->second;
    }
    const auto fail = [](const std::string& message) { return CheckResult{false, message}; };
    if (checked->Repeats > 1) {
        // The count includes the doubling for extension registers: Repeats 2 with Extension needs
        // 4 elements.
        if (!value.is_array() || value.size() != checked->valueCount()) return fail("invalid repeat length");
        for (const Value& element : value)
            if (auto message = checkElement(*checked, element)) return fail(*message);
        return {};
    }
    if (auto message = checkElement(*checked, value)) return fail(*message);
    return {};
}

Value formatData(const Register& reg, const Value& raw) {
    if (reg.Repeats > 1) {
        if (!raw.is_array() || raw.size() != reg.valueCount()) return nullptr;
        Value result = Value::array();
        for (const Value& element : raw) {
            Value converted = convertElement(reg.Type, element);
            // All or nothing: a single element that cannot be converted makes the whole result
            // null.
            if (converted.is_null()) return nullptr;
            result.push_back(std::move(converted));
        }
        return result;
    }
    return convertElement(reg.Type, raw);
}

bool scopeAllows(std::string_view scope, std::string_view protocol) {
    scope = trimBlanks(scope);
    if (equalsIgnoringAsciiCase(scope, "ALL")) return true;
    protocol = trimBlanks(protocol);
    // Without this test an empty protocol would match an empty item, as in "A,,B".
    if (protocol.empty()) return false;
    // Scope texts are comma-separated names, with or without a blank after each comma.
    while (!scope.empty()) {
        const size_t comma = scope.find(',');
        // For the last name comma is npos, and substr then takes the rest of the text.
        if (equalsIgnoringAsciiCase(trimBlanks(scope.substr(0, comma)), protocol)) return true;
        if (comma == std::string_view::npos) break;
        scope.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace hlapi::RegisterHelper
