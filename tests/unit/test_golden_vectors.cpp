// Byte-exact vectors of the IPAPI wire format: ciphers, checksums, element encodings, frames
// and the message envelope. Each table row is one published or documented example.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hlapi/communication/frame.h"
#include "hlapi/communication/value_codec.h"
#include "hlapi/library/crc16.h"
#include "hlapi/library/rc4.h"

using namespace hlapi;

namespace {

// Holds fixed inputs and their exact bytes for the layers of the wire format: the RC4 cipher, the
// CRC, the encoding of single register elements, and whole frames. Most tests walk a table of
// cases, using the hex and text helpers to write byte strings readably, and compare in both
// directions where the encoding can be reversed. The frame tests set the shared transaction
// counter before packing whenever the id shows in the bytes, since each PackFrame call takes one
// id and moves the counter on.
Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    // Takes two digits per byte, so "D2 04" gives 0xD2 and 0x04 once the space is gone; an
    // unpaired last digit is ignored.
    for (size_t n = 0; n + 1 < digits.size(); n += 2)
        out.push_back(std::stoi(digits.substr(n, 2), nullptr, 16));
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace

// The ARCFOUR Internet-Draft's vectors (key, plaintext, ciphertext), plus the keystream offsets
// of its 40-bit and 128-bit keys that catch a state that is not rescheduled correctly.
TEST(RC4Vectors, ArcfourDraftVectors) {
    struct Case {
        Bytes key, plain, cipher;
    };
    const std::vector<Case> cases = {
        {hex("0123456789abcdef"), hex("0123456789abcdef"), hex("75b7878099e0c596")},
        {hex("0123456789abcdef"), hex("0000000000000000"), hex("7494c2e7104b0879")},
        {hex("0000000000000000"), hex("0000000000000000"), hex("de188941a3375d3a")},
        {hex("ef012345"), hex("00000000000000000000"), hex("d6a141a7ec3c38dfbd61")},
        {text("Key"), text("Plaintext"), hex("bbf316e8d940af0ad3")},
        {text("Wiki"), text("pedia"), hex("1021bf0420")},
        {text("Secret"), text("Attack at dawn"), hex("4543cb48deea40ac797757fb1333")},
    };
    for (const auto& c : cases) {
        RC4 cipher(c.key.data(), c.key.size());
        EXPECT_EQ(cipher.process(c.plain), c.cipher);
        // Deciphering needs its own object with the same key: process has already moved the first
        // one's keystream past these bytes.
        RC4 decipher(c.key.data(), c.key.size());
        EXPECT_EQ(decipher.process(c.cipher), c.plain);
        // A schedule made once starts every cipher from the same state, however often used.
        const RC4Key schedule(c.key.data(), c.key.size());
        // The second pass would differ if using a cipher made from the schedule changed the
        // schedule itself.
        for (int use = 0; use < 2; ++use) {
            EXPECT_EQ(RC4(schedule).process(c.plain), c.cipher);
            EXPECT_EQ(rc4Crypt(schedule, c.cipher), c.plain);
        }
    }
    // RFC 6229, key 0x0102030405 (40 bits): keystream at offsets 0 and 4096.
    const Bytes key40 = hex("0102030405");
    RC4 stream(key40.data(), key40.size());
    // Enciphering zeros leaves the bare keystream, because XOR with 0 changes nothing. 4112 bytes
    // reach just past offset 4096 with the 16 bytes compared there.
    Bytes zeros(4112, 0);
    stream.apply(zeros.data(), zeros.size());
    EXPECT_EQ(Bytes(zeros.begin(), zeros.begin() + 16), hex("b2396305f03dc027ccc3524a0a1118a8"));
    EXPECT_EQ(Bytes(zeros.begin() + 4096, zeros.begin() + 4112), hex("ff25b58995996707e51fbdf08b34d875"));
}

TEST(RC4Vectors, KeystreamContinuesAcrossCallsAndRestartsPerState) {
    Bytes data(32, 0);
    RC4 whole("0123456789abcdef");
    Bytes once = whole.process(data);
    RC4 pieces("0123456789abcdef");
    // Splits the 32 bytes into 7 and 25. The pieces must go through one object in order: if the
    // second call restarted the keystream, byte 7 would be enciphered like byte 0 and the joined
    // result would differ from the single pass.
    Bytes first(data.begin(), data.begin() + 7), second(data.begin() + 7, data.end());
    first = pieces.process(first);
    second = pieces.process(second);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, once);
    EXPECT_EQ(rc4Crypt("0123456789abcdef", data), once);
    EXPECT_THROW(RC4(""), std::invalid_argument);
}

TEST(Crc16Vectors, CcittFalse) {
    EXPECT_EQ(crc16CcittFalse(std::string_view("123456789")), 0x29B1);
    EXPECT_EQ(crc16CcittFalse(hex("02 01 00 00 01 00 66 00 02 00")), 0x8919);
    EXPECT_EQ(crc16CcittFalse(hex("02 90")), 0xF8D4);
    // With no input the CRC is its starting value, 0xFFFF.
    EXPECT_EQ(crc16CcittFalse(Bytes{}), 0xFFFF);
    // Every single byte value against the polynomial worked bit by bit: the table is complete.
    for (unsigned byte = 0; byte < 256; ++byte) {
        // The byte enters at the top of the register, and each of the eight steps shifts left and
        // XORs the polynomial 0x1021 when a 1 falls out. In the usual table form a one-byte
        // message uses just the entry at 0xFF XOR byte, so the 256 messages reach each entry once.
        uint16_t crc = 0xFFFF ^ static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        const uint8_t one = static_cast<uint8_t>(byte);
        EXPECT_EQ(crc16CcittFalse(&one, 1), crc) << byte;
    }
}

// Element encodings: (type, element length, value, bytes). Every row is checked both ways.
TEST(ValueCodecVectors, RoundTripTable) {
    struct Case {
        RegisterType type;
        size_t length;
        Value value;
        Bytes bytes;
    };
    // Numbers go low byte first: 12.34 is 1234 hundredths, 0x04D2, sent as D2 04. FD switches to
    // tenths above 327.67, with raw = tenths + 32767: 400.0 gives 4000 + 32767 = 36767 = 0x8F9F,
    // sent as 9F 8F, and 3276.8 gives 65535, the largest raw value. IPV4 is sent last octet first,
    // while the six-byte INT, a MAC address, keeps its written order.
    const std::vector<Case> cases = {
        {RegisterType::FD, 2, 12.34, hex("D2 04")},
        {RegisterType::FD, 2, 400.0, hex("9F 8F")},
        {RegisterType::FD, 2, 0.1, hex("0A 00")},  // below 327.67: hundredths
        {RegisterType::FD, 2, 327.67, hex("FF 7F")},
        {RegisterType::FD, 2, 3276.8, hex("FF FF")},
        {RegisterType::IPV4, 4, "192.168.1.2", hex("02 01 A8 C0")},
        {RegisterType::IPV4, 4, "0.0.0.0", hex("00 00 00 00")},
        {RegisterType::INT, 1, 200, hex("C8")},
        {RegisterType::INT, 2, 0x4757, hex("57 47")},
        {RegisterType::INT, 4, 0x01020304, hex("04 03 02 01")},
        {RegisterType::INT, 6, "00:1a:2b:3c:4d:ff", hex("00 1A 2B 3C 4D FF")},
        {RegisterType::ASCII, 8, "PDU-1", hex("50 44 55 2D 31 00 00 00")},
        {RegisterType::ASCII, 4, "", hex("00 00 00 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto encoded = encodeElement(c.type, c.length, c.value);
        // ASSERT leaves the test here on failure, so the dereference below does not touch an empty
        // optional.
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(*encoded, c.bytes);
        auto decoded = decodeElement(c.type, c.length, c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.value);
    }
}

TEST(ValueCodecVectors, DecodingOnlyRows) {
    // Raw 32768 is the lowest in the tenths range: (32768 - 32767) / 10 = 0.1. It can't be checked
    // both ways, because 0.1 encodes as 10 hundredths, 0A 00.
    const Bytes raw32768 = hex("00 80");
    EXPECT_DOUBLE_EQ(decodeElement(RegisterType::FD, 2, raw32768.data(), 2)->get<double>(), 0.1);
    EXPECT_DOUBLE_EQ(fdFromRaw(32767), 327.67);
    EXPECT_DOUBLE_EQ(fdFromRaw(65535), 3276.8);
    // Three-byte counters gain a zero high byte.
    const Bytes three = hex("01 02 03");
    EXPECT_EQ(*decodeElement(RegisterType::INT, 3, three.data(), 3), Value(0x030201));
    // Upper-case MAC bytes come back lower case.
    EXPECT_EQ(*decodeElement(RegisterType::INT, 6, hex("AB CD EF 01 02 03").data(), 6),
              Value("ab:cd:ef:01:02:03"));
    // Text: trailing zeros dropped, control characters (C0, DEL, C1) removed, UTF-8 kept.
    const Bytes textBytes = hex("41 0A 42 7F C2 85 C3 A9 09 00 00");
    EXPECT_EQ(*decodeElement(RegisterType::ASCII, 11, textBytes.data(), textBytes.size()),
              Value("AB\xC3\xA9"));
    // A short text element is fine, an empty one is the empty text.
    EXPECT_EQ(*decodeElement(RegisterType::ASCII, 16, textBytes.data(), 1), Value("A"));
    EXPECT_EQ(*decodeElement(RegisterType::ASCII, 16, textBytes.data(), 0), Value(""));
    // Invalid UTF-8 is no value, not a failure; IPV6 is never carried.
    const Bytes invalid = hex("41 FF 42");
    EXPECT_TRUE(decodeElement(RegisterType::ASCII, 3, invalid.data(), 3)->is_null());
    EXPECT_TRUE(decodeElement(RegisterType::IPV6, 16, invalid.data(), 3)->is_null());
}

TEST(ValueCodecVectors, TooFewBytesFailToDecode) {
    const Bytes one = hex("01");
    // An empty optional means the bytes could not be decoded at all. Fixed-width types need their
    // full length, unlike the text elements above, which accept fewer bytes than the register
    // holds.
    EXPECT_FALSE(decodeElement(RegisterType::INT, 2, one.data(), 1).has_value());
    EXPECT_FALSE(decodeElement(RegisterType::INT, 6, one.data(), 1).has_value());
    EXPECT_FALSE(decodeElement(RegisterType::FD, 2, one.data(), 1).has_value());
    EXPECT_FALSE(decodeElement(RegisterType::IPV4, 4, one.data(), 1).has_value());
    EXPECT_FALSE(decodeElement(RegisterType::INT, 1, one.data(), 0).has_value());
}

// Values that cannot be laid out in the register's bytes are refused, never truncated into
// the neighbouring register.
TEST(ValueCodecVectors, UnencodableValuesAreRefused) {
    struct Case {
        RegisterType type;
        size_t length;
        Value value;
    };
    // Several rows sit one step past a limit: 256 for one byte, 65536 for two, and 3276.9, whose
    // raw value would be 32769 + 32767 = 65536. Others have the wrong kind of value, such as a
    // number written as text or a boolean given for an INT, which must not be converted silently.
    // Three-byte INT decodes but does not encode.
    const std::vector<Case> cases = {
        {RegisterType::INT, 1, 256},
        {RegisterType::INT, 2, 65536},
        {RegisterType::INT, 2, -1},
        {RegisterType::INT, 2, 1.5},
        {RegisterType::INT, 2, "12"},
        {RegisterType::INT, 2, true},
        {RegisterType::INT, 3, 5},  // read-only width
        {RegisterType::INT, 6, "00:11:22:33:44"},
        {RegisterType::INT, 6, "00:11:22:33:44:5g"},
        {RegisterType::INT, 6, "00:11:22:33:44:555"},
        {RegisterType::ASCII, 4, "ABCDE"},
        {RegisterType::ASCII, 4, "abc\xC3\xA9"},  // four characters, five bytes
        {RegisterType::ASCII, 4, 12},
        {RegisterType::FD, 2, 3276.9},
        {RegisterType::FD, 2, -1.0},
        {RegisterType::FD, 2, "1.0"},
        {RegisterType::IPV4, 4, "192.168.1"},
        {RegisterType::IPV4, 4, "192.168.1.256"},
        {RegisterType::IPV4, 4, "192.168.1.x"},
        {RegisterType::IPV6, 16, "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump() + " length " + std::to_string(c.length));
        EXPECT_FALSE(encodeElement(c.type, c.length, c.value).has_value());
    }
}

// ---- Frames ----

namespace {

// Leaves the transaction id and CRC to PackFrame, which fills them in when the frame is packed.
// Fields has to be set as well as the values, because it names what is sent and in which order.
Frame readRequest(uint8_t command, uint16_t unit, uint16_t start, uint16_t length) {
    Frame frame;
    frame.set(FieldKind::COMMAND, command);
    frame.Fields = ReadRegisterFields;
    frame.set(FieldKind::UNITADDRESS, unit);
    frame.set(FieldKind::REGISTERSTART, start);
    frame.set(FieldKind::REGISTERLENGTH, length);
    return frame;
}

}  // namespace

// Requests as the client packs them, with the transaction id each one takes.
TEST(FrameVectors, PackedRequests) {
    struct Case {
        const char* name;
        uint16_t transaction;
        std::function<Frame()> build;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"idfwvs read at unit 0", 1, [] { return readRequest(0x01, 0, 102, 2); },
         hex("02 01 00 00 01 00 66 00 02 00 19 89 03")},
        {"broadcast scan", 77,
         [] {
             Frame f;
             f.set(FieldKind::COMMAND, CMD_BRSCAN);
             f.Fields = ScanFields;
             return f;
         },
         hex("02 90 D4 F8 03")},
        {"unit address never set", 1,
         [] {
             Frame f = readRequest(0x01, 0, 102, 2);
             // The field stays in the list but has no value, so PackFrame leaves its two bytes out
             // and the transaction id follows the command directly. The expected frame is
             // therefore 11 bytes, not 13, with the CRC worked out over the shorter body.
             f.unset(FieldKind::UNITADDRESS);
             return f;
         },
         [] {
             Bytes b = hex("02 01 01 00 66 00 02 00");
             uint16_t crc = crc16CcittFalse(b);
             b.push_back(crc & 0xFF), b.push_back(crc >> 8), b.push_back(0x03);
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageFramer::setTransactionId(c.transaction);
        Frame frame = c.build();
        EXPECT_EQ(MessageFramer::PackFrame(frame), c.bytes);
        // The id is stored in the frame even for the broadcast scan, whose bytes do not carry it.
        EXPECT_EQ(frame.get(FieldKind::TRANSACTIONID), c.transaction);
        // The addition is done in int, so the cast is what brings the expected value back into the
        // counter's 16-bit range.
        EXPECT_EQ(MessageFramer::peekTransactionId(), static_cast<uint16_t>(c.transaction + 1));
    }
}

TEST(FrameVectors, TransactionIdWrapsAfter65535) {
    MessageFramer::setTransactionId(65535);
    Frame a = readRequest(0x01, 1, 100, 2), b = readRequest(0x01, 1, 100, 2);
    // Packing order decides the ids, not the order of construction: a takes 65535 and b the 0
    // after it.
    Bytes first = MessageFramer::PackFrame(a);
    Bytes second = MessageFramer::PackFrame(b);
    EXPECT_EQ(a.get(FieldKind::TRANSACTIONID), 65535u);
    EXPECT_EQ(b.get(FieldKind::TRANSACTIONID), 0u);
    // Start byte, command and the two unit address bytes come first, so the transaction id is at
    // offsets 4 and 5.
    EXPECT_EQ(first[4], 0xFF);
    EXPECT_EQ(first[5], 0xFF);
    EXPECT_EQ(second[4], 0x00);
    EXPECT_EQ(second[5], 0x00);
}

TEST(FrameVectors, SetAddressAndBroadcastWriteLayouts) {
    MessageFramer::setTransactionId(9);
    Frame set;
    set.set(FieldKind::COMMAND, CMD_SETADDRESS);
    set.Fields = SetAddressFields;
    set.setHardwareId("10-20-30");
    set.set(FieldKind::UNITADDRESS, 5);
    Bytes packed = MessageFramer::PackFrame(set);
    // Start byte and command, 6 bytes of hardware id, 2 of unit address, 2 of CRC and the end byte
    // make 13.
    ASSERT_EQ(packed.size(), 13u);
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 10), hex("02 20 0A 00 14 00 1E 00 05 00"));
    EXPECT_EQ(packed.back(), 0x03);
    EXPECT_EQ(MessageFramer::peekTransactionId(), 10);  // consumed although not carried

    Frame same;
    same.set(FieldKind::COMMAND, CMD_SETADDRESS);
    same.Fields = SetAddressFields;
    same.setHardwareId(std::array<uint16_t, 3>{10, 20, 30});
    same.set(FieldKind::UNITADDRESS, 5);
    // The three-number form packs like the text form. The bytes match although the counter has
    // moved on, because this layout carries no transaction id.
    EXPECT_EQ(MessageFramer::PackFrame(same), packed);

    Frame brwrite;
    brwrite.set(FieldKind::COMMAND, CMD_BRWRITE[0]);
    brwrite.Fields = BroadcastWriteRegisterFields;
    brwrite.set(FieldKind::REGISTERSTART, 400);
    brwrite.set(FieldKind::REGISTERLENGTH, 1);
    brwrite.setData({0x01});
    Bytes bw = MessageFramer::PackFrame(brwrite);
    // No unit address or transaction id is sent: 2 + 2 for the start register + 2 for the length +
    // 1 data byte + 3 for CRC and end byte = 10. Register 400 is 0x0190, hence 90 01.
    ASSERT_EQ(bw.size(), 10u);
    EXPECT_EQ(Bytes(bw.begin(), bw.begin() + 7), hex("02 A0 90 01 01 00 01"));
}

// Replies as units send them: (bytes, start byte, fields, checks on the unpacked frame).
TEST(FrameVectors, UnpackedReplies) {
    auto withCrc = [](const std::string& body) {
        Bytes b = hex(body);
        uint16_t crc = crc16CcittFalse(b);
        b.push_back(crc & 0xFF), b.push_back(crc >> 8), b.push_back(0x03);
        return b;
    };
    {
        Frame f = MessageFramer::UnpackFrame(withCrc("06 01 03 00 2A 00 66 00 04 00 DE AD BE EF"));
        EXPECT_TRUE(f.isAck());
        EXPECT_EQ(f.Fields, ReadRegisterAckFields);
        EXPECT_EQ(f.get(FieldKind::UNITADDRESS), 3u);
        EXPECT_EQ(f.get(FieldKind::TRANSACTIONID), 42u);
        EXPECT_EQ(f.get(FieldKind::REGISTERSTART), 102u);
        EXPECT_EQ(f.data(), hex("DE AD BE EF"));
        // The CRC covers the body from the start byte up to the last data byte; it does not
        // include itself or the end byte.
        EXPECT_EQ(f.get(FieldKind::CRC), crc16CcittFalse(hex("06 01 03 00 2A 00 66 00 04 00 DE AD BE EF")));
        EXPECT_EQ(f.get(FieldKind::ENDBYTE), 0x03u);
    }
    {
        Frame f = MessageFramer::UnpackFrame(withCrc("06 90 07 00 0A 00 14 00 1E 00"));
        EXPECT_EQ(f.get(FieldKind::UNITADDRESS), 7u);
        EXPECT_EQ(f.hardwareId(), "10-20-30");
    }
    {
        // Here the hardware id precedes the unit address, the reverse of the scan answer above,
        // and a final reserved byte follows. Only the list chosen by start byte and command tells
        // the two layouts apart.
        Frame f = MessageFramer::UnpackFrame(withCrc("15 20 0A 00 14 00 1E 00 05 00 09"));
        EXPECT_TRUE(f.isNakReply());
        EXPECT_EQ(f.Fields, SetAddressNakFields);
        EXPECT_EQ(f.get(FieldKind::RESERVED), 9u);
        EXPECT_EQ(f.hardwareId(), "10-20-30");
    }
    {
        Frame f = MessageFramer::UnpackFrame(withCrc("06 10 03 00 05 00"));
        EXPECT_EQ(f.Fields, WriteRegisterAckFields);
        // A write ACK ends after the transaction id, and a field outside its list stays unset.
        EXPECT_FALSE(f.isSet(FieldKind::DATA));
    }
    {
        Frame f = MessageFramer::UnpackFrame(withCrc("0F 02 03 00 05 00 01"));
        // 0x0F counts as a NAK just like the 0x15 used above.
        EXPECT_TRUE(f.isNakReply());
        EXPECT_EQ(f.Fields, ReadRegisterNakFields);
    }
    {
        Frame f = MessageFramer::UnpackFrame(withCrc("06 91 04 00 05 06 07 08 09 0A"));
        // The status is the single byte 05; read as two bytes, low first, it would be 0x0605 =
        // 1541.
        EXPECT_EQ(f.get(FieldKind::STATUS), 5u);
    }
}

// ---- Every documented byte example in one table ----

namespace {

std::string hexText(const Bytes& bytes) {
    std::string out;
    // Room for a space, two digits and the terminating zero.
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
        out += buf;
    }
    return out;
}

}  // namespace

TEST(GoldenVectors, EveryDocumentedExample) {
    struct Example {
        const char* what;
        // A function, not a finished string, so that each row sets the counter and packs when the
        // loop reaches it rather than while the table is being built.
        std::function<std::string()> actual;
        std::string expected;
    };
    const std::vector<Example> examples = {
        {"idfwvs read at unit 0, transaction 1",
         [] {
             MessageFramer::setTransactionId(1);
             Frame f = readRequest(CMD_READ[0], 0, 102, 2);
             return hexText(MessageFramer::PackFrame(f));
         },
         "02 01 00 00 01 00 66 00 02 00 19 89 03"},
        {"broadcast scan request",
         [] {
             // Needs no setTransactionId: the id is not among the bytes, so the result is the same
             // wherever the counter stands.
             Frame f;
             f.set(FieldKind::COMMAND, CMD_BRSCAN);
             f.Fields = ScanFields;
             return hexText(MessageFramer::PackFrame(f));
         },
         "02 90 D4 F8 03"},
        {"CRC check value", [] { return std::to_string(crc16CcittFalse(std::string_view("123456789"))); },
         std::to_string(0x29B1)},
        {"FD 12.34", [] { return hexText(*encodeElement(RegisterType::FD, 2, 12.34)); }, "D2 04"},
        {"FD 400", [] { return hexText(*encodeElement(RegisterType::FD, 2, 400)); }, "9F 8F"},
        {"FD raw 32768", [] { return Value(fdFromRaw(32768)).dump(); }, "0.1"},
        {"IPV4 192.168.1.2", [] { return hexText(*encodeElement(RegisterType::IPV4, 4, "192.168.1.2")); },
         "02 01 A8 C0"},
        {"transaction after 65535",
         [] {
             MessageFramer::setTransactionId(65535);
             Frame a = readRequest(CMD_READ[0], 0, 102, 2), b = readRequest(CMD_READ[0], 0, 102, 2);
             MessageFramer::PackFrame(a);
             MessageFramer::PackFrame(b);
             return std::to_string(*a.get(FieldKind::TRANSACTIONID)) + " " +
                    std::to_string(*b.get(FieldKind::TRANSACTIONID));
         },
         "65535 0"},
        {"scan answer hardware id",
         [] {
             // After unit address 7 the id is three 16-bit numbers, low byte first: 0A 00, 14 00
             // and 1E 00 give 10-20-30.
             Bytes b = hex("06 90 07 00 0A 00 14 00 1E 00 00 00 03");
             return *MessageFramer::UnpackFrame(b).hardwareId();
         },
         "10-20-30"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing row by its
    // name.
    for (const auto& example : examples) EXPECT_EQ(example.actual(), example.expected) << example.what;
}
