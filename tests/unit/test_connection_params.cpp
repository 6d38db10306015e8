// The typed connection parameters: how a parameter map is read, which fault a targets file is
// refused for, and that a secret cannot be shown by logging or serialising what holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "hlapi/communication/connection_params.h"
#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/log.h"
#include "hlapi/secret.h"

using namespace hlapi;

namespace {

const std::string PASS = "pa55-w0rd-xyz";
const std::string KEY = "k3y-0f-16-chars!";

ConnectionParams full() {
    return ConnectionParams::read(
        Value{{"webapi_user", "admin"}, {"webapi_pass", PASS}, {"webapi_port", 8080}, {"ipapi_key", KEY}});
}

}  // namespace

static_assert(!std::is_convertible_v<Secret, std::string>, "a secret's text needs reveal()");
static_assert(!std::is_convertible_v<Secret, std::string_view>, "a secret's text needs reveal()");

// Whatever holds a secret, its JSON text, its stream form and the log lines made of either
// show "***", never the text; reveal() gives the text.
TEST(Secret, LoggingOrSerialisingWhatHoldsOneNeverShowsIt) {
    const ConnectionParams params = full();
    ASSERT_TRUE(params.webapi_pass && params.ipapi_key);
    EXPECT_EQ(params.webapi_pass->reveal(), PASS);
    EXPECT_EQ(params.ipapi_key->reveal(), KEY);

    const WebApiSync sync(1000, 2, "admin", PASS);
    std::ostringstream streamed;
    streamed << params << ' ' << *params.ipapi_key << ' ' << sync.password;
    const std::vector<std::string> shown = {
        Value(params).dump(),
        Value(std::vector<Secret>{PASS, KEY}).dump(),
        Value(std::map<std::string, Secret>{{"webapi_pass", PASS}}).dump(),
        Value{{"nested", {{"params", params}}}}.dump(),
        streamed.str(),
    };
    LogCapture capture;
    for (const auto& text : shown) logger().debug(text);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), shown.size());
    for (const auto& text : lines) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find(PASS), std::string::npos);
        EXPECT_EQ(text.find(KEY), std::string::npos);
        EXPECT_NE(text.find("***"), std::string::npos);
    }
    EXPECT_EQ(Value(params), (Value{{"webapi_user", "admin"},
                                    {"webapi_pass", "***"},
                                    {"webapi_port", 8080},
                                    {"ipapi_key", "***"},
                                    {"dontUse", Value::array()}}));
    EXPECT_EQ(streamed.str(), Value(params).dump() + " *** ***");
}

// Each key of the right type is taken, a port also as decimal text and dontUse also as one
// name; anything else counts as absent, so the clients fall back to their defaults.
TEST(ConnectionParams, EachKeyIsReadAsTheClientsTakeIt) {
    const struct {
        Value map;
        std::optional<int> port;
        std::vector<std::string> dontUse;
        bool user, pass, key;
    } cases[] = {
        {Value{{"webapi_port", 8080}}, 8080, {}, false, false, false},
        {Value{{"webapi_port", "8081"}}, 8081, {}, false, false, false},
        {Value{{"webapi_port", "80x"}}, std::nullopt, {}, false, false, false},
        {Value{{"webapi_port", 80.5}}, std::nullopt, {}, false, false, false},
        {Value{{"dontUse", "IPAPI"}}, std::nullopt, {"IPAPI"}, false, false, false},
        {Value{{"dontUse", {"WEBAPI", 7, "IPAPI"}}}, std::nullopt, {"WEBAPI", "IPAPI"}, false, false, false},
        {Value{{"dontUse", {{"IPAPI", 1}}}}, std::nullopt, {}, false, false, false},
        {Value{{"webapi_user", "u"}, {"webapi_pass", ""}, {"ipapi_key", "short"}},
         std::nullopt,
         {},
         true,
         true,
         true},
        {Value{{"webapi_user", 1}, {"webapi_pass", nullptr}, {"ipapi_key", {"k"}}},
         std::nullopt,
         {},
         false,
         false,
         false},
        {Value::array({"webapi_port", 80}), std::nullopt, {}, false, false, false},
        {Value(), std::nullopt, {}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map.dump());
        const auto params = ConnectionParams::read(c.map);
        EXPECT_EQ(params.webapi_port, c.port);
        EXPECT_EQ(params.dontUse, c.dontUse);
        EXPECT_EQ(params.webapi_user.has_value(), c.user);
        EXPECT_EQ(params.webapi_pass.has_value(), c.pass);
        EXPECT_EQ(params.ipapi_key.has_value(), c.key);
        for (const char* protocol : {"IPAPI", "WEBAPI"}) {
            const bool listed = std::find(c.dontUse.begin(), c.dontUse.end(), protocol) != c.dontUse.end();
            EXPECT_EQ(params.uses(protocol), !listed) << protocol;
        }
    }
}

// The first parameter a targets file may not hold is named with what it must be; null counts as
// absent, and the value at fault is never part of the text.
TEST(ConnectionParams, TheFirstFaultNamesTheKeyAndWhatItMustBe) {
    const struct {
        Value map;
        std::string key, text;
    } cases[] = {
        {Value::array(), "", "its connection parameters are not a JSON object"},
        {Value{{"webapi_port", "80"}, {"webapi_user", 5}}, "webapi_user", "\"webapi_user\" is not a text"},
        {Value{{"dontUse", 1}, {"ipapi_key", false}}, "ipapi_key", "\"ipapi_key\" is not a text"},
        {Value{{"dontUse", "x"}, {"webapi_port", 0}}, "webapi_port",
         "\"webapi_port\" is not a port number from 1 to 65535"},
        {Value{{"ipapi_key", "abc"}, {"dontUse", {"IPAPI", "SNMP"}}}, "dontUse",
         "\"dontUse\" is not an array of the protocol names \"IPAPI\" and \"WEBAPI\""},
        {Value{{"ipapi_key", "abc"}}, "ipapi_key", "\"ipapi_key\" is not 16 characters long (it has 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map.dump());
        std::optional<ParamFault> fault;
        ConnectionParams::read(c.map, &fault);
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->key, c.key);
        EXPECT_EQ(fault->text(), c.text);
    }
    for (const Value& good :
         {Value::object(), Value{{"webapi_user", nullptr}, {"webapi_port", nullptr}},
          Value{{"webapi_port", 65535}, {"dontUse", {"IPAPI", "WEBAPI"}}, {"ipapi_key", KEY}}}) {
        std::optional<ParamFault> fault = ParamFault{"x", "y"};
        ConnectionParams::read(good, &fault);
        EXPECT_FALSE(fault) << good.dump() << ": " << fault->text();
    }
}
