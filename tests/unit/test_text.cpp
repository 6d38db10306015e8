// The shared text helpers: UTF-8 checks and repair, control characters, ASCII letter case,
// blanks, hexadecimal digits and the empty-cell text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hlapi/text.h"

using namespace hlapi;

namespace {

const std::string FFFD = "\xEF\xBF\xBD";

}  // namespace

// Every kind of malformed sequence is refused, and repaired byte by byte into U+FFFD while
// the well-formed sequences around it stay.
TEST(TextUtf8, MalformedSequencesAreRefusedAndRepairedBytewise) {
    const struct {
        std::string bytes;
        std::string repaired;
    } cases[] = {
        {"plain", "plain"},
        {"p\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", "p\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xC0\xAF", FFFD + FFFD},                               // overlong "/"
        {"\xE0\x80\xAF", FFFD + FFFD + FFFD},                    // overlong, three bytes
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},                    // a surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},         // above U+10FFFF
        {"a\xC3", "a" + FFFD},                                   // cut short
        {"\x80x\xBF", FFFD + "x" + FFFD},                        // stray continuation bytes
        {"\xE2\x82\xE2\x82\xAC", FFFD + FFFD + "\xE2\x82\xAC"},  // a broken one before a good one
        {"\xFF\xFE", FFFD + FFFD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(isValidUtf8(c.bytes), c.bytes == c.repaired);
        EXPECT_EQ(toValidUtf8(c.bytes), c.repaired);
        EXPECT_TRUE(isValidUtf8(toValidUtf8(c.bytes)));
        EXPECT_EQ(removeControlChars(c.bytes).has_value(), c.bytes == c.repaired);
    }
}

TEST(TextUtf8, ControlCharactersGoAndLengthCountsCharacters) {
    EXPECT_EQ(removeControlChars(std::string("a\0b\tc\x7F"
                                             "d\xC2\x85"
                                             "e\xC2\xA0"
                                             "f",
                                             13)),
              "abcde\xC2\xA0"
              "f");
    EXPECT_EQ(removeControlChars(""), "");
    EXPECT_EQ(utf8Length(""), 0u);
    EXPECT_EQ(utf8Length("p\xC3\xA4ssw\xC3\xB6rd"), 8u);
    EXPECT_EQ(utf8Length("\xF0\x9F\x98\x80"), 1u);
}

// Only A to Z change case: bytes of other characters stay as they are, whatever the locale.
TEST(TextCase, OnlyAsciiLettersChangeCase) {
    EXPECT_EQ(asciiLower("AbC-09_Z\xC3\x84\xC4"), "abc-09_z\xC3\x84\xC4");
    EXPECT_EQ(asciiLower('@'), '@');
    EXPECT_EQ(asciiLower('['), '[');
    EXPECT_TRUE(equalsIgnoringAsciiCase("WebApi", "WEBAPI"));
    EXPECT_FALSE(equalsIgnoringAsciiCase("WEBAPI", "WEBAP"));
    EXPECT_FALSE(equalsIgnoringAsciiCase("\xC3\x84", "\xC3\xA4"));
    for (const char* none : {"None", "none", "NONE", "nOnE"}) EXPECT_TRUE(isNoneText(none)) << none;
    for (const char* other : {"", "Non", "None ", " None", "N0ne"}) EXPECT_FALSE(isNoneText(other)) << other;
    EXPECT_STREQ(NONE_TEXT, "None");
}

TEST(TextBlanks, TrimmingTakesTheGivenBlanksFromBothEnds) {
    EXPECT_EQ(trimBlanks(" \t\r\n\f\vtext plain\v \n"), "text plain");
    EXPECT_EQ(trimBlanks(" \t \n"), "");
    EXPECT_EQ(trimBlanks(""), "");
    EXPECT_EQ(trimBlanks("\n 10.0.0.1\t ", " \t"), "\n 10.0.0.1");
}

TEST(TextHex, DigitsBothWaysAndPercentEscapes) {
    const std::string digits = "0123456789abcdefABCDEF";
    for (size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(hexDigitValue(digits[i]), i < 16 ? int(i) : int(i) - 6) << digits[i];
        EXPECT_TRUE(isHexDigit(digits[i]));
    }
    for (char c : std::string("gG/:@` -x")) {
        EXPECT_EQ(hexDigitValue(c), -1) << c;
        EXPECT_FALSE(isHexDigit(c)) << c;
    }
    const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(hexText(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(hexText(bytes, 0), "");
    std::string escaped = "x";
    for (unsigned char b : {0x20, 0x0A, 0xC3, 0xFF}) appendPercentEscape(escaped, b);
    EXPECT_EQ(escaped, "x%20%0A%C3%FF");
}
