// The library helpers: uid and mnemonic ordering, address classification, the targets map
// filters, mode names and the small value utilities, including their answers to bad input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "hlapi/helper.h"
#include "hlapi/ordered_json.h"
#include "hlapi/result_map.h"
#include "hlapi/uid.h"
#include "hlapi/value.h"

using namespace hlapi;
namespace H = hlapi::Helper;
using Strings = std::vector<std::string>;

namespace {

// The names come out in the order the map holds them, so comparing the list also checks the member
// order.
Strings keysOf(const Value& map) {
    Strings keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
}

Strings keysOf(const H::Targets& targets) {
    Strings keys;
    for (const auto& t : targets) keys.push_back(t.first);
    return keys;
}

// Each target carries its own key among its parameters, so parameters that moved to another target
// show up in a comparison. Repeated keys are appended as they come, which the duplicate cases
// below depend on.
H::Targets targetsOf(const Strings& keys) {
    H::Targets targets;
    for (const auto& k : keys) targets.emplace_back(k, Value{{"webapi_port", 80}, {"key", k}});
    return targets;
}

// Expects fn to throw E with a message that mentions fragment.
template <class E, class F>
void expectThrowNaming(F fn, const std::string& fragment) {
    // Only an exception of type E is caught. One of another type leaves this function and is
    // reported by the test framework as a failure. The message check is a substring search, so the
    // wording around the fragment is free to change.
    try {
        fn();
        // This records a failure without throwing, so the handler below does not see it.
        ADD_FAILURE() << "no exception; expected one naming " << fragment;
    } catch (const E& e) {
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
}

}  // namespace

// ---- Uids ----

TEST(HelperUid, ParseAndFormat) {
    // An empty address marks a text that is refused, while an empty unit beside an address means
    // that no unit was given. The address part is not checked for being a real address: "10.0.0.*"
    // passes. The unit is decimal up to 65535 and may have leading zeros, so "#00012" gives 12,
    // but a "#" with nothing after it is refused.
    struct Case {
        std::string key;
        std::optional<std::string> address;
        std::optional<uint32_t> unit;
    } cases[] = {
        {"10.1.2.3#4", "10.1.2.3", 4},
        {"10.1.2.3", "10.1.2.3", std::nullopt},
        {"fe80::1#0", "fe80::1", 0},
        {"10.0.0.*", "10.0.0.*", std::nullopt},
        {"10.1.2.3#00012", "10.1.2.3", 12},
        {"10.1.2.3#65535", "10.1.2.3", 65535},
        {"10.1.2.3#", std::nullopt, {}},
        {"10.1.2.3#x", std::nullopt, {}},
        {"10.1.2.3#65536", std::nullopt, {}},
        {"10.1.2.3#-1", std::nullopt, {}},
        {"10.1.2.3#1#2", std::nullopt, {}},
        {"#4", std::nullopt, {}},
        {"", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto parts = H::parseUid(c.key);
        ASSERT_EQ(parts.has_value(), c.address.has_value()) << c.key;
        // A refused text has no parts to compare, and the check above has already confirmed that
        // refusal was expected.
        if (!parts) continue;
        EXPECT_EQ(parts->address, *c.address) << c.key;
        EXPECT_EQ(parts->unit, c.unit) << c.key;
    }
    EXPECT_EQ(H::formatUid("10.1.2.3", 4), "10.1.2.3#4");
    EXPECT_EQ(H::formatUid("fe80::1", 0), "fe80::1#0");
}

TEST(HelperUid, SortUIDs) {
    struct Case {
        Strings in, out;
    } cases[] = {
        {{"10.0.0.10#1", "10.0.0.9#2", "10.0.0.9#1"}, {"10.0.0.9#1", "10.0.0.9#2", "10.0.0.10#1"}},
        {{"010.0.0.1#02"}, {"10.0.0.1#2"}},
        {{}, {}},
        {{"1.1.1.1#10", "1.1.1.1#9", "1.1.1.1#0"}, {"1.1.1.1#0", "1.1.1.1#9", "1.1.1.1#10"}},
        {{"10.0.0.0#1", "9.255.0.0#1", "2.0.0.0#1"}, {"2.0.0.0#1", "9.255.0.0#1", "10.0.0.0#1"}},
        // IPv6 after every IPv4 uid, by address bytes then unit, texts kept as given.
        {{"fe80::1#2", "10.0.0.1#1", "::1#5", "FE80::1#1", "2001:db8::1#1", "255.255.255.255#65535"},
         {"10.0.0.1#1", "255.255.255.255#65535", "::1#5", "2001:db8::1#1", "FE80::1#1", "fe80::1#2"}},
        {{"::ffff:10.0.0.1#1", "::1#1"}, {"::1#1", "::ffff:10.0.0.1#1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(H::sortUIDs(c.in), c.out);
}

TEST(HelperUid, SortUIDsRefusesWhatIsNotAnAddressAndUnit) {
    for (std::string bad : {"10.0.0#1", "host#1", "10.0.0.1", "10.0.0.1#x", "10.0.0.1#", "", "#3",
                            "10.0.0.1#99999999999999999999", "fe801#3", "10.0.0.*#1", "1.2.3.4.5#1"}) {
        expectThrowNaming<std::invalid_argument>(
            [&] {
                H::sortUIDs({"10.0.0.1#1", bad});
            },
            "\"" + bad + "\"");
    }
}

// Unlike sortUIDs, this ordering has to accept any text, because it serves as the comparator of a
// map. A uid without a unit comes before the same address with one.
TEST(HelperUid, ComparatorKeysMapsInUidOrder) {
    std::map<std::string, int, H::UidLess> m;
    for (std::string uid : {"10.0.0.10#1", "zeta", "fe80::1#1", "10.0.0.9#2", "010.0.0.9#2", "10.0.0.9#1",
                            "10.0.0.9", "::1#3", "alpha#1"})
        m[uid] = 1;
    Strings order;
    for (const auto& [k, v] : m) order.push_back(k);
    // Equal numbers under different texts stay two keys; non-address texts come last, by text.
    EXPECT_EQ(order, (Strings{"10.0.0.9", "10.0.0.9#1", "010.0.0.9#2", "10.0.0.9#2", "10.0.0.10#1", "::1#3",
                              "fe80::1#1", "alpha#1", "zeta"}));
    // A map needs a strict ordering: a key must not be less than itself, or lookups and inserts
    // would no longer recognise equal keys.
    EXPECT_FALSE(H::uidLess("10.0.0.1#1", "10.0.0.1#1"));
    // Looking up a string_view compiles only because the comparator accepts other key types, as
    // std::string is not built implicitly from a view.
    EXPECT_NE(m.find(std::string_view("::1#3")), m.end());
}

// ---- Mnemonic ordering and result maps ----

TEST(HelperOrdering, SortMnemonicsByStartDroppingUnknown) {
    // The result follows the register order, not the input or the alphabet: "stdvnm" is given
    // first but comes third. Matching is exact, so "IDFWVS" is dropped as unknown, and so is
    // "login", although it is a name that device data can carry.
    EXPECT_EQ(H::sortMnemonics({"stdvnm", "bogus", "ethmod", "idfwvs", "login", "idaddr", "IDFWVS"}),
              (Strings{"idfwvs", "idaddr", "stdvnm", "ethmod"}));
    EXPECT_EQ(H::sortMnemonics({}), Strings{});
    EXPECT_EQ(H::sortMnemonics({"nope"}), Strings{});
}

// Members whose names are not registers disappear from the result together with their values, so
// this is a filter as well as a sort. "idfwvz" differs from a known name in one letter and is
// dropped like "login".
TEST(HelperOrdering, OrderDictByMnemonicsDropsNonRegisters) {
    Value data = {
        {"stdvnm", "rack 4"}, {"login", Value::array({"admin", "pw"})}, {"idfwvz", 1}, {"idfwvs", 262}};
    Value ordered = H::orderDictByMnemonics(data);
    EXPECT_EQ(keysOf(ordered), (Strings{"idfwvs", "stdvnm"}));
    EXPECT_EQ(ordered["stdvnm"], "rack 4");
    EXPECT_EQ(H::orderDictByMnemonics(Value::object()), Value::object());
    EXPECT_THROW(H::orderDictByMnemonics(Value::array({1})), std::invalid_argument);
}

TEST(HelperOrdering, OrderDictByUIDsKeepsKeysAndValues) {
    Value map = {{"10.0.0.10#1", 1}, {"010.0.0.9#02", 2}, {"10.0.0.9#1", 3}};
    Value ordered = H::orderDictByUIDs(map);
    EXPECT_EQ(keysOf(ordered), (Strings{"10.0.0.9#1", "010.0.0.9#02", "10.0.0.10#1"}));
    EXPECT_EQ(ordered["010.0.0.9#02"], 2);
    expectThrowNaming<std::invalid_argument>(
        [] {
            // A single key that is no uid makes the whole map fail instead of being dropped or
            // moved to the end.
            H::orderDictByUIDs({{"10.0.0.1#1", 1}, {"router", 2}});
        },
        "router");
    EXPECT_THROW(H::orderDictByUIDs(Value("x")), std::invalid_argument);
}

TEST(HelperOrdering, MakeOrderedOrdersDevicesAndTheirData) {
    Value result = {
        {"10.0.0.10#2",
         {{"device", {{"type", "mpdu"}}}, {"data", {{"ethmod", 5}, {"idfwvs", 262}, {"login", true}}}}},
        {"10.0.0.9#1", {{"device", {{"type", "zpdu"}}}, {"data", {{"stdvnm", "a"}, {"idaddr", 1}}}}},
        {"10.0.0.10#1", {{"device", nullptr}, {"data", false}}},
    };
    Value ordered = H::makeOrdered(result);
    EXPECT_EQ(keysOf(ordered), (Strings{"10.0.0.9#1", "10.0.0.10#1", "10.0.0.10#2"}));
    EXPECT_EQ(keysOf(ordered["10.0.0.9#1"]["data"]), (Strings{"idaddr", "stdvnm"}));
    EXPECT_EQ(keysOf(ordered["10.0.0.10#2"]["data"]), (Strings{"idfwvs", "ethmod"}));
    EXPECT_EQ(ordered["10.0.0.10#2"]["device"]["type"], "mpdu");
    EXPECT_EQ(ordered["10.0.0.10#1"]["data"], false);  // data that is no map stays as it was
    EXPECT_EQ(H::makeOrdered(Value::object()), Value::object());
    // The kind of the value decides, not its size: an empty map is accepted, an empty array is
    // not.
    EXPECT_THROW(H::makeOrdered(Value::array()), std::invalid_argument);
}

// This form changes the typed map it is given, so the checks read the same object again. Data that
// is null must survive as null, since ordering a value that is no map would otherwise throw, as it
// does in orderDictByMnemonics.
TEST(HelperOrdering, MakeOrderedOnTheTypedResultMap) {
    ResultMap results;
    results["10.0.0.9#1"].data = {{"stdvnm", "a"}, {"login", true}, {"idaddr", 1}};
    results["10.0.0.9#2"].data = nullptr;
    H::makeOrdered(results);
    EXPECT_EQ(keysOf(results["10.0.0.9#1"].data), (Strings{"idaddr", "stdvnm"}));
    EXPECT_TRUE(results["10.0.0.9#2"].data.is_null());
}

// ---- Modes and kinds ----

TEST(HelperModes, ModeNames) {
    // Only integers in the table have a name. The text "5", the real 5.0 and the array [5] give
    // none, although the integer 5 is "Hybrid". Odd kinds and huge numbers are answered with no
    // value, not with an exception.
    struct Case {
        Value mode;
        std::optional<std::string> name;
    } cases[] = {{0, "Classic"},
                 {5, "Hybrid"},
                 {7, "Bridge"},
                 {13, "Colo-infra"},
                 {21, "Colo-enduser"},
                 {27, "Twin master"},
                 {39, std::nullopt},
                 {1, std::nullopt},
                 {-1, std::nullopt},
                 {"5", std::nullopt},
                 {5.0, std::nullopt},
                 {nullptr, std::nullopt},
                 {UINT64_MAX, std::nullopt},
                 {Value::array({5}), std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(H::mpduModeName(c.mode), c.name) << c.mode.dump();
    // A plain 64-bit integer is accepted as well and gives the same answer as the wrapped value.
    EXPECT_EQ(H::mpduModeName(int64_t{21}), "Colo-enduser");
}

// The match is exact, including case: "zPDU" gives "zpdu", but "zpdu" itself is no known kind and
// falls back to "abstract", as any other unlisted text here does.
TEST(HelperModes, DeviceTypeStrings) {
    struct Case {
        const char* kind;
        const char* type;
    } cases[] = {
        {"zPDU", "zpdu"},     {"mPDU", "mpdu"}, {"mPDU_G3", "mpdu_g3"}, {"MTRB", "mtrb"},
        {"MTRBe", "mtrbe"},   {"MTRA", "mtra"}, {"Gateway", "gateway"}, {"AbstractDevice", "abstract"},
        {"zpdu", "abstract"}, {"", "abstract"}};
    for (const auto& c : cases) EXPECT_EQ(H::deviceToType(c.kind), c.type) << c.kind;
}

// ---- Addresses ----

TEST(HelperAddresses, ParseIPAndThePatternsAgree) {
    const std::optional<std::string> v4 = "IPv4", v6 = "IPv6", none;
    struct Case {
        std::string text;
        std::optional<std::string> kind;
    } cases[] = {
        {"10.1.2.3", v4},
        {"0.0.0.0", v4},
        {"255.255.255.255", v4},
        {"010.1.2.3", v4},
        {"1.02.003.4", v4},
        {"256.1.1.1", none},
        {"0010.1.2.3", none},
        {"1.2.3", none},
        {"1.2.3.4.5", none},
        {"10.1.2.*", none},
        {"10.1.2.3#4", none},
        {"", none},
        {" 10.1.2.3", none},
        {"10.1.2.3 ", none},
        {"1..2.3", none},
        {"a.b.c.d", none},
        {"-1.2.3.4", none},
        {"+1.2.3.4", none},
        {"1.2.3.4.", none},
        {"::", v6},
        {"::1", v6},
        {"fe80::1", v6},
        {"FE80::1", v6},
        {"2001:db8:0:0:0:0:0:1", v6},
        {"2001:0db8:85a3:0000:0000:8a2e:0370:7334", v6},
        {"1:2:3:4:5:6:7::", v6},
        {"::2:3:4:5:6:7:8", v6},
        {"1::8", v6},
        {"::ffff:192.0.2.1", v6},
        {"64:ff9b::192.0.2.33", v6},
        {"1:2:3:4:5:6:1.2.3.4", v6},
        {"::010.0.0.1", v6},
        {"1:2:3:4:5:6:7:8:9", none},
        {"1:2:3:4:5:6:7", none},
        {"1::2::3", none},
        {":::", none},
        {":1::", none},
        {"1:", none},
        {"::1:", none},
        {"12345::1", none},
        {"g::1", none},
        {"1:2:3:4:5:6:7:1.2.3.4", none},
        {"::1.2.3.256", none},
        {"::1.2.3.4:5", none},
        {"1.2.3.4::", none},
        {"1:2:3:4:5:6:7:8::", none},
        {"fe80::1%eth0", none},
        {"[::1]", none},
        {"fe80::1#3", none},
        {"fe80::*", none},
        {"::0x1", none},
        {"::+1", none},
        {std::string(1000, '1'), none},
        {std::string("1.2.3.4\0", 8), none},
    };
    const std::regex ipv4{std::string(H::IPV4_PATTERN)}, ipv6{std::string(H::IPV6_PATTERN)};
    for (const auto& c : cases) {
        EXPECT_EQ(H::parseIP(c.text), c.kind) << c.text;
        if (c.text.size() > 64) continue;
        EXPECT_EQ(std::regex_match(c.text, ipv4), c.kind == v4) << c.text;
        EXPECT_EQ(std::regex_match(c.text, ipv6), c.kind == v6) << c.text;
    }
}

TEST(HelperAddresses, IpToSubnet) {
    struct Case {
        std::string text;
        std::optional<std::string> subnet;
    } cases[] = {{"10.1.2.3", "10.1.2.*"},   {"010.1.2.3", "010.1.2.*"},   {"::1", std::nullopt},
                 {"10.1.2.*", std::nullopt}, {"10.1.2.3#4", std::nullopt}, {"", std::nullopt},
                 {"300.1.2.3", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(H::ipToSubnet(c.text), c.subnet) << c.text;
}

TEST(HelperTargets, OrganizeInterfacesKeySequences) {
    struct Case {
        Strings in, kept;
    } cases[] = {
        {{"10.0.0.50", "10.0.0.5#3", "10.0.0.5"}, {"10.0.0.50", "10.0.0.5"}},
        {{"10.0.0.5", "10.0.0.*"}, {"10.0.0.*"}},
        {{"10.0.0.*", "10.0.0.5"}, {"10.0.0.*"}},
        {{"110.0.0.5", "10.0.0.*"}, {"110.0.0.5", "10.0.0.*"}},
        {{"10.0.0.5", "10.0.0.5#3"}, {"10.0.0.5"}},
        {{"10.0.0.*", "10.0.0.5#3"}, {"10.0.0.*"}},
        {{"10.0.0.5#3", "10.0.0.*"}, {"10.0.0.*"}},
        {{"10.0.0.5#3", "10.0.0.5#4", "10.0.0.5#3"}, {"10.0.0.5#3", "10.0.0.5#4"}},
        {{"10.0.1.5", "10.0.0.*", "10.0.1.5#2"}, {"10.0.1.5", "10.0.0.*"}},
        {{"fe80::1#2", "fe80::1"}, {"fe80::1"}},
        {{"fe80::1", "fe80::1#2"}, {"fe80::1"}},
        {{"10.0.0.*", "10.0.0.*"}, {"10.0.0.*"}},
        {{"10.0.0.5", "10.0.0.5"}, {"10.0.0.5"}},
        {{"device-a", "device-a#1"}, {"device-a"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(keysOf(H::organizeInterfaces(targetsOf(c.in))), c.kept);
}

// Dropping a covered target also drops its parameters: ports 80 and 81 vanish, and the network
// keeps its own 443. Nothing is merged from a dropped entry into the one that covers it.
TEST(HelperTargets, OrganizeInterfacesKeepsEachKeptKeysParameters) {
    Value targets = {{"10.0.0.5", {{"webapi_port", 80}}},
                     {"10.0.0.6#1", {{"webapi_port", 81}}},
                     {"10.0.0.*", {{"webapi_port", 443}}},
                     {"10.0.1.1#2", {{"ipapi_key", "1234567890123456"}}}};
    Value filtered = H::organizeInterfaces(targets);
    EXPECT_EQ(filtered, (Value{{"10.0.0.*", {{"webapi_port", 443}}},
                               {"10.0.1.1#2", {{"ipapi_key", "1234567890123456"}}}}));
    EXPECT_EQ(targets.size() - filtered.size(), 2u);  // what the command line reports as duplicates
    EXPECT_THROW(H::organizeInterfaces(Value::array({"10.0.0.1"})), std::invalid_argument);
}

TEST(HelperTargets, SubnetsToIPs) {
    const Value A = {{"webapi_port", 443}}, B = {{"webapi_port", 80}}, C = {{"dontUse", true}};
    struct Case {
        const char* name;
        Value targets;
        Strings found;
        Value expected;
    } cases[] = {
        {"network replaced by its addresses",
         {{"10.0.0.*", A}, {"10.0.1.7", B}},
         {"10.0.0.3", "10.0.0.9", "10.0.1.7"},
         {{"10.0.1.7", B}, {"10.0.0.3", A}, {"10.0.0.9", A}}},
        {"nothing found keeps the network", {{"10.0.2.*", C}}, {}, {{"10.0.2.*", C}}},
        {"an address already listed keeps its own parameters",
         {{"10.0.0.*", A}, {"10.0.0.3", B}},
         {"10.0.0.3", "10.0.0.4"},
         {{"10.0.0.3", B}, {"10.0.0.4", A}}},
        {"IPv6 address with its own key", {{"::1", B}}, {"::1"}, {{"::1", B}}},
        {"two networks",
         {{"10.0.0.*", A}, {"10.0.2.*", C}},
         {"10.0.2.1", "10.0.0.1"},
         {{"10.0.2.1", C}, {"10.0.0.1", A}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call changes its argument, so it works on a copy and the table row keeps its
        // original input.
        Value targets = c.targets;
        EXPECT_EQ(H::subnetsToIPs(targets, c.found), c.expected);
        EXPECT_EQ(targets, c.expected);  // changed in place
    }
}

TEST(HelperTargets, SubnetsToIPsRefusesAnAddressWithoutParametersAndChangesNothing) {
    H::Targets targets = targetsOf({"10.0.0.*", "10.0.9.9"});
    const H::Targets before = targets;
    expectThrowNaming<std::invalid_argument>(
        [&] {
            H::subnetsToIPs(targets, {"10.0.0.1", "10.0.5.1"});
        },
        "10.0.5.1");
    EXPECT_EQ(targets, before);
    // An IPv6 address belongs to no listed network, so without an entry of its own it has no
    // parameters to take.
    EXPECT_THROW(H::subnetsToIPs(targets, {"fe80::9"}), std::invalid_argument);
}

// ---- Values ----

TEST(HelperValues, Extract) {
    // One level of wrapping is removed: a map or array with a single member gives that member, so
    // [[1, 2]] becomes [1, 2] and goes no further. A map with several members becomes an array of
    // its values without their names, and an empty map becomes an empty array. Values that are
    // neither map nor array pass through.
    struct Case {
        Value in, out;
    } cases[] = {
        {{{"idfwvs", 262}}, 262},
        {{{"a", 1}, {"b", 2}}, Value::array({1, 2})},
        {Value::array({7}), 7},
        {Value::array({7, 8}), Value::array({7, 8})},
        {Value::object(), Value::array()},
        {Value::array(), Value::array()},
        {Value::array({Value::array({1, 2})}), Value::array({1, 2})},
        {{{"stdvnm", nullptr}}, nullptr},
        {5, 5},
        {nullptr, nullptr},
        {"text", "text"},
    };
    for (const auto& c : cases) EXPECT_EQ(H::extract(c.in), c.out) << c.in.dump();
}

// On a shared name the second map supplies the value and the first map supplies the place. Here
// "b" becomes 3 but stays ahead of "c", although y lists "c" first. Null on either side means
// nothing to merge, while any other value that is no map is refused.
TEST(HelperValues, DictMerge) {
    Value x = {{"a", 1}, {"b", 2}}, y = {{"c", 4}, {"b", 3}};
    Value merged = H::dictMerge(x, y);
    EXPECT_EQ(keysOf(merged), (Strings{"a", "b", "c"}));
    EXPECT_EQ(merged["b"], 3);
    EXPECT_EQ(x["b"], 2);  // inputs untouched
    EXPECT_EQ(H::dictMerge(nullptr, y), y);
    EXPECT_EQ(H::dictMerge(x, nullptr), x);
    EXPECT_THROW(H::dictMerge(x, Value::array({1})), std::invalid_argument);
    EXPECT_THROW(H::dictMerge(5, y), std::invalid_argument);
}

TEST(HelperValues, RemoveControlChars) {
    const std::optional<std::string> invalid;
    // Removal goes by code point, not by byte: the pair C2 85 disappears as one control character,
    // while the byte 82 inside the euro sign E2 82 AC has to stay. Some literals are split in two
    // because a \x escape takes in every hex digit that follows it, and letters such as "b" and
    // "e" are hex digits.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"abc", "abc"},
        {"", ""},
        {"a\tb\nc\r", "abc"},
        {std::string("\0x\0", 3), "x"},
        {"\x1f\x7f", ""},
        {" ~", " ~"},
        {"a\xc2\x85"
         "b",
         "ab"},                    // U+0085
        {"\xc2\x80\xc2\x9f", ""},  // U+0080, U+009F
        {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 stays
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         "Gr\xc3\xbc\xc3\x9f"
         "e"},
        {"\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        // Not UTF-8: a defined "no value".
        {"Gr\xfc\xdf"
         "e",
         invalid},  // Latin-1
        {"\xff", invalid},
        {"\x80", invalid},
        {"abc\xc3", invalid},
        {"\xe2\x82", invalid},
        {"\xc0\x80", invalid},          // overlong NUL
        {"\xe0\x80\xaf", invalid},      // overlong
        {"\xed\xa0\x80", invalid},      // surrogate
        {"\xf4\x90\x80\x80", invalid},  // beyond U+10FFFF
        {"\xf5\x80\x80\x80", invalid},
    };
    // The printer escapes unprintable bytes, so a failing case can still be recognised in the
    // output.
    for (const auto& c : cases) EXPECT_EQ(H::removeControlChars(c.in), c.out) << testing::PrintToString(c.in);
}

class HelperFileMD5 : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders, since removing the folder in one would delete the files of another.
        dir = std::filesystem::temp_directory_path() / ("kvst_helper_md5_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, const std::string& bytes) {
        auto path = dir / name;
        // Binary mode keeps the bytes exactly as given, which a digest depends on. The stream is a
        // temporary, so it is flushed and closed at the end of this statement, before the path is
        // handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    std::filesystem::path dir;
};

TEST_F(HelperFileMD5, DigestsOfWholeFiles) {
    struct Case {
        std::string bytes, md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {std::string(200000, 'a'), "561b1994f6baacd6e5eaf4baaa12849f"},  // beyond one read buffer
    };
    int i = 0;
    // The counter gives each text a file of its own, f0 to f3, so no case reads what an earlier
    // one left behind.
    for (const auto& c : cases) EXPECT_EQ(H::fileMD5(write("f" + std::to_string(i++), c.bytes)), c.md5);
}

TEST_F(HelperFileMD5, UnreadableFileIsAFailureNamingIt) {
    const std::string missing = (dir / "missing.png").string();
    expectThrowNaming<std::runtime_error>([&] { H::fileMD5(missing); }, missing);
    // On Linux a folder can be opened for reading and only the read itself fails, so testing
    // whether the open succeeded is not enough to notice it.
    expectThrowNaming<std::runtime_error>([&] { H::fileMD5(dir.string()); }, dir.string());
    expectThrowNaming<std::runtime_error>([&] { H::fileMD5(""); }, "Could not read file");
}

// The parser of outside JSON files gives what ordered_json's own parser gives (member order of
// the text, a repeated name in its first place with its last value), in linear time.
TEST(HelperOrderedJson, SameValueAsTheLibraryParserInTheTextsOrder) {
    // The first text repeats "b": its value 1 is replaced by the later map, yet it stays ahead of
    // "a". The second holds the largest unsigned 64-bit integer, which would lose its exact value
    // if it were read as a real.
    const std::string texts[] = {
        R"({"b": 1, "a": [true, null, {"z": 1.5, "y": "x"}], "b": {"c": []}, "d": -7})",
        R"([1, "two", {"k": {"k": {"k": 18446744073709551615}}}])",
        R"("text")",
        R"({})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const Value parsed = H::parseOrderedJson(text);
        EXPECT_EQ(parsed, Value::parse(text));
        EXPECT_EQ(parsed.dump(), Value::parse(text).dump());  // member order included
    }
    EXPECT_EQ(H::parseOrderedJson(R"({"b": 1, "a": 2, "b": 3})").dump(), R"({"b":3,"a":2})");
    // The same rule for repeated names holds for a map built from a list of members.
    EXPECT_EQ(H::orderedMap({{"x", 1}, {"y", 2}, {"x", 3}}).dump(), R"({"x":3,"y":2})");
}

// The text with the NUL byte states its length, 11, since it would otherwise end after a valid
// "{}". "[1e999]" is well formed, but the number does not fit a double. The library reports that
// with another exception type than a syntax error, hence the check against their common base
// class.
TEST(HelperOrderedJson, TextsThatAreNoJsonFail) {
    const std::string texts[] = {"{", R"({"a": 1} x)", "", std::string("{}\0{\"a\": 1}", 11), "[1e999]"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(H::parseOrderedJson(text), nlohmann::json::exception);
    }
}

// No time is measured here. Searching all earlier members for each new name would need about
// 200000 * 200000 / 2, or 20 billion, comparisons, and the test would visibly stall.
TEST(HelperOrderedJson, AMapOfManyMembersIsBuiltInLinearTime) {
    std::string text = "{";
    for (int i = 0; i < 200000; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    // The last member repeats the first name, so 200001 members in the text make 200000 in the
    // map, and "k0" must keep its first place with the value -1.
    text += "\"k0\": -1}";
    const Value parsed = H::parseOrderedJson(text);
    ASSERT_EQ(parsed.size(), 200000u);
    EXPECT_EQ(parsed.begin().key(), "k0");
    EXPECT_EQ(parsed.begin().value(), -1);
    EXPECT_EQ(H::memberIndex(parsed).at("k199999")->get<int>(), 199999);
}
