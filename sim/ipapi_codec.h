#pragma once
// The device side of the IPAPI wire format, written independently of the client's codec: taking
// request messages apart and building reply frames and messages.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/master.h"

namespace kvst::sim::ipapi {

inline constexpr uint8_t STX = 0x02, ETX = 0x03, ACK = 0x06, NAK = 0x15;
inline constexpr uint8_t READ = 0x01, READ_EXT = 0x02, WRITE = 0x10, WRITE_EXT = 0x11, SETADDRESS = 0x20,
                         BRSCAN = 0x90, BRSTATUS = 0x91, DISPLAYON = 0x80, DISPLAYOFF = 0x81, BRWRITE = 0xA0,
                         BRWRITE_EXT = 0xA1;

// "KAPI", big-endian length, then RC4(key) over: key[0..4], frame, 32-bit big-endian byte sum.
Bytes buildMessage(const std::string& key, const Bytes& frame);
// The enciphered block of a message deciphered and checked; no value when the key prefix or
// the checksum is wrong (or the block is shorter than 8 bytes).
std::optional<Bytes> openBlock(const std::string& key, const Bytes& block);

// Collects received bytes and cuts complete messages out of them; bytes before the magic are
// dropped.
class MessageAssembler {
public:
    void feed(const uint8_t* data, size_t size);
    // The next complete message (magic, length, block), or no value until more bytes arrive.
    std::optional<Bytes> next();

private:
    Bytes buffer_;
};

// Reads the fields of a request frame into the record (command, unit, transaction, start,
// length, data, hardware id, new address, frameOk, crcOk).
void parseRequest(const Bytes& frame, ReceivedFrame& out);

// A frame: start byte, command, the middle bytes, CRC (little-endian) and end byte.
Bytes frame(uint8_t startByte, uint8_t command, const Bytes& middle);

void putU16(Bytes& out, uint16_t value);
Bytes hardwareIdBytes(const std::array<uint16_t, 3>& id);

}  // namespace kvst::sim::ipapi
