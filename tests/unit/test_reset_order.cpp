// The order in which the reboot manager restarts the units of one address around a ring break,
// and the tracker of a reboot whose addresses cannot be reached.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/devices/device_kinds.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/log.h"
#include "hlapi/managers/reset_manager.h"
#include "tests/support/test_config.h"

using namespace hlapi;

namespace {

struct UnitSpec {
    int unit;
    std::optional<int> ringIndex;
};

struct OrderCase {
    const char* name;
    std::optional<int> ringStatus;  // of every device of the group
    std::vector<UnitSpec> devices;  // in the order given to the manager
    std::vector<int> expected;      // unit addresses in restart order
};

// Devices of one address without any protocol: the order needs no network.
std::vector<DevicePtr> group(const OrderCase& c, const std::string& ip = "10.0.0.1") {
    auto communicator = std::make_shared<Communicator>(nullptr, ip);
    std::vector<DevicePtr> devices;
    for (const auto& placed : c.devices) {
        DevicePtr device =
            placed.unit == 0
                ? DevicePtr(std::make_shared<Gateway>(nullptr, ip, 0, nullptr, communicator))
                : DevicePtr(std::make_shared<mPDU>(nullptr, ip, placed.unit, nullptr, communicator));
        device->setRingIndex(placed.ringIndex);
        device->setRingStatus(c.ringStatus);
        devices.push_back(device);
    }
    return devices;
}

const std::vector<OrderCase> ORDER_CASES = {
    {"closed ring keeps the given order", -1, {{5, 2}, {3, 1}, {1, 0}}, {5, 3, 1}},
    {"break at index 2: behind the break backwards, then up to it",
     2,
     {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}},
     {5, 4, 1, 2, 3}},
    {"break at index 0 keeps the given order", 0, {{1, 0}, {2, 1}, {3, 2}}, {1, 2, 3}},
    {"unknown ring keeps the given order", -2, {{3, 2}, {1, 0}, {2, 1}}, {3, 1, 2}},
    {"no ring status keeps the given order", std::nullopt, {{2, 1}, {1, 0}}, {2, 1}},
    {"reverse of the given order, not of the ring index", 1, {{4, 3}, {1, 0}, {3, 2}, {2, 1}}, {3, 4, 1, 2}},
    {"devices without a ring index go last in given order",
     2,
     {{7, std::nullopt}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {9, std::nullopt}},
     {4, 1, 2, 3, 7, 9}},
    {"gateway without a ring index goes last", 1, {{0, std::nullopt}, {3, 1}, {4, 2}, {5, 3}}, {5, 4, 3, 0}},
    // The ring index counts over all addresses, the ring status within the ring: taken as they are.
    {"indexes counted over every address", 2, {{1, 10}, {2, 11}, {3, 12}}, {3, 2, 1}},
    {"a single unit", 3, {{6, 0}}, {6}},
};

// A failing case shows its name, not its bytes.
void PrintTo(const OrderCase& c, std::ostream* out) {
    *out << c.name;
}

// "break at index 2: behind the break" -> "BreakAtIndex2BehindTheBreak": the case's test name.
std::string caseName(const ::testing::TestParamInfo<OrderCase>& info) {
    std::string name;
    bool wordStart = true;
    for (const char* c = info.param.name; *c; ++c) {
        if (!std::isalnum(static_cast<unsigned char>(*c))) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        wordStart = false;
    }
    return name;
}

class RebootOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(RebootOrder, UnitsRestartInThisOrder) {
    const OrderCase& c = GetParam();
    EXPECT_EQ(ResetManager::rebootUnitOrder(group(c)), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, RebootOrder, ::testing::ValuesIn(ORDER_CASES), caseName);

TEST(RebootOrder, OnlyTheFirstDeviceDecidesTheRingStatus) {
    OrderCase c{"", std::nullopt, {{1, 0}, {2, 1}, {3, 2}}, {}};
    auto devices = group(c);
    devices[1]->setRingStatus(1);  // a later device's status plays no part
    EXPECT_EQ(ResetManager::rebootUnitOrder(devices), (std::vector<int>{1, 2, 3}));
    devices[0]->setRingStatus(1);
    EXPECT_EQ(ResetManager::rebootUnitOrder(devices), (std::vector<int>{3, 1, 2}));
}

class ResetManagerOffline : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kvst::testing::testDirectory();
        config = std::make_unique<HLAPI>(dir.string());
    }
    std::filesystem::path dir;
    std::unique_ptr<HLAPI> config;
};

// Addresses whose communicator has no protocol send nothing, still count, and the tracker ends
// "done" in both modes.
TEST_F(ResetManagerOffline, AddressesWithoutProtocolCountAndTheTrackerEndsDone) {
    auto a = group({"", 2, {{1, 0}, {2, 1}, {3, 2}, {4, 3}}, {}}, "10.0.0.1");
    auto b = group({"", -1, {{6, 4}, {5, 5}}, {}}, "10.0.0.2");
    std::vector<DevicePtr> devices{a[0], b[0], a[1], a[2], nullptr, b[1], a[3]};
    for (bool broadcast : {false, true}) {
        LogCapture log;
        ResetManager manager(*config, devices);
        manager.reboot(false, broadcast);
        EXPECT_TRUE(manager.progress->isDone());
        EXPECT_FALSE(manager.progress->isRunning());
        auto status = manager.progress->getStatus();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->progress, 2);
        EXPECT_EQ(status->target, 2);
        EXPECT_EQ(status->percentage, 100);
        EXPECT_EQ(log.contains("Rebooting units [4, 1, 2, 3] at 10.0.0.1"), !broadcast);
        EXPECT_EQ(log.contains("Rebooting units [6, 5] at 10.0.0.2"), !broadcast);
        EXPECT_FALSE(log.contains("Sending reboot broadcast frame"));
    }
}

TEST_F(ResetManagerOffline, NoDevicesIsDoneAtOnce) {
    ScopedClockScale fast(0.001);
    ResetManager manager(*config, std::vector<DevicePtr>{});
    manager.startReboot(true);
    manager.progress->waitForInit();
    manager.progress->closeThreads();
    EXPECT_TRUE(manager.progress->isDone());
}

TEST_F(ResetManagerOffline, SingleDeviceAndResetConnectionsOfEveryAddress) {
    auto a = group({"", -1, {{3, 0}}, {}}, "10.0.0.7");
    ResetManager single(*config, a[0]);
    ASSERT_EQ(single.devices.size(), 1u);
    LogCapture log;
    single.reboot(false);
    single.resetConnections();
    EXPECT_TRUE(single.progress->isDone());
    EXPECT_TRUE(log.contains("Resetting connection to 10.0.0.7"));
}

}  // namespace
