// The pieces of the firmware block stage that fix what goes on the wire: the send order of the
// blocks for one and three write repeats with the held-back last block, the block and header
// layouts, the split of an image into blocks, and the percentages of "Writing FW".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "hlapi/managers/firmware_updater.h"

using namespace hlapi;

namespace {

std::vector<size_t> order(size_t blocks, int repeats) {
    std::vector<size_t> out;
    for (const auto& step : FirmwareUpdater::blockSchedule(blocks, repeats)) out.push_back(step.index);
    return out;
}

TEST(FirmwareBlockOrder, SendOrderByRepeats) {
    struct Case {
        size_t blocks;
        int repeats;
        std::vector<size_t> order;  // the last block stands once: it is then sent R times in a row
    } cases[] = {
        {1, 1, {0}},
        {4, 1, {0, 1, 2, 3}},
        {1, 3, {0}},
        {2, 3, {0, 0, 0, 1}},
        {3, 3, {0, 1, 0, 1, 0, 1, 2}},
        {6, 3, {0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 3, 4, 3, 4, 5}},
        {7, 3, {0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5, 3, 4, 5, 6}},
        {8, 3, {0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5, 3, 4, 5, 6, 6, 6, 7}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(order(c.blocks, c.repeats), c.order) << c.blocks << " blocks, R = " << c.repeats;
    EXPECT_TRUE(order(0, 3).empty());
}

TEST(FirmwareBlockOrder, OneRepeatSendsEveryBlockOnceInOrder) {
    std::vector<size_t> expected(2379);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order(2379, 1), expected);
}

TEST(FirmwareBlockOrder, StepsKnowTheirGroupPassAndTheLastBlock) {
    const auto steps = FirmwareUpdater::blockSchedule(7, 3);
    ASSERT_EQ(steps.size(), 19u);
    // The first pass over the first group carries the extra pauses.
    for (size_t k = 0; k < steps.size(); ++k) EXPECT_EQ(steps[k].firstGroupFirstPass, k < 3) << k;
    EXPECT_EQ(steps[4], (FirmwareBlockStep{1, 0, false, false, false}));
    EXPECT_EQ(steps[9], (FirmwareBlockStep{3, 3, true, false, false}));
    EXPECT_EQ(steps[12], (FirmwareBlockStep{3, 3, false, false, false}));
    // Block 6 alone in its group: skipped in the first two passes, sent in the third.
    EXPECT_EQ(steps[18], (FirmwareBlockStep{6, 6, false, false, true}));
    for (size_t k = 0; k + 1 < steps.size(); ++k) EXPECT_FALSE(steps[k].last) << k;

    // With R = 1 the last block's one pass is its first pass.
    EXPECT_EQ(FirmwareUpdater::blockSchedule(3, 1).back(), (FirmwareBlockStep{2, 2, true, false, true}));
}

TEST(FirmwareBlockOrder, WritingPercentages) {
    // R = 1: posted at every block, rising from 0 to 100 at the last.
    std::vector<int> posted;
    for (const auto& step : FirmwareUpdater::blockSchedule(2379, 1))
        if (step.firstPass && step.index == step.groupFirst)
            posted.push_back(FirmwareUpdater::writingPercentage(step.groupFirst, 2379));
    ASSERT_EQ(posted.size(), 2379u);
    EXPECT_EQ(posted.front(), 0);
    EXPECT_EQ(posted[23], 0);
    EXPECT_EQ(posted[24], 1);  // 24 * 100 / 2378
    EXPECT_EQ(posted[1189], 50);
    EXPECT_EQ(posted.back(), 100);
    EXPECT_TRUE(std::is_sorted(posted.begin(), posted.end()));
    // Truncated, never rounded: 2 of 3 is 66.
    EXPECT_EQ(FirmwareUpdater::writingPercentage(2, 4), 66);
    // A single block is all of the image.
    EXPECT_EQ(FirmwareUpdater::writingPercentage(0, 1), 100);
}

TEST(FirmwareBlockOrder, HeaderAndBlockLayout) {
    // Version 270, checksum 02E1EEC0, CRC DA75, 2379 blocks, 609,020 bytes; all little-endian.
    EXPECT_EQ(FirmwareUpdater::buildHeader(270, 0x02E1EEC0, 0xDA75, 2379, 609020),
              (Bytes{0x0E, 0x01, 0xC0, 0xEE, 0xE1, 0x02, 0x75, 0xDA, 0x4B, 0x09, 0xFC, 0x4A, 0x09, 0x00}));
    // The preparation header of a ring-wide transfer: version 0, countdown, size 3.
    EXPECT_EQ(FirmwareUpdater::buildHeader(0, 0x02E1EEC0, 0xDA75, 2, 3),
              (Bytes{0x00, 0x00, 0xC0, 0xEE, 0xE1, 0x02, 0x75, 0xDA, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00}));

    Bytes full(256);
    std::iota(full.begin(), full.end(), 0);
    Bytes block = FirmwareUpdater::buildBlock(0x0102, full);
    ASSERT_EQ(block.size(), 258u);
    EXPECT_EQ(block[0], 0x02);
    EXPECT_EQ(block[1], 0x01);
    EXPECT_TRUE(std::equal(full.begin(), full.end(), block.begin() + 2));

    Bytes last = FirmwareUpdater::buildBlock(2, Bytes{0xAB});
    ASSERT_EQ(last.size(), 258u);
    EXPECT_EQ(last[2], 0xAB);
    EXPECT_TRUE(std::all_of(last.begin() + 3, last.end(), [](uint8_t b) { return b == 0; }));
}

TEST(FirmwareBlockOrder, SplitIntoBlocks) {
    const auto dir = std::filesystem::path(KVST_BINARY_DIR) / "test-firmware-block-order";
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, size_t size) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), size);
        return std::make_pair(path.string(), bytes);
    };
    struct Case {
        size_t size;
        size_t blocks;
        size_t lastSize;
    } cases[] = {{512, 2, 256}, {513, 3, 1}, {255, 1, 255}, {65535 * 256, 65535, 256}};
    for (const Case& c : cases) {
        auto [path, bytes] = write("image-" + std::to_string(c.size) + ".bin", c.size);
        auto [blocks, size] = FirmwareUpdater::splitBinFileIntoBlocks(path, 256);
        EXPECT_EQ(size, c.size);
        ASSERT_EQ(blocks.size(), c.blocks) << c.size;
        EXPECT_EQ(blocks.back().size(), c.lastSize);
        Bytes joined;
        for (const auto& b : blocks) joined.insert(joined.end(), b.begin(), b.end());
        EXPECT_EQ(joined, bytes);
    }
    // 513 bytes: the third block is one byte, sent with 255 zero bytes behind it.
    auto [path, bytes] = write("image-513.bin", 513);
    auto blocks = FirmwareUpdater::splitBinFileIntoBlocks(path, 256).first;
    Bytes payload = FirmwareUpdater::buildBlock(2, blocks[2]);
    EXPECT_EQ(payload[2], bytes[512]);
    EXPECT_EQ(std::count(payload.begin() + 3, payload.end(), 0), 255);

    // Refused from the size alone, before anything is read: a missing file, an empty one, and a
    // sparse file of 2 GiB (reading it would take gigabytes of memory).
    write("empty.bin", 0);
    std::filesystem::resize_file(write("sparse.bin", 0).first, 2ull << 30);
    struct Refusal {
        const char* name;
        const char* says;
    } refusals[] = {{"missing.bin", "missing.bin"},
                    {"empty.bin", "the file is empty"},
                    {"sparse.bin", "2147483648 bytes, more than the 16776960 bytes (65535 blocks)"}};
    for (const Refusal& r : refusals) {
        try {
            FirmwareUpdater::splitBinFileIntoBlocks((dir / r.name).string(), 256);
            ADD_FAILURE() << r.name << " must not give an image";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(r.name), std::string::npos) << e.what();
        }
    }
    std::filesystem::remove(dir / "sparse.bin");
}

}  // namespace
