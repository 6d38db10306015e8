// Inputs the fuzz targets under tests/fuzz found to break a decoder, kept as plain cases.
#include <gtest/gtest.h>

#include <string>

#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"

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
