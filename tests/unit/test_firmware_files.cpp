// Firmware image files: the name format, descriptors, the newest-image choice, generations,
// and the images packaged in firmware/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "hlapi/library/crc16.h"
#include "hlapi/managers/firmware_files.h"
#include "hlapi/value.h"

using namespace hlapi;
namespace fs = std::filesystem;

namespace {

const char* const NAME_270 = "KVFW-0270-02E1EEC0-DA75-230213PL3205_PL3205.bin";
const char* const NAME_150 = "KVFW-0150-0059CC9D-EB3A_Firmware.bin";

// The path defaults to empty so that fw(0, "PL0000") equals the start value that latestFWVersion
// returns when it has nothing to choose from.
FirmwareDescriptor fw(int version, std::string extra, std::string path = "") {
    return FirmwareDescriptor{version, std::move(extra), std::move(path)};
}

}  // namespace

TEST(FirmwareFileName, ParsesTheNameFormat) {
    struct Case {
        const char* path;
        std::optional<FirmwareDescriptor> expected;
    } cases[] = {
        {NAME_270, fw(270, "230213PL3205_PL3205", NAME_270)},
        {NAME_150, fw(150, "Firmware", NAME_150)},
        // Letter case is ignored throughout, the ending included.
        {"kvfw-0270-02e1eec0-da75-230213pl3205.BIN",
         fw(270, "230213pl3205", "kvfw-0270-02e1eec0-da75-230213pl3205.BIN")},
        {"ZQFW-0009-ABCDEF01-00FF_x.bin", fw(9, "x", "ZQFW-0009-ABCDEF01-00FF_x.bin")},
        // The separator is one character of any kind; the extra text may be empty.
        {"KVFW-0252-00000000-0000-.bin", fw(252, "", "KVFW-0252-00000000-0000-.bin")},
        {"KVFW-0252-00000000-0000 build 7.bin", fw(252, "build 7", "KVFW-0252-00000000-0000 build 7.bin")},
        // The folder is not part of the name, and is kept in the descriptor.
        {"/opt/kvst/firmware/KVFW-0150-0059CC9D-EB3A_Firmware.bin",
         fw(150, "Firmware", "/opt/kvst/firmware/KVFW-0150-0059CC9D-EB3A_Firmware.bin")},
        {"/a/KVFW-0150-0059CC9D-EB3A_Firmware.bin/..", std::nullopt},
        // Refused: field lengths, digits, family, separator and ending.
        {"KVFW-270-02E1EEC0-DA75-230213.bin", std::nullopt},
        {"KVFW-00270-02E1EEC0-DA75-230213.bin", std::nullopt},
        {"KVFW-0270-2E1EEC0-DA75-230213PL3205_PL3205.bin", std::nullopt},
        {"KVFW-0270-002E1EEC0-DA75-230213.bin", std::nullopt},
        {"KVFW-0270-02E1EEG0-DA75-230213.bin", std::nullopt},
        {"KVFW-0270-02E1EEC0-DA7-230213.bin", std::nullopt},
        {"KVFW-02A0-02E1EEC0-DA75-230213.bin", std::nullopt},
        {"ABFW-0270-02E1EEC0-DA75-230213.bin", std::nullopt},
        {"KVFW-0150-0059CC9D-EB3A.bin", std::nullopt},
        {"KVFW-0270-02E1EEC0-DA75-230213.bin.txt", std::nullopt},
        {"KVFW-0270-02E1EEC0-DA75-230213.hex", std::nullopt},
        {"xKVFW-0270-02E1EEC0-DA75-230213.bin", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parseFirmwareFile(c.path), c.expected);
    }
}

// The extra text is 1 << 20, or 1,048,576, characters long. A matcher that calls itself once per
// character, as some std::regex implementations do, would need about a million stack frames here.
TEST(FirmwareFileName, AVeryLongNameIsReadWithoutExhaustingTheStack) {
    // A name can come from anywhere a path is typed; its length must not matter.
    const std::string extra(1 << 20, 'x');
    const std::string name = "KVFW-0270-02E1EEC0-DA75-" + extra + ".bin";
    EXPECT_EQ(parseFirmwareFile(name), fw(270, extra, name));
    // The added x turns the ending into .binx, so the name fails only after the whole long text
    // has been passed; refusing must be as cheap in stack as accepting.
    EXPECT_EQ(parseFirmwareFile(name + "x"), std::nullopt);
    // A line break is no part of the extra text.
    EXPECT_EQ(parseFirmwareFile("KVFW-0270-02E1EEC0-DA75-a\nb.bin"), std::nullopt);
}

// The version is the one decimal field: "0270" gives 270, not the 184 it would be as octal, while
// checksum and CRC are read in base 16.
TEST(FirmwareFileName, ChecksumAndCrcAreReadAsHexadecimal) {
    EXPECT_EQ(parseBinFileName(NAME_270), (BinFileNameFields{270, 0x02E1EEC0u, 0xDA75u}));
    EXPECT_EQ(parseBinFileName(std::string("some/folder/") + NAME_150),
              (BinFileNameFields{150, 0x0059CC9Du, 0xEB3Au}));
    // The greatest value of each field: four nines, eight F digits that fill a uint32_t, and a CRC
    // of 0xFFFF written in lower case. The empty extra text does not stop the match.
    EXPECT_EQ(parseBinFileName("ZQFW-9999-FFFFFFFF-ffff-.bin"),
              (BinFileNameFields{9999, 0xFFFFFFFFu, 0xFFFFu}));

    std::optional<FirmwareFileName> fields = matchFirmwareFileName(NAME_270);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->extra, "230213PL3205_PL3205");
}

// parseBinFileName throws where parseFirmwareFile returns an empty optional. The message stays
// fixed and the exception carries the refused name separately, the empty name included.
TEST(FirmwareFileName, ANameOutsideTheFormatIsAFailureNamingIt) {
    for (const char* name : {"KVFW-0270-2E1EEC0-DA75-230213PL3205_PL3205.bin", "firmware.bin", ""}) {
        SCOPED_TRACE(name);
        try {
            parseBinFileName(name);
            FAIL() << "no failure";
        } catch (const NoRegexMatchException& e) {
            EXPECT_STREQ(e.what(), "Failed to parse");
            EXPECT_EQ(e.fileName(), name);
        }
    }
}

// The piece runs from the first PL to the next PL, or to the end of the text, and must be digits
// throughout: "230213PL3205PL9" gives "3205", hence 3205. A sign or a blank is refused, although
// strtoull would accept both, and a value of 2^64 yields no number instead of wrapping or being
// clamped.
TEST(FirmwareProductionList, NumberBetweenTheFirstTwoPLs) {
    struct Case {
        const char* extra;
        std::optional<uint64_t> expected;
    } cases[] = {
        {"230213PL3205", 3205},
        {"PL0000", 0},
        {"230213PL3205PL9", 3205},
        {"230213PL3205_PL3205", std::nullopt},  // the piece is "3205_"
        {"230213PL", std::nullopt},
        {"Firmware", std::nullopt},
        {"", std::nullopt},
        {"230213pl3205", std::nullopt},  // the marker is the capital PL
        {"PL-5", std::nullopt},
        {"PL 5", std::nullopt},
        {"PL18446744073709551615", UINT64_MAX},
        {"PL18446744073709551616", std::nullopt},  // too large for any number kept here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        EXPECT_EQ(productionListNumber(c.extra), c.expected);
    }
}

// The search starts from fw(0, "PL0000") and replaces the best so far only for a greater version,
// or for an equal version when both production list numbers can be read and the new one is
// greater. List order therefore decides ties and unreadable numbers. Version 0 with PL0001 beats
// the start value because 1 is greater than 0, while -5 is below 0 and leaves the start value as
// the result.
TEST(FirmwareLatest, NewestVersionThenGreaterProductionListNumber) {
    struct Case {
        const char* name;
        std::vector<FirmwareDescriptor> firmwares;
        FirmwareDescriptor expected;
    } cases[] = {
        {"empty", {}, fw(0, "PL0000")},
        {"packaged set",
         {fw(150, "Firmware", "a"), fw(250, "x", "b"), fw(270, "230213PL3205_PL3205", "c"),
          fw(262, "y", "d")},
         fw(270, "230213PL3205_PL3205", "c")},
        {"greater version wins whatever its number",
         {fw(262, "PL9999", "a"), fw(264, "PL1", "b")},
         fw(264, "PL1", "b")},
        {"equal version, greater number",
         {fw(270, "230213PL3205", "a"), fw(270, "230301PL3300", "b")},
         fw(270, "230301PL3300", "b")},
        {"equal version, smaller number",
         {fw(270, "230301PL3300", "a"), fw(270, "230213PL3205", "b")},
         fw(270, "230301PL3300", "a")},
        {"equal version and number: the earlier",
         {fw(270, "PL3205", "a"), fw(270, "PL3205", "b")},
         fw(270, "PL3205", "a")},
        {"two PLs with an underscore: the first",
         {fw(270, "230213PL3205_PL3205", "a"), fw(270, "230301PL3300_PL3300", "b")},
         fw(270, "230213PL3205_PL3205", "a")},
        {"one number missing: the first",
         {fw(270, "Firmware", "a"), fw(270, "PL3300", "b")},
         fw(270, "Firmware", "a")},
        {"version 0 against the start value", {fw(0, "PL0001", "a")}, fw(0, "PL0001", "a")},
        {"negative versions never win", {fw(-5, "PL1", "a")}, fw(0, "PL0000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(latestFWVersion(c.firmwares), c.expected);
    }
}

// A value that is not an array gives no result at all, whereas an empty array is a valid list of
// nothing and gives the start value.
TEST(FirmwareLatest, OverValuesPassesOverWhatIsNoDescriptor) {
    EXPECT_EQ(latestFWVersion(Value("KVFW")), std::nullopt);
    EXPECT_EQ(latestFWVersion(Value::object()), std::nullopt);
    EXPECT_EQ(latestFWVersion(Value()), std::nullopt);
    EXPECT_EQ(latestFWVersion(Value::array()), fw(0, "PL0000"));

    // Some entries to be passed over carry versions, 999 and "300", that would beat 264 if they
    // were counted, so a wrong acceptance shows in the result. A malformed entry is skipped by
    // itself; the valid ones before and after it still compete.
    Value list = Value::array({firmwareDescriptorToValue(fw(262, "PL1", "/f/a.bin")),
                               Value::array({999, "PL1"}),                  // no path
                               Value::array({"300", "PL1", "x"}),           // version as text
                               Value::array({999999999999LL, "PL1", "x"}),  // no firmware version
                               Value("KVFW"), firmwareDescriptorToValue(fw(264, "PL1", "/f/b.bin"))});
    EXPECT_EQ(latestFWVersion(list), fw(264, "PL1", "/f/b.bin"));
    EXPECT_EQ(firmwareDescriptorToValue(fw(264, "PL1", "/f/b.bin")),
              Value::parse(R"([264, "PL1", "/f/b.bin"])"));
}

// Numbers are cut to whole ones before the comparison, so 200.9 counts as 200 and is classic. Text
// may have outer blanks and a sign but must otherwise be digits, and one too long for any integer
// type is still decided by its sign. 18446744073709551615 must not wrap to -1, which would turn it
// classic. A boolean is no version, even though C++ converts it to a number.
TEST(FirmwareGeneration, SplitAbove200) {
    struct Case {
        Value version;
        std::optional<std::string> expected;
    } cases[] = {
        {200, "classic"},
        {201, "hybrid"},
        {150, "classic"},
        {0, "classic"},
        {-3, "classic"},
        {"262", "hybrid"},
        {" 201 ", "hybrid"},
        {"+270", "hybrid"},
        {"200", "classic"},
        {"-1", "classic"},
        {"99999999999999999999999", "hybrid"},
        {"-99999999999999999999999", "classic"},
        {200.9, "classic"},
        {201.0, "hybrid"},
        {18446744073709551615ULL, "hybrid"},
        {"26x", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"2 62", std::nullopt},
        {"262.0", std::nullopt},
        {Value(), std::nullopt},
        {true, std::nullopt},
        {Value::array({262}), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version.dump());
        EXPECT_EQ(firmwareToGeneration(c.version), c.expected);
    }
    EXPECT_EQ(firmwareToGeneration(int64_t{270}), "hybrid");
    EXPECT_EQ(firmwareToGeneration(int64_t{200}), "classic");
}

TEST(PackagedFirmware, ListSkipsOtherFilesAndSplitsAt200) {
    const fs::path dir = fs::path(KVST_BINARY_DIR) / "test_firmware_files_listing";
    fs::remove_all(dir);
    // This is a folder whose name fits the format, .bin included. The hybrid list below may hold
    // only the two files, so directories have to be skipped.
    fs::create_directories(dir / "KVFW-0262-00000000-0000-in-a-folder.bin");
    for (const char* name : {"KVFW-0270-00000000-0000-b.bin", "README.md", "KVFW-0200-00000000-0000-a.bin",
                             "KVFW-0150-00000000-0000_c.bin", "KVFW-0199-0000000-0000_short-checksum.bin"})
        std::ofstream(dir / name) << "x";

    PackagedFirmware packaged = get_packaged_firmware_binaries(dir);
    ASSERT_EQ(packaged.classic.size(), 1u);
    EXPECT_EQ(packaged.classic[0], fw(150, "c", (dir / "KVFW-0150-00000000-0000_c.bin").string()));
    // Version 270 was created before 200, and the order in which a directory is read is
    // unspecified, so the list itself has to be put in ascending order.
    ASSERT_EQ(packaged.hybrid.size(), 2u);
    // 200 itself is hybrid in this list, unlike firmwareToGeneration.
    EXPECT_EQ(packaged.hybrid[0], fw(200, "a", (dir / "KVFW-0200-00000000-0000-a.bin").string()));
    EXPECT_EQ(packaged.hybrid[1].version, 270);

    // A folder that does not exist gives two empty lists, not a filesystem exception.
    PackagedFirmware none = get_packaged_firmware_binaries(dir / "missing");
    EXPECT_TRUE(none.classic.empty());
    EXPECT_TRUE(none.hybrid.empty());
    fs::remove_all(dir);
}

TEST(PackagedFirmware, ShippedImagesAreTheNineVersions) {
    const fs::path folder = packagedFirmwareFolder();
    EXPECT_EQ(fs::canonical(folder), fs::canonical(fs::path(KVST_SOURCE_DIR) / "firmware"));

    PackagedFirmware packaged = get_packaged_firmware_binaries();
    std::vector<int> classic, hybrid;
    for (const FirmwareDescriptor& d : packaged.classic) classic.push_back(d.version);
    for (const FirmwareDescriptor& d : packaged.hybrid) hybrid.push_back(d.version);
    // Comparing whole vectors checks the ascending order as well as the set of versions. A new
    // image in firmware/ has to be added here and to the count in the next test.
    EXPECT_EQ(classic, std::vector<int>({150}));
    EXPECT_EQ(hybrid, std::vector<int>({250, 252, 258, 262, 264, 266, 268, 270}));
    EXPECT_EQ(latestFWVersion(packaged.hybrid).version, 270);
    EXPECT_EQ(latestFWVersion(packaged.classic).version, 150);
}

// The name must match the content: the checksum is the plain sum of all bytes in 32 bits, and the
// CRC is crc16CcittFalse over the same bytes. Changing a single byte of an image therefore means
// renaming the file.
TEST(PackagedFirmware, ShippedImagesCarryTheirOwnChecksumAndCrc) {
    PackagedFirmware packaged = get_packaged_firmware_binaries();
    std::vector<FirmwareDescriptor> all = packaged.classic;
    all.insert(all.end(), packaged.hybrid.begin(), packaged.hybrid.end());
    ASSERT_EQ(all.size(), 9u);
    for (const FirmwareDescriptor& d : all) {
        SCOPED_TRACE(d.path);
        std::ifstream in(d.path, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. A file that
        // could not be opened leaves the vector empty and fails the size check below.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Small enough to stay a few KiB, large enough for several 256-byte blocks.
        EXPECT_GE(bytes.size(), 2u * 256u);
        EXPECT_LE(bytes.size(), 8u * 1024u);
        uint32_t sum = 0;
        // The elements are unsigned, so a byte 0xFF adds 255; as a signed char it would subtract
        // 1.
        for (uint8_t b : bytes) sum += b;
        BinFileNameFields fields = parseBinFileName(d.path);
        EXPECT_EQ(fields.checksum, sum);
        EXPECT_EQ(fields.crc, crc16CcittFalse(bytes));
    }
}
