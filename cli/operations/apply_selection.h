#pragma once
// Which identified units a desired state selects, and what each is to hold: the selectors that
// match a unit are laid over each other from the least specific ("*", then "type:...") to the
// most specific (uid, serial number, hardware id), channel by channel. Two equally specific
// selectors of one unit that want different values for one register are refused. Matching uses
// only what identification has cached (type, uid, idsnbr, idchip): no traffic.
#include <optional>
#include <string>
#include <vector>

#include "cli/operations/apply_document.h"
#include "hlapi/devices/abstract_device.h"

namespace kvst::cli {

struct UnitWanted {
    hlapi::DevicePtr device;
    std::string uid;
    WantedRegisters registers;
};

struct Selection {
    std::vector<UnitWanted> units;       // the selected units, in the order of the devices given
    std::vector<std::string> unmatched;  // selectors that matched no unit, in document order
    // Set when equally specific selectors disagree: names the file, both selectors, the unit and
    // the register.
    std::optional<std::string> fault;
};

// devices: every identified unit; "*" and the "type:" selectors of ring kinds pass over the
// gateways, which take no register writes.
Selection selectUnits(const DesiredState& state, const std::vector<hlapi::DevicePtr>& devices);

}  // namespace kvst::cli
