// kvst-sim's IPAPI side driven with raw sockets and hand-built byte frames: the device answers
// checked byte for byte, without the library's own frame codec or envelope in the loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "hlapi/clock.h"
#include "hlapi/library/crc16.h"
#include "hlapi/library/rc4.h"
#include "sim/simulator.h"

using hlapi::Value;
using kvst::sim::Bytes;
using kvst::sim::Faults;
using kvst::sim::IpapiFaults;

namespace {

// Default key of the helpers below. It has to equal the key both masters get in the scenario of
// SetUp, or requests sent with sendFrame would fail to open at the simulator.
const std::string KEY = "1234567890123456";
// Both addresses must match the scenario in SetUp. They lie in the loopback block, so each master
// has its own address without any real network.
const char* ADDRESS = "127.0.0.201";
const char* GATEWAY_ADDRESS = "127.0.0.202";

// The envelope as the protocol defines it, written out here once for the tests.
Bytes envelope(const std::string& key, const Bytes& frame) {
    // The first four key bytes lead the plain text. A receiver that decrypts with the right key
    // finds them again, which is how unwrap recognises a wrong key.
    Bytes plain(key.begin(), key.begin() + 4);
    plain.insert(plain.end(), frame.begin(), frame.end());
    // The sum runs over the key prefix as well as the frame and is appended high byte first,
    // unlike the 16-bit fields inside a frame, which are little-endian.
    uint32_t sum = 0;
    for (uint8_t b : plain) sum += b;
    plain.push_back(sum >> 24);
    plain.push_back(sum >> 16);
    plain.push_back(sum >> 8);
    plain.push_back(sum);
    Bytes block = hlapi::rc4Crypt(key, plain);
    // The header stays unencrypted and its length, high byte first, counts only the encrypted
    // block. A 15-byte frame gives a block of 4 + 15 + 4 = 23 bytes and a message of 29.
    Bytes out = {
        'K', 'A', 'P', 'I', static_cast<uint8_t>(block.size() >> 8), static_cast<uint8_t>(block.size())};
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// The frame inside a reply message, or no value when prefix or checksum fail under `key`.
std::optional<Bytes> unwrap(const std::string& key, const Bytes& message) {
    // 14 is the smallest complete message: 6 header bytes, 4 of key prefix and 4 of checksum
    // around an empty frame. The check also keeps the index arithmetic on the last four bytes
    // below from going under zero.
    if (message.size() < 14 || !std::equal(message.begin(), message.begin() + 4, "KAPI")) return std::nullopt;
    Bytes plain = hlapi::rc4Crypt(key, Bytes(message.begin() + 6, message.end()));
    if (!std::equal(plain.begin(), plain.begin() + 4, key.begin())) return std::nullopt;
    uint32_t sum = 0;
    // Stops before the last four bytes, which hold the stated sum; the key prefix is included, as
    // in envelope.
    for (size_t i = 0; i + 4 < plain.size(); ++i) sum += plain[i];
    size_t n = plain.size();
    uint32_t stated =
        (uint32_t(plain[n - 4]) << 24) | (plain[n - 3] << 16) | (plain[n - 2] << 8) | plain[n - 1];
    if (sum != stated) return std::nullopt;
    return Bytes(plain.begin() + 4, plain.end() - 4);
}

// Start byte, command, middle bytes, CRC little-endian, end byte.
Bytes withCrc(Bytes head) {
    // The CRC covers everything from the start byte to the last data byte, but not the end byte.
    // For the scan {0x02, 0x90} it is 0xF8D4, sent as D4 F8.
    uint16_t crc = hlapi::crc16CcittFalse(head);
    head.push_back(crc & 0xFF);
    head.push_back(crc >> 8);
    head.push_back(0x03);
    return head;
}

// A blocking client socket that knows nothing of the protocol beyond the message header. It owns
// its descriptor, so hand it on by reference or unique_ptr: a copy would close the same descriptor
// twice.
class RawConnection {
public:
    RawConnection(const std::string& address, uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error("connect to " + address + " failed");
    }
    ~RawConnection() { ::close(fd_); }

    void send(const Bytes& bytes) {
        // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a signal
        // that kills the test process. ASSERT needs a void function and leaves only this one, so
        // the calling test goes on.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // A key other than the default plays a client that is configured with the wrong key.
    void sendFrame(const Bytes& frame, const std::string& key = KEY) { send(envelope(key, frame)); }

    // Exactly n bytes, or fewer when the peer closes (or nothing comes for a generous while).
    Bytes receive(size_t n) {
        Bytes out;
        uint8_t buf[512];
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            // The ten seconds are real time, untouched by a ScopedClockScale, and start anew for
            // each chunk. A timeout ends the loop with what has arrived so far.
            if (::poll(&p, 1, 10000) <= 0) break;
            // Asking for no more than what is missing leaves the bytes of a following message in
            // the socket for the next receive. Tests that expect several replies on one connection
            // depend on it.
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // One whole message: the 6 header bytes, then the block they announce.
    Bytes receiveMessage() {
        Bytes head = receive(6);
        // A short header is passed on as it is; unwrap then refuses it for its size, so a closed
        // connection shows up as a missing frame.
        if (head.size() < 6) return head;
        Bytes block = receive((size_t(head[4]) << 8) | head[5]);
        head.insert(head.end(), block.begin(), block.end());
        return head;
    }
    // No value stands for a closed connection, silence or an envelope that does not open under the
    // key. Comparing the result with the expected Bytes fails in each of these cases.
    std::optional<Bytes> receiveFrame(const std::string& key = KEY) { return unwrap(key, receiveMessage()); }

private:
    int fd_ = -1;
};

// Ten bytes go in front of the CRC, each 16-bit field low byte first, so a whole read request has
// 13 bytes. Start 1122 = 0x0462, for instance, is sent as 62 04.
Bytes readRequest(uint8_t command, uint16_t unit, uint16_t tid, uint16_t start, uint16_t length) {
    return withCrc({0x02, command, uint8_t(unit), uint8_t(unit >> 8), uint8_t(tid), uint8_t(tid >> 8),
                    uint8_t(start), uint8_t(start >> 8), uint8_t(length), uint8_t(length >> 8)});
}

// Same head as a read request, but the length field is taken from the data, so a test cannot state
// a length that disagrees with what it sends.
Bytes writeRequest(uint8_t command, uint16_t unit, uint16_t tid, uint16_t start, const Bytes& data) {
    Bytes f = {0x02,
               command,
               uint8_t(unit),
               uint8_t(unit >> 8),
               uint8_t(tid),
               uint8_t(tid >> 8),
               uint8_t(start),
               uint8_t(start >> 8),
               uint8_t(data.size()),
               uint8_t(data.size() >> 8)};
    f.insert(f.end(), data.begin(), data.end());
    return withCrc(f);
}

// Each test gets its own simulator, so registers, addresses, faults and recorded frames do not
// carry over. In the calls below, unit(i) takes the position in the ring and unitForAddress(n) the
// address, which differ: position 0 holds the unit at address 1.
class SimIpapi : public ::testing::Test {
protected:
    void SetUp() override {
        // The first ring is listed as addresses 1, 2, 0 on purpose: an answer in ring order can
        // then be told from one sorted by address. The unit at address 0 is the one that the
        // renumbering tests move.
        Value scenario = Value::parse(R"({"masters": [
          {"address": "127.0.0.201", "ipapi_port": 0, "key": "1234567890123456",
           "units": [
             {"kind": "mpdu", "address": 1, "hardware_id": "10-20-30", "registers": {"stdvnm": "head"}},
             {"kind": "zpdu", "address": 2, "hardware_id": "10-20-31"},
             {"kind": "mtrb", "address": 0, "hardware_id": "1-2-3"}]},
          {"address": "127.0.0.202", "ipapi_port": 0, "key": "1234567890123456",
           "gateway": {"registers": {"hobrin": 2, "horist": 0, "stdvnm": "gw"}},
           "units": [{"kind": "mtra", "address": 7, "hardware_id": "7-7-7"}]}]})");
        sim = std::make_unique<kvst::sim::Simulator>(scenario);
        sim->start();
    }

    // The master without a gateway. Faults and register checks in these tests go to this one; the
    // gateway master is reached only through connect.
    kvst::sim::Master& master() { return sim->master(ADDRESS); }
    std::unique_ptr<RawConnection> connect(const char* address = ADDRESS) {
        // The scenario gives port 0, so the port in use has to be asked from the running master.
        return std::make_unique<RawConnection>(address, sim->master(address).ipapiPort());
    }
    // Replaces the whole IPAPI group, so a switch left out of f goes back to its default, while
    // the other fault groups are read first and kept. Call it before sending the request it is
    // meant for.
    void setIpapiFaults(const IpapiFaults& f) {
        Faults all = master().faults();
        all.ipapi = f;
        master().setFaults(all);
    }

    std::unique_ptr<kvst::sim::Simulator> sim;
};

TEST_F(SimIpapi, AnswersTheSessionTestReadOfIdfwvsAtUnitZeroByteForByte) {
    auto c = connect();
    // The request of the protocol's own example: idfwvs (102, 2 bytes) of unit 0 as transaction 1.
    const Bytes request = {0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x66, 0x00, 0x02, 0x00, 0x19, 0x89, 0x03};
    // Ties the helper to bytes written out by hand, so that the other tests may build their
    // requests with it.
    EXPECT_EQ(readRequest(0x01, 0, 1, 102, 2), request);
    c->sendFrame(request);
    // 262 = 0x0106; the reply repeats unit, transaction, start and length around the data.
    EXPECT_EQ(c->receiveFrame(),
              withCrc({0x06, 0x01, 0x00, 0x00, 0x01, 0x00, 0x66, 0x00, 0x02, 0x00, 0x06, 0x01}));

    // Looked at only after the reply has arrived, when the master has surely taken in the request.
    auto frames = master().receivedFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].envelopeOk);
    EXPECT_TRUE(frames[0].crcOk);
    EXPECT_EQ(frames[0].frame, request);
    EXPECT_EQ(frames[0].unit, 0);
    EXPECT_EQ(frames[0].transaction, 1);
    EXPECT_EQ(frames[0].start, 102);
    EXPECT_EQ(frames[0].length, 2);
}

TEST_F(SimIpapi, BroadcastScanGetsOneAckPerUnitInRingOrder) {
    auto c = connect();
    const Bytes scan = {0x02, 0x90, 0xD4, 0xF8, 0x03};
    EXPECT_EQ(withCrc({0x02, 0x90}), scan);
    c->sendFrame(scan);
    // Each acknowledgement holds the address and the three parts of the hardware id, all 16 bits
    // low byte first: address 1 with 10-20-30 gives 1 0, 10 0, 20 0, 30 0. The units answer as 1,
    // 2, 0, the order of the scenario.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x90, 1, 0, 10, 0, 20, 0, 30, 0}));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x90, 2, 0, 10, 0, 20, 0, 31, 0}));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x90, 0, 0, 1, 0, 2, 0, 3, 0}));
    EXPECT_EQ(master().connectionCount(), 1u);
}

// A NAK for a read or write repeats command, unit and transaction and ends in a zero byte before
// the CRC. A refused set address repeats hardware id and address instead, as that request carries
// no transaction.
TEST_F(SimIpapi, UnitsOffTheRingAndBrokenFramesGetANak) {
    struct Case {
        const char* what;
        Bytes request;
        Bytes nak;
    } cases[] = {
        {"unit 9 is not on the ring", readRequest(0x01, 9, 0x1234, 102, 2),
         withCrc({0x15, 0x01, 9, 0, 0x34, 0x12, 0})},
        {"wrong CRC",
         [] {
             Bytes f = readRequest(0x01, 1, 5, 102, 2);
             // Ten bytes precede the CRC, so index 10 is its low byte. Flipping all its bits makes
             // the CRC wrong for certain while the unit and transaction stay readable for the NAK.
             f[10] ^= 0xFF;
             return f;
         }(),
         withCrc({0x15, 0x01, 1, 0, 5, 0, 0})},
        {"write of a read-only register (idfwvs)", writeRequest(0x10, 1, 6, 102, {1, 1}),
         withCrc({0x15, 0x10, 1, 0, 6, 0, 0})},
        {"set address for an unknown hardware id", withCrc({0x02, 0x20, 9, 0, 9, 0, 9, 0, 5, 0}),
         withCrc({0x15, 0x20, 9, 0, 9, 0, 9, 0, 5, 0, 0})},
    };
    // All cases share one connection, which also shows that a refused frame does not end it.
    auto c = connect();
    for (const auto& k : cases) {
        c->sendFrame(k.request);
        EXPECT_EQ(c->receiveFrame(), k.nak) << k.what;
    }
    // The refused write would have made it 0x0101 = 257.
    EXPECT_EQ(master().unit(0).value("idfwvs"), 262);
}

TEST_F(SimIpapi, ExtensionRegistersLiveInTwoLayersAtTheSameAddresses) {
    auto c = connect();
    // The two layers get values that do not overlap, 1 to 27 and 100 to 126, so a mix-up of the
    // layers shows in the bytes.
    Bytes layer0(27), layer1(27);
    for (int i = 0; i < 27; ++i) {
        layer0[i] = uint8_t(i + 1);
        layer1[i] = uint8_t(100 + i);
    }
    // stomct: 1122, 1 x 27, extension.
    c->sendFrame(writeRequest(0x10, 2, 1, 1122, layer0));
    // Commands 0x10 and 0x11 write the first and the second layer; 0x02 below reads the second one
    // back. The start address is the same in all three requests, so only the command selects the
    // layer.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x10, 2, 0, 1, 0}));
    c->sendFrame(writeRequest(0x11, 2, 2, 1122, layer1));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x11, 2, 0, 2, 0}));

    c->sendFrame(readRequest(0x02, 2, 3, 1122, 27));
    Bytes ack = {0x06, 0x02, 2, 0, 3, 0, 0x62, 0x04, 27, 0};
    ack.insert(ack.end(), layer1.begin(), layer1.end());
    EXPECT_EQ(c->receiveFrame(), withCrc(ack));

    // In process the register is one list of 54 values: the 27 of the first layer, then the 27 of
    // the second. Hence index 26 is the last byte of layer0 and index 27 the first of layer1.
    Value all = master().unitForAddress(2)->value("stomct");
    ASSERT_EQ(all.size(), 54u);
    EXPECT_EQ(all[0], 1);
    EXPECT_EQ(all[26], 27);
    EXPECT_EQ(all[27], 100);
    // The last byte of the second layer is 100 + 26. The register ends at 1122 + 27 = 1149, where
    // the next check looks for bytes written too far.
    EXPECT_EQ(all[53], 126);
    // Layer 1 of a neighbouring register is untouched.
    EXPECT_EQ(master().unitForAddress(2)->bytes(1, 1149, 3), (Bytes{0, 0, 0}));
}

// Checks the conversion between values and stored bytes without a connection.
TEST_F(SimIpapi, StateSetInProcessIsWhatTheWireCarries) {
    auto& head = *master().unitForAddress(1);
    ASSERT_EQ(head.setValue("stimcm", 12.34), "");
    // Hundredths in 16 bits: 12.34 becomes 1234 = 0x04D2, low byte first.
    EXPECT_EQ(head.bytes(0, 1062, 2), (Bytes{0xD2, 0x04}));
    ASSERT_EQ(head.setValue("stimcm", Value::array({400.0})), "");
    // 400.0 would need 40000 hundredths, which does not fit in 15 bits. The bytes read 0x8F9F: the
    // top bit set, and 3999 below it, which is the number of tenths minus one.
    EXPECT_EQ(head.bytes(0, 1062, 2), (Bytes{0x9F, 0x8F}));
    // 1064 is the second element, two bytes after the first. 0x8000 has the top bit set and zero
    // below it, which reads back as one tenth by the same rule.
    head.setBytes(0, 1064, {0x00, 0x80});
    EXPECT_EQ(head.value("stimcm")[1], 0.1);
    // A refused value is reported through the return value and leaves the register as it was; the
    // 16 bytes of the name are not filled with a cut-off text.
    EXPECT_NE(head.setValue("stdvnm", "a name far longer than sixteen"), "");
    EXPECT_EQ(head.value("stdvnm"), "head");
    EXPECT_NE(head.setValue("nosuch", 1), "");
}

// The request names the unit by hardware id 1-2-3 and gives it address 9. It had address 0 before,
// so the id is what finds it.
TEST_F(SimIpapi, SetAddressByHardwareIdRenumbersAndUpdatesTheHostRegisters) {
    auto c = connect();
    c->sendFrame(withCrc({0x02, 0x20, 1, 0, 2, 0, 3, 0, 9, 0}));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x20, 1, 0, 2, 0, 3, 0, 9, 0}));
    EXPECT_EQ(master().unitByHardwareId("1-2-3")->address(), 9);
    EXPECT_EQ(master().unitForAddress(9), master().unitByHardwareId("1-2-3"));
    // The first unit's host registers list the ring by position: addresses 1, 2 and now 9, then
    // zero for the unused place. The count stays at 3, and entry 1 of hohid3 is the last part of
    // 10-20-31.
    Value ring = master().unit(0).value("hounad");
    EXPECT_EQ(ring[0], 1);
    EXPECT_EQ(ring[1], 2);
    EXPECT_EQ(ring[2], 9);
    EXPECT_EQ(ring[3], 0);
    EXPECT_EQ(master().unit(0).value("honruf"), 3);
    EXPECT_EQ(master().unit(0).value("hohid3")[1], 31);
}

TEST_F(SimIpapi, BroadcastWriteReachesEveryUnitAndIsNotAnswered) {
    auto c = connect();
    // stblsu (1478) = 1 on the whole ring, then a read: the next message is the read's answer.
    c->sendFrame(withCrc({0x02, 0xA0, 0xC6, 0x05, 1, 0, 1}));
    // Had the broadcast been answered, that answer would arrive first on this connection. Getting
    // the reply to transaction 77 therefore proves the silence without waiting for a timeout.
    c->sendFrame(readRequest(0x01, 2, 77, 1478, 1));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 2, 0, 77, 0, 0xC6, 0x05, 1, 0, 1}));
    for (size_t i = 0; i < master().unitCount(); ++i) EXPECT_TRUE(master().unit(i).backlightFlashing());
    // A snapshot, so the checks on frames[0] below still hold after more requests. A broadcast
    // write has no unit field, hence no unit in the record.
    auto frames = master().receivedFrames();
    ASSERT_EQ(frames.size(), 2u);
    master().setRecording(false);
    c->sendFrame(readRequest(0x01, 2, 78, 1478, 1));
    // Waiting for the answer makes sure the third request was handled before the count is read. It
    // is still answered, only not recorded.
    EXPECT_TRUE(c->receiveFrame());
    EXPECT_EQ(master().receivedFrames().size(), 2u);
    EXPECT_EQ(frames[0].command, 0xA0);
    EXPECT_FALSE(frames[0].unit.has_value());
    EXPECT_EQ(frames[0].data, Bytes{1});
}

// For a gateway master unit 0 is the gateway itself, and its registers are served one at a time: a
// read may take part of one register but not span several.
TEST_F(SimIpapi, GatewayAnswersItsFirmwareVersionRingStatusAndScenarioRegistersAtUnitZero) {
    auto c = connect(GATEWAY_ADDRESS);
    c->sendFrame(readRequest(0x01, 0, 1, 102, 2));
    // 18263 = 0x4757
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 0, 0, 1, 0, 0x66, 0, 2, 0, 0x57, 0x47}));
    // horist (40002 = 0x9C42) and hobrin (40004) as the scenario set them; stdvnm (1000 = 0x03E8,
    // 16 bytes).
    c->sendFrame(readRequest(0x01, 0, 4, 40002, 2));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 0, 0, 4, 0, 0x42, 0x9C, 2, 0, 0, 0}));
    c->sendFrame(readRequest(0x01, 0, 5, 40004, 2));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 0, 0, 5, 0, 0x44, 0x9C, 2, 0, 2, 0}));
    c->sendFrame(readRequest(0x01, 0, 6, 1000, 2));
    // Two of the sixteen bytes of stdvnm are enough here; a part of this register may be read,
    // unlike the last refused case, which runs over its end.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 0, 0, 6, 0, 0xE8, 0x03, 2, 0, 'g', 'w'}));
    // The last case starts at 1012 and asks for 8 bytes, up to 1020, while the register ends at
    // 1000 + 16 = 1016.
    struct Refused {
        const char* what;
        uint16_t start, length;
    } refused[] = {{"a span of many registers", 100, 81},
                   {"horist and hobrin in one read", 40002, 4},
                   {"a register the gateway has not (honruf)", 40000, 2},
                   {"beyond the end of stdvnm", 1012, 8}};
    for (const auto& k : refused) {
        c->sendFrame(readRequest(0x01, 0, 2, k.start, k.length));
        EXPECT_EQ(c->receiveFrame(), withCrc({0x15, 0x01, 0, 0, 2, 0, 0})) << k.what;
    }
    // A gateway takes no register writes.
    c->sendFrame(writeRequest(0x10, 0, 3, 1000, {'x'}));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x15, 0x10, 0, 0, 3, 0, 0}));
    // Its ring answers a scan without the gateway itself.
    c->sendFrame(withCrc({0x02, 0x90}));
    // Only the unit at address 7 replies. If the gateway answered the scan too, its reply would
    // turn up in place of the next read's answer.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x90, 7, 0, 7, 0, 7, 0, 7, 0}));
    c->sendFrame(readRequest(0x01, 7, 3, 178, 1));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 7, 0, 3, 0, 178, 0, 1, 0, 1}));
}

TEST_F(SimIpapi, ARequestUnderAnotherKeyGetsAnAnswerThatKeyCannotOpen) {
    auto c = connect();
    const std::string other = "6543210987654321";
    c->sendFrame(readRequest(0x01, 0, 1, 102, 2), other);
    // Taken as raw bytes because the same reply is tried under two keys. The master answers under
    // its own key even though it could not open the request.
    Bytes reply = c->receiveMessage();
    EXPECT_FALSE(unwrap(other, reply).has_value());
    EXPECT_TRUE(unwrap(KEY, reply).has_value());
    auto frames = master().receivedFrames();
    ASSERT_EQ(frames.size(), 1u);
    // The failed envelope is still recorded, but with no frame, as nothing could be decrypted.
    EXPECT_FALSE(frames[0].envelopeOk);
    EXPECT_TRUE(frames[0].frame.empty());
}

TEST_F(SimIpapi, BytesBeforeTheMagicAndAMagicSplitAcrossWritesAreFound) {
    auto c = connect();
    Bytes message = envelope(KEY, readRequest(0x01, 1, 9, 158, 2));
    // Together with the next write the master sees K A 0 K K A P I. The stray K right before the
    // real one must not use up the start of the magic: a search that skips ahead after a mismatch
    // would miss it.
    Bytes noisy = {'K', 'A', 0x00, 'K'};
    c->send(noisy);
    // The split falls inside the magic. TCP may still join the writes, but the answer has to be
    // the same either way.
    c->send(Bytes(message.begin(), message.begin() + 2));
    c->send(Bytes(message.begin() + 2, message.end()));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 1, 0, 9, 0, 158, 0, 2, 0, 1, 0}));
}

TEST_F(SimIpapi, IdentifierNumberedRegistersAreServedFromTheMnemonicStore) {
    auto& head = *master().unitForAddress(1);
    // Five values of 4 bytes each make the 20 bytes read below. 65536 needs the third byte, 00 00
    // 01 00, so it shows that the width and byte order are right.
    ASSERT_EQ(head.setValue("usacrd", Value::array({1, 2, 3, 4, 65536})), "");
    auto c = connect();
    c->sendFrame(readRequest(0x01, 1, 1, 31740, 20));
    Bytes ack = {0x06, 0x01, 1, 0, 1, 0, 0xFC, 0x7B, 20, 0, 1, 0, 0, 0, 2,
                 0,    0,    0, 3, 0, 0, 0,    4,    0,  0, 0, 0, 0, 1, 0};
    EXPECT_EQ(c->receiveFrame(), withCrc(ack));
    // A span that does not name one register exactly is refused.
    c->sendFrame(readRequest(0x01, 1, 2, 31740, 4));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x15, 0x01, 1, 0, 2, 0, 0}));
    // The IPAPI key is not readable over IPAPI at all.
    c->sendFrame(readRequest(0x01, 1, 3, 31101, 16));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x15, 0x01, 1, 0, 3, 0, 0}));
}

// Each fault changes the reply to a read of idaddr of unit 1 in its own way; after the one
// exchange the fault budget allows, the next exchange is answered normally.
TEST_F(SimIpapi, FaultSwitchesShapeTheReplyBytes) {
    const Bytes request = readRequest(0x01, 1, 4, 158, 2);
    const Bytes good = withCrc({0x06, 0x01, 1, 0, 4, 0, 158, 0, 2, 0, 1, 0});
    // The undamaged message, 29 bytes long, against which the raw byte checks below are made.
    const Bytes goodMessage = envelope(KEY, good);
    // One switch and the check of what it does on the wire. Most faults leave no frame to decode,
    // so each check reads the connection in its own way.
    struct Case {
        const char* what;
        std::function<void(IpapiFaults&)> set;
        std::function<void(RawConnection&)> check;
    } cases[] = {
        {"NAK everything", [](IpapiFaults& f) { f.nakEverything = true; },
         [&](RawConnection& c) {
             EXPECT_EQ(c.receiveFrame(), withCrc({0x15, 0x01, 1, 0, 4, 0, 0}));
         }},
        {"reply under another key", [](IpapiFaults& f) { f.wrongKey = true; },
         [&](RawConnection& c) {
             Bytes m = c.receiveMessage();
             EXPECT_FALSE(unwrap(KEY, m));
             EXPECT_EQ(unwrap("9999999999999999", m), good);
         }},
        {"garbage before the magic", [](IpapiFaults& f) { f.garbageBeforeMagic = true; },
         [&](RawConnection& c) {
             // The garbage ends in K directly before the magic, so a reader has to find the magic
             // in K K A P I.
             Bytes expected = {0x01, 'z', 'z', 0x7f, 0x00, 'K'};
             expected.insert(expected.end(), goodMessage.begin(), goodMessage.end());
             EXPECT_EQ(c.receive(expected.size()), expected);
         }},
        {"magic split in two segments", [](IpapiFaults& f) { f.splitMagic = true; },
         [&](RawConnection& c) {
             Bytes expected = {0xEE, 0xEE, 0xEE, 0xEE};
             expected.insert(expected.end(), goodMessage.begin(), goodMessage.end());
             EXPECT_EQ(c.receive(expected.size()), expected);
         }},
        {"frame truncated inside a valid envelope", [](IpapiFaults& f) { f.truncatedFrame = true; },
         [&](RawConnection& c) { EXPECT_EQ(c.receiveFrame(), Bytes(good.begin(), good.begin() + 4)); }},
        {"length field below 8", [](IpapiFaults& f) { f.shortLength = true; },
         [&](RawConnection& c) {
             // The header announces 6 bytes, fewer than the 8 that prefix and checksum alone need,
             // so 6 + 6 = 12 bytes are read.
             Bytes m = c.receive(12);
             ASSERT_EQ(m.size(), 12u);
             EXPECT_EQ(m[4], 0);
             EXPECT_EQ(m[5], 6);
         }},
        {"length field beyond what follows", [](IpapiFaults& f) { f.overLength = true; },
         [&](RawConnection& c) {
             // Reads as many bytes as really come instead of trusting the header, which announces
             // 23 + 64 = 87 bytes where 23 follow; receiveMessage would wait for the rest.
             Bytes m = c.receive(goodMessage.size());
             ASSERT_EQ(m.size(), goodMessage.size());
             EXPECT_EQ((m[4] << 8) | m[5], int(goodMessage.size() - 6 + 64));
         }},
        {"garbage instead of a message", [](IpapiFaults& f) { f.garbageReply = true; },
         [&](RawConnection& c) {
             EXPECT_EQ(c.receive(6), (Bytes{0x01, 'z', 'z', 0x7f, 0x00, 'K'}));
         }},
    };
    for (const auto& k : cases) {
        IpapiFaults f;
        k.set(f);
        // Set after the switch, on a fresh IpapiFaults, so each case has one fault and one
        // exchange to show it in.
        f.remaining = 1;
        setIpapiFaults(f);
        auto c = connect();
        c->sendFrame(request);
        k.check(*c);
        // A new connection, since the damaged reply may leave bytes or a close behind on the
        // first. The budget belongs to the master, not to the connection, so it is used up by now.
        auto again = connect();
        again->sendFrame(request);
        EXPECT_EQ(again->receiveFrame(), good) << k.what << ": the fault outlived its budget";
    }
}

TEST_F(SimIpapi, NoReplyAndCloseMidMessage) {
    const Bytes good = withCrc({0x06, 0x01, 1, 0, 8, 0, 158, 0, 2, 0, 1, 0});
    IpapiFaults f;
    f.noReply = true;
    f.remaining = 1;
    setIpapiFaults(f);
    auto c = connect();
    c->sendFrame(readRequest(0x01, 1, 7, 158, 2));  // swallowed
    c->sendFrame(readRequest(0x01, 1, 8, 158, 2));
    // The budget of one is spent on transaction 7, which is dropped without closing the
    // connection.
    EXPECT_EQ(c->receiveFrame(), good);  // the first thing that arrives answers transaction 8

    // Resetting the struct clears noReply and the budget of one, so the next fault starts from the
    // defaults.
    f = {};
    f.closeMidMessage = true;
    setIpapiFaults(f);
    auto d = connect();
    d->sendFrame(readRequest(0x01, 1, 8, 158, 2));
    // 1000 is far more than the message holds, so the read goes on until the connection closes.
    // Half of the 29 bytes is 14 by integer division.
    Bytes half = d->receive(1000);  // ends when the master closes
    EXPECT_EQ(half.size(), envelope(KEY, good).size() / 2);
}

TEST_F(SimIpapi, FaultWindowSkipsTheFirstExchangesAndScanSwitches) {
    IpapiFaults f;
    f.nakEverything = true;
    // The first exchange passes untouched, the second gets the NAK and the third is beyond the
    // budget. The replies come in the order of the requests, although all three are sent before
    // any is read.
    f.skip = 1;
    f.remaining = 1;
    setIpapiFaults(f);
    auto c = connect();
    for (uint8_t tid : {1, 2, 3}) c->sendFrame(readRequest(0x01, 1, tid, 158, 2));
    EXPECT_EQ((*c->receiveFrame())[0], 0x06);
    EXPECT_EQ((*c->receiveFrame())[0], 0x15);
    EXPECT_EQ((*c->receiveFrame())[0], 0x06);

    f = {};
    f.nakBroadcastScan = true;
    f.remaining = 1;
    setIpapiFaults(f);
    c->sendFrame(withCrc({0x02, 0x90}));
    // A refused scan is answered once for the whole ring, with no address, hardware id or trailing
    // zero.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x15, 0x90}));

    f = {};
    f.noScanReply = true;
    setIpapiFaults(f);
    c->sendFrame(withCrc({0x02, 0x90}));
    c->sendFrame(readRequest(0x01, 2, 4, 158, 2));
    // The scan stayed without a reply, so the answer to the read is the first thing to arrive.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 2, 0, 4, 0, 158, 0, 2, 0, 2, 0}));
}

TEST_F(SimIpapi, NoReplyToSetAddressStillChangesTheAddress) {
    IpapiFaults f;
    f.noReplyToSetAddress = true;
    setIpapiFaults(f);
    auto c = connect();
    c->sendFrame(withCrc({0x02, 0x20, 10, 0, 20, 0, 31, 0, 5, 0}));
    c->sendFrame(readRequest(0x01, 5, 1, 158, 2));
    // The unit with hardware id 10-20-31 had address 2. That it answers at 5, and reports 5 in its
    // own address register, shows that only the reply was held back, not the change.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 5, 0, 1, 0, 158, 0, 2, 0, 5, 0}));
}

TEST_F(SimIpapi, LatencyDelaysEachAnswerOnTheScaledClock) {
    hlapi::ScopedClockScale fast(0.001);
    IpapiFaults f;
    f.latency = 5.0;  // 5 ms of real time
    setIpapiFaults(f);
    auto c = connect();
    c->sendFrame(readRequest(0x01, 1, 1, 158, 2));
    // Checks that a delayed answer arrives complete; how long it took is not measured.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 1, 0, 1, 0, 158, 0, 2, 0, 1, 0}));
}

// A unit verifies the image against the header's checksum (sum of the bytes, 0x925E for these
// 300 bytes) and CRC (CRC-16/CCITT-FALSE, 0xBFD3) at its restart: a match becomes the new
// version, a mismatch keeps the old one, unless the unit accepts any image.
TEST_F(SimIpapi, FirmwareHeaderAndBlocksBecomeTheNewVersionAfterARestartWhenTheyMatch) {
    hlapi::ScopedClockScale fast(0.001);  // each restart of 2 nominal seconds takes 2 ms
    auto c = connect();
    Bytes image(300);
    // The bytes repeat after 256, as 7 is odd. One full round sums to 32640 and the remaining 44
    // bytes to 4830, together 37470 = 0x925E, the checksum of the matching case.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    struct Case {
        const char* name;
        uint8_t version;  // each case another image, so that nothing carries over
        uint32_t checksum;
        uint16_t crc;
        bool acceptAny;
        std::string refused;  // empty: the image becomes the firmware
    } cases[] = {
        {"matching", 14, 0x925E, 0xBFD3, false, ""},
        {"wrong checksum", 12, 0x925F, 0xBFD3, false, "checksum"},
        {"wrong CRC", 10, 0x925E, 0xBFD4, false, "crc"},
        {"wrong sums, any image accepted", 8, 0x02E1EEC0, 0xDA75, true, ""},
    };
    auto& unit = *master().unitForAddress(1);
    uint16_t transaction = 1;
    // The cases build on each other: the unit goes from 262 to 0x010E = 270, keeps that through
    // the two refused images and ends at 0x0108 = 264. So an accepted image may also have a lower
    // version.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        unit.setAcceptAnyImage(k.acceptAny);
        const hlapi::Value before = unit.value("idfwvs");
        // Header: version 0x01nn, checksum, CRC, 2 blocks, 300 bytes.
        Bytes header = {k.version,
                        0x01,
                        uint8_t(k.checksum),
                        uint8_t(k.checksum >> 8),
                        uint8_t(k.checksum >> 16),
                        uint8_t(k.checksum >> 24),
                        uint8_t(k.crc),
                        uint8_t(k.crc >> 8),
                        2,
                        0,
                        0x2C,
                        0x01,
                        0,
                        0};
        c->sendFrame(writeRequest(0x10, 1, transaction++, 10000, header));  // not answered
        // Each block write is a 2-byte index and 256 image bytes. Two blocks hold 512 bytes, so
        // the second one is filled up with zeros after byte 300; the size in the header tells the
        // unit where the image ends.
        for (uint16_t block = 0; block < 2; ++block) {
            Bytes data = {uint8_t(block), 0};
            for (size_t i = 0; i < 256; ++i) {
                size_t at = block * 256 + i;
                data.push_back(at < image.size() ? image[at] : 0);
            }
            const uint16_t t = transaction++;
            c->sendFrame(writeRequest(0x10, 1, t, 10100, data));
            EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x10, 1, 0, uint8_t(t), uint8_t(t >> 8)}))
                << "block " << block;
        }
        // The unit only stores header and blocks up to here, even when the sums are wrong. The
        // sums are judged at the restart.
        auto fw = unit.firmware();
        EXPECT_EQ(fw.version, 0x100u + k.version);
        EXPECT_EQ(fw.checksum, k.checksum);
        EXPECT_EQ(fw.crc, k.crc);
        EXPECT_EQ(fw.image(), image);
        EXPECT_EQ(unit.value("idfwvs"), before) << "nothing changes before the restart";
        const unsigned restarts = unit.restartCount();
        const uint16_t t = transaction++;
        // Writing 1 to register 400 restarts the unit. The write is acknowledged first, and by
        // then the restart has been counted and the image judged.
        c->sendFrame(writeRequest(0x10, 1, t, 400, {1}));
        EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x10, 1, 0, uint8_t(t), uint8_t(t >> 8)}));
        EXPECT_EQ(unit.restartCount(), restarts + 1);
        EXPECT_EQ(unit.firmware().refused, k.refused);
        // A refused image leaves the version that the previous case left, not necessarily the one
        // from the scenario.
        EXPECT_EQ(unit.value("idfwvs"), k.refused.empty() ? hlapi::Value(0x100 + k.version) : before);
        while (master().restarting(unit)) hlapi::sysclock().sleep(0.5);
    }
}

TEST_F(SimIpapi, AnIncompleteImageKeepsTheOldVersionAndAZpduDoesNotAcknowledgeBlocks) {
    auto c = connect();
    Bytes header = {0x0E, 0x01, 0, 0, 0, 0, 0, 0, 3, 0, 0x00, 0x03, 0, 0};  // 3 blocks, 768 bytes
    c->sendFrame(writeRequest(0x10, 2, 1, 10000, header));
    // 258 bytes are the 2-byte block index and 256 bytes of image, here the first of the three
    // announced blocks.
    Bytes block(258, 0xAB);
    block[0] = 0;
    block[1] = 0;
    c->sendFrame(writeRequest(0x10, 2, 2, 10100, block));  // zPDU: no answer
    c->sendFrame(writeRequest(0x10, 2, 3, 400, {1}));
    // Neither the header nor the block was answered, so the first message belongs to transaction
    // 3, the restart.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x10, 2, 0, 3, 0}));
    auto& unit = *master().unitForAddress(2);
    EXPECT_EQ(unit.firmware().blocks.size(), 1u);
    // Without all three blocks there is no image to verify, and the restart leaves the version at
    // 150.
    EXPECT_FALSE(unit.firmware().image().has_value());
    EXPECT_EQ(unit.value("idfwvs"), 150);
}

TEST_F(SimIpapi, ARestartingUnitIsSilentUntilItsRestartIsOver) {
    hlapi::ScopedClockScale fast(0.001);  // the restart of 2 nominal seconds takes 2 ms
    auto c = connect();
    c->sendFrame(writeRequest(0x10, 2, 1, 400, {1}));
    // The restart command is still acknowledged; the silence begins after it.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x10, 2, 0, 1, 0}));
    auto& unit = *master().unitForAddress(2);
    EXPECT_EQ(unit.restartCount(), 1u);
    while (master().restarting(unit)) hlapi::sysclock().sleep(0.5);
    c->sendFrame(readRequest(0x01, 2, 2, 158, 2));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 2, 0, 2, 0, 158, 0, 2, 0, 2, 0}));

    // A restart without end: the unit stays silent while its neighbour answers.
    unit.noteRestart(1e300);
    c->sendFrame(readRequest(0x01, 2, 3, 158, 2));
    c->sendFrame(readRequest(0x01, 1, 4, 158, 2));
    // The read of unit 2 was sent first, so an answer to it would come before this one.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 1, 0, 4, 0, 158, 0, 2, 0, 1, 0}));
    unit.noteRestart(0);
    c->sendFrame(readRequest(0x01, 2, 5, 158, 2));
    // Transaction 3 is not answered late: once the restart is ended by hand, the next reply is the
    // one to transaction 5.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x01, 2, 0, 5, 0, 158, 0, 2, 0, 2, 0}));
}

TEST_F(SimIpapi, RingCommandsOfTheMasterRenumberTheRing) {
    auto c = connect();
    // hocmrz (40106) = 1: the unit at address 0 gets the next free number.
    c->sendFrame(writeRequest(0x10, 0, 1, 40106, {1, 0}));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x10, 0, 0, 1, 0}));
    // Addresses 1 and 2 are taken, which leaves 3 as the next free one.
    EXPECT_EQ(master().unitByHardwareId("1-2-3")->address(), 3);
    // hocmrn (40104) = 20: every unit from 20 upward in ring order.
    c->sendFrame(writeRequest(0x10, 0, 2, 40104, {20, 0}));
    // No unit has address 0 any more after the first command, yet the write to unit 0 is still
    // carried out: it reaches the master of the ring, whatever address that has.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x10, 0, 0, 2, 0}));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(master().unit(i).address(), 20 + i);
    // The host register follows the renumbering too: its third place now shows 20 + 2.
    EXPECT_EQ(master().unit(0).value("hounad")[2], 22);
}

}  // namespace

namespace {

TEST_F(SimIpapi, AUnitWithASmallReplyBufferRefusesLongerReadsOnly) {
    IpapiFaults f;
    // The limit itself still passes: 499 bytes are served and 500 are refused, for both read
    // commands and for unit 0 as well.
    f.maxReadLength = 499;
    f.skip = 1000;  // outside the fault window too
    setIpapiFaults(f);
    auto c = connect();
    c->sendFrame(readRequest(0x01, 1, 1, 40000, 499));
    auto answer = c->receiveFrame();
    ASSERT_TRUE(answer);
    // 13 bytes surround the data: ten in front of it, the two CRC bytes and the end byte.
    EXPECT_EQ(answer->size(), 13u + 499u);
    c->sendFrame(readRequest(0x02, 2, 2, 1122, 500));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x15, 0x02, 2, 0, 2, 0, 0}));
    c->sendFrame(readRequest(0x01, 0, 3, 40000, 500));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x15, 0x01, 0, 0, 3, 0, 0}));
}

TEST_F(SimIpapi, IpapiSwitchedOffDropsConnectionsAndHugeReadsAreRefused) {
    auto c = connect();
    // More than a message can carry back.
    c->sendFrame(readRequest(0x01, 1, 1, 100, 65000));
    EXPECT_EQ(c->receiveFrame(), withCrc({0x15, 0x01, 1, 0, 1, 0, 0}));
    // The host group spans 2246 bytes; the unit answers it whole.
    c->sendFrame(readRequest(0x01, 1, 2, 40000, 2246));
    auto host = c->receiveFrame();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->size(), 13u + 2246u);

    // The switch is a register of the first unit in the ring, and setting it in process affects
    // the master as a whole.
    ASSERT_EQ(master().unit(0).setValue("iaenab", 0), "");
    // The connection itself must still succeed, as RawConnection throws otherwise. The master
    // drops it without sending a byte.
    auto off = connect();
    off->sendFrame(readRequest(0x01, 0, 3, 102, 2));
    EXPECT_TRUE(off->receive(1).empty());
}

}  // namespace

namespace {

TEST_F(SimIpapi, AConnectionIsResetAtTheChosenFirmwareBlock) {
    IpapiFaults f;
    // Counts by the index inside the block data, not by the number of writes: block 0 passes and
    // block 1 triggers the reset.
    f.closeAtFirmwareBlock = 1;
    setIpapiFaults(f);
    auto c = connect();
    c->sendFrame(writeRequest(0x10, 1, 1, 10000, {0x0E, 0x01, 0, 0, 0, 0, 0, 0, 2, 0, 0, 2, 0, 0}));
    Bytes block(258, 0x11);
    block[0] = 0;
    block[1] = 0;
    c->sendFrame(writeRequest(0x10, 1, 2, 10100, block));
    // The header is not answered, so the first reply acknowledges block 0 as transaction 2.
    EXPECT_EQ(c->receiveFrame(), withCrc({0x06, 0x10, 1, 0, 2, 0}));
    block[0] = 1;
    c->sendFrame(writeRequest(0x10, 1, 3, 10100, block));
    EXPECT_TRUE(c->receive(1).empty());  // reset, no answer
    auto fw = master().unitForAddress(1)->firmware();
    // Block 1 was dropped with the connection and not stored, so an uploader has to send it again.
    EXPECT_EQ(fw.blocks.size(), 1u);
    EXPECT_EQ(fw.blocks.count(1), 0u);
    // A new connection works normally; the fault stays set for that block index.
    auto d = connect();
    d->sendFrame(readRequest(0x01, 1, 4, 158, 2));
    EXPECT_EQ(d->receiveFrame(), withCrc({0x06, 0x01, 1, 0, 4, 0, 158, 0, 2, 0, 1, 0}));
}

}  // namespace
