#pragma once
// The ring status a ring's master reports (horist, hobrin), read onto the device objects: the
// ring graph draws the break from it and the reboot manager orders the units around it, so both
// read it the same way, once per device set (a new identification brings new device objects).
//
// Threads: whichever thread reads the devices' registers; the devices guard their own fields.
#include <optional>
#include <vector>

#include "hlapi/devices/abstract_device.h"
#include "hlapi/value.h"

namespace hlapi {

// -1 closed ring (horist 1); n >= 0 open ring broken after device position n (horist 0 with a
// hobrin n); -2 unknown (anything else, also an unreadable horist).
int ringStatusFrom(const std::optional<Value>& horist, const std::optional<Value>& hobrin);

// Reads horist and hobrin of the device (single reads through its cache) and sets its ring
// status from them, unless it has one.
void readRingStatusIfUnset(AbstractDevice& device);

// For each ring of the devices (the devices of one address, grouped as
// bundleDevicesByCommunicator does): the first device's ring status is read when unset, and
// every further device without one takes it. A gateway, first in its ring, reports for it.
void readRingStatuses(const std::vector<std::shared_ptr<AbstractDevice>>& devices);

}  // namespace hlapi
