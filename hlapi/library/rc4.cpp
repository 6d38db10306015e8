/*
 * Implements the RC4 stream cipher in two stages: RC4Key mixes the key into a permutation, and RC4
 * walks that permutation to produce the keystream. Data is XORed with the keystream, so the same
 * call encrypts and decrypts. An RC4 object keeps its position between calls, so successive pieces
 * must be processed in stream order.
 */
#include "hlapi/library/rc4.h"

#include <stdexcept>
#include <utility>

namespace hlapi {

RC4Key::RC4Key(const uint8_t* key, size_t keyLength) {
    if (key == nullptr || keyLength == 0) throw std::invalid_argument("RC4 key must not be empty");
    for (size_t n = 0; n < state_.size(); ++n) state_[n] = static_cast<uint8_t>(n);
    uint8_t j = 0;
    for (size_t n = 0; n < state_.size(); ++n) {
        // Short keys repeat through the modulo, and the cast wraps j at 256.
        j = static_cast<uint8_t>(j + state_[n] + key[n % keyLength]);
        std::swap(state_[n], state_[j]);
    }
}

RC4Key::RC4Key(std::string_view key) : RC4Key(reinterpret_cast<const uint8_t*>(key.data()), key.size()) {}

RC4::RC4(const uint8_t* key, size_t keyLength) : RC4(RC4Key(key, keyLength)) {}

RC4::RC4(std::string_view key) : RC4(RC4Key(key)) {}

void RC4::apply(uint8_t* data, size_t length) {
    for (size_t n = 0; n < length; ++n) {
        i_ = static_cast<uint8_t>(i_ + 1);
        j_ = static_cast<uint8_t>(j_ + state_[i_]);
        std::swap(state_[i_], state_[j_]);
        data[n] ^= state_[static_cast<uint8_t>(state_[i_] + state_[j_])];
    }
}

std::vector<uint8_t> RC4::process(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(data);
    apply(out.data(), out.size());
    return out;
}

std::vector<uint8_t> rc4Crypt(std::string_view key, const std::vector<uint8_t>& data) {
    return rc4Crypt(RC4Key(key), data);
}

std::vector<uint8_t> rc4Crypt(const RC4Key& schedule, const std::vector<uint8_t>& data) {
    // A fresh cipher per call restarts the keystream and leaves the schedule reusable.
    RC4 cipher(schedule);
    return cipher.process(data);
}

}  // namespace hlapi
