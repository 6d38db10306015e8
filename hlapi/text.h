#pragma once
// Text helpers every part shares: UTF-8 checks and repair, control characters, ASCII letter
// case, blanks, hexadecimal digits, and the workbook's empty-cell text. Everything here works on
// bytes and ASCII only, whatever the process's locale; each caller keeps its own letter-case
// rule (an exact "None" or one in any case) by choosing the helper. Pure functions; no state.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hlapi {

// ---- UTF-8 ----

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view bytes);
// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, so that
// outside text (an escaped form field, a workbook cell) is always a valid value to keep and log.
std::string toValidUtf8(std::string_view bytes);
// The UTF-8 text without U+0000 to U+001F and U+007F to U+009F. No value when the bytes are not
// valid UTF-8 (the protocol decoders turn that into their own "no value" or "DECODE_ERR").
std::optional<std::string> removeControlChars(std::string_view text);
// Length in characters of UTF-8 text: the bytes that are no continuation byte (10xxxxxx).
std::size_t utf8Length(std::string_view text);

// ---- ASCII letter case ----

// A to Z become a to z; every other byte stays.
char asciiLower(char c);
std::string asciiLower(std::string_view text);
// Equal once both are lower-cased so.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// ---- Blanks ----

// Space, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr std::string_view BLANKS = " \t\n\r\f\v";
// The text without the given bytes at either end.
std::string_view trimBlanks(std::string_view text, std::string_view blanks = BLANKS);

// ---- Hexadecimal ----

// 0 to 15 for 0-9, a-f and A-F; -1 for anything else.
int hexDigitValue(char c);
bool isHexDigit(char c);
// Two lower-case digits per byte.
std::string hexText(const unsigned char* data, std::size_t size);
// Appends "%" and two upper-case digits (percent-encoding of URLs and forms).
void appendPercentEscape(std::string& out, unsigned char byte);

// ---- The workbook's empty cell ----

// What a workbook holds in an empty cell and what a front end writes for no value there.
inline constexpr const char* NONE_TEXT = "None";
// NONE_TEXT in any ASCII letter case ("none", "NONE").
bool isNoneText(std::string_view text);

}  // namespace hlapi
