/*
 * Decides the ring roles of a device from its operating mode. The mode comes from a device read
 * when a connected protocol may read the register, else from the cache alone. ethmodReadable
 * applies the same two tests to a list, so a bulk read and ringRoles agree on which devices can be
 * asked.
 */
#include "app/common/ring_roles.h"

#include <algorithm>

#include "hlapi/communication/communicator.h"
#include "hlapi/kvdm/register_helper.h"

namespace {

const char* const MODE = "ethmod";

// Text, floats and null give nothing, so a mode that is not an integer never makes a device a
// master.
std::optional<long long> integerOf(const std::optional<hlapi::Value>& value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    return value->get<long long>();
}

// The mode register as this device's kind reads it, when the kind may read it at all.
const hlapi::Register* modeRecord(hlapi::AbstractDevice& device) {
    const hlapi::Register* record = device.recordFor(MODE);
    if (!record || !device.canReadRegister(*record)) return nullptr;
    return record;
}

bool connectedProtocolReads(const hlapi::AbstractDevice& device, const hlapi::Register& record) {
    const std::vector<std::string> connected = device.communicator->whichProtocols();
    return std::any_of(connected.begin(), connected.end(), [&](const std::string& protocol) {
        return hlapi::RegisterHelper::scopeAllows(record.Read, protocol);
    });
}

// The value the cache holds for the register, fresh or not: what identification or an earlier
// read left.
std::optional<hlapi::Value> cachedValue(const hlapi::AbstractDevice& device, const hlapi::Register& record) {
    const hlapi::Value cache = device.data();
    const auto group = cache.find(record.Group);
    // A cached group is a pair whose second element maps mnemonics to values. Any other shape
    // counts as nothing cached.
    if (group == cache.end() || !group->is_array() || group->size() != 2 || !(*group)[1].is_object())
        return std::nullopt;
    const auto value = (*group)[1].find(record.Mnemonic);
    if (value == (*group)[1].end() || value->is_null()) return std::nullopt;
    return *value;
}

}  // namespace

RingRoles ringRoles(hlapi::AbstractDevice& device) {
    RingRoles roles;
    if (const hlapi::Register* record = modeRecord(device)) {
        roles.ethmod = connectedProtocolReads(device, *record) ? device.read(MODE, "single", true, true)
                                                               : cachedValue(device, *record);
    }
    const auto mode = integerOf(roles.ethmod);
    roles.hybridMaster = mode && (*mode == 0 || *mode == 5 || *mode == 13 || *mode == 21);
    // Without a known mode, only the device's own assumption can make it a ring master. Mode 7
    // sets ringMaster alone, mode 5 sets hybridMaster, and a device assumed to be a ring master
    // can hold both roles.
    roles.ringMaster = device.assumeRingMaster() || (mode && (*mode == 7 || *mode == 39));
    return roles;
}

bool ethmodReadable(const std::vector<hlapi::DevicePtr>& devices) {
    return std::any_of(devices.begin(), devices.end(), [](const hlapi::DevicePtr& device) {
        // Null entries in the list are passed over.
        if (!device) return false;
        const hlapi::Register* record = modeRecord(*device);
        return record && connectedProtocolReads(*device, *record);
    });
}
