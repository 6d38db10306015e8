// The frame codec's behaviour beyond the byte vectors: reply lists, round trips, the log text,
// caller errors, hostile input and the shared transaction counter.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "hlapi/communication/frame.h"
#include "hlapi/library/crc16.h"

using namespace hlapi;
using K = FieldKind;

// Checks the frame codec by building Frame objects, packing them with MessageFramer and unpacking
// hand-made replies. A frame's Fields list decides what goes on the wire, and on the way back the
// start byte and command decide which list splits the bytes. PackFrame also stores the transaction
// id and CRC it used in the frame, which is where the tests read them. The transaction counter is
// shared between frames and threads, so a test that expects a certain id sets the counter first.
TEST(FindFieldFormat, ReplyListsByStartByteAndCommand) {
    EXPECT_EQ(findFieldFormat(ACK, 0x01), ReadRegisterAckFields);
    EXPECT_EQ(findFieldFormat(ACK, 0x02), ReadRegisterAckFields);
    EXPECT_EQ(findFieldFormat(ACK, 0x11), WriteRegisterAckFields);
    EXPECT_EQ(findFieldFormat(0x0F, 0x10), WriteRegisterNakFields);
    EXPECT_EQ(findFieldFormat(0x15, 0x20), SetAddressNakFields);
    EXPECT_EQ(findFieldFormat(ACK, 0x90), ScanAckFields);
    EXPECT_EQ(findFieldFormat(ACK, 0x91), StatusAckFields);
    EXPECT_FALSE(findFieldFormat(0x15, 0x90));  // a broadcast scan has no NAK
    EXPECT_FALSE(findFieldFormat(ACK, 0xA0));   // nobody answers a broadcast write
    EXPECT_FALSE(findFieldFormat(STX, 0x01));   // a request is not a reply
    EXPECT_FALSE(findFieldFormat(0x42, 0x01));
}

// Every reply kind packed by hand with its start byte and unpacked again gives the same fields.
TEST(FrameCodec, ReplyRoundTrips) {
    struct Case {
        uint8_t start, command;
        FieldList fields;
    };
    const std::vector<Case> cases = {
        {ACK, 0x01, ReadRegisterAckFields},   {ACK, 0x02, ReadRegisterAckFields},
        {0x0F, 0x01, ReadRegisterNakFields},  {ACK, 0x10, WriteRegisterAckFields},
        {0x15, 0x11, WriteRegisterNakFields}, {ACK, 0x20, SetAddressAckFields},
        {0x0F, 0x20, SetAddressNakFields},    {ACK, 0x90, ScanAckFields},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.command));
        Frame out;
        out.set(K::STARTBYTE, c.start);
        out.set(K::COMMAND, c.command);
        out.Fields = c.fields;
        out.set(K::UNITADDRESS, 513);
        out.setHardwareId("1-65535-300");
        out.set(K::REGISTERSTART, 1068);
        out.set(K::REGISTERLENGTH, 3);
        out.set(K::RESERVED, 7);
        out.setData({1, 2, 3});
        Bytes bytes = MessageFramer::PackFrame(out);
        Frame in = MessageFramer::UnpackFrame(bytes);
        EXPECT_EQ(in.Fields, c.fields);
        // Only listed fields are compared, because others, such as RESERVED on a read ACK, are set
        // on the outgoing frame but not sent.
        for (FieldKind kind : c.fields) {
            EXPECT_EQ(in.get(kind), out.get(kind)) << fieldKindName(kind);
            if (kind == K::HARDWAREID) {
                EXPECT_EQ(in.hardwareId(), out.hardwareId());
            }
            if (kind == K::DATA) {
                EXPECT_EQ(in.data(), out.data());
            }
        }
        // Both sides hold a CRC: PackFrame stores the one it computed, UnpackFrame the one it
        // read.
        EXPECT_EQ(in.get(K::CRC), out.get(K::CRC));
    }
}

TEST(FrameCodec, LogTextNamesEveryFieldAndLeavesUnsetOnesEmpty) {
    MessageFramer::setTransactionId(7);
    Frame f;
    f.set(K::COMMAND, 0x01);
    f.Fields = ReadRegisterFields;
    f.set(K::UNITADDRESS, 0);
    f.set(K::REGISTERSTART, 102);
    f.set(K::REGISTERLENGTH, 2);
    MessageFramer::PackFrame(f);
    EXPECT_EQ(f.toString(),
              "frame:2 CMD:1 HWID: RES: STATUS: UNITADDR:0 TID:7 REGSTART:102 REGLNG:2 DATA: CRC:" +
                  std::to_string(*f.get(K::CRC)) + " END:3");
    // Each byte becomes two lower-case digits, 0x01 giving 01, and the spaces in the search text
    // pin both ends of the field.
    f.setData({0xAB, 0x01});
    EXPECT_NE(f.toString().find(" DATA:ab01 "), std::string::npos);
}

TEST(FrameCodec, CallerErrorsAreRefusedWhenPacking) {
    const std::vector<std::string> badIds = {"1-2",       "1-2-3-4", "1-2-x", "1--3",
                                             "1-2-65536", "",        "-1-2",  "1-2-3 "};
    for (const auto& id : badIds) {
        Frame f;
        f.set(K::COMMAND, CMD_SETADDRESS);
        f.Fields = SetAddressFields;
        // Sits outside the expected throw: the setter has to take the malformed text, and the
        // refusal comes from PackFrame.
        f.setHardwareId(id);
        f.set(K::UNITADDRESS, 1);
        EXPECT_THROW(MessageFramer::PackFrame(f), std::invalid_argument) << id;
    }
    Frame big;
    big.set(K::COMMAND, 0x01);
    big.Fields = ReadRegisterFields;
    // One above the largest 16-bit value; set accepts it, and PackFrame has to refuse it rather
    // than cut it to 0.
    big.set(K::UNITADDRESS, 65536);
    EXPECT_THROW(MessageFramer::PackFrame(big), std::invalid_argument);

    Frame mismatch;
    mismatch.set(K::COMMAND, 0x10);
    mismatch.Fields = WriteRegisterFields;
    mismatch.set(K::UNITADDRESS, 1);
    mismatch.set(K::REGISTERSTART, 1000);
    // Two bytes announced but three supplied: a receiver would take the third for part of the CRC.
    mismatch.set(K::REGISTERLENGTH, 2);
    mismatch.setData({1, 2, 3});
    EXPECT_THROW(MessageFramer::PackFrame(mismatch), std::invalid_argument);
    EXPECT_THROW(mismatch.set(K::DATA, 1), std::invalid_argument);
}

// Short, lying and random replies end in a FrameError, never in a read past the buffer.
TEST(FrameCodec, HostileRepliesFailCleanly) {
    // Completes a hand-written body as on the wire: CRC low byte first, then the end byte 0x03.
    auto withCrc = [](Bytes b) {
        uint16_t crc = crc16CcittFalse(b);
        b.push_back(crc & 0xFF), b.push_back(crc >> 8), b.push_back(0x03);
        return b;
    };
    const Bytes readAck = withCrc({0x06, 0x01, 0x03, 0x00, 0x2A, 0x00, 0x66, 0x00, 0x04, 0x00, 1, 2, 3, 4});
    // Every truncation of a valid reply fails.
    for (size_t n = 0; n < readAck.size(); ++n) {
        Bytes cut(readAck.begin(), readAck.begin() + n);
        EXPECT_THROW(MessageFramer::UnpackFrame(cut), FrameError) << n << " bytes";
    }
    EXPECT_NO_THROW(MessageFramer::UnpackFrame(readAck));
    // A length field that promises more than the frame holds.
    Bytes liar = readAck;
    // Offsets 8 and 9 hold the register length, which now claims 65535 data bytes where four
    // follow.
    liar[8] = 0xFF, liar[9] = 0xFF;
    EXPECT_THROW(MessageFramer::UnpackFrame(liar), FrameError);
    // Unknown start byte, a NAK of a broadcast scan, an unknown command.
    EXPECT_THROW(MessageFramer::UnpackFrame(withCrc({0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0})), FrameError);
    EXPECT_THROW(MessageFramer::UnpackFrame(withCrc({0x15, 0x90, 0, 0, 0, 0, 0, 0, 0, 0})), FrameError);
    EXPECT_THROW(MessageFramer::UnpackFrame(withCrc({0x06, 0x77, 0, 0})), FrameError);
    EXPECT_THROW(MessageFramer::UnpackFrame(nullptr, 0), FrameError);

    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        Bytes garbage(random() % 40);
        for (auto& b : garbage) b = static_cast<uint8_t>(random());
        // Odd rounds get a real reply start byte, ACK and 0x0F in turn, since a random one is
        // rarely valid and would seldom reach the field decoding.
        if (!garbage.empty() && round % 2) garbage[0] = (round % 4 == 1) ? ACK : 0x0F;
        if (garbage.size() > 1 && round % 3 == 0)
            garbage[1] = std::array<uint8_t, 6>{1, 2, 0x10, 0x11, 0x20, 0x90}[round % 6];
        try {
            Frame f = MessageFramer::UnpackFrame(garbage);
            // Data is a part of the input, so it can't be longer. An exception other than
            // FrameError escapes the catch and fails the test.
            EXPECT_LE(f.data().size(), garbage.size());
        } catch (const FrameError&) {
        }
    }
}

// Concurrent packers each get their own id.
TEST(TransactionCounter, ConcurrentPackersGetDistinctIds) {
    // 8000 ids from 100 end at 8099, so the 16-bit counter does not wrap during the test.
    MessageFramer::setTransactionId(100);
    constexpr int threads = 8, perThread = 1000;
    // One list per thread, sized before the threads start, so each worker appends to its own
    // element without a lock.
    std::vector<std::vector<uint32_t>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, &seen] {
            for (int n = 0; n < perThread; ++n) {
                Frame f;
                f.set(K::COMMAND, CMD_BRSCAN);
                MessageFramer::PackFrame(f);
                seen[t].push_back(*f.get(K::TRANSACTIONID));
            }
        });
    for (auto& w : workers) w.join();
    std::set<uint32_t> all;
    for (const auto& s : seen) all.insert(s.begin(), s.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * perThread));
    EXPECT_EQ(*all.begin(), 100u);
    // With 8000 distinct ids from 100 upwards, a next id of 8100 shows that each pack took exactly
    // one.
    EXPECT_EQ(MessageFramer::peekTransactionId(), 100 + threads * perThread);
}
