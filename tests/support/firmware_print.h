#pragma once
// Readable failure messages for the firmware update's status lines and unit checks.
#include <ostream>

#include "hlapi/managers/firmware_update_manager.h"

namespace hlapi {

inline void PrintTo(const FirmwareUnitCheck& check, std::ostream* os) {
    *os << check.uid << "=" << (check.version ? std::to_string(*check.version) : std::string("none"));
}

inline void PrintTo(const FirmwareProgressLine& line, std::ostream* os) {
    *os << "{" << line.version << ", \"" << line.status << "\", " << line.percentage << ", \"" << line.detail
        << "\", [";
    for (size_t i = 0; i < line.units.size(); ++i) {
        if (i) *os << ", ";
        PrintTo(line.units[i], os);
    }
    *os << "]}";
}

}  // namespace hlapi
