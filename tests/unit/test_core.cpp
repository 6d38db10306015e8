// The library's core services: logger sinks and levels, secret redaction, the scaled clock,
// typed configuration reads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hlapi/clock.h"
#include "hlapi/config_provider.h"
#include "hlapi/log.h"

using namespace hlapi;

TEST(Logger, SinksSeeOnlyEnabledLevels) {
    std::vector<std::string> seen;
    // The sink holds a reference to seen, so it has to be removed before seen goes out of scope.
    // The handle returned here is what removeSink() needs.
    int h = Logger::root().addSink(
        [&](LogLevel l, const std::string& m) { seen.push_back(std::string(levelName(l)) + ":" + m); });
    Logger::root().setLevel(LogLevel::Warning);
    logger().debug("hidden");
    logger().warning("shown");
    Logger::root().removeSink(h);
    logger().error("after removal");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "WARNING:shown");
}

TEST(Logger, CaptureCollectsDebugLines) {
    LogCapture capture;
    logger().debug("-> Invalid Mnemonic");
    EXPECT_TRUE(capture.contains("Invalid Mnemonic"));
}

TEST(Redaction, SecretMembersAreReplacedAtAnyDepth) {
    Value params = {
        {"10.0.0.1", {{"webapi_user", "admin"}, {"webapi_pass", "pw"}, {"ipapi_key", "1234567890123456"}}},
        {"data",
         {{"uspswd", {"a", "b"}},
          {"uspswd_2", "x"},
          {"stdvnm", "rack 4"},
          {"login", {{"user", "u"}}},
          {"sncmpb", "public"},
          {"sncmpr", "private"},
          {"sncmtr", "traps"}}}};
    // A secret member is replaced as a whole whatever its type: the uspswd array and the login
    // object each become one marker, so neither their length nor their inner names remain. The
    // numbered form uspswd_2 is caught as well.
    Value red = redactSecrets(params);
    EXPECT_EQ(red["10.0.0.1"]["webapi_user"], "admin");
    EXPECT_EQ(red["10.0.0.1"]["webapi_pass"], REDACTED);
    EXPECT_EQ(red["10.0.0.1"]["ipapi_key"], REDACTED);
    EXPECT_EQ(red["data"]["uspswd"], REDACTED);
    EXPECT_EQ(red["data"]["uspswd_2"], REDACTED);
    EXPECT_EQ(red["data"]["login"], REDACTED);
    for (const char* community : {"sncmpb", "sncmpr", "sncmtr"}) EXPECT_EQ(red["data"][community], REDACTED);
    EXPECT_EQ(red["data"]["stdvnm"], "rack 4");
    EXPECT_EQ(redactValue("iarc4k", "0123456789012345"), REDACTED);
    EXPECT_EQ(redactValue("usname", "admin"), "admin");
    EXPECT_EQ(redactValue("sncmpr", "private"), REDACTED);
    EXPECT_EQ(redactValue("snisdn", "rack room"), "rack room");
}

TEST(Clock, ScaledSleepAdvancesNominalTime) {
    ScopedClockScale scale(0.001);
    double start = sysclock().now();
    auto realStart = std::chrono::steady_clock::now();
    // At a scale of 0.001 the 20 nominal seconds take about 20 * 0.001 = 0.02 real seconds, while
    // now() must still move on by the nominal 20.
    sysclock().sleep(20);
    double realElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    EXPECT_GE(sysclock().now() - start, 19.9);
    EXPECT_LT(realElapsed, 5.0);  // generous: only shows the 20 s were not slept for real
    EXPECT_DOUBLE_EQ(sysclock().real(20), 0.02);
}

TEST(Clock, CancelledSleepReturnsEarly) {
    std::atomic<bool> cancel{false};
    std::thread t([&] { cancel = true; });
    // The flag may be set before the sleep starts or during it; both must end the wait early and
    // give false. Without cancellation this would wait an hour.
    EXPECT_FALSE(sysclock().sleepUnless(3600, cancel));
    // A std::thread that is still joinable when destroyed ends the program, so the join must stay.
    t.join();
    // With the flag already set, even a sleep of no length reports the cancellation.
    EXPECT_TRUE(sysclock().sleepUnless(0, cancel) == false);
}

namespace {
class FixedConfig : public ConfigProvider {
public:
    // at() throws for an unknown key, so a test has to fill in each key it reads.
    Value getConfig(const std::string& key) const override { return values.at(key); }
    Value getConfig() const override { return values; }
    bool writeConfig(const Value&) override { return true; }
    Value values;
};
}  // namespace

TEST(ConfigProvider, TypedReadsConvertTextAndFallBack) {
    FixedConfig c;
    c.values = {{"ipapi_timeout", "7"}, {"ipapi_yield", 0.25}, {"bad", "abc"}, {"name", "x"}};
    EXPECT_EQ(c.getInt("ipapi_timeout"), 7);
    EXPECT_DOUBLE_EQ(c.getReal("ipapi_yield"), 0.25);
    EXPECT_EQ(c.getInt("bad", 5), 5);
    // Neither value can become an int: 1e300 is far out of range and "nan" is no number. Both must
    // give the caller's fallback, since casting such a double to int is undefined.
    c.values["huge"] = 1e300;
    c.values["nan"] = "nan";
    EXPECT_EQ(c.getInt("huge", 5), 5);
    EXPECT_EQ(c.getInt("nan", 5), 5);
    EXPECT_EQ(c.getText("name"), "x");
    EXPECT_EQ(ConfigProvider::DEFAULT_PROTOCOL_ORDER, (std::vector<std::string>{"WEBAPI", "IPAPI"}));
}
