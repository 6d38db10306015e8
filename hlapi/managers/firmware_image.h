#pragma once
// The bytes of a firmware image against what its file name promises. A unit verifies a received
// image against the checksum and CRC of its header, which come from the file name; an image whose
// bytes do not match would be refused at best and is never sent from here. The checks run before
// any traffic: the size from the file system alone (an empty file, or one with more blocks than a
// header can announce, is refused without being read), then the bytes, read in pieces so that
// the memory used does not grow with the file.
//
// Checksum: the sum of all bytes modulo 2^32. CRC: CRC-16/CCITT-FALSE over all bytes (the zero
// padding of the last block is not part of it). The packaged images are named that way.
//
// Stateless; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hlapi {

// A firmware block carries 256 bytes of the image.
inline constexpr size_t FIRMWARE_BLOCK_BYTES = 256;
// The header announces the block count in 16 bits.
inline constexpr uint64_t MAX_FIRMWARE_BLOCKS = 0xFFFF;
inline constexpr uint64_t MAX_FIRMWARE_IMAGE_BYTES = MAX_FIRMWARE_BLOCKS * FIRMWARE_BLOCK_BYTES;

// Checksum and CRC of an image, taken in pieces.
class FirmwareImageSums {
public:
    void add(const uint8_t* data, size_t length);
    void add(const std::vector<uint8_t>& data) { add(data.data(), data.size()); }
    uint32_t checksum() const { return checksum_; }
    uint16_t crc() const { return crc_; }

private:
    uint32_t checksum_ = 0;
    uint16_t crc_ = 0xFFFF;
};

// Why an image of `size` bytes cannot be sent: "<path>: the file is empty" or "<path>: N bytes,
// more than the M bytes (65535 blocks) an update can carry"; no value when the size is fine.
std::optional<std::string> firmwareSizeFault(const std::string& path, uint64_t size);

// Why the file at path cannot be sent, naming the file and what differs ("checksum of the bytes
// 0004EE47, the name says 0004EE46"); no value when it can. Checks, in this order: the name
// format, a regular file, its size (not read beyond that), its bytes against the name's
// checksum and CRC.
std::optional<std::string> checkFirmwareImage(const std::string& path);

// The same check over an image already read as blocks of FIRMWARE_BLOCK_BYTES (the last may be
// shorter): what an updater sends is checked once more right before it goes out.
std::optional<std::string> checkFirmwareBlocks(const std::string& path,
                                               const std::vector<std::vector<uint8_t>>& blocks);

}  // namespace hlapi
