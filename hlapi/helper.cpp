#include "hlapi/helper.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "hlapi/kvdm/register_helper.h"
#include "hlapi/ordered_json.h"
#include "hlapi/result_map.h"
#include "hlapi/text.h"
#include "hlapi/uid.h"
#include "hlapi/value.h"

namespace hlapi::Helper {

namespace {

std::string_view addressPart(std::string_view key) {
    return key.substr(0, key.find('#'));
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
