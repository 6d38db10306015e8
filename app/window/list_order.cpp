#include "app/window/list_order.h"

#include <algorithm>
#include <limits>
#include <map>

std::vector<hlapi::DevicePtr> inListOrder(std::vector<hlapi::DevicePtr> devices,
                                          const std::vector<hlapi::DevicePtr>& list) {
    std::map<const hlapi::AbstractDevice*, size_t> position;
    for (size_t i = 0; i < list.size(); ++i) position.emplace(list[i].get(), i);
    const auto at = [&](const hlapi::DevicePtr& device) {
        const auto it = position.find(device.get());
        return it == position.end() ? std::numeric_limits<size_t>::max() : it->second;
    };
    std::stable_sort(devices.begin(), devices.end(),
                     [&](const hlapi::DevicePtr& a, const hlapi::DevicePtr& b) { return at(a) < at(b); });
    return devices;
}
