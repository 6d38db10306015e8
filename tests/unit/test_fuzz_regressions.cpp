// Inputs the fuzz targets under tests/fuzz found to break a decoder, kept as plain cases.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "sim/master.h"
#include "sim/scenario.h"
#include "sim/webapi_handler.h"

namespace hlapi {
namespace {

// A WEBAPI field text with bytes that are no UTF-8, read as a number: the register has no value
// and the failure is logged with the bad bytes replaced, instead of the log line throwing.
TEST(FuzzRegressions, WebapiNumberFieldWithInvalidUtf8) {
    for (const char* mnemonic : {"idfwvs", "stimcm"}) {
        const Register* reg = RegisterHelper::registerLookup(mnemonic);
        ASSERT_NE(reg, nullptr) << mnemonic;
        LogCapture capture;
        Value v;
        EXPECT_NO_THROW(v = WEBAPIProtocol::_deserialize(*reg, "\xe5\xe5userid=3&time=12345.5"));
        EXPECT_TRUE(v.is_null()) << mnemonic;
        EXPECT_TRUE(capture.contains(std::string("Parsing of register ") + mnemonic + " failed!"))
            << mnemonic;
        EXPECT_TRUE(capture.contains("\xef\xbf\xbd\xef\xbf\xbduserid")) << mnemonic;
    }
}

}  // namespace
}  // namespace hlapi

namespace kvst::sim {
namespace {

// Scenario entries that stand for several (count): an address with no dot to count up from, or a
// unit address far beyond 65535, is refused naming the field, without arithmetic past the end of
// the text or the number.
TEST(FuzzRegressions, ScenarioCountFromAnAddressItCannotCountUp) {
    struct Case {
        hlapi::Value master;
        std::string fragment;
    } cases[] = {
        {{{"address", "::1"}, {"count", 2}}, "masters[0].count: cannot count up from address \"::1\""},
        {{{"address", "localhost"}, {"count", 2}},
         "masters[0].count: cannot count up from address \"localhost\""},
        {{{"address", "127.0.0.1x"}, {"count", 2}}, "masters[0].count: cannot count up from address"},
        {{{"address", "127.0.0.1"}, {"units", {{{"address", INT64_MAX}, {"count", 2}}}}},
         "masters[0].units[0].address: 9223372036854775807 is outside 0 to 65535"},
    };
    for (const auto& k : cases) {
        hlapi::Value document = {{"masters", {k.master}}};
        document["masters"][0]["ipapi_port"] = nullptr;
        try {
            (void)parseScenario(document, "fuzz.json");
            ADD_FAILURE() << "accepted: " << document.dump();
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(k.fragment), std::string::npos) << e.what();
        }
    }
}

// A WEBAPI write of a text whose bytes are no UTF-8 (the request
// "/databus/1/register/stdvnm" with "stdvnm=ra\xff\xff..."): refused as a unit refuses a value
// that does not fit, the unit keeps its name, and the master goes on serving.
TEST(FuzzRegressions, SimulatorWebapiWriteOfATextThatIsNoUtf8) {
    const Scenario site = parseScenario(hlapi::Value::parse(R"({"masters": [
      {"address": "127.0.0.1", "ipapi_port": null, "webapi_port": 0,
       "accounts": [{"userid": 1, "user": "super", "password": "s"}],
       "units": [{"kind": "mpdu", "address": 1}]}]})"));
    Master master(site.masters[0], 0);
    WebapiHandler handler(master);
    std::atomic<bool> stopping{false};
    const auto write = [&](const std::string& body) {
        ReceivedWebRequest request;
        request.method = "POST";
        request.path = "/databus/1/register/stdvnm";
        request.body = body;
        request.contentType = "application/x-www-form-urlencoded";
        request.authorization =
            "mPDU-auth-v1 " + WebapiHandler::expectedToken(master.uptime(), 1, "super", "s");
        return handler.respond(request, stopping);
    };
    for (const std::string body : {"stdvnm=ra\xff\xff\xff\xff\xff\xff", "stdvnm=ra%FF%FF", "stdvnm=%C3%28"}) {
        SCOPED_TRACE(body);
        WebapiReply reply;
        ASSERT_NO_THROW(reply = write(body));
        EXPECT_EQ(reply.status, 422);
        EXPECT_EQ(master.unitForAddress(1)->value("stdvnm"), "Unit 1");
    }
    EXPECT_EQ(write("stdvnm=Rack+%C3%A9").status, 200);
    EXPECT_EQ(master.unitForAddress(1)->value("stdvnm"), "Rack \xc3\xa9");
}

}  // namespace
}  // namespace kvst::sim
