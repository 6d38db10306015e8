#include "hlapi/uid.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace hlapi::Helper {

namespace {

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only, at most maxDigits of them, value not above maxValue.
std::optional<uint64_t> parseDecimal(std::string_view s, std::size_t maxDigits, uint64_t maxValue) {
    if (!allDigits(s) || s.size() > maxDigits) return std::nullopt;
    uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    if (v > maxValue) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        parts.push_back(
            s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) return parts;
        start = pos + 1;
    }
}

}  // namespace

std::optional<std::array<uint32_t, 4>> parseFourNumbers(std::string_view text, bool octets) {
    auto parts = split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    std::array<uint32_t, 4> numbers{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto v = octets ? parseDecimal(parts[i], 3, 255) : parseDecimal(parts[i], 10, UINT32_MAX);
        if (!v) return std::nullopt;
        numbers[i] = static_cast<uint32_t>(*v);
    }
    return numbers;
}

std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text) {
    if (text.size() < 2 || text.size() > 45) return std::nullopt;
    auto gap = text.find("::");
    const bool compressed = gap != std::string_view::npos;
    std::string_view head = compressed ? text.substr(0, gap) : text;
    std::string_view tail = compressed ? text.substr(gap + 2) : std::string_view{};
    if (compressed && tail.find("::") != std::string_view::npos) return std::nullopt;

    // Parses one side into 16-bit groups; the final group of the whole text may be IPv4.
    auto parseSide = [](std::string_view side, bool mayEndInV4, std::vector<uint16_t>& out) {
        if (side.empty()) return true;
        auto groups = split(side, ':');
        for (std::size_t i = 0; i < groups.size(); ++i) {
            auto g = groups[i];
            if (i + 1 == groups.size() && mayEndInV4 && g.find('.') != std::string_view::npos) {
                auto v4 = parseFourNumbers(g, true);
                if (!v4) return false;
                out.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
                out.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
                continue;
            }
            if (g.empty() || g.size() > 4) return false;
            unsigned v = 0;
            auto [ptr, ec] = std::from_chars(g.data(), g.data() + g.size(), v, 16);
            if (ec != std::errc() || ptr != g.data() + g.size()) return false;
            out.push_back(static_cast<uint16_t>(v));
        }
        return true;
    };
    std::vector<uint16_t> front, back;
    if (!parseSide(head, !compressed, front) || !parseSide(tail, true, back)) return std::nullopt;
    const std::size_t count = front.size() + back.size();
    if (compressed ? count > 7 : count != 8) return std::nullopt;
    std::vector<uint16_t> groups = front;
    groups.resize(8 - back.size(), 0);
    groups.insert(groups.end(), back.begin(), back.end());
    std::array<uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xff);
    }
    return bytes;
}

UidKey uidKey(std::string_view uid) {
    UidKey k;
    auto hash = uid.find('#');
    std::string_view address = uid.substr(0, hash);
    bool unitOk = false;
    if (hash != std::string_view::npos) {
        if (auto u = parseDecimal(uid.substr(hash + 1), 10, UINT32_MAX)) {
            k.unit = static_cast<int64_t>(*u);
            unitOk = true;
        }
    }
    if (auto v4 = parseFourNumbers(address, false)) {
        k.family = 0;
        k.v4 = *v4;
    } else if (auto v6 = parseIPv6(address)) {
        k.family = 1;
        k.v6 = *v6;
    } else {
        k.other = address;
    }
    k.strict = unitOk && k.family != 2;
    return k;
}

bool keyLess(const UidKey& ka, std::string_view a, const UidKey& kb, std::string_view b) {
    // The full text breaks ties (010.0.0.1#2 and 10.0.0.1#2 are different keys).
    return std::tie(ka.family, ka.v4, ka.v6, ka.other, ka.unit, a) <
           std::tie(kb.family, kb.v4, kb.v6, kb.other, kb.unit, b);
}

UidKey strictUidKey(std::string_view uid) {
    UidKey k = uidKey(uid);
    if (!k.strict)
        throw std::invalid_argument("Invalid device uid \"" + std::string(uid) +
                                    "\": expected an IPv4 or IPv6 address, \"#\" and a unit number");
    return k;
}

std::optional<UidParts> parseUid(std::string_view key) {
    auto hash = key.find('#');
    UidParts parts;
    parts.address = std::string(key.substr(0, hash));
    if (parts.address.empty()) return std::nullopt;
    if (hash != std::string_view::npos) {
        auto unit = parseDecimal(key.substr(hash + 1), 5, 65535);
        if (!unit) return std::nullopt;
        parts.unit = static_cast<uint32_t>(*unit);
    }
    return parts;
}

std::string formatUid(std::string_view address, int64_t unit) {
    return std::string(address) + "#" + std::to_string(unit);
}

bool uidLess(std::string_view a, std::string_view b) {
    if (a == b) return false;
    return keyLess(uidKey(a), a, uidKey(b), b);
}

}  // namespace hlapi::Helper
