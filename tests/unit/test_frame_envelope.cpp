// The IPAPI message envelope without a device: layout of what the client sends, and what it
// makes of messages that are short, lying, under another key or not messages at all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/library/crc16.h"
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

// A loopback port on which nothing listens: the session test is refused at once.
uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one, which getsockname reads back; listen is not
    // called.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Answers three settings by name and throws for other names; writeConfig stores nothing and
// reports false.
class PortConfig : public ConfigProvider {
public:
    explicit PortConfig(uint16_t port) : port_(port) {}
    Value getConfig(const std::string& key) const override {
        if (key == "ipapi_port") return port_;
        if (key == "ipapi_timeout") return 1;
        if (key == "ipapi_yield") return 0.25;
        throw std::invalid_argument("Unknown KVST configuration key.");
    }
    Value getConfig() const override { return Value::object(); }
    bool writeConfig(const Value&) override { return false; }

private:
    uint16_t port_;
};

class Envelope : public ::testing::Test {
protected:
    // Must stay above protocol: members are built in this order and destroyed in reverse, and
    // protocol is constructed with a pointer to config.
    PortConfig config{closedPort()};
    IPAPIProtocol protocol{&config, "127.0.0.1", Value{{"ipapi_key", kKey}}};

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

TEST_F(Envelope, SessionSettingsComeFromTheProvider) {
    EXPECT_FALSE(protocol.conn);  // nothing listens
    EXPECT_FALSE(protocol.isOpen());
    EXPECT_EQ(protocol.port, config.getConfig("ipapi_port").get<uint16_t>());
    EXPECT_DOUBLE_EQ(protocol.timeout, 1);
    EXPECT_DOUBLE_EQ(protocol.yield_time, 0.25);
    EXPECT_EQ(protocol.key, kKey);
}

// Magic, big-endian N = frame + 8, RC4 of key prefix + frame + big-endian 32-bit sum.
TEST_F(Envelope, LayoutOfAnOutgoingMessage) {
    Bytes sent = protocol.build_message(kReadRequest);
    ASSERT_EQ(sent.size(), 6u + 13u + 8u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 6), (Bytes{'K', 'A', 'P', 'I', 0x00, 0x15}));
    // RC4 XORs with a keystream, so the call that enciphers also deciphers.
    Bytes plain = rc4Crypt(kKey, Bytes(sent.begin() + 6, sent.end()));
    // sum of "0123" (198) and the frame bytes (273) = 471 = 0x1D7
    Bytes expected = {'0', '1', '2', '3'};
    expected.insert(expected.end(), kReadRequest.begin(), kReadRequest.end());
    expected.insert(expected.end(), {0x00, 0x00, 0x01, 0xD7});
    EXPECT_EQ(plain, expected);
    EXPECT_EQ(protocol.parse_message(sent), kReadRequest);
    // Every message starts a fresh cipher state: the same frame enciphers the same way twice.
    EXPECT_EQ(protocol.build_message(kReadRequest), sent);
}

TEST_F(Envelope, AReplacedKeyIsTheOneTheNextMessageUses) {
    const Bytes before = protocol.build_message(kReadRequest);
    protocol.key = "fedcba9876543210";  // as after a new key was written to the device
    const Bytes after = protocol.build_message(kReadRequest);
    EXPECT_NE(after, before);
    EXPECT_EQ(parseIpapiMessage("fedcba9876543210", after), kReadRequest);
    EXPECT_EQ(protocol.parse_message(after), kReadRequest);
    // The old message's header is intact, so it is the deciphered content that fails, giving
    // nullopt and not an exception.
    EXPECT_EQ(protocol.parse_message(before), std::nullopt);  // under the old key: no frame
    protocol.key = kKey;
    EXPECT_EQ(protocol.build_message(kReadRequest), before);
}

TEST_F(Envelope, HeaderSearch) {
    using R = std::pair<std::optional<size_t>, std::optional<uint16_t>>;
    // The magic is there but the second length byte is not, and then the offset is withheld as
    // well.
    EXPECT_EQ(protocol.get_payload_length_from_header({'x', 'K', 'A', 'P', 'I', 0x01}), (R{}));
    EXPECT_EQ(protocol.get_payload_length_from_header({'x', 'K', 'A', 'P', 'I', 0x01, 0x02}), (R{1, 0x0102}));
    EXPECT_EQ(protocol.get_payload_length_from_header({'K', 'A', 'P'}), (R{}));
    EXPECT_EQ(protocol.get_payload_length_from_header({}), (R{}));
}

TEST_F(Envelope, MessagesThatFailTheChecks) {
    // Under another key, or with a wrong checksum: no frame, not an error.
    EXPECT_EQ(protocol.parse_message(message(plainBlock("9999", kReadRequest), 21)), std::nullopt);
    EXPECT_EQ(protocol.parse_message(message(plainBlock("0123", kReadRequest, 1), 21)), std::nullopt);
    {
        // Prefix and checksum are right for kKey but the cipher key is not. The header is added by
        // hand because message() enciphers with kKey.
        Bytes other = rc4Crypt("fedcba9876543210", plainBlock("0123", kReadRequest));
        Bytes wrongKey = {'K', 'A', 'P', 'I', 0, 21};
        wrongKey.insert(wrongKey.end(), other.begin(), other.end());
        EXPECT_EQ(protocol.parse_message(wrongKey), std::nullopt);
    }
    // A minimal block: prefix and checksum around an empty frame.
    EXPECT_EQ(protocol.parse_message(message(plainBlock("0123", {}), 8)), Bytes{});

    auto failsWith = [&](const Bytes& bytes, const std::string& text) {
        try {
            protocol.parse_message(bytes);
            ADD_FAILURE() << "accepted, expected " << text;
        } catch (const IPAPIError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    // Prefix and checksum alone take 8 bytes, so an announced 6 is refused even though 8 bytes
    // follow.
    failsWith(message(plainBlock("0123", {}), 6), "Invalid message length");
    failsWith(message(plainBlock("0123", {}), 0), "Invalid message length");
    failsWith(message(plainBlock("0123", kReadRequest), 21 + 64), "Incomplete KVBUS message");
    failsWith({'K', 'A', 'P', 'X', 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, "Invalid KVBUS message");
    failsWith({'K', 'A'}, "Invalid KVBUS message");
    // The magic is complete, so the missing second length byte makes this incomplete, while the
    // bare KA above is no message at all.
    failsWith({'K', 'A', 'P', 'I', 0}, "Incomplete KVBUS message");
}

// Random and mutated messages end in a frame, no frame, or a clean error.
TEST_F(Envelope, RandomInputNeverCrashes) {
    std::mt19937 random(7);
    const Bytes good = protocol.build_message(kReadRequest);
    for (int round = 0; round < 20000; ++round) {
        Bytes bytes;
        if (round % 2) {
            bytes = good;
            // At most three bytes change: an index can repeat, and an XOR with 0 changes nothing.
            for (int k = 0; k < 3; ++k) bytes[random() % bytes.size()] ^= static_cast<uint8_t>(random());
            // Cuts or grows the 27 bytes to a length from 0 to 30; growth adds zeros.
            bytes.resize(random() % (bytes.size() + 4));
        } else {
            bytes = {'K', 'A', 'P', 'I'};
            for (size_t n = random() % 40; n > 0; --n) bytes.push_back(static_cast<uint8_t>(random()));
        }
        try {
            auto frame = protocol.parse_message(bytes);
            // An undamaged message yields the request itself, which UnpackFrame refuses with a
            // FrameError because start byte 0x02 is no reply.
            if (frame) MessageFramer::UnpackFrame(*frame);
        } catch (const IPAPIError&) {
        } catch (const FrameError&) {
        }
    }
}

TEST(IPAPISetup, KeyAndAddressAreChecked) {
    PortConfig config(closedPort());
    // Turns the constructor's outcome into text. A refused connection does not throw, so valid
    // settings give "created".
    auto message = [&](const std::string& ip, const Value& params) -> std::string {
        try {
            IPAPIProtocol p(&config, ip, params);
            return "created";
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
    };
    EXPECT_EQ(message("127.0.0.1", {{"ipapi_key", "0123456789abcde"}}), "Invalid  RC4 key for 127.0.0.1");
    EXPECT_EQ(message("127.0.0.1", {{"ipapi_key", "0123456789abcdef0"}}), "Invalid  RC4 key for 127.0.0.1");
    EXPECT_EQ(message("127.0.0.1", Value::object()), "Invalid  RC4 key for 127.0.0.1");
    EXPECT_EQ(message("127.0.0.300", {{"ipapi_key", kKey}}), "Invalid IP Address 127.0.0.300");
    // Host names are not accepted in place of a literal address; an IPv6 literal is, as the last
    // case shows.
    EXPECT_EQ(message("pdu.example", {{"ipapi_key", kKey}}), "Invalid IP Address pdu.example");
    EXPECT_EQ(message("10.0.0.*", {{"ipapi_key", kKey}}), "Invalid IP Address 10.0.0.*");
    EXPECT_EQ(message("127.0.0.1", {{"ipapi_key", kKey}}), "created");
    EXPECT_EQ(message("::1", {{"ipapi_key", kKey}}), "created");
}

TEST(IPAPISetup, DefaultsWithoutProviderAndOperationsWithoutSocket) {
    // Port 7783 on 127.0.0.1 is not used by any test; the session test is refused there.
    IPAPIProtocol p(nullptr, "127.0.0.1", {{"ipapi_key", kKey}});
    EXPECT_EQ(p.port, IPAPIProtocol::DEFAULT_PORT);
    EXPECT_DOUBLE_EQ(p.timeout, IPAPIProtocol::DEFAULT_TIMEOUT);
    try {
        p.read_raw(6);
        ADD_FAILURE();
    } catch (const SocketError& e) {
        EXPECT_STREQ(e.what(), "Cannot read because socket is not open.");
    }
    try {
        p.write_raw({1});
        ADD_FAILURE();
    } catch (const SocketError& e) {
        EXPECT_STREQ(e.what(), "Cannot write because socket is not open.");
    }
    EXPECT_THROW(p.write_group({}, "settings", 1, Value::object()), std::logic_error);
    // Closing is allowed even though no socket was ever open.
    EXPECT_NO_THROW(p.close_socket());
}
