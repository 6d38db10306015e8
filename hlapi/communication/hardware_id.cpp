/*
 * Reads an id from text or from a device value into three 16-bit numbers, and writes it back as
 * text; both readers check the range before narrowing, so a number too big gives no id instead of
 * a wrapped one.
 */
#include "hlapi/communication/hardware_id.h"

namespace hlapi {

namespace {

constexpr uint32_t MAX_PART = 0xFFFF;

}  // namespace

std::optional<HardwareId> HardwareId::parse(std::string_view text) {
    std::array<uint16_t, 3> parts{};
    size_t pos = 0;
    for (size_t part = 0; part < parts.size(); ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '-') return std::nullopt;
            ++pos;
        }
        const size_t start = pos;
        uint32_t value = 0;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            // Checked after each digit, so value is at most 65535 before the next multiplication
            // and value * 10 + 9 cannot overflow 32 bits: "65536" is refused at its last digit.
            if (value > MAX_PART) return std::nullopt;
        }
        // A part without digits ends here, as in "10--30" or an empty text.
        if (pos == start) return std::nullopt;
        parts[part] = static_cast<uint16_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return HardwareId(parts);
}

std::optional<HardwareId> HardwareId::fromValue(const Value& value) {
    if (value.is_string()) return parse(value.get_ref<const std::string&>());
    if (!value.is_array() || value.size() != 3) return std::nullopt;
    std::array<uint16_t, 3> parts{};
    for (size_t n = 0; n < parts.size(); ++n) {
        const Value& part = value[n];
        if (!part.is_number_integer()) return std::nullopt;
        // Compared in the number's own signedness, since a huge unsigned value read as int64_t
        // could look negative.
        if (part.is_number_unsigned() ? part.get<uint64_t>() > MAX_PART
                                      : part.get<int64_t>() < 0 || part.get<int64_t>() > MAX_PART)
            return std::nullopt;
        parts[n] = static_cast<uint16_t>(part.get<int64_t>());
    }
    return HardwareId(parts);
}

std::string HardwareId::text() const {
    return std::to_string(parts_[0]) + "-" + std::to_string(parts_[1]) + "-" + std::to_string(parts_[2]);
}

}  // namespace hlapi
