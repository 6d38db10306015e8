#pragma once
// The firmware plan as the update dialog's overview shows it, worked out where the units may be
// asked: the target of every selected unit ("Latest" follows each unit's generation), the
// library's planning (ring mode ethmod, hardware id idchip, current version idfwvs), and what each
// row shows, down to the colour of its target (the build text idfwbd decides between equal
// versions) and why a unit is not updated. Every read may go to the network: all of it runs on a
// worker, and the dialog's GUI thread only draws the rows it is handed.
//
// Threads: any one thread at a time per plan (the dialog's planning worker); the results are
// handed to the GUI thread once the worker has ended.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hlapi/device_manager.h"
#include "hlapi/managers/firmware_files.h"
#include "hlapi/managers/firmware_update_scheme.h"

// One device row of the overview.
struct FirmwarePlanRow {
    std::string address;
    bool firstOfRing = false;
    std::string type;  // "MPDU", "MPDU (fast)"
    std::optional<int> unit;
    long current = 0;  // 0 when the unit cannot tell its version
    int target = 0;
    bool collateral = false;
    bool incompatible = false;
    bool broadcast = false;
    // The broadcast choice is fixed by the plan (collateral, incompatible or classic rows).
    bool boxLocked = false;
    // The target's colour: newer (true) or older (false) than what the unit runs; none when the
    // versions cannot tell.
    std::optional<bool> newer;
    // Why an incompatible row's unit is not updated; empty otherwise.
    std::string reason;
};

// A completed plan and its overview rows, ring after ring.
struct FirmwarePlanning {
    hlapi::InterfaceMap plan;
    std::vector<FirmwarePlanRow> rows;
};

// How far the reading is: units read, units to read.
using PlanProgress = std::function<void(size_t done, size_t total)>;

// Reads, unit by unit, what planning needs of every unit the plan may touch: its own units and
// the other known units of their rings. The readings are cached, so that what follows reads
// nothing more.
void readPlanRegisters(const hlapi::InterfaceMap& plan, hlapi::DeviceManager& deviceManager,
                       const PlanProgress& progress);

// Gives every entry its target: chosen, or (none) the newest packaged image of the unit's
// generation.
void setPlanTargets(hlapi::InterfaceMap& plan, const std::optional<hlapi::FirmwareDescriptor>& chosen,
                    const hlapi::PackagedFirmware& packaged);

// Completes the plan (collaterals of a former plan dropped first) and makes its rows.
FirmwarePlanning completePlan(hlapi::InterfaceMap plan, hlapi::FirmwareUpdateScheme& planner);
