#pragma once
// Device uids, address "#" unit (10.1.2.3#4): reading, writing and the one order of uids in the
// library, with the address readers that the order and Helper::parseIP share. Stateless, safe
// from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hlapi::Helper {

struct UidParts {
    std::string address;
    std::optional<uint32_t> unit;  // unset when the text names an address only
};

// Splits a uid or target key at its first "#". No value when a "#" is followed by anything but
// a decimal unit address of 0 to 65535, or when the address part is empty.
std::optional<UidParts> parseUid(std::string_view key);

// address "#" unit, the address text kept as given.
std::string formatUid(std::string_view address, int64_t unit);

// The order of uids everywhere in the library: IPv4 uids by their four numbers, then IPv6 uids
// by their address bytes, then any other text by text; within one address by unit number (an
// address without a unit first). Distinct texts never compare equal, so the order can key a
// std::map: std::map<std::string, Entry, Helper::UidLess>.
bool uidLess(std::string_view a, std::string_view b);
struct UidLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return uidLess(a, b); }
};

// ---- The order's pieces (sortUIDs, orderDictByUIDs and parseIP use them) ----

// Four dot-separated numbers; octets says whether each must be an address octet (1 to 3 digits,
// 0 to 255) or may be any integer that fits 32 bits (how uids are read).
std::optional<std::array<uint32_t, 4>> parseFourNumbers(std::string_view text, bool octets);

// Groups of 1 to 4 hex digits, at most one "::", optionally ending in a dotted IPv4 address
// that stands for the last two groups. No zones, no brackets.
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text);

// What a uid sorts by. family: 0 IPv4, 1 IPv6, 2 anything else.
struct UidKey {
    int family = 2;
    std::array<uint32_t, 4> v4{};
    std::array<uint8_t, 16> v6{};
    std::string_view other;
    int64_t unit = -1;    // -1: no unit, or not a number
    bool strict = false;  // a form sortUIDs accepts: address, "#", integer unit
};

UidKey uidKey(std::string_view uid);
// The full text breaks ties (010.0.0.1#2 and 10.0.0.1#2 are different keys).
bool keyLess(const UidKey& ka, std::string_view a, const UidKey& kb, std::string_view b);
// uidKey, throwing std::invalid_argument naming the uid unless it is of the strict form.
UidKey strictUidKey(std::string_view uid);

}  // namespace hlapi::Helper
