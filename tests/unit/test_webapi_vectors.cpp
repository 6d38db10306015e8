// The WEBAPI client's pure parts: the token, request paths and write plans, form encoding,
// channel sorting and field decoding. The exchanges themselves are tested against kvst-sim.
#include <gtest/gtest.h>

#include <algorithm>

#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/log.h"

using namespace hlapi;

namespace {

// Searches the register table by mnemonic and returns a reference to the entry itself, not a copy.
// An unknown mnemonic throws with its name, so a misspelt test case is easy to find.
const Register& reg(const std::string& mnemonic) {
    const auto& table = Registers();
    auto it =
        std::find_if(table.begin(), table.end(), [&](const Register& r) { return r.Mnemonic == mnemonic; });
    if (it == table.end()) throw std::runtime_error("no register " + mnemonic);
    return *it;
}

// Capital digits are refused. An empty text passes, as all_of is true for an empty range, so the
// caller checks the length separately.
bool isLowerHex(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// A token is 16 hexadecimal digits: eight for the message, uptime * 8 + userid, and eight for the
// start of its signature. For the second account below, 123456 * 8 + 1 = 987649, which is
// 0x000f1201.
TEST(WebApiToken, MessageThenTruncatedHmac) {
    // uptime 1000, userid 2: message 8002 = 0x1f42. The signatures were computed with Python's
    // hmac/hashlib over the four big-endian message bytes under "name:password".
    const std::string t = token_raw(1000, 2, "admin", "secret");
    EXPECT_EQ(t.size(), 16u);
    EXPECT_TRUE(isLowerHex(t)) << t;
    EXPECT_EQ(t.substr(0, 8), "00001f42");
    EXPECT_EQ(t, "00001f4236eff3ac");
    // The key is UTF-8 text; a different account gives a different signature for the same message.
    EXPECT_EQ(token_raw(123456, 1, "super", "p\xC3\xA4ssw\xC3\xB6rd"), "000f1201b81691e3");
    // Only the case of one letter in the password differs. The message half is the same for both,
    // so the comparison starts at digit 8.
    EXPECT_NE(token_raw(1000, 2, "admin", "secreT").substr(8), t.substr(8));
}

TEST(WebApiToken, MessageIsUnsigned32Bit) {
    // 0x20000000 * 8 wraps to 0; the message then is the userid alone.
    EXPECT_EQ(token_raw(0x20000000u, 3, "a", "b").substr(0, 8), "00000003");
    // The largest message without wrapping: 0x1fffffff * 8 is 0xfffffff8, and userid 7 fills the
    // low three bits.
    EXPECT_EQ(token_raw(0x1fffffffu, 7, "a", "b").substr(0, 8), "ffffffff");
}

TEST(WebApiToken, SyncDerivesUptimeFromBootTime) {
    WebApiSync sync(1000, 2, "admin", "secret");
    const int64_t up = sync.uptime();
    // The uptime goes on counting from the handshake value of 1000, so the upper bound leaves room
    // for seconds that pass during the test.
    EXPECT_GE(up, 1000);
    EXPECT_LE(up, 1002);
    const std::string t = sync.token();
    EXPECT_EQ(t.size(), 16u);
    // The uptime is multiplied by 8, so the remainder is the userid whichever second the token was
    // made in.
    EXPECT_EQ(std::stoul(t.substr(0, 8), nullptr, 16) % 8, 2u);
}

TEST(WebApiToken, HandshakeFieldsTheTokenCannotCarryGiveNoSession) {
    // The handshake delivers its numbers as text, and both must parse before a session is made.
    auto sync = WEBAPIProtocol::_syncFromHandshake(Value{{"userid", "2"}, {"time", "1000"}}, "admin", "pw");
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->userid, 2u);
    EXPECT_GE(sync->uptime(), 1000);
    EXPECT_LE(sync->uptime(), 1002);
    // A hostile or broken device: the reply must not turn into a session with a meaningless
    // (or undefined) boot time.
    const std::vector<Value> refused = {
        Value{{"userid", "2"}},
        Value{{"time", "1000"}},
        Value{{"userid", "x"}, {"time", "1000"}},
        Value{{"userid", "-1"}, {"time", "1000"}},
        Value{{"userid", "2"}, {"time", "-5"}},
        Value{{"userid", "2"}, {"time", "1e300"}},
        Value{{"userid", "2"}, {"time", "4294967296"}},
        Value{{"userid", "2"}, {"time", "soon"}},
    };
    // The list covers a missing field, text that is no number, negative values and times that are
    // too large. 4294967296 is 2^32, the first value that no longer fits in 32 bits.
    for (const Value& data : refused)
        EXPECT_FALSE(WEBAPIProtocol::_syncFromHandshake(data, "a", "b")) << data;
}

TEST(WebApiPaths, RegisterReadPathsCarryUnitPrefixAndChannelCount) {
    struct Case {
        std::string mnemonic;
        std::optional<int> unit;
        std::string path;
    };
    // A repeated register ends with its element count, as in "stimct/3", and a single one has no
    // count. Unit 0 still gets the databus prefix; only an absent unit leaves it out.
    const Case cases[] = {
        {"stomcm", 3, "/databus/3/register/stomcm/54"},  // 27 repeats: both layers
        {"idfwvs", 0, "/databus/0/register/idfwvs"},     // the master itself still gets a prefix
        {"stimct", 1, "/databus/1/register/stimct/3"},  {"hounad", 7, "/databus/7/register/hounad/255"},
        {"idfwvs", std::nullopt, "/register/idfwvs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WEBAPIProtocol::_requestPath(WEBAPIProtocol::_prepRegUrl(reg(c.mnemonic)), c.unit), c.path)
            << c.mnemonic;
    // A path without a leading slash gets one, and a path that has one does not get a second.
    EXPECT_EQ(WEBAPIProtocol::_requestPath("scan", std::nullopt), "/scan");
    EXPECT_EQ(WEBAPIProtocol::_requestPath("/group/settings", 12), "/databus/12/group/settings");
}

TEST(WebApiPaths, RepeatedRegisterIsWrittenOnePostPerChannel) {
    // Channel numbers in the field names start at 1 while the plan is indexed from 0, hence the i
    // - 1 below.
    const auto plan = WEBAPIProtocol::_writePlan(reg("stimct"), Value{5, 10, 20});
    ASSERT_EQ(plan.size(), 3u);
    for (int i = 1; i <= 3; ++i) {
        const std::string field = "stimct_" + std::to_string(i);
        // The plan holds paths without a unit; _requestPath puts the databus prefix in front.
        EXPECT_EQ(WEBAPIProtocol::_requestPath(plan[i - 1].first, 1), "/databus/1/register/" + field);
        EXPECT_EQ(plan[i - 1].second, (Value{{field, Value{5, 10, 20}[i - 1]}}));
    }

    Value values = Value::array();
    // 27 repeats on two layers need 54 values. The last one has index 53, so 1.5 * 53 = 79.5
    // belongs to the field stomcm_54.
    for (int i = 0; i < 54; ++i) values.push_back(1.5 * i);
    const auto ext = WEBAPIProtocol::_writePlan(reg("stomcm"), values);
    ASSERT_EQ(ext.size(), 54u);
    EXPECT_EQ(ext.back().first, "/register/stomcm_54");
    EXPECT_EQ(ext.back().second["stomcm_54"], 1.5 * 53);

    // A register that does not repeat gives one post, and its name carries no channel suffix.
    const auto single = WEBAPIProtocol::_writePlan(reg("stdvnm"), "rack 4");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].first, "/register/stdvnm");
    EXPECT_EQ(single[0].second, (Value{{"stdvnm", "rack 4"}}));

    // Too few values for a repeated register: nothing is sent rather than a partial write.
    EXPECT_TRUE(WEBAPIProtocol::_writePlan(reg("stimct"), Value{1, 2}).empty());
    // A lone value is not spread over the channels of a repeated register; the plan stays empty
    // here too.
    EXPECT_TRUE(WEBAPIProtocol::_writePlan(reg("stimct"), 1).empty());
}

TEST(WebApiForm, ValuesAsText) {
    // A float keeps its fraction even when it is whole, so 12.0 is "12.0" while the integer 42 is
    // "42". Very large and very small floats switch to an exponent, in the same form as Python's
    // repr.
    const std::pair<Value, std::string> cases[] = {
        {12.5, "12.5"},  {12.0, "12.0"},     {0.1, "0.1"}, {3276.8, "3276.8"}, {100000.0, "100000.0"},
        {1e16, "1e+16"}, {0.00001, "1e-05"}, {42, "42"},   {-3, "-3"},         {"rack 4", "rack 4"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(formValueText(v), text) << v.dump();
}

TEST(WebApiForm, EncodeEscapesAndDecodeReadsBack) {
    const Value fields = {{"stdvnm", "a b&c=d%"}, {"stomcm_1", 12.0}, {"userid", 2}, {"name", "h\xC3\xA9"}};
    const std::string body = formEncode(fields);
    // A blank becomes "+", reserved characters become percent escapes, and the accented letter is
    // escaped as its two UTF-8 bytes.
    EXPECT_EQ(body, "stdvnm=a+b%26c%3Dd%25&stomcm_1=12.0&userid=2&name=h%C3%A9");
    auto back = formDecode(body);
    ASSERT_TRUE(back);
    // Decoding gives back text only: the number 12.0 returns as "12.0", and turning it into a
    // number is left to the caller.
    EXPECT_EQ((*back)["stdvnm"], "a b&c=d%");
    EXPECT_EQ((*back)["stomcm_1"], "12.0");
    EXPECT_EQ((*back)["name"], "h\xC3\xA9");
}

TEST(WebApiForm, DecodeSeparatorsBlanksAndRepeats) {
    // Both ";" and "&" separate fields. "b=" and the bare "c" give empty texts, the empty piece in
    // "&&" is skipped, and of the two values for "a" the later one, 3, stays.
    auto d = formDecode("a=1;b=&c&a=3&&d=x%20y+z");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (Value{{"a", "3"}, {"b", ""}, {"c", ""}, {"d", "x y z"}}));
    // An empty body is a valid form without fields, unlike the refused body below, which gives no
    // result.
    EXPECT_EQ(formDecode("")->size(), 0u);
    // A body that is not UTF-8 holds no fields; escaped bytes that are not UTF-8 are replaced.
    EXPECT_FALSE(formDecode("a=\xff"));
    EXPECT_EQ((*formDecode("a=%ff%C3%A9"))["a"], "\xEF\xBF\xBD\xC3\xA9");
}

TEST(WebApiChannels, SortedByChannelNumberNotByName) {
    // Sorted as text, stomcm_10 would come before stomcm_2 and its 1.5 would land on the wrong
    // channel. By number the order is 1, 2, 10, so the values are 0.5, 2.5, 1.5.
    Value data = Value::object();
    data["stomcm_10"] = "1.5";
    data["stomcm_2"] = "2.5";
    data["stomcm_1"] = "0.5";
    const Value sorted = WEBAPIProtocol::_dictChannelSort(data, {reg("stomcm")});
    EXPECT_EQ(sorted, (Value{{"stomcm", Value{0.5, 2.5, 1.5}}}));
}

TEST(WebApiChannels, ExactNamesMissingRegistersAndOddFields) {
    Value data = Value::object();
    data["stdvnm"] = "rack\x01 4";
    data["stimct_3"] = "30";
    data["stimct_1"] = "10";
    data["stimct_x"] = "99";     // no channel number: ignored
    data["stimct_2_b"] = "77";   // last piece is no number: ignored
    data["swocst_1"] = "1";      // not requested
    data["stimcm_1"] = "bogus";  // requested, decodes to no value
    const Value sorted =
        WEBAPIProtocol::_dictChannelSort(data, {reg("stdvnm"), reg("stimct"), reg("stimcm"), reg("stuser")});
    EXPECT_EQ(sorted["stdvnm"], "rack 4");
    EXPECT_EQ(sorted["stimct"], (Value{10, 30}));  // as many elements as channels came back
    // A field that came back but cannot be decoded keeps its place as null, so the elements after
    // it would not move up.
    EXPECT_EQ(sorted["stimcm"], (Value{nullptr}));
    // A requested register without a field in the reply is null, whereas a field that was not
    // requested leaves no key.
    EXPECT_TRUE(sorted["stuser"].is_null());
    EXPECT_FALSE(sorted.contains("swocst"));
}

TEST(WebApiFields, DecodedByRegisterType) {
    struct Case {
        std::string mnemonic;
        std::string text;
        Value expected;
    };
    // The first text needs its explicit length of 14 to reach past the zero byte. Decoding ends
    // the text at that byte and drops the tab, which leaves "rack4". Number fields accept blanks
    // around the digits, but trailing letters, empty text and "nan" give null.
    const Case cases[] = {
        {"stdvnm", std::string("rack\t4\0garbage", 14), "rack4"},
        {"etcip4", "10.1.2.3", "10.1.2.3"},
        {"stimcm", "16.5", 16.5},
        {"stimcm", "16", 16.0},
        {"idmaca", "00:1A:2B:3C:4D:5E", "00:1a:2b:3c:4d:5e"},
        {"idfwvs", "262", 262},
        {"idfwvs", " 262 ", 262},
        {"idfwvs", "26x", nullptr},
        {"stimcm", "", nullptr},
        {"stimcm", "nan", nullptr},
    };
    for (const auto& c : cases) {
        const Value v = WEBAPIProtocol::_deserialize(reg(c.mnemonic), c.text);
        EXPECT_EQ(v, c.expected) << c.mnemonic << " " << c.text;
        // Integer 16 and float 16.0 compare equal as JSON values, so the comparison above would
        // miss a lost float type.
        if (c.expected.is_number_float()) {
            EXPECT_TRUE(v.is_number_float());
        }
    }
}

TEST(WebApiFields, FailedParseIsLogged) {
    // The capture must exist before the call whose message it is to record. The text is checked up
    // to "Error: ", which leaves the wording of the cause open.
    LogCapture capture;
    WEBAPIProtocol::_deserialize(reg("idfwvs"), "abc");
    EXPECT_TRUE(
        capture.contains("Parsing of register idfwvs failed! (WEBAPIProtocol) Data: \"abc\" Error: "));
}

// Port 443 selects https and is left out of the address; other ports use http and are written out,
// even 80. A host that already has brackets does not get a second pair.
TEST(WebApiUrls, BracketsForIPv6AndHttpsOn443) {
    EXPECT_EQ(WEBAPIProtocol::_urlFor("::1", 443, "/userid"), "https://[::1]/userid");
    EXPECT_EQ(WEBAPIProtocol::_urlFor("fe80::1:2", 80, "/databus/0/register/idfwvs"),
              "http://[fe80::1:2]:80/databus/0/register/idfwvs");
    EXPECT_EQ(WEBAPIProtocol::_urlFor("[::1]", 8080, "/scan"), "http://[::1]:8080/scan");
    EXPECT_EQ(WEBAPIProtocol::_urlFor("127.0.0.1", 80, "/scan"), "http://127.0.0.1:80/scan");
    EXPECT_EQ(WEBAPIProtocol::_urlFor("10.1.2.3", 443, "/group/settings"), "https://10.1.2.3/group/settings");
}

TEST(WebApiStatus, MapOfResultCodes) {
    // at() throws for a missing code, so a removed entry fails the test just as a changed text
    // does.
    EXPECT_EQ(HTTPSTATUS_MAP.at(200), "OK");
    EXPECT_EQ(HTTPSTATUS_MAP.at(401), "ERR_AUTH");
    EXPECT_EQ(HTTPSTATUS_MAP.at(403), "ERR_FORBIDDEN");
    EXPECT_EQ(HTTPSTATUS_MAP.at(404), "ERR_NOTFOUND");
    EXPECT_EQ(HTTPSTATUS_MAP.at(422), "ERR_REJECTED");
    EXPECT_EQ(HTTPSTATUS_MAP.at(500), "ERR_INTERNAL");
}
