// The library's address scanner against kvst-sim over real sockets: ranges, single addresses,
// both probes, keys, ports, refused inputs and abort. Each test has its own 127.64.N.0/24, and
// every simulated port is ephemeral, so that the test cases can run in parallel processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "hlapi/clock.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/log.h"
#include "hlapi/network_scanner.h"
#include "sim/simulator.h"
#include "tests/support/sim_scenario.h"

using namespace hlapi;
namespace scenario = kvst::testing::scenario;

namespace {

constexpr const char* KEY = "6464646464646464";

class NetworkScannerSim : public ::testing::Test {
protected:
    // One master at address, with IPAPI under key (none: no IPAPI) and WEBAPI when asked.
    void start(const std::string& address, std::optional<std::string> key, bool webapi) {
        scenario::Master master(address, {scenario::unit("mpdu", 1)});
        if (key) {
            master.ipapi(*key);
        } else {
            master.withoutIpapi();
        }
        if (webapi) master.webapi("admin", "admin-pass");
        sim = std::make_unique<kvst::sim::Simulator>(Value{{"masters", {Value(master)}}});
        sim->start();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto dir = std::filesystem::path(KVST_BINARY_DIR) / "test-network-scanner" / info->name();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        config = std::make_unique<HLAPI>(dir.string());
        // Time-outs of a second or more (scaled), so that a loaded machine does not miss an answer.
        config->writeConfig({{"ipapi_timeout", 10}, {"webapi_timeout", 10}});
        if (key) config->writeConfig({{"ipapi_port", sim->master(0).ipapiPort()}});
    }
    int httpPort() const { return sim->master(0).webapiPort(); }
    // Polls the tracker as the command line does, then joins.
    static void wait(NetworkScanner& scanner) {
        scanner.progress->waitForInit();
        while (scanner.progress->isRunning()) sysclock().sleep(0.05);
        scanner.progress->closeThreads();
    }

    ScopedClockScale scale{0.1};
    std::unique_ptr<kvst::sim::Simulator> sim;
    std::unique_ptr<HLAPI> config;
};

using Found = std::optional<std::vector<std::string>>;

}  // namespace

TEST_F(NetworkScannerSim, ARangeProbesItsLastNumberFrom0To254) {
    start("127.64.1.7", KEY, true);
    NetworkScanner scanner(config.get(), "127.64.1.*", httpPort(), "admin", KEY);
    EXPECT_TRUE(scanner.inputAccepted);
    EXPECT_EQ(scanner.mode, "IPv4");
    EXPECT_EQ(scanner.threads, 26);
    LogCapture log;
    scanner.startScan();
    wait(scanner);
    EXPECT_TRUE(scanner.progress->isDone());
    const auto status = scanner.progress->getStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->target, 255);
    EXPECT_EQ(status->progress, 255);
    // Found by both probes, listed once.
    EXPECT_EQ(scanner.getResult(), Found({"127.64.1.7"}));
    EXPECT_TRUE(log.contains("Starting 26 threads for scanning of IPv4 subnet"));
    EXPECT_TRUE(log.contains("127.64.1.7 WEBAPI connection established"));
    // The WEBAPI probe names the user in its form.
    bool sawUser = false;
    for (const auto& r : sim->master(0).receivedWebRequests())
        if (r.path == "/userid" && r.method == "POST" && r.fields.count("user") &&
            r.fields.at("user") == "admin")
            sawUser = true;
    EXPECT_TRUE(sawUser);
}

TEST_F(NetworkScannerSim, RefusedInputsLeaveNoResultAndAnAbortedTracker) {
    start("127.64.2.7", KEY, false);
    for (const std::string input : {"127.64.*.*", "127.64.2", "not an address", "fe80::*", "::*"}) {
        SCOPED_TRACE(input);
        NetworkScanner scanner(config.get(), input, 80, "admin", KEY);
        EXPECT_FALSE(scanner.inputAccepted);
        scanner.startScan();
        // The tracker has a state at once: a poller never waits for ever.
        scanner.progress->waitForInit();
        EXPECT_TRUE(scanner.progress->isAborted());
        EXPECT_EQ(scanner.getResult(), std::nullopt);
    }
    NetworkScanner six(config.get(), "::1", 80, "admin", KEY);
    EXPECT_TRUE(six.inputAccepted);
    EXPECT_EQ(six.mode, "IPv6");
}

TEST_F(NetworkScannerSim, ASingleAddressIsProbedOnTheCallersThread) {
    start("127.64.3.7", KEY, true);
    NetworkScanner scanner(config.get(), "127.64.3.7", httpPort(), "admin", KEY);
    scanner.startScan();
    // No polling needed: the probe is over when startScan returns.
    EXPECT_TRUE(scanner.progress->isDone());
    EXPECT_EQ(scanner.progress->getStatus()->target, 1);
    EXPECT_EQ(scanner.getResult(), Found({"127.64.3.7"}));

    NetworkScanner silent(config.get(), "127.64.3.8", httpPort(), "admin", KEY);
    silent.startScan();
    EXPECT_TRUE(silent.progress->isDone());
    EXPECT_EQ(silent.getResult(), Found(std::vector<std::string>{}));
}

TEST_F(NetworkScannerSim, WithBothProtocolsLeftOutEveryAddressCountsAndNothingIsFound) {
    start("127.64.4.7", KEY, true);
    NetworkScanner scanner(config.get(), "127.64.4.*", httpPort(), "admin", KEY,
                           std::vector<std::string>{"IPAPI", "WEBAPI"});
    scanner.startScan();
    wait(scanner);
    EXPECT_TRUE(scanner.progress->isDone());
    EXPECT_EQ(scanner.progress->getStatus()->progress, 255);
    EXPECT_EQ(scanner.getResult(), Found(std::vector<std::string>{}));
    EXPECT_TRUE(sim->master(0).receivedFrames().empty());
    EXPECT_TRUE(sim->master(0).receivedWebRequests().empty());
}

TEST_F(NetworkScannerSim, ADeviceAtACustomWebapiPortIsFoundOnlyOnThatPort) {
    start("127.64.5.7", std::nullopt, true);
    NetworkScanner right(config.get(), "127.64.5.7", httpPort(), "admin");
    right.startScan();
    EXPECT_EQ(right.getResult(), Found({"127.64.5.7"}));

    // Another port: the plain-HTTP probe is refused, and nothing answers HTTPS on 443 either.
    NetworkScanner wrong(config.get(), "127.64.5.7", httpPort() == 1 ? 2 : 1, "admin");
    wrong.startScan();
    EXPECT_TRUE(wrong.progress->isDone());
    EXPECT_EQ(wrong.getResult(), Found(std::vector<std::string>{}));
}

TEST_F(NetworkScannerSim, TheIpapiProbeNeedsTheDevicesKey) {
    start("127.64.6.7", KEY, false);
    NetworkScanner right(config.get(), "127.64.6.7", 1, "admin", KEY);
    right.startScan();
    EXPECT_EQ(right.getResult(), Found({"127.64.6.7"}));

    NetworkScanner other(config.get(), "127.64.6.7", 1, "admin", std::string("1111111111111111"));
    other.startScan();
    EXPECT_EQ(other.getResult(), Found(std::vector<std::string>{}));

    // Without a key the IPAPI probe is left out.
    sim->master(0).clearReceived();
    NetworkScanner keyless(config.get(), "127.64.6.7", 1, "admin");
    keyless.startScan();
    EXPECT_EQ(keyless.getResult(), Found(std::vector<std::string>{}));
    EXPECT_TRUE(sim->master(0).receivedFrames().empty());
}

TEST_F(NetworkScannerSim, AbortStopsARangeScan) {
    // One scan thread, and the first address of the range answers IPAPI slowly: the scan is
    // aborted while that probe is in flight.
    start("127.64.7.0", KEY, false);
    config->writeConfig({{"max_threads", 2}, {"ipapi_timeout", 50}});
    sim->master(0).setFaults([&] {
        auto f = sim->master(0).faults();
        f.ipapi.latency = 5;
        return f;
    }());
    NetworkScanner scanner(config.get(), "127.64.7.*", 1, "admin", KEY);
    ASSERT_EQ(scanner.threads, 1);
    scanner.startScan();
    // (The guard only keeps a broken scan from hanging the suite.)
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sim->master(0).receivedFrames().empty())
        ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the first probe never reached the device";
    scanner.abortScan();
    scanner.progress->closeThreads();
    EXPECT_TRUE(scanner.progress->isAborted());
    // The address in flight is not counted after the abort, and no other address was taken.
    EXPECT_EQ(scanner.progress->getStatus()->progress, 0);
}

// A list of single addresses (a subnet written out) goes through the scan threads like a range,
// and each answering address keeps the protocols that answered there.
TEST_F(NetworkScannerSim, AListOfAddressesIsScannedAndTellsWhichProtocolsAnswered) {
    start("127.64.8.7", KEY, true);
    const std::vector<std::string> list = {"127.64.8.5", "127.64.8.7", "127.64.8.9"};
    NetworkScanner scanner(config.get(), list, httpPort(), "admin", KEY);
    EXPECT_TRUE(scanner.inputAccepted);
    EXPECT_EQ(scanner.input, "127.64.8.5,127.64.8.7,127.64.8.9");
    EXPECT_EQ(scanner.mode, "IPv4");
    LogCapture log;
    scanner.startScan();
    wait(scanner);
    EXPECT_TRUE(scanner.progress->isDone());
    EXPECT_EQ(scanner.progress->getStatus()->target, 3);
    EXPECT_EQ(scanner.getResult(), Found({"127.64.8.7"}));
    // The probe that lost the race still ended and was recorded once the threads were joined.
    auto answered = scanner.protocolsOf("127.64.8.7");
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"IPAPI", "WEBAPI"}));
    EXPECT_TRUE(scanner.protocolsOf("127.64.8.5").empty());
    EXPECT_TRUE(log.contains("Starting 3 threads for scanning of a list of 3 addresses"));

    // Without the key only WEBAPI answers.
    NetworkScanner webOnly(config.get(), std::vector<std::string>{"127.64.8.7"}, httpPort(), "admin");
    webOnly.startScan();
    wait(webOnly);
    EXPECT_EQ(webOnly.protocolsOf("127.64.8.7"), std::vector<std::string>{"WEBAPI"});

    // A list holding anything but addresses, or nothing, is refused as a bad range is.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{}, {"127.64.8.7", "127.64.8.*"}, {"rack-a"}}) {
        NetworkScanner refused(config.get(), bad, httpPort(), "admin", KEY);
        EXPECT_FALSE(refused.inputAccepted);
        refused.startScan();
        EXPECT_TRUE(refused.progress->isAborted());
        EXPECT_FALSE(refused.getResult().has_value());
    }
}

TEST_F(NetworkScannerSim, OnlyAddressesThatAcceptAConnectionAreProbed) {
    start("127.64.9.7", KEY, false);
    NetworkScanner scanner(config.get(), "127.64.9.*", 1, "admin", KEY);
    LogCapture log;
    scanner.startScan();
    wait(scanner);
    EXPECT_TRUE(scanner.progress->isDone());
    EXPECT_EQ(scanner.progress->getStatus()->progress, 255);
    EXPECT_EQ(scanner.getResult(), Found({"127.64.9.7"}));
    // The refused addresses were settled by their connects alone: no session was tried there.
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("Could not establish connection: 127.64.9."), std::string::npos) << line;
}
