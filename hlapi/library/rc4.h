#pragma once
// ARCFOUR stream cipher. IPAPI enciphers every message with a fresh state made from the
// session key: the key schedule (RC4Key) is computed once per key, and each message's cipher
// starts from a copy of it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hlapi {

// The state after key scheduling over the 256 state bytes; the key must not be empty.
class RC4Key {
public:
    RC4Key(const uint8_t* key, size_t keyLength);
    explicit RC4Key(std::string_view key);

private:
    friend class RC4;
    std::array<uint8_t, 256> state_{};
};

class RC4 {
public:
    // Key scheduling, then the keystream from its start.
    RC4(const uint8_t* key, size_t keyLength);
    explicit RC4(std::string_view key);
    // The keystream from its start for a key scheduled before (a copy of its state).
    explicit RC4(const RC4Key& schedule) : state_(schedule.state_) {}

    // XORs the next keystream bytes into data (enciphering and deciphering are the same).
    void apply(uint8_t* data, size_t length);
    std::vector<uint8_t> process(const std::vector<uint8_t>& data);

private:
    std::array<uint8_t, 256> state_{};
    uint8_t i_ = 0;
    uint8_t j_ = 0;
};

// One-shot: a fresh state from key, applied to data.
std::vector<uint8_t> rc4Crypt(std::string_view key, const std::vector<uint8_t>& data);
std::vector<uint8_t> rc4Crypt(const RC4Key& schedule, const std::vector<uint8_t>& data);

}  // namespace hlapi
