#pragma once
// The plan of --firmware, made as the firmware dialog makes it: every identified unit that is
// not at its target version yet is selected with its target image (the newest packaged image
// of its generation for "latest", else the given file), "broadcast" is switched off for every
// selected unit with --no-broadcast, and the library's planning completes the plan (broadcast
// or addressed, fast hybrids, collateral units of a broadcast ring, incompatible units) and
// reduces it to the transfers that are sent.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/fleet.h"
#include "hlapi/device_manager.h"
#include "hlapi/managers/firmware_files.h"
#include "hlapi/value.h"

namespace kvst::cli {

struct FirmwarePlan {
    hlapi::InterfaceMap shown;      // the completed plan, collateral and incompatible entries included
    hlapi::InterfaceMap transfers;  // what is sent: one transfer per version and ring
    std::vector<std::string>
        upToDate;  // uids left out, in uid order: already at the target (or newer, for "latest")
    // (uid, reason) of the units of the plan that cannot take their image (gateway, firmware
    // version unreadable, other generation, a step over 258), in plan order.
    std::vector<std::pair<std::string, std::string>> notUpdatable;
};

// file: the chosen image; none for the newest packaged image of each unit's generation.
FirmwarePlan planFirmware(Fleet& fleet, const std::optional<hlapi::FirmwareDescriptor>& file,
                          bool noBroadcast);

// {"devices": {address: [{"uid", "type", "unit", "current", "target", "broadcast", "fast",
// "collateral", "incompatible", "deep"(, "reason")}]}, "transfers": [labels], "up_to_date": [uids],
// "not_updatable": {uid: reason}}. "current" is 0 for a unit whose version cannot be read.
hlapi::Value planValue(const FirmwarePlan& plan);
// {uid: reason} of the units that cannot take their image.
hlapi::Value notUpdatableValue(const FirmwarePlan& plan);

// Whether a row of the plan is marked incompatible.
bool anyIncompatible(const FirmwarePlan& plan);

}  // namespace kvst::cli
