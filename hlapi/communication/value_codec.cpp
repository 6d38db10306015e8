#include "hlapi/communication/value_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hlapi/log.h"

namespace hlapi {

std::optional<Bytes> encodeUnsignedLE(uint64_t value, size_t length) {
    if (length == 0 || length > 8) return std::nullopt;
    if (length < 8 && (value >> (8 * length)) != 0) return std::nullopt;
    Bytes out(length);
    for (size_t n = 0; n < length; ++n) out[n] = static_cast<uint8_t>(value >> (8 * n));
    return out;
}

std::optional<uint64_t> decodeUnsignedLE(const uint8_t* data, size_t size, size_t length) {
    if (length == 0 || length > 8 || size < length) return std::nullopt;
    uint64_t value = 0;
    for (size_t n = 0; n < length; ++n) value |= static_cast<uint64_t>(data[n]) << (8 * n);
    return value;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits at every separator, keeping empty parts.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    while (true) {
        size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

// Decodes one UTF-8 sequence at text[pos]; returns its length, or 0 when malformed.
size_t utf8Sequence(std::string_view text, size_t pos, uint32_t& codePoint) {
    const auto byte = [&](size_t n) { return static_cast<uint8_t>(text[n]); };
    uint8_t lead = byte(pos);
    size_t length;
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
    if (pos + length > text.size()) return 0;
    for (size_t n = 1; n < length; ++n) {
        uint8_t next = byte(pos + n);
        if ((next & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

bool isControl(uint32_t codePoint) {
    return codePoint <= 0x1F || (codePoint >= 0x7F && codePoint <= 0x9F);
}

}  // namespace

std::optional<Bytes> encodeMac(std::string_view text) {
    auto parts = split(text, ':');
    if (parts.size() != 6) return std::nullopt;
    Bytes out;
    for (auto part : parts) {
        if (part.empty() || part.size() > 2) return std::nullopt;
        int value = 0;
        for (char c : part) {
            int digit = hexDigit(c);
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
    char buf[4];
    for (size_t n = 0; n < 6; ++n) {
        std::snprintf(buf, sizeof buf, n == 0 ? "%02x" : ":%02x", data[n]);
        text += buf;
    }
    return text;
}

bool isValidUtf8(std::string_view bytes) {
    uint32_t codePoint = 0;
    for (size_t pos = 0; pos < bytes.size();) {
        size_t length = utf8Sequence(bytes, pos, codePoint);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string toValidUtf8(std::string_view s) {
    if (isValidUtf8(s)) return std::string(s);
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80                 ? 1
                           : c >= 0xC2 && c <= 0xDF ? 2
                           : c >= 0xE0 && c <= 0xEF ? 3
                           : c >= 0xF0 && c <= 0xF4 ? 4
                                                    : 0;
        if (len > 0 && i + len <= s.size() && isValidUtf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string stripControlChars(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    uint32_t codePoint = 0;
    for (size_t pos = 0; pos < utf8.size();) {
        size_t length = utf8Sequence(utf8, pos, codePoint);
        if (length == 0) length = 1, codePoint = 0xFFFD;  // callers validate first; never loop
        if (!isControl(codePoint)) out.append(utf8.substr(pos, length));
        pos += length;
    }
    return out;
}

std::optional<Bytes> encodeAscii(std::string_view text, size_t length) {
    if (text.size() > length) return std::nullopt;
    Bytes out(text.begin(), text.end());
    out.resize(length, 0);
    return out;
}

std::optional<std::string> decodeAscii(const uint8_t* data, size_t size) {
    while (size > 0 && data[size - 1] == 0) --size;
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (!isValidUtf8(raw)) return std::nullopt;
    return stripControlChars(raw);
}

std::optional<Bytes> encodeFd(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    double scaled = value > 327.67 ? value * 10 + 32767 : value * 100;
    double raw = std::trunc(scaled + 0.5);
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
        if (part.empty() || part.size() > 3) return std::nullopt;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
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
            if (length == 6)
                return value.is_string() ? encodeMac(value.get_ref<const std::string&>()) : std::nullopt;
            // Three-byte registers are read-only counters; they have no write form.
            if (length != 1 && length != 2 && length != 4) return std::nullopt;
            if (value.is_number_unsigned()) return encodeUnsignedLE(value.get<uint64_t>(), length);
            if (value.is_number_integer() && value.get<int64_t>() >= 0)
                return encodeUnsignedLE(static_cast<uint64_t>(value.get<int64_t>()), length);
            return std::nullopt;
        case RegisterType::ASCII:
            return value.is_string() ? encodeAscii(value.get_ref<const std::string&>(), length)
                                     : std::nullopt;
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
            auto text = decodeAscii(data, std::min(size, length));
            if (!text) {
                std::string hex;
                char buf[3];
                for (size_t n = 0; n < std::min(size, length); ++n) {
                    std::snprintf(buf, sizeof buf, "%02x", data[n]);
                    hex += buf;
                }
                logger().debug("IPAPIProtocol STR decode error: invalid UTF-8 in " + hex);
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
