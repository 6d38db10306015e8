#include "hlapi/library/crc16.h"

#include <array>

namespace hlapi {

namespace {

// The CRC of each byte value on its own, shifted into the high byte: one look-up per byte
// instead of eight shifts.
constexpr std::array<uint16_t, 256> makeTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = makeTable();

}  // namespace

uint16_t crc16CcittFalse(const uint8_t* data, size_t length) {
    return crc16CcittFalse(CRC16_CCITT_FALSE_INIT, data, length);
}

uint16_t crc16CcittFalse(uint16_t crc, const uint8_t* data, size_t length) {
    for (size_t n = 0; n < length; ++n)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[static_cast<uint8_t>((crc >> 8) ^ data[n])]);
    return crc;
}

uint16_t crc16CcittFalse(const std::vector<uint8_t>& data) {
    return crc16CcittFalse(data.data(), data.size());
}

uint16_t crc16CcittFalse(std::string_view text) {
    return crc16CcittFalse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace hlapi
