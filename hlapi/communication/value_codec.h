#pragma once
// How one element of a register value is laid out in the data of an IPAPI frame.
// Multi-byte numbers are little-endian. Encoders give no value when the element cannot be
// represented in the register's bytes; that is the caller's "Datatype error".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hlapi/kvdm/registers.h"
#include "hlapi/value.h"

namespace hlapi {

using Bytes = std::vector<uint8_t>;

// Unsigned integer of exactly `length` bytes (1 to 8); no value when it does not fit.
std::optional<Bytes> encodeUnsignedLE(uint64_t value, size_t length);
// The first `length` bytes as an unsigned integer; no value when fewer bytes are given.
std::optional<uint64_t> decodeUnsignedLE(const uint8_t* data, size_t size, size_t length);

// "00:1a:2b:3c:4d:5e" <-> six bytes in text order. Exactly six parts of one or two hex digits.
std::optional<Bytes> encodeMac(std::string_view text);
std::optional<std::string> decodeMac(const uint8_t* data, size_t size);

// Text padded with zero bytes to `length` bytes. A text whose UTF-8 form is longer than the
// register gives no value rather than spilling into the next register.
std::optional<Bytes> encodeAscii(std::string_view text, size_t length);
// Trailing zero bytes dropped, control characters removed; no value for invalid UTF-8.
std::optional<std::string> decodeAscii(const uint8_t* data, size_t size);

// Hundredths up to 327.67, above that 32767 + tenths; rounded half up; two bytes.
std::optional<Bytes> encodeFd(double value);
// Raw values above 32767 are 32767 + tenths, the others hundredths.
double fdFromRaw(uint16_t raw);
std::optional<double> decodeFd(const uint8_t* data, size_t size);

// Dotted quad as a little-endian 32-bit number: 192.168.1.2 -> 02 01 A8 C0.
std::optional<Bytes> encodeIpv4(std::string_view text);
std::optional<std::string> decodeIpv4(const uint8_t* data, size_t size);

// One element of a register of the given type and element length.
// Encoding: no value when the value has the wrong JSON type or does not fit.
std::optional<Bytes> encodeElement(RegisterType type, size_t length, const Value& value);
// Decoding: no value (std::nullopt) when the bytes are too few for the type; a null Value when
// the bytes hold no representable value (invalid UTF-8 text, any IPV6 element).
std::optional<Value> decodeElement(RegisterType type, size_t length, const uint8_t* data, size_t size);

}  // namespace hlapi
