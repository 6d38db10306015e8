#include "hlapi/managers/firmware_image.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "hlapi/library/crc16.h"
#include "hlapi/managers/firmware_files.h"

namespace hlapi {

namespace fs = std::filesystem;

namespace {

// Reading pieces: small enough to keep memory flat, large enough to read quickly.
constexpr size_t READ_PIECE = 64 * 1024;

std::string hex(uint64_t value, int digits) {
    char text[20];
    std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// What differs between the sums of the bytes and the fields of the name; no value when nothing.
std::optional<std::string> sumsFault(const std::string& path, const FirmwareImageSums& sums) {
    const std::optional<FirmwareFileName> name = matchFirmwareFileName(fs::path(path).filename().string());
    if (!name) return path + ": the name is not in the firmware name format";
    std::string differs;
    if (sums.checksum() != name->checksum)
        differs +=
            "checksum of the bytes " + hex(sums.checksum(), 8) + ", the name says " + hex(name->checksum, 8);
    if (sums.crc() != name->crc)
        differs += (differs.empty() ? "" : "; ") + std::string("CRC of the bytes ") + hex(sums.crc(), 4) +
                   ", the name says " + hex(name->crc, 4);
    if (differs.empty()) return std::nullopt;
    return path + ": " + differs;
}

}  // namespace

void FirmwareImageSums::add(const uint8_t* data, size_t length) {
    for (size_t n = 0; n < length; ++n) checksum_ += data[n];
    crc_ = crc16CcittFalse(crc_, data, length);
}

std::optional<std::string> firmwareSizeFault(const std::string& path, uint64_t size) {
    if (size == 0) return path + ": the file is empty";
    if (size > MAX_FIRMWARE_IMAGE_BYTES)
        return path + ": " + std::to_string(size) + " bytes, more than the " +
               std::to_string(MAX_FIRMWARE_IMAGE_BYTES) + " bytes (" + std::to_string(MAX_FIRMWARE_BLOCKS) +
               " blocks) an update can carry";
    return std::nullopt;
}

std::optional<std::string> checkFirmwareImage(const std::string& path) {
    if (!matchFirmwareFileName(fs::path(path).filename().string()))
        return path + ": the name is not in the firmware name format";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return path + ": not a readable file";
    const uint64_t size = fs::file_size(path, ec);
    if (ec) return path + ": " + ec.message();
    if (auto fault = firmwareSizeFault(path, size)) return fault;

    std::ifstream file(path, std::ios::binary);
    if (!file) return path + ": cannot be opened";
    FirmwareImageSums sums;
    std::vector<char> piece(READ_PIECE);
    uint64_t read = 0;
    while (file) {
        file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<size_t>(file.gcount());
        sums.add(reinterpret_cast<const uint8_t*>(piece.data()), got);
        read += got;
        // A file that grows while it is read is not the file that was measured.
        if (read > size) return path + ": the file changed while it was read";
    }
    if (file.bad()) return path + ": cannot be read";
    if (read != size) return path + ": the file changed while it was read";
    return sumsFault(path, sums);
}

std::optional<std::string> checkFirmwareBlocks(const std::string& path,
                                               const std::vector<std::vector<uint8_t>>& blocks) {
    uint64_t size = 0;
    FirmwareImageSums sums;
    for (const auto& block : blocks) {
        size += block.size();
        sums.add(block);
    }
    if (auto fault = firmwareSizeFault(path, size)) return fault;
    return sumsFault(path, sums);
}

}  // namespace hlapi
