/*
 * Turns single register elements into frame bytes and back. encodeElement and decodeElement pick a
 * codec from the register type and, for INT, from the element length, then hand over to the helper
 * pair for that form. Integers and FD numbers both end in the little-endian pair, so byte order is
 * settled in one place for them. The functions keep no state between calls. Input that does not
 * fit comes back as an empty optional, which the two dispatchers pass on.
 */
#include "hlapi/communication/value_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hlapi/log.h"
#include "hlapi/text.h"

namespace hlapi {

std::optional<Bytes> encodeUnsignedLE(uint64_t value, size_t length) {
    if (length == 0 || length > 8) return std::nullopt;
    // Shifting a 64-bit value by 64 is undefined, so length 8 skips the test; any value fits
    // there. With length 1, 300 >> 8 leaves 1 and is refused; with length 2 it becomes 2C 01.
    if (length < 8 && (value >> (8 * length)) != 0) return std::nullopt;
    Bytes out(length);
    for (size_t n = 0; n < length; ++n) out[n] = static_cast<uint8_t>(value >> (8 * n));
    return out;
}

std::optional<uint64_t> decodeUnsignedLE(const uint8_t* data, size_t size, size_t length) {
    if (length == 0 || length > 8 || size < length) return std::nullopt;
    uint64_t value = 0;
    // Widen before shifting: a uint8_t would be promoted to int, which cannot take shifts of 32
    // and more. Bytes after the first length ones are ignored.
    for (size_t n = 0; n < length; ++n) value |= static_cast<uint64_t>(data[n]) << (8 * n);
    return value;
}

namespace {

// Splits at every separator, keeping empty parts.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // The parts are views into the caller's text and are valid only as long as it is. n separators
    // give n + 1 parts, so an empty text gives one empty part and the callers' count checks reject
    // it.
    std::vector<std::string_view> parts;
    size_t from = 0;
    while (true) {
        size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

}  // namespace

std::optional<Bytes> encodeMac(std::string_view text) {
    auto parts = split(text, ':');
    if (parts.size() != 6) return std::nullopt;
    Bytes out;
    for (auto part : parts) {
        // One digit is enough, so "0:1a:2b:3c:4d:5e" starts with byte 00. The limit of two digits
        // also keeps value within 0 to 255 for the cast below.
        if (part.empty() || part.size() > 2) return std::nullopt;
        int value = 0;
        for (char c : part) {
            int digit = hexDigitValue(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

std::optional<std::string> decodeMac(const uint8_t* data, size_t size) {
    if (size < 6) return std::nullopt;
    std::string text;
    // Room for a colon, two digits and the terminating zero.
    char buf[4];
    for (size_t n = 0; n < 6; ++n) {
        std::snprintf(buf, sizeof buf, n == 0 ? "%02x" : ":%02x", data[n]);
        text += buf;
    }
    return text;
}

std::optional<Bytes> encodeAscii(std::string_view text, size_t length) {
    // size() counts bytes, not characters, so a two-byte UTF-8 letter takes two places. A text
    // that fills the register exactly has no zero byte after it.
    if (text.size() > length) return std::nullopt;
    Bytes out(text.begin(), text.end());
    out.resize(length, 0);
    return out;
}

std::optional<std::string> decodeAscii(const uint8_t* data, size_t size) {
    while (size > 0 && data[size - 1] == 0) --size;
    // Only zeros at the end are gone by now; one in the middle is still in the view handed to
    // removeControlChars.
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    return removeControlChars(raw);
}

std::optional<Bytes> encodeFd(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    // The two scales share 16 bits: 230.5 becomes 23050, while 400 becomes 4000 + 32767 = 36767,
    // which fdFromRaw turns back into 400. The limit must stay in step with the 32767 tested
    // there.
    double scaled = value > 327.67 ? value * 10 + 32767 : value * 100;
    double raw = std::trunc(scaled + 0.5);
    // The largest number that fits is 3276.8, stored as 65535. The check has to precede the cast,
    // as converting an out-of-range double to an integer is undefined.
    if (raw < 0 || raw > 65535) return std::nullopt;
    return encodeUnsignedLE(static_cast<uint64_t>(raw), 2);
}

double fdFromRaw(uint16_t raw) {
    return raw > 32767 ? (raw - 32767) / 10.0 : raw / 100.0;
}

std::optional<double> decodeFd(const uint8_t* data, size_t size) {
    auto raw = decodeUnsignedLE(data, size, 2);
    if (!raw) return std::nullopt;
    return fdFromRaw(static_cast<uint16_t>(*raw));
}

std::optional<Bytes> encodeIpv4(std::string_view text) {
    auto parts = split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    Bytes out(4);
    for (size_t n = 0; n < 4; ++n) {
        auto part = parts[n];
        // At most three digits keeps value at 999 or below, so the sum cannot overflow before the
        // 255 check. Leading zeros are read as decimal: "010" is 10.
        if (part.empty() || part.size() > 3) return std::nullopt;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
        // The first part is the most significant byte and therefore goes last; decodeIpv4 reads
        // from index 3 down to match.
        out[3 - n] = static_cast<uint8_t>(value);
    }
    return out;
}

std::optional<std::string> decodeIpv4(const uint8_t* data, size_t size) {
    if (size < 4) return std::nullopt;
    return std::to_string(data[3]) + "." + std::to_string(data[2]) + "." + std::to_string(data[1]) + "." +
           std::to_string(data[0]);
}

std::optional<Bytes> encodeElement(RegisterType type, size_t length, const Value& value) {
    switch (type) {
        case RegisterType::INT:
            // A six-byte INT is a MAC address and travels as text, in both directions.
            if (length == 6)
                return value.is_string() ? encodeMac(value.get_ref<const std::string&>()) : std::nullopt;
            // Three-byte registers are read-only counters; they have no write form.
            if (length != 1 && length != 2 && length != 4) return std::nullopt;
            // Unsigned values are tested first because is_number_integer is true for them too, and
            // those above the int64_t maximum would not survive the signed path. Signed values
            // pass only when not negative.
            if (value.is_number_unsigned()) return encodeUnsignedLE(value.get<uint64_t>(), length);
            if (value.is_number_integer() && value.get<int64_t>() >= 0)
                return encodeUnsignedLE(static_cast<uint64_t>(value.get<int64_t>()), length);
            return std::nullopt;
        case RegisterType::ASCII:
            return value.is_string() ? encodeAscii(value.get_ref<const std::string&>(), length)
                                     : std::nullopt;
        // FD and IPV4 ignore length: their encoders always produce two and four bytes.
        case RegisterType::FD:
            return value.is_number() ? encodeFd(value.get<double>()) : std::nullopt;
        case RegisterType::IPV4:
            return value.is_string() ? encodeIpv4(value.get_ref<const std::string&>()) : std::nullopt;
        case RegisterType::IPV6:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Value> decodeElement(RegisterType type, size_t length, const uint8_t* data, size_t size) {
    switch (type) {
        case RegisterType::INT: {
            if (length == 6) {
                auto mac = decodeMac(data, size);
                return mac ? std::optional<Value>(*mac) : std::nullopt;
            }
            auto number = decodeUnsignedLE(data, size, length);
            return number ? std::optional<Value>(*number) : std::nullopt;
        }
        case RegisterType::ASCII: {
            // A short buffer is no failure for text: whatever is there, up to length bytes, gets
            // decoded. The min also keeps the next element's bytes out of this one.
            auto text = decodeAscii(data, std::min(size, length));
            if (!text) {
                std::string hex;
                char buf[3];
                for (size_t n = 0; n < std::min(size, length); ++n) {
                    std::snprintf(buf, sizeof buf, "%02x", data[n]);
                    hex += buf;
                }
                logger().debug("IPAPIProtocol STR decode error: invalid UTF-8 in " + hex);
                // A null Value inside a filled optional: the bytes were there but are no text. An
                // empty optional would tell the caller that the data was too short.
                return Value();
            }
            return Value(*text);
        }
        case RegisterType::FD: {
            auto number = decodeFd(data, size);
            return number ? std::optional<Value>(*number) : std::nullopt;
        }
        case RegisterType::IPV4: {
            auto text = decodeIpv4(data, size);
            return text ? std::optional<Value>(*text) : std::nullopt;
        }
        case RegisterType::IPV6:
            return Value();
    }
    return std::nullopt;
}

}  // namespace hlapi
