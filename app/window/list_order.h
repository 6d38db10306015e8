#pragma once
// The order of the device manager's list, for actions on a selection.
#include <vector>

#include "hlapi/devices/abstract_device.h"

// devices ordered by their position in list; devices that list does not hold keep their order
// after those it does.
std::vector<hlapi::DevicePtr> inListOrder(std::vector<hlapi::DevicePtr> devices,
                                          const std::vector<hlapi::DevicePtr>& list);
