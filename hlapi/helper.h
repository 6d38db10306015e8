#pragma once
// Stateless operations shared across the library: ordering of unit uids and mnemonics, the
// targets map that carries addresses and their connection parameters into the library, address
// classification, the mode names of the networked PDU and small value utilities (the uids
// themselves: hlapi/uid.h; ordered maps: hlapi/ordered_json.h). None keeps state and none talks
// to a device; all are safe to call from any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hlapi/text.h"

namespace hlapi {

// Same alias as hlapi/value.h; the forward declaration keeps json.hpp out of this header.
using Value = nlohmann::ordered_json;

// The typed result map of hlapi/result_map.h, declared here without its heavy includes.
struct DeviceEntry;
struct UidOrder;
using ResultMap = std::map<std::string, DeviceEntry, UidOrder>;

namespace Helper {

// ---- Ordering ----

// IPv4 uids (four dot-separated integers, "#", an integer unit) in uidLess order, each rebuilt
// from its numbers (010.0.0.1#02 comes back as 10.0.0.1#2); IPv6 uids follow, as given.
// Throws std::invalid_argument naming the first uid of any other form.
std::vector<std::string> sortUIDs(const std::vector<std::string>& uids);

// Known mnemonics by register start address (stable); unknown ones are dropped.
std::vector<std::string> sortMnemonics(const std::vector<std::string>& mnemonics);

// A new map with the same entries (keys unchanged) in sortUIDs order. Throws
// std::invalid_argument for a key sortUIDs refuses or for a value that is not a map.
Value orderDictByUIDs(const Value& map);

// A new map with the entries whose keys are known mnemonics, by register start address; other
// keys (such as "login") are left out. Throws std::invalid_argument for a value that is not a map.
Value orderDictByMnemonics(const Value& map);

// Result map uid -> {"device", "data"}: each entry's "data" ordered by mnemonics (data that is
// not a map stays as it is), the entries in uid order. Throws as orderDictByUIDs does.
Value makeOrdered(Value resultMap);
// The typed result map keeps its uids in order by itself; this orders each entry's data.
ResultMap& makeOrdered(ResultMap& results);

// ---- Modes ----

// The name of an ethmod value: 0 "Classic", 5 "Hybrid", 7 "Bridge", 13 "Colo-infra",
// 21 "Colo-enduser", 27 "Twin master"; no value for anything else (also for non-integers).
std::optional<std::string> mpduModeName(int64_t mode);
std::optional<std::string> mpduModeName(const Value& mode);

// ---- Addresses ----

// Anchored patterns (ECMAScript and PCRE syntax): an IPv4 address (four dot-separated decimal
// octets 0 to 255, one to three digits each) and an IPv6 address in every full, compressed
// ("::") and IPv4-tailed form. parseIP gives the same verdicts.
extern const std::string_view IPV4_PATTERN;
extern const std::string_view IPV6_PATTERN;

// "IPv4", "IPv6", or no value for anything else (text with "*", "#", a zone or brackets too).
std::optional<std::string> parseIP(std::string_view text);

// 10.1.2.3 -> 10.1.2.*; no value for anything but an IPv4 address.
std::optional<std::string> ipToSubnet(std::string_view text);

// Targets map: target key (address, address "#" unit, or an IPv4 network ending in "*") ->
// connection parameters (dontUse, webapi_user, webapi_pass, webapi_port, ipapi_key), in the
// order given.
using Targets = std::vector<std::pair<std::string, Value>>;

// Throws std::invalid_argument when the value is not a map.
Targets toTargets(const Value& map);
Value targetsToValue(const Targets& targets);

// Filters command-line targets, keys taken in order: a later broader key (a network, an
// address) replaces earlier narrower ones; a later narrower key is dropped when a broader one
// came first. The number of keys dropped is the input size minus the output size.
Targets organizeInterfaces(const Targets& targets);
Value organizeInterfaces(const Value& targets);

// Replaces network keys by the addresses found in them, in the order found: the first address of
// a network takes (and removes) the network key's parameters, later ones share them; an address
// outside any listed network takes its own key's parameters. A network in which nothing was
// found stays. Throws std::invalid_argument, leaving targets unchanged, for an address that has
// neither its network key nor its own key in targets.
Targets& subnetsToIPs(Targets& targets, const std::vector<std::string>& addresses);
Value& subnetsToIPs(Value& targets, const std::vector<std::string>& addresses);

// ---- Device kinds ----

// The type string of a device kind, given the kind's class name ("zPDU" -> "zpdu", "mPDU_G3" ->
// "mpdu_g3", "Gateway" -> "gateway"); "abstract" for any other name.
std::string deviceToType(std::string_view kindClassName);

// ---- Values ----

// The entries of x, then those of y (y wins for a key in both; a key keeps its first position).
// A null input counts as an empty map; any other non-map throws std::invalid_argument.
Value dictMerge(const Value& x, const Value& y);

// A map of one entry -> its value; another map -> the sequence of its values; a sequence of one
// element -> that element; anything else unchanged.
Value extract(const Value& value);

// The UTF-8 text without U+0000 to U+001F and U+007F to U+009F; no value when the bytes are not
// valid UTF-8. The one of hlapi/text.h, reached under Helper too.
using hlapi::removeControlChars;

// MD5 of the file's bytes as 32 lower-case hexadecimal characters. Throws std::runtime_error
// naming the file when it cannot be read.
std::string fileMD5(const std::string& path);

}  // namespace Helper
}  // namespace hlapi
