/*
 * Turns uids, addresses and JSON text into ordered, typed forms for the rest of the library. Uid
 * ordering goes through uidKey, which reads a text into numbers once, and keyLess, which compares
 * the results; sortUIDs and orderDictByUIDs first pass each uid through strictUidKey and so refuse
 * malformed ones. Targets held as a Value are converted by toTargets, filtered or expanded as a
 * typed list, and turned back by targetsToValue; network keys are matched as text through
 * ipToSubnet. Maps are built with appendNew or orderedMap, which go round the name search of
 * ordered_json, and parseOrderedJson feeds parser events through OrderedBuilder into orderedMap.
 */
#include "hlapi/helper.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "hlapi/kvdm/register_helper.h"
#include "hlapi/result_map.h"
#include "hlapi/text.h"
#include "hlapi/value.h"

namespace hlapi::Helper {

namespace {

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only, at most maxDigits of them, value not above maxValue.
std::optional<uint64_t> parseDecimal(std::string_view s, std::size_t maxDigits, uint64_t maxValue) {
    // Leading zeros count towards maxDigits: with a limit of 5, "00004" gives 4 but "000004" is
    // refused. The callers' limits of at most 10 digits also keep the number far inside 64 bits,
    // so the conversion below cannot overflow and its result code is not looked at.
    if (!allDigits(s) || s.size() > maxDigits) return std::nullopt;
    uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    if (v > maxValue) return std::nullopt;
    return v;
}

// Gives at least one part, an empty one for empty text, and keeps empty parts between separators:
// "1..2" gives "1", "" and "2". The callers rely on this to refuse doubled or trailing separators.
// The parts are views, valid as long as the text is.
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

// Four dot-separated numbers; octets says whether each must be an address octet (1 to 3 digits,
// 0 to 255) or may be any integer that fits 32 bits (how uids are read).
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

// Groups of 1 to 4 hex digits, at most one "::", optionally ending in a dotted IPv4 address
// that stands for the last two groups. No zones, no brackets.
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text) {
    // The shortest address is "::". The longest has six groups of four digits with their colons
    // (30 characters) and a dotted tail of 15, which makes 45.
    if (text.size() < 2 || text.size() > 45) return std::nullopt;
    auto gap = text.find("::");
    const bool compressed = gap != std::string_view::npos;
    std::string_view head = compressed ? text.substr(0, gap) : text;
    std::string_view tail = compressed ? text.substr(gap + 2) : std::string_view{};
    // A third colon in a row is caught later: ":::" leaves ":" as the tail, which splits into two
    // empty groups, and those are refused.
    if (compressed && tail.find("::") != std::string_view::npos) return std::nullopt;

    // Parses one side into 16-bit groups; the final group of the whole text may be IPv4.
    auto parseSide = [](std::string_view side, bool mayEndInV4, std::vector<uint16_t>& out) {
        // An empty side is valid only beside "::", as in "::1" or "1::"; text without "::" cannot
        // be empty here because of the length check.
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
            // from_chars stops quietly at the first character that is not a hex digit, so "12g"
            // would pass as 12 without the check that the whole group was used.
            if (ec != std::errc() || ptr != g.data() + g.size()) return false;
            out.push_back(static_cast<uint16_t>(v));
        }
        return true;
    };
    std::vector<uint16_t> front, back;
    if (!parseSide(head, !compressed, front) || !parseSide(tail, true, back)) return std::nullopt;
    const std::size_t count = front.size() + back.size();
    // "::" must stand for at least one zero group, so with it at most 7 groups may be written out;
    // without it there must be exactly 8.
    if (compressed ? count > 7 : count != 8) return std::nullopt;
    std::vector<uint16_t> groups = front;
    // Fills the gap with zero groups. For 2001:db8::1 the front holds 2 groups and the back 1, so
    // the front grows to 7 and the back completes the 8. The count check above ensures that this
    // never shortens the front.
    groups.resize(8 - back.size(), 0);
    groups.insert(groups.end(), back.begin(), back.end());
    std::array<uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        // The high byte goes first, so comparing the arrays byte by byte orders the addresses by
        // their numeric value.
        bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xff);
    }
    return bytes;
}

std::string_view addressPart(std::string_view key) {
    return key.substr(0, key.find('#'));
}

// What a uid sorts by. family: 0 IPv4, 1 IPv6, 2 anything else.
struct UidKey {
    int family = 2;
    std::array<uint32_t, 4> v4{};
    std::array<uint8_t, 16> v6{};
    // A view into the uid text given to uidKey, so that text must outlive the key.
    std::string_view other;
    int64_t unit = -1;    // -1: no unit, or not a number
    bool strict = false;  // a form sortUIDs accepts: address, "#", integer unit
};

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

// Returns a reference into the given value, so the value must outlive its use. Testing first gives
// callers std::invalid_argument with the caller's name in it, instead of the JSON library's own
// type error.
const Value::object_t& requireMap(const Value& value, const char* what) {
    if (!value.is_object())
        throw std::invalid_argument(std::string(what) + " expects a map, got " + value.type_name());
    return value.get_ref<const Value::object_t&>();
}

}  // namespace

// ---- Uids ----

std::optional<UidParts> parseUid(std::string_view key) {
    auto hash = key.find('#');
    UidParts parts;
    // The address text is not examined beyond being non-empty, so "host#3" splits as well. Callers
    // that need a real address have to test it with parseIP.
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

// Parses both texts at each comparison. Code that sorts many uids at once builds the keys
// beforehand and calls keyLess directly, as sortUIDs does.
bool uidLess(std::string_view a, std::string_view b) {
    if (a == b) return false;
    return keyLess(uidKey(a), a, uidKey(b), b);
}

// ---- Ordering ----

std::vector<std::string> sortUIDs(const std::vector<std::string>& uids) {
    std::vector<std::pair<UidKey, std::string_view>> keyed;
    keyed.reserve(uids.size());
    // All keys are made before anything is sorted, so the uid named in the exception is the first
    // bad one in input order. The keys and views point into uids, which stays unchanged meanwhile.
    for (const auto& uid : uids) keyed.emplace_back(strictUidKey(uid), uid);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
        return keyLess(x.first, x.second, y.first, y.second);
    });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (const auto& [k, text] : keyed) {
        if (k.family == 0)
            out.push_back(formatUid(std::to_string(k.v4[0]) + "." + std::to_string(k.v4[1]) + "." +
                                        std::to_string(k.v4[2]) + "." + std::to_string(k.v4[3]),
                                    k.unit));
        else
            out.emplace_back(text);
    }
    return out;
}

std::vector<std::string> sortMnemonics(const std::vector<std::string>& mnemonics) {
    std::vector<std::pair<uint16_t, const std::string*>> known;
    for (const auto& m : mnemonics)
        if (const Register* reg = RegisterHelper::registerLookup(m))
            known.emplace_back(reg->RegisterStart, &m);
    // Only the start address is compared, so the stable sort is what keeps mnemonics with the same
    // start address in input order.
    std::stable_sort(known.begin(), known.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    out.reserve(known.size());
    for (const auto& k : known) out.push_back(*k.second);
    return out;
}

Value orderDictByUIDs(const Value& map) {
    const auto& members = requireMap(map, "orderDictByUIDs");
    std::vector<std::pair<UidKey, const Value::object_t::value_type*>> keyed;
    keyed.reserve(members.size());
    for (const auto& member : members) keyed.emplace_back(strictUidKey(member.first), &member);
    // Distinct keys never tie in keyLess, so a plain sort already gives one fixed order.
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
        return keyLess(x.first, x.second->first, y.first, y.second->first);
    });
    Value out = Value::object();
    // The names come from one map and so are distinct, as appendNew requires.
    for (const auto& k : keyed) appendNew(out, k.second->first, k.second->second);
    return out;
}

Value orderDictByMnemonics(const Value& map) {
    const auto& members = requireMap(map, "orderDictByMnemonics");
    std::vector<std::pair<uint16_t, const Value::object_t::value_type*>> known;
    for (const auto& member : members)
        if (const Register* reg = RegisterHelper::registerLookup(member.first))
            known.emplace_back(reg->RegisterStart, &member);
    std::stable_sort(known.begin(), known.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    Value out = Value::object();
    for (const auto& k : known) appendNew(out, k.second->first, k.second->second);
    return out;
}

// Works on its own copy, so the caller's map is unchanged even when a bad uid makes
// orderDictByUIDs throw at the end. Members of "data" that are not known mnemonics are lost in the
// result.
Value makeOrdered(Value resultMap) {
    requireMap(resultMap, "makeOrdered");
    for (auto& entry : resultMap) {
        if (!entry.is_object()) continue;
        auto data = entry.find("data");
        if (data != entry.end() && data->is_object()) *data = orderDictByMnemonics(*data);
    }
    return orderDictByUIDs(resultMap);
}

// Changes the entries in place and returns the same object. Data keys that are not known mnemonics
// are dropped here too.
ResultMap& makeOrdered(ResultMap& results) {
    for (auto& [uid, entry] : results)
        if (entry.data.is_object()) entry.data = orderDictByMnemonics(entry.data);
    return results;
}

// ---- Modes ----

std::optional<std::string> mpduModeName(int64_t mode) {
    switch (mode) {
        case 0:
            return "Classic";
        case 5:
            return "Hybrid";
        case 7:
            return "Bridge";
        case 13:
            return "Colo-infra";
        case 21:
            return "Colo-enduser";
        case 27:
            return "Twin master";
        default:
            return std::nullopt;
    }
}

std::optional<std::string> mpduModeName(const Value& mode) {
    // A float such as 5.0 is not an integer to the JSON library and gives no value. Unsigned
    // numbers do pass this test, so those above INT64_MAX are sorted out next, before the
    // conversion could turn them negative.
    if (!mode.is_number_integer()) return std::nullopt;
    if (mode.is_number_unsigned() && mode.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    return mpduModeName(mode.get<int64_t>());
}

// ---- Addresses ----

#define KVST_H16 "[0-9A-Fa-f]{1,4}"
// The last alternative allows leading zeros ("007") and covers 0 to 199; the first two cover 200
// to 255. 256 fails because only "25" can match and the pattern then needs a dot or the end.
#define KVST_OCTET "(?:25[0-5]|2[0-4][0-9]|[01]?[0-9]{1,2})"
#define KVST_V4 KVST_OCTET "\\." KVST_OCTET "\\." KVST_OCTET "\\." KVST_OCTET
// The last 32 bits of an address: two hex groups or a dotted IPv4 address.
#define KVST_LS32 "(?:" KVST_H16 ":" KVST_H16 "|" KVST_V4 ")"
#define KVST_HC KVST_H16 ":"

const std::string_view IPV4_PATTERN = "^" KVST_V4 "$";
// The first alternative is the form without "::". Each of the others fixes how many groups follow
// "::" and limits how many precede it, so that together they are at most 7, the same limit
// parseIPv6 applies. 1::2 matches the one with a single group behind the gap.
const std::string_view IPV6_PATTERN =
    "^(?:"
    "(?:" KVST_HC "){6}" KVST_LS32 "|::(?:" KVST_HC "){5}" KVST_LS32 "|(?:" KVST_H16 ")?::(?:" KVST_HC
    "){4}" KVST_LS32 "|(?:(?:" KVST_HC "){0,1}" KVST_H16 ")?::(?:" KVST_HC "){3}" KVST_LS32 "|(?:(?:" KVST_HC
    "){0,2}" KVST_H16 ")?::(?:" KVST_HC "){2}" KVST_LS32 "|(?:(?:" KVST_HC "){0,3}" KVST_H16
    ")?::" KVST_HC KVST_LS32 "|(?:(?:" KVST_HC "){0,4}" KVST_H16 ")?::" KVST_LS32 "|(?:(?:" KVST_HC
    "){0,5}" KVST_H16 ")?::" KVST_H16 "|(?:(?:" KVST_HC "){0,6}" KVST_H16
    ")?::"
    ")$";

#undef KVST_H16
#undef KVST_OCTET
#undef KVST_V4
#undef KVST_LS32
#undef KVST_HC

std::optional<std::string> parseIP(std::string_view text) {
    if (parseFourNumbers(text, true)) return "IPv4";
    if (parseIPv6(text)) return "IPv6";
    return std::nullopt;
}

std::optional<std::string> ipToSubnet(std::string_view text) {
    if (!parseFourNumbers(text, true)) return std::nullopt;
    return std::string(text.substr(0, text.rfind('.'))) + ".*";
}

Targets toTargets(const Value& map) {
    const auto& members = requireMap(map, "Targets map");
    Targets out;
    out.reserve(members.size());
    for (const auto& member : members) out.emplace_back(member.first, member.second);
    return out;
}

Value targetsToValue(const Targets& targets) {
    Value out = Value::object();
    // Holds views of the keys in targets, which is not changed here. It spares a search of the
    // whole map for each new key; only a repeated key pays for the lookup in out.
    std::unordered_map<std::string_view, std::size_t> seen;
    for (const auto& [key, params] : targets) {
        // A repeated key keeps its first place and takes the later parameters, as in a map.
        auto [it, fresh] = seen.emplace(key, seen.size());
        if (fresh)
            appendNew(out, key, params);
        else
            out[key] = params;
    }
    return out;
}

// Slots are only appended and marked dead, never erased, so the positions held by the three
// indexes stay valid and the survivors keep their input order. remove() takes a key out of live
// but leaves its position in byAddress and ordered, which is why their users test alive first.
Targets organizeInterfaces(const Targets& targets) {
    struct Slot {
        const std::pair<std::string, Value>* target;
        bool alive;
    };
    std::vector<Slot> slots;
    std::unordered_map<std::string_view, std::size_t> live;                    // key -> slot
    std::unordered_map<std::string_view, std::vector<std::size_t>> byAddress;  // address part -> slots
    // Address part -> slot in text order, so that the keys a network covers are one range of it
    // (a targets file may hold thousands of networks and addresses).
    std::multimap<std::string_view, std::size_t> ordered;
    auto remove = [&](std::size_t i) {
        slots[i].alive = false;
        live.erase(slots[i].target->first);
    };
    auto add = [&](const std::pair<std::string, Value>& target) {
        slots.push_back({&target, true});
        live[target.first] = slots.size() - 1;
        byAddress[addressPart(target.first)].push_back(slots.size() - 1);
        ordered.emplace(addressPart(target.first), slots.size() - 1);
    };
    auto present = [&](std::string_view key) { return live.count(key) > 0; };

    for (const auto& target : targets) {
        const std::string_view key = target.first;
        if (auto star = key.find('*'); star != std::string_view::npos) {
            const std::string_view prefix = key.substr(0, star);
            auto it = ordered.lower_bound(prefix);
            while (it != ordered.end() && it->first.starts_with(prefix)) {
                if (slots[it->second].alive) remove(it->second);
                // Entries are erased as they are passed, so a later network does not walk over
                // them again.
                it = ordered.erase(it);
            }
            add(target);
        } else if (key.find('#') == std::string_view::npos) {
            auto subnet = ipToSubnet(key);
            if (subnet && present(*subnet)) continue;
            // Removes the earlier units of this address and also an earlier copy of the address
            // itself. A repeated address thus takes its later place and parameters.
            if (auto it = byAddress.find(key); it != byAddress.end()) {
                for (std::size_t i : it->second)
                    if (slots[i].alive) remove(i);
                it->second.clear();
            }
            add(target);
        } else {
            const std::string_view address = addressPart(key);
            auto subnet = ipToSubnet(address);
            if (present(key) || present(address) || (subnet && present(*subnet))) continue;
            add(target);
        }
    }
    Targets out;
    for (const auto& slot : slots)
        if (slot.alive) out.push_back(*slot.target);
    return out;
}

Value organizeInterfaces(const Value& targets) {
    return targetsToValue(organizeInterfaces(toTargets(targets)));
}

Targets& subnetsToIPs(Targets& targets, const std::vector<std::string>& addresses) {
    // All changes go to a copy that replaces targets at the very end, so an exception in the loop
    // leaves the caller's list as it was.
    Targets work = targets;
    std::vector<bool> removed(work.size(), false);
    std::unordered_map<std::string, std::size_t> index;
    // Entries of work are flagged in removed and not erased, so these positions stay valid while
    // addresses are appended. removed must grow together with work.
    for (std::size_t i = 0; i < work.size(); ++i) index.emplace(work[i].first, i);
    std::unordered_map<std::string, Value> networkParams;  // network key -> its parameters

    for (const auto& address : addresses) {
        std::optional<Value> params;
        if (auto subnet = ipToSubnet(address)) {
            if (auto known = networkParams.find(*subnet); known != networkParams.end()) {
                params = known->second;
            } else if (auto it = index.find(*subnet); it != index.end()) {
                networkParams.emplace(*subnet, work[it->second].second);
                params = work[it->second].second;
                removed[it->second] = true;
                index.erase(it);
            }
        }
        // No network key applies, so the address must be a target itself; it is then already in
        // the index and nothing is appended for it.
        if (!params) {
            auto own = index.find(address);
            if (own == index.end())
                throw std::invalid_argument("No connection parameters for address " + address +
                                            ": neither it nor its network is a target");
            params = work[own->second].second;
        }
        // An address with a key of its own keeps its place and parameters even when its network is
        // listed too. The test also makes an address that was found twice appear once.
        if (!index.count(address)) {
            index.emplace(address, work.size());
            work.emplace_back(address, std::move(*params));
            removed.push_back(false);
        }
    }
    Targets out;
    out.reserve(work.size());
    for (std::size_t i = 0; i < work.size(); ++i)
        if (!removed[i]) out.push_back(std::move(work[i]));
    targets = std::move(out);
    return targets;
}

Value& subnetsToIPs(Value& targets, const std::vector<std::string>& addresses) {
    // The conversion back happens only after the typed version has succeeded, so targets stays
    // unchanged when that throws.
    Targets typed = toTargets(targets);
    subnetsToIPs(typed, addresses);
    targets = targetsToValue(typed);
    return targets;
}

// ---- Device kinds ----

std::string deviceToType(std::string_view kindClassName) {
    static const std::array<std::pair<std::string_view, std::string_view>, 7> kinds{{{"zPDU", "zpdu"},
                                                                                     {"mPDU", "mpdu"},
                                                                                     {"mPDU_G3", "mpdu_g3"},
                                                                                     {"MTRB", "mtrb"},
                                                                                     {"MTRBe", "mtrbe"},
                                                                                     {"MTRA", "mtra"},
                                                                                     {"Gateway", "gateway"}}};
    // The comparison is exact, including case: "zpdu" gives "abstract".
    for (const auto& [cls, type] : kinds)
        if (cls == kindClassName) return std::string(type);
    return "abstract";
}

// ---- Values ----

Value dictMerge(const Value& x, const Value& y) {
    if (!x.is_null()) requireMap(x, "dictMerge");
    // The merge is one level deep: a nested map in y replaces the one in x as a whole. {a:1, b:2}
    // with {b:3, c:4} gives {a:1, b:3, c:4}.
    Value out = x.is_null() ? Value::object() : x;
    if (!y.is_null())
        for (const auto& [key, value] : requireMap(y, "dictMerge")) out[key] = value;
    return out;
}

// Unwraps a single level: [[5]] gives [5]. An empty map becomes an empty sequence, while an empty
// sequence stays as it is.
Value extract(const Value& value) {
    if (value.is_object()) {
        if (value.size() == 1) return value.begin().value();
        Value values = Value::array();
        for (const auto& member : value) values.push_back(member);
        return values;
    }
    if (value.is_array() && value.size() == 1) return value[0];
    return value;
}

void appendNew(Value& object, std::string key, Value value) {
    if (!object.is_object()) throw std::invalid_argument("appendNew: not a map");
    // ordered_json keeps its members in a vector that its object type derives from; appending to
    // that base skips the search for the name. Nothing checks for a duplicate here: a repeated
    // name would leave two members, of which lookups find the first.
    auto& members = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
    members.emplace_back(std::move(key), std::move(value));
}

std::unordered_map<std::string_view, const Value*> memberIndex(const Value& object) {
    std::unordered_map<std::string_view, const Value*> index;
    if (!object.is_object()) return index;
    index.reserve(object.size());
    for (const auto& member : object.get_ref<const Value::object_t&>())
        index.emplace(member.first, &member.second);
    return index;
}

Value orderedMap(std::vector<std::pair<std::string, Value>> members) {
    // First pass: for the first member of each name, the position of that name's last member.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> lastOf(members.size(), none);
    {
        // Holds views of the names, so it lives in its own block and is gone before the second
        // pass moves the names away.
        std::unordered_map<std::string_view, std::size_t> first;
        first.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            auto [at, fresh] = first.try_emplace(members[i].first, i);
            // For the names a, b, a with values 1, 2, 3, lastOf becomes 2, 1, none, and the result
            // is a:3, b:2. Each position is used at most once, so no value is moved twice.
            lastOf[at->second] = i;
        }
    }
    Value out = Value::object();
    auto& kept = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    for (std::size_t i = 0; i < members.size(); ++i)
        if (lastOf[i] != none)
            kept.emplace_back(std::move(members[i].first), std::move(members[lastOf[i]].second));
    return out;
}

namespace {

// Builds the value as the parser reports it: the members of each open map are collected and
// made a map (orderedMap) when it closes.
class OrderedBuilder : public nlohmann::json_sax<Value> {
public:
    // Moves the value out, so it can be taken once, after the parse has finished.
    Value result() { return std::move(root_); }

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
    bool string(string_t& v) override { return put(Value(std::move(v))); }
    bool binary(binary_t& v) override { return put(Value::binary(std::move(v))); }
    bool start_object(std::size_t) override {
        open_.push_back({true, {}, Value(), {}});
        return true;
    }
    bool key(string_t& name) override {
        // The name waits here until its value is complete. A nested map or array opens an entry of
        // its own, so it cannot overwrite this name.
        open_.back().name = std::move(name);
        return true;
    }
    bool end_object() override {
        // The entry must be off the stack before put() is called; otherwise the finished map would
        // be added to itself and not to its parent.
        Open done = std::move(open_.back());
        open_.pop_back();
        return put(orderedMap(std::move(done.members)));
    }
    bool start_array(std::size_t) override {
        open_.push_back({false, {}, Value::array(), {}});
        return true;
    }
    bool end_array() override {
        Open done = std::move(open_.back());
        open_.pop_back();
        return put(std::move(done.elements));
    }
    // Throws the failure again under its own type, since throwing the base reference would cut it
    // down to the base class and callers could no longer catch parse_error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& failure) override {
        if (auto* p = dynamic_cast<const Value::parse_error*>(&failure)) throw *p;
        if (auto* o = dynamic_cast<const Value::out_of_range*>(&failure)) throw *o;
        throw std::runtime_error(failure.what());
    }

private:
    struct Open {
        bool map;
        std::vector<std::pair<std::string, Value>> members;  // of a map
        Value elements;                                      // of an array
        std::string name;                                    // of the map member being read
    };

    // Hands a finished value to the innermost open map or array, or makes it the result when none
    // is open. It returns true in each case, which tells the parser to go on.
    bool put(Value v) {
        if (open_.empty()) {
            root_ = std::move(v);
        } else if (open_.back().map) {
            open_.back().members.emplace_back(std::move(open_.back().name), std::move(v));
        } else {
            open_.back().elements.push_back(std::move(v));
        }
        return true;
    }

    Value root_;
    std::vector<Open> open_;
};

}  // namespace

Value parseOrderedJson(std::string_view text) {
    // The parser takes a NUL byte for the end of the text and would ignore whatever follows it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw Value::parse_error::create(101, nul + 1, "syntax error: a NUL byte in the text",
                                         static_cast<const Value*>(nullptr));
    OrderedBuilder builder;
    // The returned flag can be ignored: the builder's handlers return true or throw. Text left
    // over after the value is a parse error as well.
    Value::sax_parse(text.begin(), text.end(), &builder);
    return builder.result();
}

std::string fileMD5(const std::string& path) {
    // Builds the exception without throwing it, so the throw stays visible at each place of use.
    auto fail = [&](const std::string& why) {
        return std::runtime_error("Could not read file " + path + " for its MD5 sum: " + why);
    };
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw fail(std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw fail("MD5 is not available");
    std::array<unsigned char, 65536> buffer;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) throw fail("MD5 update failed");
        // A short read means either the end or an error, and only ferror tells them apart. On
        // Linux a folder can be opened this way and fails only at the read. A file of exactly
        // 65536 bytes needs a second read, which returns 0 and ends the loop.
        if (n < buffer.size()) {
            if (std::ferror(file.get())) throw fail(std::strerror(errno));
            break;
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) throw fail("MD5 final failed");
    // The buffer has room for the largest digest OpenSSL knows; size is 16 for MD5, so only those
    // bytes are turned into text.
    return hexText(digest.data(), size);
}

}  // namespace hlapi::Helper
