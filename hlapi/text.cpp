/*
 * One decoder, which reports a sequence's length or 0 for malformed bytes, drives the UTF-8 check,
 * the repair and the control-character filter: each walks the text by the returned length and
 * differs only in what it does on 0. The case, blank and hexadecimal helpers work byte by byte
 * with plain range comparisons or small tables, so no locale is consulted.
 */
#include "hlapi/text.h"

#include <algorithm>
#include <cstdint>

namespace hlapi {

namespace {

// Decodes one UTF-8 sequence at text[pos]; its length, or 0 when it is malformed.
std::size_t utf8Sequence(std::string_view text, std::size_t pos, uint32_t& codePoint) {
    // pos must lie inside the text, as the lead byte is read without a check. codePoint is
    // meaningful only when the result is not 0.
    const auto byte = [&](std::size_t n) { return static_cast<uint8_t>(text[n]); };
    const uint8_t lead = byte(pos);
    std::size_t length;
    uint32_t minimum;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed, and this test also keeps the
    // loop below inside the text.
    if (pos + length > text.size()) return 0;
    for (std::size_t n = 1; n < length; ++n) {
        const uint8_t next = byte(pos + n);
        if ((next & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // The bytes C0 80 decode to 0, below the two-byte minimum of 0x80, so this overlong form is
    // refused although its bit pattern fits.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

bool isControl(uint32_t codePoint) {
    return codePoint <= 0x1F || (codePoint >= 0x7F && codePoint <= 0x9F);
}

constexpr const char* LOWER_HEX = "0123456789abcdef";
constexpr const char* UPPER_HEX = "0123456789ABCDEF";

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    uint32_t codePoint = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t length = utf8Sequence(bytes, pos, codePoint);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string toValidUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    uint32_t codePoint = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t length = utf8Sequence(bytes, pos, codePoint);
        if (length > 0) {
            out.append(bytes.substr(pos, length));
            pos += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Advancing a single byte lets decoding resume at the next possible lead. A three-byte
            // sequence cut to E2 82 therefore yields two replacement characters.
            ++pos;
        }
    }
    return out;
}

std::optional<std::string> removeControlChars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    uint32_t codePoint = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8Sequence(text, pos, codePoint);
        if (length == 0) return std::nullopt;
        // The test is on the code point, not on bytes: C2 85 is U+0085 and goes as a whole, while
        // a continuation byte 85 inside another character stays.
        if (!isControl(codePoint)) out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

std::size_t utf8Length(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes b's length on trust and would read
    // past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::string_view trimBlanks(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // A non-blank exists here, so the backward search must succeed. For "  a b " first is 2 and
    // the last is 4, giving 3 characters, inner blank included.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isHexDigit(char c) {
    return hexDigitValue(c) >= 0;
}

std::string hexText(const unsigned char* data, std::size_t size) {
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0x4F becomes "4f".
        out.push_back(LOWER_HEX[data[i] >> 4]);
        out.push_back(LOWER_HEX[data[i] & 0x0F]);
    }
    return out;
}

void appendPercentEscape(std::string& out, unsigned char byte) {
    out.push_back('%');
    out.push_back(UPPER_HEX[byte >> 4]);
    out.push_back(UPPER_HEX[byte & 0x0F]);
}

bool isNoneText(std::string_view text) {
    return equalsIgnoringAsciiCase(text, NONE_TEXT);
}

}  // namespace hlapi
