#pragma once
// A device's place in its ring as the views show it: its operating mode (ethmod), whether it is a
// ring master and whether it is a hybrid master, decided once per device and load from what the
// device's cache and connected protocols already tell. A unit reached only by a protocol that
// cannot read ethmod (IPAPI) is never asked for it: only its cache can know it, so the decision
// makes no read that must fail. Any thread (the device's own lock guards its cache).
#include <optional>
#include <vector>

#include "hlapi/devices/abstract_device.h"
#include "hlapi/value.h"

struct RingRoles {
    // The ethmod value, or none when it cannot be known.
    std::optional<hlapi::Value> ethmod;
    // First unit of a ring of a master kind, or a bridge or twin master mode (7, 39).
    bool ringMaster = false;
    // A classic, hybrid or colocation mode (0, 5, 13, 21).
    bool hybridMaster = false;
};

// The roles of one device. Reads ethmod (from the cache, else from the unit) only when a
// connected protocol may read it; otherwise takes what the cache holds.
RingRoles ringRoles(hlapi::AbstractDevice& device);

// Whether any of the devices can have ethmod read by a connected protocol: a bulk read of it
// then serves those devices, and the others are not asked.
bool ethmodReadable(const std::vector<hlapi::DevicePtr>& devices);
