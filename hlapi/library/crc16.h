#pragma once
// CRC-16/CCITT-FALSE (also catalogued as CRC-16/IBM-3740): polynomial 0x1021, initial value
// 0xFFFF, no reflection, no final XOR. Check value over "123456789" is 0x29B1.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hlapi {

inline constexpr uint16_t CRC16_CCITT_FALSE_INIT = 0xFFFF;

uint16_t crc16CcittFalse(const uint8_t* data, size_t length);
// Goes on from the CRC of the bytes before (CRC16_CCITT_FALSE_INIT for none), so that a long
// input can be taken in pieces.
uint16_t crc16CcittFalse(uint16_t crc, const uint8_t* data, size_t length);
uint16_t crc16CcittFalse(const std::vector<uint8_t>& data);
uint16_t crc16CcittFalse(std::string_view text);

}  // namespace hlapi
