#pragma once
// Firmware image files: the file name format that carries version, checksum and CRC, the
// firmware descriptor read from a name, the choice of the newest image, the generation of a
// version, and the images packaged with the application.
//
// Name format, letter case ignored: family "KVFW-" or "ZQFW-", four decimal digits of version
// and "-", eight hexadecimal digits of checksum and "-", four hexadecimal digits of CRC, any one
// separator character, free extra text (possibly empty), and ".bin" at the end, for example
// KVFW-0270-02E1EEC0-DA75-230213PL3205_PL3205.bin or KVFW-0150-0059CC9D-EB3A_Firmware.bin.
// The checksum and CRC are only read from the name and handed to the target; the images
// themselves are never checked here.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hlapi {

// Same alias as hlapi/value.h; the forward declaration keeps json.hpp out of this header.
using Value = nlohmann::ordered_json;

// (version, extra text, path) of one image, as the update planning and the firmware dialog
// carry it.
struct FirmwareDescriptor {
    int version = 0;
    std::string extra;
    std::string path;

    bool operator==(const FirmwareDescriptor&) const = default;
};

// Every field of a firmware file name.
struct FirmwareFileName {
    int version = 0;
    uint32_t checksum = 0;
    uint16_t crc = 0;
    std::string extra;
};

// The fields of a base name (no folder) in the name format; no value when it does not match.
std::optional<FirmwareFileName> matchFirmwareFileName(std::string_view baseName);

// The failure for a firmware file name that does not match the format; its text is
// "Failed to parse", the offending name is kept beside it.
class NoRegexMatchException : public std::runtime_error {
public:
    explicit NoRegexMatchException(std::string fileName);
    const std::string& fileName() const { return fileName_; }

private:
    std::string fileName_;
};

// Version, checksum and CRC of an image for its firmware header.
struct BinFileNameFields {
    int version = 0;
    uint32_t checksum = 0;
    uint16_t crc = 0;

    bool operator==(const BinFileNameFields&) const = default;
};

// Reads the base name of name (a folder in front is ignored). Throws NoRegexMatchException
// when it does not match the name format.
BinFileNameFields parseBinFileName(const std::string& name);

// The descriptor of a file, read from its base name, with the path as given; no value when the
// name does not match.
std::optional<FirmwareDescriptor> parseFirmwareFile(const std::string& path);

// The decimal number between the first "PL" of an extra text and the next "PL" (or the end):
// "230213PL3205" gives 3205. No value without a "PL", when that piece is not all decimal
// digits (as in "230213PL3205_PL3205", where the piece is "3205_"), or when it does not fit
// 64 bits.
std::optional<uint64_t> productionListNumber(std::string_view extra);

// The newest descriptor: a higher version wins; of equal versions a later one wins only with a
// greater production-list number (both numbers must exist), so on a tie the earlier stays.
// (0, "PL0000", no path) for an empty sequence.
FirmwareDescriptor latestFWVersion(const std::vector<FirmwareDescriptor>& firmwares);
// The same over a sequence of descriptor values (see firmwareDescriptorFromValue); elements
// that are no descriptor are passed over. No value when firmwares is not a sequence.
std::optional<FirmwareDescriptor> latestFWVersion(const Value& firmwares);

// [version, extra, path], the form a descriptor takes in a device entry's "args" under "fw".
Value firmwareDescriptorToValue(const FirmwareDescriptor& descriptor);
// Reads [version, extra, path] (an integer and two texts); no value for anything else.
std::optional<FirmwareDescriptor> firmwareDescriptorFromValue(const Value& value);

inline constexpr const char* GENERATION_HYBRID = "hybrid";
inline constexpr const char* GENERATION_CLASSIC = "classic";

// "hybrid" above 200, "classic" for 200 and below.
std::string firmwareToGeneration(int64_t version);
// The same for a version given as an integer, a real (its integer part) or a decimal text
// (spaces around and a sign allowed); no value for anything else, such as a text with letters.
std::optional<std::string> firmwareToGeneration(const Value& version);

// The packaged images by generation, each in file name order. Here the split is at 200 itself:
// a version of exactly 200 would count as hybrid (no packaged image has it).
struct PackagedFirmware {
    std::vector<FirmwareDescriptor> classic;
    std::vector<FirmwareDescriptor> hybrid;
};

// The folder "firmware" of the data files (data_folders.h); when no data folder has one, the
// place an installation keeps it, so that a message can name it.
std::filesystem::path packagedFirmwareFolder();

// The descriptors (with full paths) of the files in the folder whose names match the format;
// other files and sub-folders are passed over, and a missing folder gives two empty lists.
PackagedFirmware get_packaged_firmware_binaries(const std::filesystem::path& folder);
PackagedFirmware get_packaged_firmware_binaries();

}  // namespace hlapi
