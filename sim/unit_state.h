#pragma once
// The state of one simulated unit: two byte memories (layer 0 and the extension layer) for the
// byte-addressed registers, and a mnemonic store for the identifier-numbered groups (starts 31000
// to 32999: ethernet, ipapi, http, snmp, users, modbus), which have no byte span. Both protocols
// read and write through this one object, so a value written over IPAPI reads back over WEBAPI.
// Every member is safe to call from any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hlapi/kvdm/registers.h"
#include "hlapi/value.h"

namespace kvst::sim {

using Bytes = std::vector<uint8_t>;

// Starts from 31000 to 32999 are register identifiers, not byte addresses.
inline constexpr uint16_t IDENTIFIER_RANGE_FIRST = 31000;
inline constexpr uint16_t IDENTIFIER_RANGE_END = 33000;
inline constexpr uint16_t FIRMWARE_HEADER_START = 10000;
inline constexpr uint16_t FIRMWARE_HEADER_LENGTH = 14;
inline constexpr uint16_t FIRMWARE_BLOCK_START = 10100;
inline constexpr uint16_t FIRMWARE_BLOCK_LENGTH = 258;
inline constexpr unsigned GATEWAY_FIRMWARE_VERSION = 18263;

bool isIdentifierStart(uint16_t start);

// Firmware reception: what the unit made of the header and blocks it was sent.
struct FirmwareReception {
    bool headerSeen = false;
    unsigned version = 0;
    uint32_t checksum = 0;
    uint16_t crc = 0;
    unsigned blockCount = 0;
    uint32_t size = 0;
    unsigned preparationHeaders = 0;   // headers with version 0 (the ring countdown)
    unsigned headerWrites = 0;         // every header write, countdown included
    std::map<unsigned, Bytes> blocks;  // block index -> its 256 bytes, as last received
    unsigned blockWrites = 0;          // every block write, repeats included
    bool applied = false;              // the image became the firmware at a restart
    // Why the last restart kept the old firmware although a header had announced an image:
    // "incomplete", "checksum" or "crc" (empty when nothing was refused).
    std::string refused;
    // The image of blockCount blocks cut to size, or no value while blocks are missing.
    std::optional<Bytes> image() const;
};

class UnitState {
public:
    // kind: the type string of the device kind ("zpdu", "mpdu", ..., "gateway"), used for the
    // behaviour that differs per kind (a zPDU does not acknowledge firmware blocks).
    UnitState(std::string kind, bool gateway);

    const std::string& kind() const { return kind_; }
    bool isGateway() const { return gateway_; }
    // Whether the unit is cabled into its ring: a unit off the ring answers nothing, not even a
    // ring scan, and the master's host registers leave it out.
    bool onRing() const { return onRing_; }
    void setOnRing(bool on) { onRing_ = on; }

    // Unit address (idaddr) and hardware id (idchip, text "a-b-c").
    uint16_t address() const;
    void setAddress(uint16_t address);
    std::string hardwareId() const;
    std::array<uint16_t, 3> hardwareIdNumbers() const;
    void setHardwareId(const std::array<uint16_t, 3>& id);

    // A register value as the unit reports it: one element, or the sequence of all elements
    // (layer 0 then layer 1 for extension registers). Null for an unknown mnemonic or bytes that
    // decode to nothing.
    hlapi::Value value(std::string_view mnemonic) const;
    // Sets a register from one element (for a repeated register: every element gets it) or from
    // a sequence (elements in order; an extension register takes up to 2 x Repeats). Returns a
    // message naming the fault, or an empty text on success.
    std::string setValue(std::string_view mnemonic, const hlapi::Value& value);
    // One element, counted from 0 over both layers (channel - 1); null when out of range.
    hlapi::Value element(const hlapi::Register& reg, unsigned index) const;
    std::string setElement(const hlapi::Register& reg, unsigned index, const hlapi::Value& value);

    // Raw byte memory of a layer (0 or 1). Bytes never written read as zero.
    Bytes bytes(int layer, uint16_t start, size_t length) const;
    void setBytes(int layer, uint16_t start, const Bytes& data);

    // Restarts on rsboot: counted; the unit ignores requests until the restart is over.
    // Times are steady real seconds.
    unsigned restartCount() const;
    void noteRestart(double until);
    bool restarting(double now) const;

    FirmwareReception firmware() const;
    // Header or block bytes written at 10000 / 10100.
    void receiveFirmwareHeader(const Bytes& header);
    void receiveFirmwareBlock(const Bytes& block);
    // At a restart: a whole image (block count matching the size, every block received) whose
    // bytes match the header's checksum (sum of the bytes modulo 2^32) and CRC (CRC-16/CCITT-FALSE
    // over the bytes) becomes the firmware, so idfwvs reports its version; otherwise the unit keeps
    // its firmware and notes why (FirmwareReception::refused).
    void applyFirmwareIfComplete();
    // A unit that takes every whole image, whatever its checksum and CRC (scenario
    // "accept_any_image"): so that the sender's own check can be tested on its own.
    void setAcceptAnyImage(bool accept);

    bool backlightFlashing() const;  // stblsu is 1

private:
    Bytes readLocked(int layer, uint32_t start, size_t length) const;
    void writeLocked(int layer, uint32_t start, const Bytes& data);
    hlapi::Value elementLocked(const hlapi::Register& reg, unsigned index) const;
    std::string setElementLocked(const hlapi::Register& reg, unsigned index, const hlapi::Value& v);

    std::string kind_;
    bool gateway_;
    std::atomic<bool> onRing_{true};
    mutable std::mutex mutex_;
    // Pages of 256 bytes, allocated on first write; two layers.
    std::array<std::map<uint16_t, std::array<uint8_t, 256>>, 2> pages_;
    std::map<std::string, hlapi::Value, std::less<>> identifierStore_;  // mnemonic -> elements
    unsigned restarts_ = 0;
    double restartUntil_ = 0;
    FirmwareReception firmware_;
    bool acceptAnyImage_ = false;
};

}  // namespace kvst::sim
