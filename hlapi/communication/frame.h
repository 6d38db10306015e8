#pragma once
// KVBUS frames: the records that command the units of a databus ring. A frame is a start
// byte, a command code, a command-specific list of middle fields, a CRC-16/CCITT-FALSE over
// everything before it (little-endian) and the end byte. Multi-byte numbers are little-endian.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hlapi {

using Bytes = std::vector<uint8_t>;

enum class FieldKind : uint8_t {
    STARTBYTE,
    COMMAND,
    HARDWAREID,
    STATUS,
    UNITADDRESS,
    TRANSACTIONID,
    REGISTERSTART,
    REGISTERLENGTH,
    RESERVED,
    DATA,
    CRC,
    ENDBYTE,
};
inline constexpr size_t FIELD_KIND_COUNT = 12;

// "UNITADDRESS" and so on, for error messages.
const char* fieldKindName(FieldKind kind);
// Bytes a field takes on the wire; 0 for DATA, whose size is that of its content.
size_t fieldKindSize(FieldKind kind);

using FieldList = std::vector<FieldKind>;

// Start and end bytes. A refusal comes with either of the two NAK start bytes.
inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t ETX = 0x03;
inline constexpr uint8_t ACK = 0x06;
inline constexpr std::array<uint8_t, 2> NAK = {0x0F, 0x15};
inline bool isNak(uint8_t startByte) {
    return startByte == NAK[0] || startByte == NAK[1];
}

// Command codes, indexed by layer where the extension layer has a code of its own.
inline constexpr std::array<uint8_t, 2> CMD_READ = {0x01, 0x02};
inline constexpr std::array<uint8_t, 2> CMD_WRITE = {0x10, 0x11};
inline constexpr uint8_t CMD_SETADDRESS = 0x20;
inline constexpr uint8_t CMD_BRSCAN = 0x90;
inline constexpr uint8_t CMD_BRSTATUS = 0x91;
inline constexpr std::array<uint8_t, 2> CMD_BRWRITE = {0xA0, 0xA1};
inline constexpr uint8_t CMD_DISPLAYON = 0x80;
inline constexpr uint8_t CMD_DISPLAYOFF = 0x81;

// The middle fields of each request and reply.
extern const FieldList ReadRegisterFields;
extern const FieldList ReadRegisterAckFields;
extern const FieldList ReadRegisterNakFields;
extern const FieldList WriteRegisterFields;
extern const FieldList WriteRegisterAckFields;
extern const FieldList WriteRegisterNakFields;
extern const FieldList SetAddressFields;
extern const FieldList SetAddressAckFields;
extern const FieldList SetAddressNakFields;
extern const FieldList ScanFields;
extern const FieldList ScanAckFields;
extern const FieldList StatusFields;
extern const FieldList StatusAckFields;
extern const FieldList DisplaysOnFields;
extern const FieldList DisplaysOffFields;
extern const FieldList BroadcastWriteRegisterFields;

// Reply field lists by command code. Commands without an entry have no reply of that kind.
extern const std::map<uint8_t, FieldList> ACK_CMD_TO_FIELDS;
extern const std::map<uint8_t, FieldList> NACK_CMD_TO_FIELDS;

// The reply field list for a start byte and a command: the ACK list for 0x06, the NAK list for
// 0x0F and 0x15; none for any other start byte or a command without such a reply.
std::optional<FieldList> findFieldFormat(uint8_t startbyte, uint8_t command);

// A frame that cannot be unpacked: unknown start byte, no field list, or too few bytes.
class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One slot per field kind. Numbers live in `number`, the hardware id in `text` (three
// decimal numbers joined by "-"), DATA in `data`.
struct FieldSlot {
    FieldKind kind = FieldKind::STARTBYTE;
    size_t size = 0;
    bool isSet = false;
    uint32_t number = 0;
    std::string text;
    Bytes data;
};

class Frame {
public:
    // Start byte 0x02, end byte 0x03, every other field unset, no middle fields.
    Frame();

    // Numeric fields (every kind but HARDWAREID and DATA).
    void set(FieldKind kind, uint32_t value);
    std::optional<uint32_t> get(FieldKind kind) const;

    // The hardware id as "10-20-30" or as its three numbers.
    void setHardwareId(const std::string& text);
    void setHardwareId(const std::array<uint16_t, 3>& numbers);
    std::optional<std::string> hardwareId() const;

    void setData(Bytes data);
    // The DATA content; empty when unset.
    const Bytes& data() const { return slots_[static_cast<size_t>(FieldKind::DATA)].data; }

    bool isSet(FieldKind kind) const { return slot(kind).isSet; }
    void unset(FieldKind kind);
    const FieldSlot& slot(FieldKind kind) const { return slots_[static_cast<size_t>(kind)]; }

    uint8_t startByte() const { return static_cast<uint8_t>(slot(FieldKind::STARTBYTE).number); }
    uint8_t command() const { return static_cast<uint8_t>(slot(FieldKind::COMMAND).number); }
    bool isAck() const { return startByte() == ACK; }
    bool isNakReply() const { return isNak(startByte()); }

    // "frame:6 CMD:1 HWID: RES: STATUS: UNITADDR:0 TID:7 REGSTART:102 REGLNG:2 DATA:5700 CRC:... END:3"
    // (unset fields empty; DATA in hexadecimal).
    std::string toString() const;

    // The kinds between the command byte and the CRC, in wire order.
    FieldList Fields;

private:
    FieldSlot& slotRef(FieldKind kind) { return slots_[static_cast<size_t>(kind)]; }
    std::array<FieldSlot, FIELD_KIND_COUNT> slots_;
};

// Turns frames into bytes and back. The only state is the process-wide transaction counter.
class MessageFramer {
public:
    // Takes the next transaction id into the frame (whether or not its field list carries it),
    // sets its CRC, and gives its bytes. Unset fields contribute nothing. Throws
    // std::invalid_argument for caller errors: a malformed hardware id text, a number too big
    // for its field, DATA whose size differs from the length field.
    static Bytes PackFrame(Frame& frame);
    // Parses a reply frame; throws FrameError on anything it cannot read. CRC and end byte are
    // read but not checked: the message envelope's checksum guards the transfer.
    static Frame UnpackFrame(const Bytes& bytes);
    static Frame UnpackFrame(const uint8_t* bytes, size_t size);

    // The id the next packed frame gets (1 at start; after 65535 comes 0).
    static uint16_t peekTransactionId();
    // Restarts the sequence at a given id (tests and tools).
    static void setTransactionId(uint16_t next);

private:
    static std::atomic<uint16_t> transactionCounter_;
};

}  // namespace hlapi
