#pragma once
// The hardware id of a unit (idchip): three numbers 0 to 65535, written "10-20-30". Units are
// given an address by it (the set-address frame, the WEBAPI "/address/<id>" path), ring scans
// report it, and the renumbering finds units by it. A plain value type; no locks.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hlapi/value.h"

namespace hlapi {

class HardwareId {
public:
    HardwareId() = default;
    // Every three 16-bit numbers are an id, so this converts implicitly.
    HardwareId(const std::array<uint16_t, 3>& parts) : parts_(parts) {}

    // Three decimal numbers of digits only, each 0 to 65535, joined by "-"; nothing before,
    // between or after. No value for anything else.
    static std::optional<HardwareId> parse(std::string_view text);
    // A device's value: a sequence of three integers 0 to 65535, or their text as parse() reads
    // it. No value for anything else.
    static std::optional<HardwareId> fromValue(const Value& value);

    const std::array<uint16_t, 3>& parts() const { return parts_; }
    // "10-20-30": the numbers in decimal without leading zeros.
    std::string text() const;

    friend auto operator<=>(const HardwareId&, const HardwareId&) = default;

private:
    std::array<uint16_t, 3> parts_{};
};

}  // namespace hlapi
