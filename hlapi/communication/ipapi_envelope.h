#pragma once
// The IPAPI message envelope around KVBUS frames, without a session: what IPAPIProtocol sends
// and reads, and what the envelope tests and the frame fuzz target take apart.
//
// Envelope: "KAPI", the block length N (big-endian 16 bit), then N enciphered bytes. The plain
// block is the first four key characters, the frame, and the 32-bit big-endian sum of those
// bytes. Each message, either way, starts a fresh RC4 state from the key.
//
// Stateless; an IpapiKey is not changed after it is made, so all of it is safe from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hlapi/library/rc4.h"

namespace hlapi {

using Bytes = std::vector<uint8_t>;

// A failure of the protocol itself (envelope, closed socket); socket failures come as
// SocketError / SocketTimeout.
class IPAPIError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::array<uint8_t, 4> IPAPI_MAGIC = {'K', 'A', 'P', 'I'};
// The magic and the 16-bit block length.
inline constexpr size_t IPAPI_HEADER_LENGTH = 6;

// An IPAPI key with its RC4 key schedule, computed once: every message starts a fresh cipher
// state from a copy of it. Throws IPAPIError for a key shorter than the 4-byte prefix.
class IpapiKey {
public:
    explicit IpapiKey(std::string key);
    const std::string& text() const { return text_; }
    const RC4Key& schedule() const { return schedule_; }

private:
    static const std::string& checked(const std::string& key);
    std::string text_;
    RC4Key schedule_;
};

// The envelope on its own (the session's members use these with its key). key: 16 characters.
// buildIpapiMessage throws IPAPIError when the frame is too long or the check after
// enciphering fails; parseIpapiMessage behaves as IPAPIProtocol::parse_message. The forms
// taking the key as text schedule it on every call.
Bytes buildIpapiMessage(const IpapiKey& key, const Bytes& frameBytes);
std::optional<Bytes> parseIpapiMessage(const IpapiKey& key, const Bytes& bytes);
Bytes buildIpapiMessage(const std::string& key, const Bytes& frameBytes);
std::optional<Bytes> parseIpapiMessage(const std::string& key, const Bytes& bytes);

// Position of the first magic at or after from.
std::optional<size_t> findIpapiMagic(const Bytes& bytes, size_t from = 0);

}  // namespace hlapi
