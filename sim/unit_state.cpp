/*
 * Keeps the state of one simulated unit: its register memory, its restarts and the firmware image
 * it is being sent. Most registers live as bytes in two layers of sparse 256-byte pages, while
 * identifier-numbered ones are kept as JSON values in a store by mnemonic. The element functions
 * choose between the two, so value() and setValue() work alike on both. Firmware comes in as a
 * header, then blocks, then a call to apply it, which writes the new version into the same
 * register memory. One mutex guards all this: public methods take it, and those ending in Locked
 * expect it to be held.
 */
#include "sim/unit_state.h"

#include <cstring>

#include "hlapi/communication/value_codec.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/library/crc16.h"
#include "sim/scenario.h"

namespace kvst::sim {

// The range includes its first number and excludes its end. Reading and writing an element must
// both ask this, or a value would be stored in one place and looked for in the other.
bool isIdentifierStart(uint16_t start) {
    return start >= IDENTIFIER_RANGE_FIRST && start < IDENTIFIER_RANGE_END;
}

namespace {

// A value as a message shows it; bytes that are no UTF-8 (a client's text) as U+FFFD, since the
// JSON writer refuses them.
std::string shown(const hlapi::Value& v) {
    return v.dump(-1, ' ', false, hlapi::Value::error_handler_t::replace);
}

// Puts the lowest byte first: 06 01 gives 0x0106, which is 262. The width may be at most 4, and
// the caller makes sure that b reaches to offset + width.
uint32_t readLE(const Bytes& b, size_t offset, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(b[offset + i]) << (8 * i);
    return v;
}

// One element's bytes; three-byte counters are written here too (the unit owns them).
std::optional<Bytes> encodeForUnit(const hlapi::Register& reg, const hlapi::Value& v) {
    // Only whole numbers from 0 up take this way. A negative one or another type goes on to
    // encodeElement(), where no result means that it does not fit.
    if (reg.Type == hlapi::RegisterType::INT && reg.RegisterLength == 3 && v.is_number_integer() &&
        v.get<int64_t>() >= 0)
        return hlapi::encodeUnsignedLE(static_cast<uint64_t>(v.get<int64_t>()), 3);
    return hlapi::encodeElement(reg.Type, reg.RegisterLength, v);
}

// Whether a value is acceptable for an identifier-numbered register's element.
bool fitsIdentifierElement(const hlapi::Register& reg, const hlapi::Value& v) {
    switch (reg.Type) {
        case hlapi::RegisterType::IPV6:
            // 39 is the longest plain IPv6 text, eight groups of four digits and seven colons.
            // Only the length is checked, not the form.
            return v.is_string() && v.get_ref<const std::string&>().size() <= 39;
        case hlapi::RegisterType::INT:
            // Integers wider than four bytes only have to be non-negative. Narrower ones fall
            // through to the encoder, whose bytes are thrown away: the store keeps the value
            // itself.
            if (reg.RegisterLength > 4) return v.is_number_integer() && v.get<int64_t>() >= 0;
            [[fallthrough]];
        default:
            return encodeForUnit(reg, v).has_value();
    }
}

// What an identifier-numbered element reads as until it is written, in the JSON type that suits
// the register. Types without a case of their own get 0.
hlapi::Value defaultIdentifierElement(const hlapi::Register& reg) {
    switch (reg.Type) {
        case hlapi::RegisterType::ASCII:
        case hlapi::RegisterType::IPV6:
            return "";
        case hlapi::RegisterType::IPV4:
            return "0.0.0.0";
        case hlapi::RegisterType::FD:
            return 0.0;
        case hlapi::RegisterType::INT:
            break;
    }
    return 0;
}

}  // namespace

// Joins the blocks by index, so the order in which they arrived does not matter, and gives nothing
// if one is missing. The last block is padded, so the result is cut to the announced size: an
// image of 600 bytes in three blocks of 256 is joined to 768 and cut back to 600.
std::optional<Bytes> FirmwareReception::image() const {
    if (!headerSeen || blockCount == 0) return std::nullopt;
    Bytes out;
    for (unsigned i = 0; i < blockCount; ++i) {
        auto it = blocks.find(i);
        if (it == blocks.end()) return std::nullopt;
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
    if (out.size() < size) return std::nullopt;
    out.resize(size);
    return out;
}

UnitState::UnitState(std::string kind, bool gateway) : kind_(std::move(kind)), gateway_(gateway) {}

// The high byte of an address picks the page and the low byte the place in it: 1478 is page 5,
// offset 198. Memory that was never written reads as 0 and gets no page. The result always has the
// length asked for, with zeros beyond 0xFFFF.
Bytes UnitState::readLocked(int layer, uint32_t start, size_t length) const {
    Bytes out(length, 0);
    const auto& pages = pages_.at(layer & 1);
    for (size_t i = 0; i < length; ++i) {
        uint32_t addr = start + i;
        if (addr > 0xFFFF) break;
        auto it = pages.find(static_cast<uint16_t>(addr >> 8));
        if (it != pages.end()) out[i] = it->second[addr & 0xFF];
    }
    return out;
}

void UnitState::writeLocked(int layer, uint32_t start, const Bytes& data) {
    auto& pages = pages_.at(layer & 1);
    for (size_t i = 0; i < data.size(); ++i) {
        uint32_t addr = start + i;
        // Data beyond the last address is dropped; without this the cast below would wrap it round
        // to page 0.
        if (addr > 0xFFFF) break;
        auto [it, fresh] = pages.try_emplace(static_cast<uint16_t>(addr >> 8));
        // The rest of a new page must read as 0, just as it did while the page was absent.
        if (fresh) it->second.fill(0);
        it->second[addr & 0xFF] = data[i];
    }
}

Bytes UnitState::bytes(int layer, uint16_t start, size_t length) const {
    // Held for the whole span, so a reader does not see half of another thread's write.
    std::lock_guard lock(mutex_);
    return readLocked(layer, start, length);
}

void UnitState::setBytes(int layer, uint16_t start, const Bytes& data) {
    std::lock_guard lock(mutex_);
    writeLocked(layer, start, data);
}

uint16_t UnitState::address() const {
    std::lock_guard lock(mutex_);
    // The address has no field of its own but lives at 158 and 159 of layer 0, so a write to those
    // bytes through setBytes() changes it too.
    return static_cast<uint16_t>(readLE(readLocked(0, 158, 2), 0, 2));
}

void UnitState::setAddress(uint16_t address) {
    std::lock_guard lock(mutex_);
    writeLocked(0, 158, {static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8)});
}

std::array<uint16_t, 3> UnitState::hardwareIdNumbers() const {
    std::lock_guard lock(mutex_);
    // Three 16-bit numbers, low byte first, from 152 up to the address at 158. One read under one
    // lock keeps them from different writes from being mixed.
    Bytes b = readLocked(0, 152, 6);
    return {static_cast<uint16_t>(readLE(b, 0, 2)), static_cast<uint16_t>(readLE(b, 2, 2)),
            static_cast<uint16_t>(readLE(b, 4, 2))};
}

std::string UnitState::hardwareId() const {
    // Takes no lock here, because hardwareIdNumbers() does so itself.
    return hardwareIdText(hardwareIdNumbers());
}

void UnitState::setHardwareId(const std::array<uint16_t, 3>& id) {
    std::lock_guard lock(mutex_);
    Bytes b;
    for (uint16_t n : id) {
        b.push_back(static_cast<uint8_t>(n & 0xFF));
        b.push_back(static_cast<uint8_t>(n >> 8));
    }
    writeLocked(0, 152, b);
}

// Elements are numbered through layer 0 first and then layer 1. With Repeats 3 and six values,
// index 4 is the second element of layer 1. Null stands for an index out of range and for bytes
// that cannot be decoded.
hlapi::Value UnitState::elementLocked(const hlapi::Register& reg, unsigned index) const {
    if (index >= reg.valueCount()) return nullptr;
    if (isIdentifierStart(reg.RegisterStart)) {
        auto it = identifierStore_.find(reg.Mnemonic);
        if (it == identifierStore_.end() || index >= it->second.size()) return defaultIdentifierElement(reg);
        return it->second[index];
    }
    int layer = index >= reg.Repeats ? 1 : 0;
    unsigned k = index % reg.Repeats;
    Bytes b = readLocked(layer, reg.RegisterStart + k * reg.RegisterLength, reg.RegisterLength);
    auto v = hlapi::decodeElement(reg.Type, reg.RegisterLength, b.data(), b.size());
    return v ? *v : hlapi::Value();
}

// Returns an empty text on success and otherwise the message. The value is checked before anything
// is stored, so a refused one leaves the element as it was. Messages count elements from 1, the
// index from 0.
std::string UnitState::setElementLocked(const hlapi::Register& reg, unsigned index, const hlapi::Value& v) {
    if (index >= reg.valueCount())
        return reg.Mnemonic + ": element " + std::to_string(index + 1) + " is beyond its " +
               std::to_string(reg.valueCount()) + " elements";
    if (isIdentifierStart(reg.RegisterStart)) {
        if (!fitsIdentifierElement(reg, v)) return reg.Mnemonic + ": value " + shown(v) + " does not fit";
        auto& stored = identifierStore_[reg.Mnemonic];
        // The first write builds the array at full length, so that the elements not yet written
        // hold their defaults.
        if (!stored.is_array() || stored.size() != reg.valueCount()) {
            stored = hlapi::Value::array();
            for (unsigned i = 0; i < reg.valueCount(); ++i) stored.push_back(defaultIdentifierElement(reg));
        }
        stored[index] = v;
        return "";
    }
    auto encoded = encodeForUnit(reg, v);
    if (!encoded) return reg.Mnemonic + ": value " + shown(v) + " does not fit";
    int layer = index >= reg.Repeats ? 1 : 0;
    unsigned k = index % reg.Repeats;
    writeLocked(layer, reg.RegisterStart + k * reg.RegisterLength, *encoded);
    return "";
}

hlapi::Value UnitState::element(const hlapi::Register& reg, unsigned index) const {
    std::lock_guard lock(mutex_);
    return elementLocked(reg, index);
}

std::string UnitState::setElement(const hlapi::Register& reg, unsigned index, const hlapi::Value& v) {
    std::lock_guard lock(mutex_);
    return setElementLocked(reg, index, v);
}

hlapi::Value UnitState::value(std::string_view mnemonic) const {
    const hlapi::Register* reg = hlapi::RegisterHelper::registerLookup(mnemonic);
    if (!reg) return nullptr;
    // One lock for the whole register, so its elements belong together. A register with one value
    // gives that value itself, others an array.
    std::lock_guard lock(mutex_);
    if (reg->valueCount() == 1) return elementLocked(*reg, 0);
    hlapi::Value out = hlapi::Value::array();
    for (unsigned i = 0; i < reg->valueCount(); ++i) out.push_back(elementLocked(*reg, i));
    return out;
}

std::string UnitState::setValue(std::string_view mnemonic, const hlapi::Value& value) {
    const hlapi::Register* reg = hlapi::RegisterHelper::registerLookup(mnemonic);
    if (!reg) return "unknown register \"" + std::string(mnemonic) + "\"";
    std::lock_guard lock(mutex_);
    // An array sets the elements from the first on and leaves the rest alone; a single value goes
    // to each element. The first refusal ends the loop, and elements set before it keep their new
    // values.
    if (value.is_array()) {
        if (value.size() > reg->valueCount())
            return reg->Mnemonic + ": " + std::to_string(value.size()) + " elements given, it has " +
                   std::to_string(reg->valueCount());
        for (unsigned i = 0; i < value.size(); ++i)
            if (auto err = setElementLocked(*reg, i, value[i]); !err.empty()) return err;
        return "";
    }
    for (unsigned i = 0; i < reg->valueCount(); ++i)
        if (auto err = setElementLocked(*reg, i, value); !err.empty()) return err;
    return "";
}

unsigned UnitState::restartCount() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

void UnitState::noteRestart(double until) {
    std::lock_guard lock(mutex_);
    ++restarts_;
    // Must be on the same clock as the time given to restarting(), which counts the unit as back
    // once that time equals this one.
    restartUntil_ = until;
}

bool UnitState::restarting(double now) const {
    std::lock_guard lock(mutex_);
    return now < restartUntil_;
}

FirmwareReception UnitState::firmware() const {
    std::lock_guard lock(mutex_);
    // Hands out a copy, so the caller can look through the blocks without the lock while more
    // arrive.
    return firmware_;
}

void UnitState::receiveFirmwareHeader(const Bytes& header) {
    if (header.size() < FIRMWARE_HEADER_LENGTH) return;
    std::lock_guard lock(mutex_);
    ++firmware_.headerWrites;
    unsigned version = readLE(header, 0, 2);
    if (version == 0) {
        // The ring countdown before a broadcast transfer announces no image.
        ++firmware_.preparationHeaders;
        return;
    }
    // Must be worked out before the fields below are overwritten. Version, block count and size
    // decide; a header that differs only in checksum or CRC keeps the blocks and replaces those
    // two.
    bool sameImage = firmware_.headerSeen && firmware_.version == version &&
                     firmware_.blockCount == readLE(header, 8, 2) && firmware_.size == readLE(header, 10, 4);
    firmware_.headerSeen = true;
    firmware_.version = version;
    firmware_.checksum = readLE(header, 2, 4);
    firmware_.crc = static_cast<uint16_t>(readLE(header, 6, 2));
    firmware_.blockCount = readLE(header, 8, 2);
    firmware_.size = readLE(header, 10, 4);
    // A repeated header of the same image keeps what has arrived; another image starts over.
    if (!sameImage) {
        firmware_.blocks.clear();
        firmware_.applied = false;
    }
}

void UnitState::receiveFirmwareBlock(const Bytes& block) {
    if (block.size() < FIRMWARE_BLOCK_LENGTH) return;
    std::lock_guard lock(mutex_);
    ++firmware_.blockWrites;
    // A block before any header is counted but not kept, as there is no block count to check it
    // against.
    if (!firmware_.headerSeen) return;
    unsigned index = readLE(block, 0, 2);
    // Keeps indexes within the block count, so as many stored blocks as announced means that each
    // one is there. A block sent again replaces the earlier one.
    if (index >= firmware_.blockCount) return;
    firmware_.blocks[index] = Bytes(block.begin() + 2, block.begin() + FIRMWARE_BLOCK_LENGTH);
}

// May be called again after a refusal: the blocks stay, so an incomplete image can be finished and
// tried once more. After a success it does nothing until a header for another image arrives.
void UnitState::applyFirmwareIfComplete() {
    std::lock_guard lock(mutex_);
    if (!firmware_.headerSeen || firmware_.applied) return;
    // The header's block count must be the size in whole 256-byte blocks, and every block there.
    uint64_t expected = (static_cast<uint64_t>(firmware_.size) + 255) / 256;
    // For 600 bytes 3 blocks are expected, from (600 + 255) / 256; a header that announces 4 is
    // refused even if all 4 came. The 64-bit sum keeps a size near the 32-bit limit from wrapping.
    bool whole = firmware_.blockCount > 0 && firmware_.blockCount == expected &&
                 firmware_.blocks.size() == firmware_.blockCount;
    std::optional<Bytes> image = whole ? firmware_.image() : std::nullopt;
    if (!image) {
        firmware_.refused = "incomplete";
        return;
    }
    // Accepting any image skips the checksum and CRC only; an incomplete one has been refused
    // above. Both are taken over the image cut to its size, so padding in the last block does not
    // count.
    if (!acceptAnyImage_) {
        uint32_t sum = 0;
        for (uint8_t b : *image) sum += b;
        if (sum != firmware_.checksum) {
            firmware_.refused = "checksum";
            return;
        }
        if (hlapi::crc16CcittFalse(*image) != firmware_.crc) {
            firmware_.refused = "crc";
            return;
        }
    }
    // Removes the reason left by an earlier try. The version then goes to 102 and 103 of layer 0,
    // low byte first, so 262 is stored as 06 01.
    firmware_.refused.clear();
    firmware_.applied = true;
    writeLocked(
        0, 102,
        {static_cast<uint8_t>(firmware_.version & 0xFF), static_cast<uint8_t>(firmware_.version >> 8)});
}

void UnitState::setAcceptAnyImage(bool accept) {
    std::lock_guard lock(mutex_);
    acceptAnyImage_ = accept;
}

bool UnitState::backlightFlashing() const {
    std::lock_guard lock(mutex_);
    // readLocked() returns exactly the one byte asked for, so index 0 exists even if nothing was
    // written there. Only the value 1 counts as flashing.
    return readLocked(0, 1478, 1)[0] == 1;
}

}  // namespace kvst::sim
