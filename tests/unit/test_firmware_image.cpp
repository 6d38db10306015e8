// The bytes of a firmware image against the checksum and CRC of its name, and the sizes an
// update can carry: the packaged images pass; a truncated image, one of other bytes under a
// valid name, an empty file and a sparse file of 2 GiB are refused with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hlapi/library/crc16.h"
#include "hlapi/managers/firmware_files.h"
#include "hlapi/managers/firmware_image.h"
#include "tests/support/firmware_image.h"

using namespace hlapi;
namespace fs = std::filesystem;

namespace {

class FirmwareImage : public ::testing::Test {
protected:
    void SetUp() override {
        // One folder per test: ctest runs the tests of this file in parallel processes.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(KVST_BINARY_DIR) / (std::string("test-firmware-image-") + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

bool mentions(const std::optional<std::string>& fault, const std::string& text) {
    return fault && fault->find(text) != std::string::npos;
}

}  // namespace

TEST_F(FirmwareImage, EveryPackagedImageMatchesItsName) {
    const auto packaged = get_packaged_firmware_binaries();
    ASSERT_EQ(packaged.classic.size() + packaged.hybrid.size(), 9u);
    for (const auto* list : {&packaged.classic, &packaged.hybrid})
        for (const auto& fw : *list) EXPECT_EQ(checkFirmwareImage(fw.path), std::nullopt) << fw.path;
}

TEST_F(FirmwareImage, BytesThatDoNotMatchTheNameAreRefusedNamingWhatDiffers) {
    const auto bytes = kvst::testing::patternBytes(1000);
    const std::string good = kvst::testing::writeFirmwareImage(dir, 270, bytes, "good");
    ASSERT_EQ(checkFirmwareImage(good), std::nullopt);

    // The same name over the first 700 bytes only, and over other bytes of the same size.
    const fs::path truncated = dir / "cut" / fs::path(good).filename();
    fs::create_directories(truncated.parent_path());
    kvst::testing::writeBytes(truncated, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 700));
    const fs::path random = dir / "random" / fs::path(good).filename();
    fs::create_directories(random.parent_path());
    kvst::testing::writeBytes(random, kvst::testing::patternBytes(1000, 77));
    for (const fs::path& path : {truncated, random}) {
        const auto fault = checkFirmwareImage(path.string());
        EXPECT_TRUE(mentions(fault, path.string())) << fault.value_or("accepted");
        EXPECT_TRUE(mentions(fault, "checksum of the bytes")) << fault.value_or("accepted");
        EXPECT_TRUE(mentions(fault, "the name says")) << fault.value_or("accepted");
        EXPECT_TRUE(mentions(fault, "CRC of the bytes")) << fault.value_or("accepted");
    }
    // Only the CRC differs: two bytes swapped keep the sum.
    auto swapped = bytes;
    std::swap(swapped[10], swapped[11]);
    const fs::path crcOnly = dir / "swapped" / fs::path(good).filename();
    fs::create_directories(crcOnly.parent_path());
    kvst::testing::writeBytes(crcOnly, swapped);
    const auto fault = checkFirmwareImage(crcOnly.string());
    EXPECT_TRUE(mentions(fault, "CRC of the bytes")) << fault.value_or("accepted");
    EXPECT_FALSE(mentions(fault, "checksum")) << *fault;
}

TEST_F(FirmwareImage, SizesAreCheckedBeforeAnythingIsRead) {
    const fs::path empty = dir / "KVFW-0270-00000000-FFFF-empty.bin";
    std::ofstream(empty).close();
    const fs::path sparse = dir / "KVFW-0270-00000000-FFFF-sparse.bin";
    std::ofstream(sparse).close();
    fs::resize_file(sparse, 2ull << 30);
    const fs::path largest = dir / "KVFW-0270-00000000-FFFF-largest.bin";
    std::ofstream(largest).close();
    fs::resize_file(largest, MAX_FIRMWARE_IMAGE_BYTES);
    struct Case {
        fs::path path;
        std::string says;
    } cases[] = {
        {empty, "the file is empty"},
        {sparse, "2147483648 bytes, more than the 16776960 bytes (65535 blocks) an update can carry"},
        // The largest image an update carries is read: its zero bytes have the name's checksum
        // but not its CRC.
        {largest, "largest.bin: CRC of the bytes"},
        {dir / "KVFW-0270-00000000-FFFF-missing.bin", "not a readable file"},
        {dir, "the name is not in the firmware name format"},
    };
    for (const Case& c : cases) {
        const auto fault = checkFirmwareImage(c.path.string());
        EXPECT_TRUE(mentions(fault, c.says)) << c.path << ": " << fault.value_or("accepted");
    }
}

TEST(FirmwareImageSums, PiecesGiveTheSumsOfTheWhole) {
    const auto bytes = kvst::testing::patternBytes(5000);
    FirmwareImageSums whole, pieces;
    whole.add(bytes);
    for (size_t at = 0; at < bytes.size(); at += 777)
        pieces.add(bytes.data() + at, std::min<size_t>(777, bytes.size() - at));
    EXPECT_EQ(pieces.checksum(), whole.checksum());
    EXPECT_EQ(pieces.crc(), whole.crc());
    EXPECT_EQ(whole.crc(), crc16CcittFalse(bytes));
    // The published check value of CRC-16/CCITT-FALSE, taken in two pieces.
    const std::string check = "123456789";
    FirmwareImageSums split;
    split.add(reinterpret_cast<const uint8_t*>(check.data()), 4);
    split.add(reinterpret_cast<const uint8_t*>(check.data()) + 4, 5);
    EXPECT_EQ(split.crc(), 0x29B1);
    EXPECT_EQ(split.checksum(), 477u);
}
