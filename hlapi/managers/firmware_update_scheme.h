#pragma once
// The plan of a firmware update. The firmware dialog hands over the interface map of the units
// the user selected, each entry carrying the chosen image under "fw"; the plan decides per entry
// whether the unit is reached by a broadcast over its ring or addressed on its own ("broadcast",
// "fast" for a hybrid master updated individually), adds the other units that a broadcast will
// update as well ("collateral", shown but never sent), marks entries that cannot or need not be
// updated ("incompatible"), flags rings that hold a unit of the classic generation ("deep": each
// block group goes out three times), and finally keeps one transfer per version and ring.
//
// The plan is built and changed on the GUI thread only; it reads register values through the
// devices (normally from their caches).
#include <optional>
#include <string>

#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/managers/firmware_files.h"

namespace hlapi {

class FirmwareUpdateScheme {
public:
    // Targets below this version are never sent: older units cannot take an image from here.
    static constexpr int MIN_TARGET_VERSION = 252;
    // A unit below this version has to be brought to it (or lower) before anything newer.
    static constexpr int STEPPING_STONE_VERSION = 258;

    explicit FirmwareUpdateScheme(DeviceManager& deviceManager);

    // Completes the plan in place: broadcast/fast decision and compatibility per entry (an entry
    // whose unit's firmware version cannot be read stays, marked incompatible), collateral entries for the
    // other units of every broadcast ring, "deep" on rings holding a classic unit, and the fast hybrid
    // masters that another ring's broadcast reaches marked incompatible.
    InterfaceMap& prepareFWUScheme(InterfaceMap& scheme);
    // Reduces the plan in place to what is sent: broadcast entries first; collateral and
    // incompatible entries dropped; one transfer per version and address (a broadcast covers the
    // addressed updates of the same version). Addresses left without entries are dropped. Each
    // kept entry lists under `covers` the units it is to bring to its version: for a broadcast
    // every compatible entry of that version at the address (collateral ones included), for an
    // addressed transfer its own unit.
    InterfaceMap& filterFWUScheme(InterfaceMap& scheme);
    // Drops the collateral entries, so that a new plan starts from the user's selection.
    InterfaceMap& removeCollateralsFWUScheme(InterfaceMap& scheme);

    // Whether the unit can be brought to the image's version: never a gateway; the generations
    // of the unit's version and of the target must agree; never a target below 252; a unit below
    // 258 not to a target above 258.
    bool isCompatible(AbstractDevice& device, const FirmwareDescriptor& firmware) const;
    // The same for the "fw" value of a device entry; false when it holds no descriptor.
    bool isCompatible(AbstractDevice& device, const Value& firmware) const;

    static constexpr const char* REASON_GATEWAY = "gateways cannot be updated";
    static constexpr const char* REASON_VERSION_UNREADABLE = "the firmware version cannot be read";
    static constexpr const char* REASON_NO_IMAGE = "no firmware image";
    // Why the unit cannot take the image of a "fw" value, as the plan and the result tell it
    // ("version 252 must first be updated to 258"); no value when it can. An entry marked
    // incompatible whose unit can take the image is reached by a broadcast on another ring.
    std::optional<std::string> notUpdatableReason(AbstractDevice& device, const Value& firmware) const;

private:
    DeviceManager& deviceManager_;
};

// The boolean argument of a device entry; false when absent or not true.
bool entryFlag(const Value& args, const char* key);

// The generation ("hybrid" or "classic") of the unit's current firmware version, or no value
// when the version cannot be read.
std::optional<std::string> currentGeneration(AbstractDevice& device);

}  // namespace hlapi
