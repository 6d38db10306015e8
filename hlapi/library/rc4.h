#pragma once
// ARCFOUR stream cipher. IPAPI enciphers every message with a fresh state made from the
// session key, so the state object is cheap to build and is used for one message only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hlapi {

class RC4 {
public:
    // Key scheduling over the 256 state bytes; the key must not be empty.
    RC4(const uint8_t* key, size_t keyLength);
    explicit RC4(std::string_view key);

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

}  // namespace hlapi
