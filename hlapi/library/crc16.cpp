#include "hlapi/library/crc16.h"

namespace hlapi {

uint16_t crc16CcittFalse(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t n = 0; n < length; ++n) {
        crc ^= static_cast<uint16_t>(data[n]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint16_t crc16CcittFalse(const std::vector<uint8_t>& data) {
    return crc16CcittFalse(data.data(), data.size());
}

uint16_t crc16CcittFalse(std::string_view text) {
    return crc16CcittFalse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace hlapi
