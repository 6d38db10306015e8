// The register rules: lookups, type names, account and key checks, formatData and checkWriteInput.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hlapi/kvdm/register_helper.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/value.h"

using hlapi::Register;
using hlapi::RegisterType;
using hlapi::Value;
namespace RH = hlapi::RegisterHelper;

namespace {

// Throws instead of returning null, so a mnemonic missing from the table fails the test with its
// name rather than through a null dereference. The reference is to the register that was found, so
// a test that wants to change a field has to copy it first.
const Register& reg(const char* mnemonic) {
    const Register* found = RH::registerLookup(mnemonic);
    if (!found) throw std::runtime_error(std::string("no register ") + mnemonic);
    return *found;
}

// Starts from an empty array, so a count of 0 gives an empty sequence and not a null value.
Value repeated(const Value& element, size_t count) {
    Value seq = Value::array();
    for (size_t i = 0; i < count; ++i) seq.push_back(element);
    return seq;
}

// Takes the sequence by value, so the caller's copy stays intact and one base sequence can serve
// several rows. The index has to lie inside the sequence: 53 is the last one of 54.
Value withElement(Value seq, size_t index, const Value& element) {
    seq[index] = element;
    return seq;
}

// The count is in units, not bytes: 16 units of a two-byte character make a string of 32 bytes.
// That is how the length tests tell a character count from a byte count.
std::string text(size_t characters, const std::string& unit = "a") {
    std::string s;
    for (size_t i = 0; i < characters; ++i) s += unit;
    return s;
}

}  // namespace

TEST(RegisterHelper, TypeTextsAndUnknownTag) {
    EXPECT_EQ(RH::return_type_as_text(RegisterType::INT), "INT");
    EXPECT_EQ(RH::return_type_as_text(RegisterType::ASCII), "ASCII");
    EXPECT_EQ(RH::return_type_as_text(RegisterType::FD), "FD");
    EXPECT_EQ(RH::return_type_as_text(RegisterType::IPV4), "IPV4");
    EXPECT_EQ(RH::return_type_as_text(RegisterType::IPV6), "IPV6");
    // 99 matches none of the tags above, so the answer has to be an empty optional and not some
    // default text.
    EXPECT_EQ(RH::return_type_as_text(static_cast<RegisterType>(99)), std::nullopt);
}

// One table drives both registerLookup and register_name_comparison, which must agree on what
// exists. Upper case, a missing last letter and a trailing space each miss, so there is no
// folding, prefix matching or trimming.
TEST(RegisterHelper, LookupIsExactAndCaseSensitive) {
    const struct {
        const char* mnemonic;
        const char* name;  // nullptr: no register
    } cases[] = {
        {"idfwvs", "firmwareVersion"}, {"hohid3", "hardwareID3"},
        {"IDFWVS", nullptr},           {"idfwv", nullptr},
        {"idfwvs ", nullptr},          {"", nullptr},
        {"nosuch", nullptr},
    };
    for (const auto& c : cases) {
        const Register* found = RH::registerLookup(c.mnemonic);
        const auto name = RH::register_name_comparison(c.mnemonic);
        if (c.name) {
            // The ASSERT form leaves the test on failure, so the line below never dereferences a
            // null pointer.
            ASSERT_NE(found, nullptr) << c.mnemonic;
            EXPECT_EQ(found->Mnemonic, c.mnemonic);
            EXPECT_EQ(name, c.name);
        } else {
            EXPECT_EQ(found, nullptr) << c.mnemonic;
            EXPECT_EQ(name, std::nullopt) << c.mnemonic;
        }
    }
}

// For 1 to 4 bytes the result is 256 to the power of the length, minus 1: 3 bytes give 16777216 -
// 1 = 16777215. Length 0 and lengths above 4 give 0. The huge lengths matter because a shift by 8
// times the length would leave the width of the integer, which is undefined in C++.
TEST(RegisterHelper, IntSizeToMax) {
    const std::pair<unsigned, uint64_t> cases[] = {
        {0, 0},        {1, 255},         {2, 65535},
        {3, 16777215}, {4, 4294967295u}, {5, 0},
        {6, 0},        {64, 0},          {std::numeric_limits<unsigned>::max(), 0}};
    for (const auto& [length, max] : cases) EXPECT_EQ(RH::intSizeToMax(length), max) << length;
}

// The result follows the register table, not the request: idaddr asked for before idfwvs still
// comes back after it. With repeats and unknown names dropped as well, a caller cannot pair
// results with requests by index. IDKVDM is dropped because matching is case-sensitive.
TEST(RegisterHelper, MnemonicsToRegistersKeepsTableOrderDropsUnknownAndRepeats) {
    const struct {
        std::vector<std::string> given;
        std::vector<std::string> expected;
    } cases[] = {
        {{"idaddr", "idfwvs", "nosuch"}, {"idfwvs", "idaddr"}},
        {{"hounad", "idkvdm", "hounad", "IDKVDM"}, {"idkvdm", "hounad"}},
        {{}, {}},
        {{"", "x"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // Collects the mnemonics so that the comparison is by text and order, not by pointer.
        for (const Register* r : RH::mnemonicsToRegisters(c.given)) got.push_back(r->Mnemonic);
        EXPECT_EQ(got, c.expected);
    }
}

// Accepts 0 to 65535 as an integer or as decimal text, which may carry spaces around it or a plus
// sign. A floating 5.0 and true are refused, although both would convert to a number in range. The
// 64-bit extremes guard against narrowing before the range check: cut to 16 bits, the largest
// unsigned value would become 65535 and the smallest signed one 0, both valid.
TEST(RegisterHelper, UnitAddressValidity) {
    const struct {
        Value address;
        bool valid;
    } cases[] = {
        {"0", true},
        {65535, true},
        {0, true},
        {" 12 ", true},
        {"+7", true},
        {"65535", true},
        {65536, false},
        {-1, false},
        {"-1", false},
        {"65536", false},
        {"abc", false},
        {"12a", false},
        {"", false},
        {"99999999999999999999999", false},
        {std::numeric_limits<uint64_t>::max(), false},
        {std::numeric_limits<int64_t>::min(), false},
        {5.0, false},
        {nullptr, false},
        {true, false},
        {Value::array({1}), false},
        {Value::object(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(RH::isValidUnitAddress(c.address), c.valid) << c.address.dump();
}

// User and password each have a limit of 16, counted in characters, so 32 bytes of two-byte
// characters still pass. Either one being too long fails the pair, and both may be empty.
TEST(RegisterHelper, UserAndPasswordLengths) {
    const struct {
        std::string user, password;
        bool valid;
    } cases[] = {
        {"", "", true},
        {text(16), text(16), true},
        {text(17), "pw", false},
        {"admin", text(17), false},
        {text(16, "\xC3\xA9"), text(16, "\xC3\xA9"), true},  // 16 characters of two bytes each
        {text(17, "\xC3\xA9"), "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(RH::validateUserPass(c.user, c.password), c.valid) << c.user;
}

// Success hands back the key itself and failure an empty optional. Several bad keys are exactly 16
// characters long, such as the one with a dot, so they fail on the digit rule and not on length.
TEST(RegisterHelper, IPAPIKeyMustBeSixteenDecimalDigits) {
    const struct {
        std::string key;
        bool valid;
    } cases[] = {
        {"1234567890123456", true},   {"0000000000000000", true},  {"123456789012345", false},
        {"12345678901234567", false}, {"123456789012345a", false}, {"", false},
        {"abcdefghijklmnop", false},  {"1234567.90123456", false},
    };
    for (const auto& c : cases) {
        const auto result = RH::validateIPAPIKey(c.key);
        if (c.valid) {
            EXPECT_EQ(result, c.key);
        } else {
            EXPECT_EQ(result, std::nullopt) << c.key;
        }
    }
}

// An account may write registers at its own rank or below: user, then power, then admin, with
// super equal to admin here. Level "-" is open to nobody. Unknown names, including "Admin" with a
// capital, get nothing. A missing account counts like admin, whereas an empty name is refused
// everywhere, so the two must not be swapped.
TEST(RegisterHelper, WritableByUserFollowsRoleRank) {
    const std::vector<std::string> levels{"-", "user", "power", "admin"};
    const struct {
        std::optional<std::string> account;
        std::vector<bool> writable;  // per level above
    } cases[] = {
        {"super", {false, true, true, true}},     {"admin", {false, true, true, true}},
        {"power", {false, true, true, false}},    {"user", {false, true, false, false}},
        {"viewer", {false, false, false, false}}, {"Admin", {false, false, false, false}},
        {"", {false, false, false, false}},       {std::nullopt, {false, true, true, true}},
    };
    for (const auto& c : cases) {
        for (size_t i = 0; i < levels.size(); ++i) {
            // A copy, because the next line overwrites the access level and the shared table row
            // must stay as it is for the other tests.
            Register r = reg("stdvnm");
            r.WriteAccess = levels[i];
            // The row's flags run parallel to levels by index, so a level added there needs a flag
            // in each row, or this reads past the end of the vector.
            EXPECT_EQ(RH::writableByUser(r, c.account), c.writable[i])
                << c.account.value_or("<none>") << " / " << levels[i];
        }
    }
    // A register nobody may write stays unwritable whatever its write scope says.
    EXPECT_EQ(reg("cfnrne").Write, "ALL");
    for (const char* account : {"super", "admin", "power", "user"})
        EXPECT_FALSE(RH::writableByUser(reg("cfnrne"), std::string(account)));
    // Having no account otherwise grants as much as admin, so this is refused by the register's
    // own access level and not by a low rank.
    EXPECT_FALSE(RH::writableByUser(reg("cfnrne"), std::nullopt));
}

TEST(RegisterHelper, UnreadableRegistersAreReadableByNoProtocol) {
    // This pins the table's Read entries as well as scopeAllows: widening the scope of one of
    // these rows fails here even if the function is unchanged.
    for (const char* mnemonic : {"rsboot", "uspswd", "hoscbu"}) {
        EXPECT_FALSE(RH::scopeAllows(reg(mnemonic).Read, "IPAPI")) << mnemonic;
        EXPECT_FALSE(RH::scopeAllows(reg(mnemonic).Read, "WEBAPI")) << mnemonic;
    }
}

TEST(RegisterHelper, CheckWriteInput) {
    // A valid base of 2 x 27 values. Rows that replace one element differ from it in that place
    // only, so they fail for a single reason. Replacing index 53 also shows that the check reaches
    // the last element.
    const Value fd54 = repeated(1.5, 54);
    const struct {
        const char* mnemonic;
        Value value;
        const char* message;  // "" = accepted
    } cases[] = {
        // extension register: 2 x 27 elements
        {"stomcm", fd54, ""},
        {"stomcm", repeated(1.5, 27), "invalid repeat length"},
        {"stomcm", repeated(1.5, 55), "invalid repeat length"},
        {"stomcm", Value::array(), "invalid repeat length"},
        {"stomcm", 1.5, "invalid repeat length"},
        {"stomcm", nullptr, "invalid repeat length"},
        {"stomcm", withElement(fd54, 53, 2), "wrong data type"},
        {"stomcm", withElement(fd54, 10, 3276.9), "invalid register length"},
        {"stomcm", withElement(fd54, 10, nullptr), ""},
        // 16-character text
        {"stdvnm", text(16), ""},
        {"stdvnm", text(17), "invalid register length"},
        {"stdvnm", text(16, "\xC3\xA9"), ""},
        {"stdvnm", "", ""},
        {"stdvnm", 5, "wrong data type"},
        {"stdvnm", 5.5, "wrong data type"},
        // 2-byte integer
        {"stpkdr", 65535, ""},
        {"stpkdr", 0, ""},
        {"stpkdr", 65536, "invalid data length"},
        {"stpkdr", -1, "invalid data length"},
        {"stpkdr", std::numeric_limits<uint64_t>::max(), "invalid data length"},
        {"stpkdr", std::numeric_limits<int64_t>::min(), "invalid data length"},
        {"stpkdr", "5", "wrong data type"},
        {"stpkdr", 5.0, "wrong data type"},
        {"stpkdr", 1e300, "wrong data type"},
        {"stpkdr", nullptr, ""},               // no value: not tested
        {"stpkdr", Value::array({1, 2}), ""},  // a sequence for a single register is not rejected here
        {"stpkdr", Value::object(), ""},
        // FD register
        {"stnmcm", 0.0, ""},
        {"stnmcm", 3276.8, ""},
        {"stnmcm", 3276.9, "invalid register length"},
        {"stnmcm", -0.01, "invalid register length"},
        {"stnmcm", std::numeric_limits<double>::infinity(), "invalid register length"},
        {"stnmcm", std::nan(""), "invalid register length"},
        {"stnmcm", 5, "wrong data type"},
        {"stnmcm", "5", "wrong data type"},
        // 3 repeats of 1 byte
        {"stimct", Value::array({1, 2, 3}), ""},
        {"stimct", Value::array({1, 2}), "invalid repeat length"},
        {"stimct", Value::array({1, 2, 256}), "invalid data length"},
        {"stimct", Value::array({1, "2", 300}), "wrong data type"},  // first failure wins
        // address texts are not checked for form
        {"etsip4", "not an address", ""},
        {"etsip4", 167772161, "wrong data type"},
        {"etip61", "::1", ""},
        // the MAC address register is only read: no integer fits its length
        {"idmaca", 1, "invalid data length"},
    };
    for (const auto& c : cases) {
        const auto result = RH::checkWriteInput(reg(c.mnemonic), c.value);
        const std::string label = std::string(c.mnemonic) + " " + c.value.dump();
        // Reads the first character, since comparing the pointer with "" would compare addresses
        // and not text.
        if (*c.message == '\0') {
            EXPECT_TRUE(result) << label << ": " << result.message;
        } else {
            EXPECT_FALSE(result) << label;
            // The exact message is compared because a bare refusal could come from the wrong rule.
            EXPECT_EQ(result.message, c.message) << label;
        }
    }
}

TEST(RegisterHelper, CheckWriteInputUsesTheDeviceOverrideRecord) {
    hlapi::RegisterOverrides overrides;
    Register shorter = reg("stdvnm");
    // With 8 in the override and 16 in the table, a text of 10 characters lies between the limits,
    // so the outcome shows which record was used.
    shorter.RegisterLength = 8;
    // The key has to be the register's own mnemonic, because that is how the override is matched
    // to the register being checked.
    overrides.emplace(shorter.Mnemonic, shorter);

    // Baseline without a map: the same text passes, so the refusal below can only come from the
    // override.
    EXPECT_TRUE(RH::checkWriteInput(reg("stdvnm"), text(10)));
    const auto checked = RH::checkWriteInput(reg("stdvnm"), text(10), &overrides);
    EXPECT_FALSE(checked);
    EXPECT_EQ(checked.message, "invalid register length");
    // Registers the map does not hold are checked against the table row.
    EXPECT_TRUE(RH::checkWriteInput(reg("stdvlc"), text(10), &overrides));

    // The power meter replacements keep the ratios' layout, so the same values pass.
    const auto& meter = hlapi::powerMeterRegisterOverrides();
    EXPECT_TRUE(RH::checkWriteInput(reg("stomct"), repeated(1, 54), &meter));
    EXPECT_EQ(RH::checkWriteInput(reg("stimct"), repeated(1, 2), &meter).message, "invalid repeat length");
}

// Conversion is lenient about types but strict about shape, and a failure is a null result, not an
// error. A wrong number of repeats or one bad element voids the whole sequence. Range is left to
// checkWriteInput: 65536 is formatted for stpkdr here but refused there.
TEST(RegisterHelper, FormatData) {
    const Value ints54 = repeated("1", 54);
    const struct {
        const char* mnemonic;
        // Numbers for INT are cut toward zero, so -7.9 gives -7 and not -8, yet the text "4.2" is
        // refused. 1e300 and infinity have to be caught before the cast, as converting an
        // out-of-range double to an integer is undefined. For FD, strtod alone would accept "inf",
        // "nan" and "0x10" and would read "1e" as 1, so the text needs its own check of form.
        Value raw;
        Value expected;  // null = no value
    } cases[] = {
        // INT
        {"stpkdr", "42", 42},
        {"stpkdr", " -42 ", -42},
        {"stpkdr", "+42", 42},
        {"stpkdr", 7.9, 7},
        {"stpkdr", -7.9, -7},
        {"stpkdr", 65536, 65536},  // no range check here
        {"stpkdr", "4.2", nullptr},
        {"stpkdr", "4x", nullptr},
        {"stpkdr", "", nullptr},
        {"stpkdr", "-", nullptr},
        {"stpkdr", "99999999999999999999999", nullptr},
        {"stpkdr", 1e300, nullptr},
        {"stpkdr", std::numeric_limits<double>::infinity(), nullptr},
        {"stpkdr", nullptr, nullptr},
        {"stpkdr", true, nullptr},
        {"stpkdr", Value::array({1}), nullptr},
        {"stpkdr", Value::object(), nullptr},
        // INT with repeats
        {"stimct", Value::array({"1", 2, 3.7}), Value::array({1, 2, 3})},
        {"stimct", Value::array({1, 2}), nullptr},
        {"stimct", Value::array({1, "x", 3}), nullptr},
        {"stimct", Value::array(), nullptr},
        {"stimct", 5, nullptr},
        {"stimct", "1,2,3", nullptr},
        // extension register
        {"stomct", ints54, repeated(1, 54)},
        {"stomct", repeated("1", 27), nullptr},
        // texts
        {"stdvnm", "name", "name"},
        {"stdvnm", 42, "42"},
        {"stdvnm", 7.5, "7.5"},
        {"stdvnm", 1e20, "1e+20"},
        {"stdvnm", std::numeric_limits<double>::quiet_NaN(), nullptr},
        {"stdvnm", nullptr, nullptr},
        {"stdvnm", Value::object(), nullptr},
        {"etsip4", "10.0.0.1", "10.0.0.1"},
        {"etip61", "fe80::1", "fe80::1"},
        // FD
        {"stnmcm", "12.5", 12.5},
        {"stnmcm", " .5 ", 0.5},
        {"stnmcm", "1e2", 100.0},
        {"stnmcm", "-3", -3.0},
        {"stnmcm", 5, 5.0},
        {"stnmcm", 2.25, 2.25},
        {"stnmcm", "abc", nullptr},
        {"stnmcm", "inf", nullptr},
        {"stnmcm", "nan", nullptr},
        {"stnmcm", "0x10", nullptr},
        {"stnmcm", "1e", nullptr},
        {"stnmcm", "1e999", nullptr},
        {"stnmcm", "", nullptr},
        {"stnmcm", ".", nullptr},
    };
    for (const auto& c : cases) {
        const Value got = RH::formatData(reg(c.mnemonic), c.raw);
        // dump() tells 5 from 5.0, so the element type is checked too.
        EXPECT_EQ(got.dump(), c.expected.dump()) << c.mnemonic << " " << c.raw.dump();
    }
}

// Runs each register in the table against each input. Most outcomes are left open; what counts is
// that both calls return, since a crash or an escaping exception fails the test.
TEST(RegisterHelper, BadInputNeverCrashesAnyRegister) {
    // A sequence whose elements are themselves an array and an object, so element handling meets
    // containers where it expects plain values.
    const Value nested = Value::array({Value::array({1}), Value::object({{"a", 1}})});
    const std::vector<Value> inputs{
        nullptr,
        true,
        Value::array(),
        Value::object(),
        nested,
        "text",
        "\xff\xfe not utf-8",
        std::numeric_limits<uint64_t>::max(),
        std::numeric_limits<int64_t>::min(),
        1e308,
        -1e308,
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        repeated(nullptr, 54),
        repeated(Value::object(), 27),
        repeated("99999999999999999999", 255),
        repeated(1e308, 54),
    };
    for (const Register& r : hlapi::Registers()) {
        for (const Value& input : inputs) {
            const Value formatted = RH::formatData(r, input);
            const auto checked = RH::checkWriteInput(r, input);
            if (!checked) {
                // A refusal without a message would look like acceptance to code that tests the
                // text. The streamed parts are evaluated only when the expectation fails, so
                // dump() is not run on the malformed text in a passing run.
                EXPECT_FALSE(checked.message.empty()) << r.Mnemonic << " " << input.dump();
            }
            // Feeds the formatter's own output to the check, as a write would chain them. The
            // result is ignored because a formatted value may still be out of range.
            if (!formatted.is_null()) RH::checkWriteInput(r, formatted);
        }
    }
}

// Scopes are compared name by name, ignoring case and the spaces after commas. A plain substring
// search would go wrong twice: it would find "API" inside "WEBAPI,SNMP", and it would find an
// empty protocol in any scope. "ALL" admits the protocols tried here, while "-" and an empty scope
// admit none.
TEST(RegisterHelper, ScopeAllows) {
    const struct {
        const char* scope;
        const char* protocol;
        bool allowed;
    } cases[] = {
        {"ALL", "IPAPI", true},
        {"all", "webapi", true},
        {"-", "IPAPI", false},
        {"IPAPI,SNMP,MODBUS,WEBAPI", "webapi", true},
        {"IPAPI,SNMP,MODBUS,WEBAPI", "IPAPI", true},
        {"WEBAPI", "IPAPI", false},
        {"IPAPI", "WEBAPI", false},
        {"WEBAPI,SNMP", "API", false},
        {"DATABUS, IPAPI, SNMP, MODBUS, DATABUS_INFRA", "IPAPI", true},
        {"DATABUS, IPAPI, SNMP, MODBUS, DATABUS_INFRA", "WEBAPI", false},
        {"IPAPI", "", false},
        {"", "IPAPI", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RH::scopeAllows(c.scope, c.protocol), c.allowed) << c.scope << " / " << c.protocol;
}
