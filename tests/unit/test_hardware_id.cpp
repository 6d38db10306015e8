// The hardware id: which texts and device values are ids, how an id is written, and how ids
// compare.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "hlapi/communication/hardware_id.h"

using hlapi::HardwareId;
using hlapi::Value;

// Each number is a plain run of decimal digits worth at most 65535. Leading zeros are accepted and
// lost when the id is written back, so "007-0000000000001-2" becomes "7-1-2". The case ending in a
// NUL byte gives its length, 6, because the literal alone would stop at that byte and read as a
// valid id.
TEST(HardwareId, TextsOfThreeNumbersUpTo65535AreIds) {
    const struct {
        std::string text;
        std::optional<std::string> id;  // as written back
    } cases[] = {
        {"10-20-30", "10-20-30"},
        {"0-0-0", "0-0-0"},
        {"65535-65535-65535", "65535-65535-65535"},
        {"007-0000000000001-2", "7-1-2"},
        {"65536-1-2", std::nullopt},
        {"1-2-99999999999999999999", std::nullopt},
        {"1-2", std::nullopt},
        {"1-2-3-4", std::nullopt},
        {"1-2-3-", std::nullopt},
        {"1--3", std::nullopt},
        {"-1-2-3", std::nullopt},
        {"+1-2-3", std::nullopt},
        {" 1-2-3", std::nullopt},
        {"1-2-3 ", std::nullopt},
        {"1-2-x", std::nullopt},
        {"1-2-3\n", std::nullopt},
        {std::string("1-2-3\0", 6), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto id = HardwareId::parse(c.text);
        // Ending the test here on a mismatch keeps the next step from reading an empty expected
        // id.
        ASSERT_EQ(id.has_value(), c.id.has_value());
        if (id) {
            EXPECT_EQ(id->text(), *c.id);
        }
    }
}

// The kind of each element counts, not just its value: 2.0 and "2" are refused inside a sequence.
// Numbers out of range must not be cut to 16 bits, where -2 would turn into 65534 and
// 18446744073709551615 into 65535.
TEST(HardwareId, ADevicesValueIsASequenceOfThreeNumbersOrTheirText) {
    const struct {
        Value value;
        std::optional<std::string> id;
    } cases[] = {
        {Value{1, 2, 3}, "1-2-3"},        {Value{65535u, 0, 7}, "65535-0-7"},
        {Value("4-5-6"), "4-5-6"},        {Value{1, 2, 65536}, std::nullopt},
        {Value{1, -2, 3}, std::nullopt},  {Value{1, 2, 18446744073709551615u}, std::nullopt},
        {Value{1, 2.0, 3}, std::nullopt}, {Value{1, "2", 3}, std::nullopt},
        {Value{1, 2}, std::nullopt},      {Value{1, 2, 3, 4}, std::nullopt},
        {Value("1-2"), std::nullopt},     {Value(nullptr), std::nullopt},
        {Value(7), std::nullopt},         {Value{{"a", 1}, {"b", 2}, {"c", 3}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto id = HardwareId::fromValue(c.value);
        ASSERT_EQ(id.has_value(), c.id.has_value());
        if (id) {
            EXPECT_EQ(id->text(), *c.id);
        }
    }
}

// The first number that differs decides, so 0-65535-65535 comes before 1-2-3. An empty result of
// parse or fromValue would compare unequal to the id and fail the check.
TEST(HardwareId, IdsCompareByTheirNumbersInOrder) {
    const HardwareId a({1, 2, 3});
    EXPECT_EQ(HardwareId::parse("01-2-3"), a);
    EXPECT_EQ(HardwareId::fromValue(Value{1, 2, 3}), a);
    EXPECT_NE(HardwareId({1, 3, 2}), a);
    EXPECT_LT(a, HardwareId({1, 2, 4}));
    EXPECT_LT(HardwareId({0, 65535, 65535}), a);
    EXPECT_EQ(HardwareId().text(), "0-0-0");
    EXPECT_EQ((std::array<uint16_t, 3>{1, 2, 3}), a.parts());
}
