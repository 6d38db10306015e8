#include "hlapi/managers/firmware_files.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "hlapi/data_folders.h"
#include "hlapi/text.h"
#include "hlapi/value.h"

namespace hlapi {

namespace fs = std::filesystem;

namespace {

// The name format is matched by hand rather than by std::regex: the library's regex engine
// recurses once per character of the free extra text, so a long enough name would exhaust the
// stack. The separator and the extra text take any character but a line break.
constexpr std::string_view FAMILIES[] = {"KVFW-", "ZQFW-"};
constexpr std::string_view ENDING = ".bin";
// Family, 4 version digits and "-", 8 checksum digits and "-", 4 CRC digits, one separator.
constexpr size_t EXTRA_START = 24;

bool isLineBreak(char c) {
    return c == '\n' || c == '\r';
}

bool allOf(std::string_view text, bool (*test)(char)) {
    return std::all_of(text.begin(), text.end(), test);
}

bool isDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string baseNameOf(const std::string& path) {
    return fs::path(path).filename().string();
}

// The name check has already checked the digits, so these conversions cannot fail or overflow.
template <typename T>
T readNumber(std::string_view digits, int base) {
    T out{};
    std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
    return out;
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A decimal integer text as a version; a number too large for 64 bits still has a definite
// generation, so it is clamped by its sign.
std::optional<int64_t> parseVersionText(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts no plus sign and no minus for an
    // unsigned type. Only one is removed, so "+-5" fails the digit test below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign or blank text ends here as empty. With only digits left, the conversion below
    // can fail in one way, by being too large.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    (void)end;
    // On overflow from_chars leaves magnitude at 0, so the error code has to be tested as well as
    // the value. The text "-9223372036854775808" also lands here, its magnitude being one above
    // INT64_MAX, and the clamp gives exactly that number.
    if (ec == std::errc::result_out_of_range || magnitude > static_cast<uint64_t>(INT64_MAX))
        return negative ? INT64_MIN : INT64_MAX;
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

std::optional<FirmwareFileName> matchFirmwareFileName(std::string_view baseName) {
    // At least 24 + 4 = 28 characters are required, which keeps every fixed offset below inside
    // the name and stops the ending from overlapping the fixed fields.
    if (baseName.size() < EXTRA_START + ENDING.size()) return std::nullopt;
    const std::string_view family = baseName.substr(0, 5);
    if (std::none_of(std::begin(FAMILIES), std::end(FAMILIES),
                     [&](std::string_view f) { return equalsIgnoringAsciiCase(family, f); }))
        return std::nullopt;
    const std::string_view version = baseName.substr(5, 4), checksum = baseName.substr(10, 8),
                           crc = baseName.substr(19, 4);
    // What lies between the separator and the ending. KVFW-0150-0059CC9D-EB3A_Firmware.bin has 36
    // characters, so this takes 36 - 24 - 4 = 8 from index 24: "Firmware".
    const std::string_view extra =
        baseName.substr(EXTRA_START, baseName.size() - EXTRA_START - ENDING.size());
    if (!allOf(version, isDecimalDigit) || baseName[9] != '-' || !allOf(checksum, isHexDigit) ||
        baseName[18] != '-' || !allOf(crc, isHexDigit) || isLineBreak(baseName[23]) ||
        std::any_of(extra.begin(), extra.end(), isLineBreak) ||
        !equalsIgnoringAsciiCase(baseName.substr(baseName.size() - ENDING.size()), ENDING))
        return std::nullopt;
    FirmwareFileName fields;
    // Leading zeros are no octal mark here, since the base is given: "0150" becomes 150, and the
    // CRC "EB3A" becomes 60218.
    fields.version = readNumber<int>(version, 10);
    fields.checksum = readNumber<uint32_t>(checksum, 16);
    fields.crc = readNumber<uint16_t>(crc, 16);
    fields.extra = std::string(extra);
    return fields;
}

NoRegexMatchException::NoRegexMatchException(std::string fileName)
    : std::runtime_error("Failed to parse"), fileName_(std::move(fileName)) {}

BinFileNameFields parseBinFileName(const std::string& name) {
    std::optional<FirmwareFileName> fields = matchFirmwareFileName(baseNameOf(name));
    // The exception carries the name as the caller gave it, folder included, not just the base
    // name that was matched.
    if (!fields) throw NoRegexMatchException(name);
    return {fields->version, fields->checksum, fields->crc};
}

std::optional<FirmwareDescriptor> parseFirmwareFile(const std::string& path) {
    std::optional<FirmwareFileName> fields = matchFirmwareFileName(baseNameOf(path));
    if (!fields) return std::nullopt;
    return FirmwareDescriptor{fields->version, std::move(fields->extra), path};
}

std::optional<uint64_t> productionListNumber(std::string_view extra) {
    size_t first = extra.find("PL");
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view piece = extra.substr(first + 2);
    // Without a second "PL", find returns npos and substr keeps the whole rest. "12PL34PL56"
    // leaves "34". The search is case-sensitive, unlike the file name match.
    piece = piece.substr(0, piece.find("PL"));
    if (piece.empty() ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    (void)end;
    // The piece is known to be all digits, so an error here means a number beyond 64 bits.
    if (ec != std::errc()) return std::nullopt;
    return number;
}

namespace {

// One step of the newest-image choice.
bool replacesChoice(const FirmwareDescriptor& candidate, const FirmwareDescriptor& current) {
    // The production-list numbers count only between equal versions: 270 beats 150 whatever their
    // extra texts say.
    if (candidate.version != current.version) return candidate.version > current.version;
    std::optional<uint64_t> candidateNumber = productionListNumber(candidate.extra);
    std::optional<uint64_t> currentNumber = productionListNumber(current.extra);
    // A missing number on either side keeps the current choice. At equal versions "PL3210"
    // replaces "PL3205", but "Firmware" replaces neither.
    return candidateNumber && currentNumber && *candidateNumber > *currentNumber;
}

// The starting point of the search, returned unchanged when no candidate beats it. Its empty path
// tells that case apart from a real image. A candidate of version 0 needs a production-list number
// above 0 to replace it.
const FirmwareDescriptor NO_FIRMWARE{0, "PL0000", ""};

}  // namespace

FirmwareDescriptor latestFWVersion(const std::vector<FirmwareDescriptor>& firmwares) {
    FirmwareDescriptor current = NO_FIRMWARE;
    for (const FirmwareDescriptor& candidate : firmwares)
        if (replacesChoice(candidate, current)) current = candidate;
    return current;
}

std::optional<FirmwareDescriptor> latestFWVersion(const Value& firmwares) {
    if (!firmwares.is_array()) return std::nullopt;
    // An empty array, or one without a usable element, therefore yields this placeholder rather
    // than no value.
    FirmwareDescriptor current = NO_FIRMWARE;
    for (const Value& element : firmwares) {
        std::optional<FirmwareDescriptor> candidate = firmwareDescriptorFromValue(element);
        if (candidate && replacesChoice(*candidate, current)) current = std::move(*candidate);
    }
    return current;
}

Value firmwareDescriptorToValue(const FirmwareDescriptor& descriptor) {
    return Value::array({descriptor.version, descriptor.extra, descriptor.path});
}

std::optional<FirmwareDescriptor> firmwareDescriptorFromValue(const Value& value) {
    if (!value.is_array() || value.size() != 3) return std::nullopt;
    const Value& version = value[0];
    // is_number_integer holds for signed and unsigned storage alike, but a real such as 270.0 is
    // refused. The range test that follows reads each storage type in its own width, so a huge
    // unsigned number cannot wrap into range.
    if (!version.is_number_integer() || !value[1].is_string() || !value[2].is_string()) return std::nullopt;
    // A version has four digits in a file name; anything beyond int is no descriptor of ours.
    if (version.is_number_unsigned()
            ? version.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)
            : (version.get<int64_t>() > INT32_MAX || version.get<int64_t>() < INT32_MIN))
        return std::nullopt;
    return FirmwareDescriptor{version.get<int>(), value[1].get<std::string>(), value[2].get<std::string>()};
}

std::string firmwareToGeneration(int64_t version) {
    return version > 200 ? GENERATION_HYBRID : GENERATION_CLASSIC;
}

std::optional<std::string> firmwareToGeneration(const Value& version) {
    // Must come before the general integer test, which unsigned numbers pass too: read as int64_t,
    // a value of 2^63 or more would turn negative and count as classic.
    if (version.is_number_unsigned())
        return std::string(version.get<uint64_t>() > 200 ? GENERATION_HYBRID : GENERATION_CLASSIC);
    if (version.is_number_integer()) return firmwareToGeneration(version.get<int64_t>());
    if (version.is_number_float()) {
        double d = version.get<double>();
        // Infinity and NaN have no integer part to compare.
        if (!std::isfinite(d)) return std::nullopt;
        // Its integer part, toward zero: 200.7 is 200, classic.
        return std::string(std::trunc(d) > 200 ? GENERATION_HYBRID : GENERATION_CLASSIC);
    }
    if (version.is_string()) {
        // " +270 " gives 270 and so hybrid, while "270.5" has a non-digit and gives no value.
        std::optional<int64_t> parsed = parseVersionText(version.get_ref<const std::string&>());
        if (!parsed) return std::nullopt;
        return firmwareToGeneration(*parsed);
    }
    return std::nullopt;
}

fs::path packagedFirmwareFolder() {
    std::error_code ec;
    fs::path found = findDataEntry("firmware");
    if (!found.empty() && fs::is_directory(found, ec)) return found;
    return installedDataFolder() / "firmware";
}

PackagedFirmware get_packaged_firmware_binaries(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A folder that cannot be opened yields the end iterator at once. An error while advancing
    // stops the loop, and the files found up to then are kept.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec so that one entry whose type cannot be read is skipped instead of
        // ending the scan.
        std::error_code typeError;
        if (it->is_regular_file(typeError)) files.push_back(it->path());
    }
    // Folder listings come in no fixed order on every platform; the file name order is the
    // same everywhere and puts the images by family and version.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    PackagedFirmware packaged;
    for (const fs::path& file : files) {
        std::optional<FirmwareDescriptor> descriptor = parseFirmwareFile(file.string());
        if (!descriptor) continue;
        (descriptor->version < 200 ? packaged.classic : packaged.hybrid).push_back(std::move(*descriptor));
    }
    return packaged;
}

PackagedFirmware get_packaged_firmware_binaries() {
    return get_packaged_firmware_binaries(packagedFirmwareFolder());
}

}  // namespace hlapi
