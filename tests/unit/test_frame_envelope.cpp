// The IPAPI message envelope on its own: layout of what the client sends, and what it makes of
// messages that are short, lying, under another key or not messages at all.
#include <gtest/gtest.h>

#include <random>

#include "hlapi/communication/frame.h"
#include "hlapi/communication/ipapi_envelope.h"
#include "hlapi/library/rc4.h"

using namespace hlapi;

namespace {

// Compares hand-built IPAPI messages with what IPAPIProtocol builds and parses. The protocol
// object is pointed at a loopback port without a listener, so it exists without a session and its
// message functions work on bytes alone. The fixture's helpers lay out prefix, frame and checksum,
// encipher them and add the header, and let a test falsify the prefix, checksum or length. Parsing
// ends in a frame, in nullopt when the deciphered content does not fit, or in an IPAPIError when
// the outer layout is broken.
const std::string kKey = "0123456789abcdef";

class Envelope : public ::testing::Test {
protected:
    IpapiKey key{kKey};

    Bytes build(const Bytes& frame) const { return buildIpapiMessage(key, frame); }
    std::optional<Bytes> parse(const Bytes& bytes) const { return parseIpapiMessage(key, bytes); }

    // The length field is a separate parameter, so a test can announce a size that differs from
    // the block that follows.
    Bytes message(const Bytes& plain, uint16_t lengthField) const {
        Bytes block = rc4Crypt(kKey, plain);
        Bytes out = {
            'K', 'A', 'P', 'I', static_cast<uint8_t>(lengthField >> 8), static_cast<uint8_t>(lengthField)};
        out.insert(out.end(), block.begin(), block.end());
        return out;
    }
    // Builds the clear text: prefix, frame, then the sum of those bytes, high byte first. The sum
    // starts at checksumDelta, so a delta of 1 gives a checksum one too high.
    static Bytes plainBlock(const std::string& prefix, const Bytes& frame, int checksumDelta = 0) {
        Bytes plain(prefix.begin(), prefix.end());
        plain.insert(plain.end(), frame.begin(), frame.end());
        uint32_t sum = checksumDelta;
        for (uint8_t b : plain) sum += b;
        for (int shift = 24; shift >= 0; shift -= 8) plain.push_back(static_cast<uint8_t>(sum >> shift));
        return plain;
    }
};

// Reads from register 102, length 2, at unit 0 with transaction id 1. It has 13 bytes, so its
// message announces 13 + 8 = 21.
const Bytes kReadRequest = {0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x66, 0x00, 0x02, 0x00, 0x19, 0x89, 0x03};

}  // namespace

// Magic, big-endian N = frame + 8, RC4 of key prefix + frame + big-endian 32-bit sum.
TEST_F(Envelope, LayoutOfAnOutgoingMessage) {
    Bytes sent = build(kReadRequest);
    ASSERT_EQ(sent.size(), 6u + 13u + 8u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 6), (Bytes{'K', 'A', 'P', 'I', 0x00, 0x15}));
    Bytes plain = rc4Crypt(kKey, Bytes(sent.begin() + 6, sent.end()));
    // sum of "0123" (198) and the frame bytes (273) = 471 = 0x1D7
    Bytes expected = {'0', '1', '2', '3'};
    expected.insert(expected.end(), kReadRequest.begin(), kReadRequest.end());
    expected.insert(expected.end(), {0x00, 0x00, 0x01, 0xD7});
    EXPECT_EQ(plain, expected);
    EXPECT_EQ(parse(sent), kReadRequest);
    // Every message starts a fresh cipher state: the same frame enciphers the same way twice.
    EXPECT_EQ(build(kReadRequest), sent);
}

TEST(EnvelopeMagic, FirstMagicAtOrAfterAPosition) {
    const Bytes twice = {'x', 'K', 'A', 'P', 'I', 0, 'K', 'A', 'P', 'I'};
    struct Case {
        Bytes bytes;
        size_t from;
        std::optional<size_t> at;
    } cases[] = {
        {twice, 0, 1},
        {twice, 1, 1},
        {twice, 2, 6},
        {twice, 7, std::nullopt},
        {twice, 99, std::nullopt},
        {{'K', 'A', 'P'}, 0, std::nullopt},
        {{}, 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(findIpapiMagic(c.bytes, c.from), c.at) << "from " << c.from;
}

TEST_F(Envelope, MessagesThatFailTheChecks) {
    // Under another key, or with a wrong checksum: no frame, not an error.
    EXPECT_EQ(parse(message(plainBlock("9999", kReadRequest), 21)), std::nullopt);
    EXPECT_EQ(parse(message(plainBlock("0123", kReadRequest, 1), 21)), std::nullopt);
    {
        Bytes other = rc4Crypt("fedcba9876543210", plainBlock("0123", kReadRequest));
        Bytes wrongKey = {'K', 'A', 'P', 'I', 0, 21};
        wrongKey.insert(wrongKey.end(), other.begin(), other.end());
        EXPECT_EQ(parse(wrongKey), std::nullopt);
    }
    // A minimal block: prefix and checksum around an empty frame.
    EXPECT_EQ(parse(message(plainBlock("0123", {}), 8)), Bytes{});

    auto failsWith = [&](const Bytes& bytes, const std::string& text) {
        try {
            parse(bytes);
            ADD_FAILURE() << "accepted, expected " << text;
        } catch (const IPAPIError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    failsWith(message(plainBlock("0123", {}), 6), "Invalid message length");
    failsWith(message(plainBlock("0123", {}), 0), "Invalid message length");
    failsWith(message(plainBlock("0123", kReadRequest), 21 + 64), "Incomplete KVBUS message");
    failsWith({'K', 'A', 'P', 'X', 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, "Invalid KVBUS message");
    failsWith({'K', 'A'}, "Invalid KVBUS message");
    failsWith({'K', 'A', 'P', 'I', 0}, "Incomplete KVBUS message");
}

// Random and mutated messages end in a frame, no frame, or a clean error.
TEST_F(Envelope, RandomInputNeverCrashes) {
    std::mt19937 random(7);
    const Bytes good = build(kReadRequest);
    for (int round = 0; round < 20000; ++round) {
        Bytes bytes;
        if (round % 2) {
            bytes = good;
            for (int k = 0; k < 3; ++k) bytes[random() % bytes.size()] ^= static_cast<uint8_t>(random());
            bytes.resize(random() % (bytes.size() + 4));
        } else {
            bytes = {'K', 'A', 'P', 'I'};
            for (size_t n = random() % 40; n > 0; --n) bytes.push_back(static_cast<uint8_t>(random()));
        }
        try {
            auto frame = parse(bytes);
            if (frame) MessageFramer::UnpackFrame(*frame);
        } catch (const IPAPIError&) {
        } catch (const FrameError&) {
        }
    }
}
