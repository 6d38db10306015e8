#pragma once
// Firmware images for tests: bytes of a recognisable pattern, written under a name in the
// firmware name format that carries their true checksum (sum of the bytes modulo 2^32) and CRC
// (CRC-16/CCITT-FALSE), as the packaged images are named. The sums are computed here, not by the
// library's own image check, so that a fault there cannot name the images it then accepts.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hlapi/library/crc16.h"

namespace kvst::testing {

inline std::vector<uint8_t> patternBytes(size_t size, unsigned seed = 31) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * seed + i / 256) & 0xFF);
    return bytes;
}

// "KVFW-0270-0012AB34-C0DE-<tail>.bin" with the checksum and CRC of bytes.
inline std::string firmwareImageName(int version, const std::vector<uint8_t>& bytes,
                                     const std::string& tail) {
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    char stem[40];
    std::snprintf(stem, sizeof stem, "KVFW-%04d-%08X-%04X-", version, static_cast<unsigned>(sum),
                  static_cast<unsigned>(hlapi::crc16CcittFalse(bytes)));
    return stem + tail + ".bin";
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes the bytes into dir under their true name; the path.
inline std::string writeFirmwareImage(const std::filesystem::path& dir, int version,
                                      const std::vector<uint8_t>& bytes, const std::string& tail = "test") {
    const auto path = dir / firmwareImageName(version, bytes, tail);
    writeBytes(path, bytes);
    return path.string();
}

}  // namespace kvst::testing
