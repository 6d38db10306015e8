/*
 * Converts between raw stream bytes and request or reply frames. Incoming bytes go through
 * MessageAssembler, which cuts out whole messages; openBlock takes the enciphered part after the
 * six header bytes and returns the frame, which parseRequest splits into fields. Replies go the
 * other way, from frame to buildMessage. Numbers inside frames are little-endian, whereas the
 * envelope's length and byte sum are big-endian.
 */
#include "sim/ipapi_codec.h"

#include <algorithm>

#include "hlapi/library/crc16.h"
#include "hlapi/library/rc4.h"

namespace kvst::sim::ipapi {

namespace {

const uint8_t MAGIC[4] = {'K', 'A', 'P', 'I'};

// Low byte first: 34 12 reads as 0x1234. The caller must make sure that at + 1 is inside b.
uint16_t u16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t byteSum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum += data[i];
    return sum;
}

}  // namespace

void putU16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

Bytes hardwareIdBytes(const std::array<uint16_t, 3>& id) {
    Bytes out;
    for (uint16_t n : id) putU16(out, n);
    return out;
}

Bytes frame(uint8_t startByte, uint8_t command, const Bytes& middle) {
    Bytes out{startByte, command};
    out.insert(out.end(), middle.begin(), middle.end());
    // The CRC is computed before it is appended, so it covers the start byte, command and middle
    // only.
    putU16(out, hlapi::crc16CcittFalse(out));
    out.push_back(ETX);
    return out;
}

Bytes buildMessage(const std::string& key, const Bytes& frameBytes) {
    Bytes plain(key.begin(), key.begin() + std::min<size_t>(4, key.size()));
    plain.insert(plain.end(), frameBytes.begin(), frameBytes.end());
    // The sum includes the key prefix as well as the frame, and is taken before its own four bytes
    // are added.
    uint32_t sum = byteSum(plain.data(), plain.size());
    for (int shift = 24; shift >= 0; shift -= 8) plain.push_back(static_cast<uint8_t>(sum >> shift));
    Bytes block = hlapi::rc4Crypt(key, plain);
    Bytes out(MAGIC, MAGIC + 4);
    // The length counts the enciphered block alone, without the magic and the length field.
    out.push_back(static_cast<uint8_t>(block.size() >> 8));
    out.push_back(static_cast<uint8_t>(block.size() & 0xFF));
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

std::optional<Bytes> openBlock(const std::string& key, const Bytes& block) {
    // Eight bytes are the four of the key prefix plus the four of the sum. A block of exactly that
    // size can open to an empty frame.
    if (block.size() < 8 || key.size() < 4) return std::nullopt;
    // RC4 is symmetric, so the call that enciphers also deciphers.
    Bytes plain = hlapi::rc4Crypt(key, block);
    if (!std::equal(plain.begin(), plain.begin() + 4, key.begin())) return std::nullopt;
    size_t n = plain.size();
    uint32_t stated = (uint32_t(plain[n - 4]) << 24) | (uint32_t(plain[n - 3]) << 16) |
                      (uint32_t(plain[n - 2]) << 8) | uint32_t(plain[n - 1]);
    if (byteSum(plain.data(), n - 4) != stated) return std::nullopt;
    return Bytes(plain.begin() + 4, plain.end() - 4);
}

void MessageAssembler::feed(const uint8_t* data, size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<Bytes> MessageAssembler::next() {
    auto at = std::search(buffer_.begin(), buffer_.end(), MAGIC, MAGIC + 4);
    if (at == buffer_.end()) {
        // Keep a possible beginning of the magic for the next bytes.
        if (buffer_.size() > 3) buffer_.erase(buffer_.begin(), buffer_.end() - 3);
        return std::nullopt;
    }
    // Dropping the noise puts the magic at index 0, which the fixed offsets below rely on.
    buffer_.erase(buffer_.begin(), at);
    if (buffer_.size() < 6) return std::nullopt;
    size_t n = (size_t(buffer_[4]) << 8) | buffer_[5];
    // An incomplete message stays in the buffer, and a later call tries again. Length bytes 01 10
    // give n = 272, so 278 bytes must be there.
    if (buffer_.size() < 6 + n) return std::nullopt;
    Bytes message(buffer_.begin(), buffer_.begin() + 6 + n);
    buffer_.erase(buffer_.begin(), buffer_.begin() + 6 + n);
    return message;
}

void parseRequest(const Bytes& f, ReceivedFrame& out) {
    // Both flags start false, so every early return leaves the frame marked bad, though fields
    // read before it keep their values.
    out.frameOk = false;
    out.crcOk = false;
    if (f.size() < 5) return;
    out.command = f[1];
    size_t pos = 2;
    // Tells whether n more bytes fit at pos with three left for the CRC and end byte. With pos 2,
    // need(8) asks for 13 bytes.
    auto need = [&](size_t n) { return pos + n + 3 <= f.size(); };
    switch (out.command) {
        case READ:
        case READ_EXT:
        case WRITE:
        case WRITE_EXT:
            if (!need(8)) return;
            out.unit = u16(f, 2);
            out.transaction = u16(f, 4);
            out.start = u16(f, 6);
            out.length = u16(f, 8);
            pos = 10;
            // Only writes carry data after the length; in a read the length is just the amount
            // asked for.
            if (out.command == WRITE || out.command == WRITE_EXT) {
                if (!need(*out.length)) return;
                out.data.assign(f.begin() + pos, f.begin() + pos + *out.length);
                pos += *out.length;
            }
            break;
        case SETADDRESS:
            if (!need(8)) return;
            out.hardwareId =
                std::to_string(u16(f, 2)) + "-" + std::to_string(u16(f, 4)) + "-" + std::to_string(u16(f, 6));
            out.newAddress = u16(f, 8);
            pos = 10;
            break;
        case BRWRITE:
        case BRWRITE_EXT:
            // Broadcast writes name no unit, so start and length follow the command directly.
            if (!need(4)) return;
            out.start = u16(f, 2);
            out.length = u16(f, 4);
            pos = 6;
            if (!need(*out.length)) return;
            out.data.assign(f.begin() + pos, f.begin() + pos + *out.length);
            pos += *out.length;
            break;
        case BRSCAN:
        case BRSTATUS:
        case DISPLAYON:
        case DISPLAYOFF:
            break;
        default:
            return;
    }
    // The size must match exactly, so surplus bytes fail the frame just as a wrong start or end
    // byte does.
    if (f[0] != STX || f.size() != pos + 3 || f[pos + 2] != ETX) return;
    out.frameOk = true;
    // The CRC is judged separately: a well-formed frame with a wrong CRC ends with frameOk true
    // and crcOk false.
    out.crcOk = hlapi::crc16CcittFalse(f.data(), pos) == u16(f, pos);
}

}  // namespace kvst::sim::ipapi
