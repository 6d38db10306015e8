/*
 * Wraps a frame in an enciphered message and takes it out again. Building puts the header and the
 * plain block into one buffer, adds the checksum, enciphers the block in place and then deciphers
 * a copy to prove that it reads back. Parsing checks the magic and the lengths first, then
 * deciphers and hands out the frame. A malformed message throws, while a block whose prefix or
 * checksum is wrong gives no value, so callers can tell a wrong key from a broken stream.
 */
#include "hlapi/communication/ipapi_envelope.h"

#include <algorithm>

#include "hlapi/log.h"

namespace hlapi {

namespace {

constexpr size_t kKeyPrefixLength = 4;
constexpr size_t kChecksumLength = 4;
constexpr size_t kMinBlockLength = kKeyPrefixLength + kChecksumLength;

// Cannot wrap for a block: even 65535 bytes of 0xFF add up to only 16,711,425, well inside 32
// bits.
uint32_t sum32(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t n = 0; n < size; ++n) sum += data[n];
    return sum;
}

uint32_t readBE32(const uint8_t* data) {
    return (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
}

// Whether a deciphered block holds the key prefix and a right checksum; the frame lies between.
bool plainBlockValid(const uint8_t* plain, size_t size, const std::string& key) {
    // Must come first: the comparison below reads four bytes, and the body length is an unsigned
    // subtraction.
    if (size < kMinBlockLength) return false;
    if (!std::equal(plain, plain + kKeyPrefixLength, key.begin())) return false;
    const size_t body = size - kChecksumLength;
    return sum32(plain, body) == readBE32(plain + body);
}

}  // namespace

// text_ is declared before schedule_, so it is filled first; the check then reads the member, as
// the parameter has been moved from.
IpapiKey::IpapiKey(std::string key) : text_(std::move(key)), schedule_(checked(text_)) {}

const std::string& IpapiKey::checked(const std::string& key) {
    if (key.size() < kKeyPrefixLength) throw IPAPIError("IPAPI key too short");
    return key;
}

Bytes buildIpapiMessage(const std::string& key, const Bytes& frameBytes) {
    return buildIpapiMessage(IpapiKey(key), frameBytes);
}

std::optional<Bytes> parseIpapiMessage(const std::string& key, const Bytes& bytes) {
    return parseIpapiMessage(IpapiKey(key), bytes);
}

Bytes buildIpapiMessage(const IpapiKey& key, const Bytes& frameBytes) {
    const size_t blockSize = kKeyPrefixLength + frameBytes.size() + kChecksumLength;
    // The length field has 16 bits. Eight bytes go to prefix and checksum, so the longest frame is
    // 65527 bytes.
    if (blockSize > 0xFFFF)
        throw IPAPIError("Frame of " + std::to_string(frameBytes.size()) +
                         " bytes does not fit one IPAPI message");
    // The whole message in one buffer: header, then the plain block, enciphered where it lies.
    Bytes message;
    message.reserve(IPAPI_HEADER_LENGTH + blockSize);
    message.insert(message.end(), IPAPI_MAGIC.begin(), IPAPI_MAGIC.end());
    // High byte first: a 10-byte frame makes a block of 18, sent as 00 12.
    message.push_back(static_cast<uint8_t>(blockSize >> 8));
    message.push_back(static_cast<uint8_t>(blockSize & 0xFF));
    message.insert(message.end(), key.text().begin(), key.text().begin() + kKeyPrefixLength);
    message.insert(message.end(), frameBytes.begin(), frameBytes.end());
    const uint32_t sum = sum32(message.data() + IPAPI_HEADER_LENGTH, blockSize - kChecksumLength);
    for (size_t n = 0; n < kChecksumLength; ++n) message.push_back(static_cast<uint8_t>(sum >> (24 - 8 * n)));
    // Taken only after the last push_back, since growing a vector can move its storage.
    uint8_t* block = message.data() + IPAPI_HEADER_LENGTH;
    RC4(key.schedule()).apply(block, blockSize);

    // Deciphering again with a fresh state must give back exactly this frame.
    Bytes check(block, block + blockSize);
    RC4(key.schedule()).apply(check.data(), check.size());
    if (!plainBlockValid(check.data(), check.size(), key.text()) ||
        !std::equal(frameBytes.begin(), frameBytes.end(), check.begin() + kKeyPrefixLength)) {
        logger().warning("Payload encryption reverse verification failed.");
        throw IPAPIError("Payload encryption reverse verification failed.");
    }
    return message;
}

std::optional<Bytes> parseIpapiMessage(const IpapiKey& key, const Bytes& bytes) {
    if (bytes.size() < IPAPI_MAGIC.size() ||
        !std::equal(IPAPI_MAGIC.begin(), IPAPI_MAGIC.end(), bytes.begin()))
        throw IPAPIError("Invalid KVBUS message");
    if (bytes.size() < IPAPI_HEADER_LENGTH) throw IPAPIError("Incomplete KVBUS message");
    const size_t n = (size_t(bytes[4]) << 8) | bytes[5];
    if (n < kMinBlockLength) throw IPAPIError("Invalid message length");
    // Cannot underflow after the header check above. Bytes beyond the block are allowed and
    // ignored.
    if (bytes.size() - IPAPI_HEADER_LENGTH < n) throw IPAPIError("Incomplete KVBUS message");
    // Deciphered in one copy, which then becomes the frame.
    Bytes plain(bytes.begin() + IPAPI_HEADER_LENGTH, bytes.begin() + IPAPI_HEADER_LENGTH + n);
    RC4(key.schedule()).apply(plain.data(), plain.size());
    if (!plainBlockValid(plain.data(), plain.size(), key.text())) return std::nullopt;
    plain.resize(plain.size() - kChecksumLength);
    plain.erase(plain.begin(), plain.begin() + kKeyPrefixLength);
    return plain;
}

std::optional<size_t> findIpapiMagic(const Bytes& bytes, size_t from) {
    if (bytes.size() < IPAPI_MAGIC.size()) return std::nullopt;
    // Clamping keeps a start beyond the end from forming an invalid iterator.
    auto it = std::search(bytes.begin() + std::min(from, bytes.size()), bytes.end(), IPAPI_MAGIC.begin(),
                          IPAPI_MAGIC.end());
    if (it == bytes.end()) return std::nullopt;
    return static_cast<size_t>(it - bytes.begin());
}

}  // namespace hlapi
