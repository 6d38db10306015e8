/*
 * Packs frames into bytes and unpacks replies, both guided by lists of field kinds that give the
 * order of the fields between the command byte and the CRC. A Frame keeps one slot per kind,
 * whatever the message. Packing writes the slots that are set in the order of the frame's own
 * list, then adds the CRC and the end byte. Unpacking finds the list from the start byte and the
 * command, then fills the slots from the buffer. Numbers of several bytes travel lowest byte
 * first.
 */
#include "hlapi/communication/frame.h"

#include <cstdio>

#include "hlapi/communication/hardware_id.h"
#include "hlapi/library/crc16.h"

namespace hlapi {

namespace {
using K = FieldKind;

struct KindInfo {
    const char* name;
    size_t size;
};
// Indexed by the numeric value of FieldKind, so the rows must keep the order of that enum. DATA
// has size 0 because its length differs from frame to frame.
constexpr std::array<KindInfo, FIELD_KIND_COUNT> kKinds = {{
    {"STARTBYTE", 1},
    {"COMMAND", 1},
    {"HARDWAREID", 6},
    {"STATUS", 6},
    {"UNITADDRESS", 2},
    {"TRANSACTIONID", 2},
    {"REGISTERSTART", 2},
    {"REGISTERLENGTH", 2},
    {"RESERVED", 1},
    {"DATA", 0},
    {"CRC", 2},
    {"ENDBYTE", 1},
}};

std::string hexByte(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", value);
    return buf;
}

// Lowest byte first: 0x1234 with size 2 gives 34 12. The size may be at most 4, since shifting a
// 32-bit value by 32 or more is undefined.
void appendLE(Bytes& out, uint32_t value, size_t size) {
    for (size_t n = 0; n < size; ++n) out.push_back(static_cast<uint8_t>(value >> (8 * n)));
}

}  // namespace

const char* fieldKindName(FieldKind kind) {
    return kKinds[static_cast<size_t>(kind)].name;
}

size_t fieldKindSize(FieldKind kind) {
    return kKinds[static_cast<size_t>(kind)].size;
}

// The order within each of these lists is the order on the wire. REGISTERLENGTH has to stand
// before DATA in a reply list, because UnpackFrame learns from it how many data bytes to take.
const FieldList ReadRegisterFields = {K::UNITADDRESS, K::TRANSACTIONID, K::REGISTERSTART, K::REGISTERLENGTH};
const FieldList ReadRegisterAckFields = {K::UNITADDRESS, K::TRANSACTIONID, K::REGISTERSTART,
                                         K::REGISTERLENGTH, K::DATA};
const FieldList ReadRegisterNakFields = {K::UNITADDRESS, K::TRANSACTIONID, K::RESERVED};
const FieldList WriteRegisterFields = {K::UNITADDRESS, K::TRANSACTIONID, K::REGISTERSTART, K::REGISTERLENGTH,
                                       K::DATA};
const FieldList WriteRegisterAckFields = {K::UNITADDRESS, K::TRANSACTIONID};
const FieldList WriteRegisterNakFields = {K::UNITADDRESS, K::TRANSACTIONID, K::RESERVED};
const FieldList SetAddressFields = {K::HARDWAREID, K::UNITADDRESS};
const FieldList SetAddressAckFields = {K::HARDWAREID, K::UNITADDRESS};
const FieldList SetAddressNakFields = {K::HARDWAREID, K::UNITADDRESS, K::RESERVED};
const FieldList ScanFields = {};
const FieldList ScanAckFields = {K::UNITADDRESS, K::HARDWAREID};
const FieldList StatusFields = {};
const FieldList StatusAckFields = {K::UNITADDRESS, K::STATUS};
const FieldList DisplaysOnFields = {};
const FieldList DisplaysOffFields = {};
const FieldList BroadcastWriteRegisterFields = {K::REGISTERSTART, K::REGISTERLENGTH, K::DATA};

// Holds copies of the lists above. Globals of one source file are initialised from top to bottom,
// so the lists must stay defined before both maps.
const std::map<uint8_t, FieldList> ACK_CMD_TO_FIELDS = {
    {CMD_READ[0], ReadRegisterAckFields},   {CMD_READ[1], ReadRegisterAckFields},
    {CMD_WRITE[0], WriteRegisterAckFields}, {CMD_WRITE[1], WriteRegisterAckFields},
    {CMD_SETADDRESS, SetAddressAckFields},  {CMD_BRSCAN, ScanAckFields},
    {CMD_BRSTATUS, StatusAckFields},
};

// CMD_BRSCAN and CMD_BRSTATUS have no entry here, so UnpackFrame ends a negative reply to either
// with a FrameError.
const std::map<uint8_t, FieldList> NACK_CMD_TO_FIELDS = {
    {CMD_READ[0], ReadRegisterNakFields},   {CMD_READ[1], ReadRegisterNakFields},
    {CMD_WRITE[0], WriteRegisterNakFields}, {CMD_WRITE[1], WriteRegisterNakFields},
    {CMD_SETADDRESS, SetAddressNakFields},
};

// An unknown start byte and an unknown command both give no value; UnpackFrame looks at the start
// byte again to word its error.
std::optional<FieldList> findFieldFormat(uint8_t startbyte, uint8_t command) {
    const std::map<uint8_t, FieldList>* table = nullptr;
    if (startbyte == ACK)
        table = &ACK_CMD_TO_FIELDS;
    else if (isNak(startbyte))
        table = &NACK_CMD_TO_FIELDS;
    else
        return std::nullopt;
    auto it = table->find(command);
    if (it == table->end()) return std::nullopt;
    return it->second;
}

// ---- Frame ----

Frame::Frame() {
    // Gives each slot its kind and fixed size. With the start and end bytes preset below, a
    // request needs only its command and its own fields.
    for (size_t n = 0; n < FIELD_KIND_COUNT; ++n) {
        slots_[n].kind = static_cast<FieldKind>(n);
        slots_[n].size = kKinds[n].size;
    }
    set(K::STARTBYTE, STX);
    set(K::ENDBYTE, ETX);
}

// HARDWAREID and DATA are refused because they live in the slot's text and data members. Whether
// the number fits the width of its field is not checked until PackFrame.
void Frame::set(FieldKind kind, uint32_t value) {
    if (kind == K::HARDWAREID || kind == K::DATA)
        throw std::invalid_argument(std::string("Frame field ") + fieldKindName(kind) + " is not a number");
    FieldSlot& s = slotRef(kind);
    s.number = value;
    s.isSet = true;
}

// No value means either that the field is unset or that its kind is not held as a number.
std::optional<uint32_t> Frame::get(FieldKind kind) const {
    const FieldSlot& s = slot(kind);
    if (!s.isSet || kind == K::HARDWAREID || kind == K::DATA) return std::nullopt;
    return s.number;
}

// Takes the text unchecked; a malformed id shows up only when PackFrame parses it.
void Frame::setHardwareId(const std::string& text) {
    FieldSlot& s = slotRef(K::HARDWAREID);
    s.text = text;
    s.isSet = true;
}

void Frame::setHardwareId(const std::array<uint16_t, 3>& numbers) {
    setHardwareId(HardwareId(numbers).text());
}

std::optional<std::string> Frame::hardwareId() const {
    const FieldSlot& s = slot(K::HARDWAREID);
    if (!s.isSet) return std::nullopt;
    return s.text;
}

// Leaves REGISTERLENGTH alone. The caller sets it to the same byte count, or PackFrame throws.
void Frame::setData(Bytes data) {
    FieldSlot& s = slotRef(K::DATA);
    s.data = std::move(data);
    s.size = s.data.size();
    s.isSet = true;
}

void Frame::unset(FieldKind kind) {
    FieldSlot& s = slotRef(kind);
    s.isSet = false;
    s.number = 0;
    s.text.clear();
    s.data.clear();
    // Only DATA has a size that setData changes; the other kinds keep their fixed one.
    if (kind == K::DATA) s.size = 0;
}

std::string Frame::toString() const {
    // Printing order, which differs from the order on the wire: RESERVED and STATUS, for example,
    // come before UNITADDRESS.
    static const std::array<std::pair<const char*, FieldKind>, FIELD_KIND_COUNT> labels = {{
        {"frame:", K::STARTBYTE},
        {"CMD:", K::COMMAND},
        {"HWID:", K::HARDWAREID},
        {"RES:", K::RESERVED},
        {"STATUS:", K::STATUS},
        {"UNITADDR:", K::UNITADDRESS},
        {"TID:", K::TRANSACTIONID},
        {"REGSTART:", K::REGISTERSTART},
        {"REGLNG:", K::REGISTERLENGTH},
        {"DATA:", K::DATA},
        {"CRC:", K::CRC},
        {"END:", K::ENDBYTE},
    }};
    std::string out;
    for (const auto& [label, kind] : labels) {
        if (!out.empty()) out += ' ';
        out += label;
        const FieldSlot& s = slot(kind);
        // An unset field still shows its bare label, so each line has the same labels in the same
        // places.
        if (!s.isSet) continue;
        if (kind == K::HARDWAREID) {
            out += s.text;
        } else if (kind == K::DATA) {
            // Two hex digits and the terminating zero.
            char buf[3];
            for (uint8_t b : s.data) {
                std::snprintf(buf, sizeof buf, "%02x", b);
                out += buf;
            }
        } else {
            out += std::to_string(s.number);
        }
    }
    return out;
}

// ---- MessageFramer ----

std::atomic<uint16_t> MessageFramer::transactionCounter_{1};

// The id the next PackFrame will use, unless another thread packs a frame or sets the counter in
// between.
uint16_t MessageFramer::peekTransactionId() {
    return transactionCounter_.load();
}

void MessageFramer::setTransactionId(uint16_t next) {
    transactionCounter_.store(next);
}

namespace {

// The bytes PackFrame gives for the frame's set fields, so that it can reserve them at once.
size_t packedSize(const Frame& frame) {
    size_t size = 0;
    auto count = [&](FieldKind kind) {
        if (frame.isSet(kind)) size += kind == K::DATA ? frame.data().size() : fieldKindSize(kind);
    };
    count(K::STARTBYTE);
    count(K::COMMAND);
    for (FieldKind kind : frame.Fields) count(kind);
    // The CRC and the end byte are counted whether set or not, since PackFrame adds the CRC itself
    // after the listed fields.
    return size + fieldKindSize(K::CRC) + fieldKindSize(K::ENDBYTE);
}

}  // namespace

// Changes the caller's frame: it stores the transaction id and the CRC there, so the id can be
// read back afterwards. Each call uses up one id, even if the frame's list has no TRANSACTIONID or
// the packing throws, and packing the same frame twice gives two different ids.
Bytes MessageFramer::PackFrame(Frame& frame) {
    // uint16_t arithmetic wraps, so 65535 is followed by 0.
    frame.set(K::TRANSACTIONID, transactionCounter_.fetch_add(1));

    Bytes out;
    out.reserve(packedSize(frame));
    auto appendNumber = [&](FieldKind kind) {
        auto value = frame.get(kind);
        if (!value) return;
        size_t size = fieldKindSize(kind);
        if (kind == K::STATUS) size = 1;  // the status keeps its first byte; the rest is zero
        // Any bits left above the field's width mean the number is too large: for two bytes, 65535
        // >> 16 is 0 and passes, 65536 >> 16 is 1 and throws. The size test comes first because a
        // shift by 32 would be undefined.
        if (size < 4 && (*value >> (8 * size)) != 0)
            throw std::invalid_argument(std::string("Value ") + std::to_string(*value) +
                                        " does not fit frame field " + fieldKindName(kind));
        appendLE(out, *value, size);
        // One status byte and five zeros make up the six bytes the kind table gives for STATUS,
        // which packedSize counts on.
        if (kind == K::STATUS) out.insert(out.end(), 5, 0);
    };

    appendNumber(K::STARTBYTE);
    appendNumber(K::COMMAND);
    for (FieldKind kind : frame.Fields) {
        // An unset field is left out without a gap, so the fields after it move forward.
        if (!frame.isSet(kind)) continue;
        if (kind == K::HARDWAREID) {
            const auto id = HardwareId::parse(*frame.hardwareId());
            if (!id)
                throw std::invalid_argument("Invalid hardware id '" + *frame.hardwareId() +
                                            "': expected three numbers joined by '-'");
            for (uint16_t number : id->parts()) appendLE(out, number, 2);
        } else if (kind == K::DATA) {
            // REGISTERLENGTH counts bytes, not registers. The comparison is made only if it is
            // set.
            auto length = frame.get(K::REGISTERLENGTH);
            if (length && *length != frame.data().size())
                throw std::invalid_argument("Frame data holds " + std::to_string(frame.data().size()) +
                                            " bytes but its length field says " + std::to_string(*length));
            out.insert(out.end(), frame.data().begin(), frame.data().end());
        } else {
            appendNumber(kind);
        }
    }
    // Covers everything from the start byte to the last listed field, so it must be computed
    // before the CRC and the end byte are appended.
    uint16_t crc = crc16CcittFalse(out);
    frame.set(K::CRC, crc);
    appendLE(out, crc, 2);
    appendNumber(K::ENDBYTE);
    return out;
}

Frame MessageFramer::UnpackFrame(const Bytes& bytes) {
    return UnpackFrame(bytes.data(), bytes.size());
}

Frame MessageFramer::UnpackFrame(const uint8_t* bytes, size_t size) {
    size_t offset = 0;
    // Every read goes through here, so a short or hostile buffer ends in a FrameError.
    auto take = [&](size_t count, FieldKind kind) -> const uint8_t* {
        // Comparing the count with what is left avoids the overflow that offset + count could
        // have. In a 10-byte buffer at offset 8, a request for 4 bytes finds 2 left and throws.
        if (offset > size || size - offset < count)
            throw FrameError("Frame too short: " + std::string(fieldKindName(kind)) + " needs " +
                             std::to_string(count) + " bytes at offset " + std::to_string(offset) +
                             ", frame has " + std::to_string(size) + " bytes");
        const uint8_t* at = bytes + offset;
        offset += count;
        return at;
    };
    auto readLE = [&](FieldKind kind, size_t count) {
        const uint8_t* at = take(count, kind);
        uint32_t value = 0;
        // Bytes 34 12 become 0x34 | 0x12 << 8 = 0x1234. The cast comes before the shift so that it
        // works on an unsigned 32-bit value.
        for (size_t n = 0; n < count; ++n) value |= static_cast<uint32_t>(at[n]) << (8 * n);
        return value;
    };

    Frame frame;
    uint8_t start = static_cast<uint8_t>(readLE(K::STARTBYTE, 1));
    uint8_t command = static_cast<uint8_t>(readLE(K::COMMAND, 1));
    frame.set(K::STARTBYTE, start);
    frame.set(K::COMMAND, command);
    // Removes the ETX preset by the constructor, so that the end byte can come only from the
    // buffer.
    frame.unset(K::ENDBYTE);

    auto fields = findFieldFormat(start, command);
    if (!fields) {
        if (start != ACK && !isNak(start)) throw FrameError("Unknown reply start byte " + hexByte(start));
        throw FrameError("No reply fields for command " + hexByte(command) + " with start byte " +
                         hexByte(start));
    }

    for (FieldKind kind : *fields) {
        switch (kind) {
            case K::HARDWAREID: {
                std::array<uint16_t, 3> numbers{};
                // Three numbers of two bytes each use up the six bytes of the field.
                for (auto& number : numbers) number = static_cast<uint16_t>(readLE(kind, 2));
                frame.setHardwareId(numbers);
                break;
            }
            case K::STATUS: {
                // Takes all six bytes to keep the offset right for what follows, but stores only
                // the first, matching what PackFrame writes.
                const uint8_t* at = take(fieldKindSize(kind), kind);
                frame.set(kind, at[0]);
                break;
            }
            case K::DATA: {
                auto length = frame.get(K::REGISTERLENGTH);
                if (!length) throw FrameError("Frame data without a length field");
                // The bounds check comes before the copy, so a length field larger than the rest
                // of the buffer throws before memory is reserved for it.
                const uint8_t* at = take(*length, kind);
                frame.setData(Bytes(at, at + *length));
                break;
            }
            default:
                // The kinds that get here are one or two bytes wide and fit the 32-bit number.
                frame.set(kind, readLE(kind, fieldKindSize(kind)));
        }
    }
    // The CRC and the end byte are stored as received; the length checks in take apply to them as
    // well.
    frame.set(K::CRC, readLE(K::CRC, 2));
    frame.set(K::ENDBYTE, readLE(K::ENDBYTE, 1));
    // Records the layout that was used, so the frame's field list matches the slots just filled.
    frame.Fields = *fields;
    return frame;
}

}  // namespace hlapi
