#include "hlapi/devices/ring_status.h"

#include "hlapi/device_manager.h"

namespace hlapi {

namespace {

std::optional<Value> cachedRead(AbstractDevice& device, const char* mnemonic) {
    return device.read(mnemonic, "single", true, true);
}

}  // namespace

int ringStatusFrom(const std::optional<Value>& horist, const std::optional<Value>& hobrin) {
    if (!horist || !horist->is_number_integer()) return -2;
    const auto closed = horist->get<long long>();
    if (closed == 1) return -1;
    if (closed == 0 && hobrin && hobrin->is_number_integer()) return hobrin->get<int>();
    return -2;
}

void readRingStatusIfUnset(AbstractDevice& device) {
    if (device.ring_status()) return;
    device.setRingStatus(ringStatusFrom(cachedRead(device, "horist"), cachedRead(device, "hobrin")));
}

void readRingStatuses(const std::vector<std::shared_ptr<AbstractDevice>>& devices) {
    for (const auto& ring : bundleDevicesByCommunicator(devices)) {
        AbstractDevice& first = *ring.front();
        readRingStatusIfUnset(first);
        for (size_t i = 1; i < ring.size(); ++i)
            if (!ring[i]->ring_status()) ring[i]->setRingStatus(first.ring_status());
    }
}

}  // namespace hlapi
