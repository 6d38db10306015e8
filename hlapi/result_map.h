#pragma once
// The result map of bulk reads and writes, and the write scheme imported from a workbook:
// device uid -> {device, data}, kept in device order (address, then unit address).
#include <map>
#include <memory>
#include <string>

#include "hlapi/value.h"

namespace hlapi {

class AbstractDevice;

struct DeviceEntry {
    std::shared_ptr<AbstractDevice> device;  // null when no loaded unit matches
    Value data = Value::object();            // mnemonic -> value or write status, in register order
};

// Orders uids "address#unit" as Helper::uidLess does: IPv4 addresses by their four numbers, then
// IPv6 addresses by their bytes; within one address by unit number.
struct UidOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};

using ResultMap = std::map<std::string, DeviceEntry, UidOrder>;

}  // namespace hlapi
