#include "cli/operations/firmware_plan.h"

#include <algorithm>

#include "hlapi/managers/firmware_update_manager.h"
#include "hlapi/managers/firmware_update_scheme.h"
#include "hlapi/uid.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

hlapi::FirmwareDescriptor latestFor(hlapi::AbstractDevice& device, const hlapi::PackagedFirmware& packaged) {
    const auto generation = hlapi::currentGeneration(device);
    // Whatever is not reported as classic takes the newest hybrid image.
    if (generation == std::optional<std::string>(hlapi::GENERATION_CLASSIC))
        return hlapi::latestFWVersion(packaged.classic);
    return hlapi::latestFWVersion(packaged.hybrid);
}

// A unit whose version is unknown counts as not up to date and stays selected. With current 260
// and target 258 the unit is left out for "latest", but selected for a given file, so a file can
// name an older version than the unit runs.
bool upToDate(hlapi::AbstractDevice& device, const hlapi::FirmwareDescriptor& target, bool latest) {
    const auto current = device.firmwareVersion();
    if (!current) return false;
    return *current == target.version || (latest && *current > target.version);
}

Value rowOf(const hlapi::InterfaceDeviceEntry& entry, const FirmwarePlan& plan) {
    auto& device = *entry.device;
    const auto target = hlapi::firmwareDescriptorFromValue(entry.args.value("fw", Value()));
    const bool fast = hlapi::entryFlag(entry.args, "fast");
    Value row = Value::object();
    row["uid"] = device.getUid().value_or(device.ip);
    row["type"] = device.devType() + (fast ? " (fast)" : "");
    row["unit"] = device.unitAddress() ? Value(*device.unitAddress()) : Value();
    row["current"] = device.firmwareVersion().value_or(0);
    row["target"] = target ? target->version : 0;
    for (const char* flag : {"broadcast", "fast", "collateral", "incompatible", "deep"})
        row[flag] = hlapi::entryFlag(entry.args, flag);
    for (const auto& [uid, reason] : plan.notUpdatable)
        if (uid == row["uid"]) row["reason"] = reason;
    return row;
}

}  // namespace

FirmwarePlan planFirmware(Fleet& fleet, const std::optional<hlapi::FirmwareDescriptor>& file,
                          bool noBroadcast) {
    const auto packaged = hlapi::get_packaged_firmware_binaries();
    FirmwarePlan plan;
    std::vector<hlapi::DevicePtr> selected;
    std::vector<std::pair<hlapi::DevicePtr, hlapi::FirmwareDescriptor>> targets;
    // Gateways cannot be updated from here: the plan would only mark them incompatible.
    for (const auto& device : fleet.ringUnits()) {
        const auto target = file ? *file : latestFor(*device, packaged);
        if (upToDate(*device, target, !file)) {
            plan.upToDate.push_back(device->getUid().value_or(device->ip));
            continue;
        }
        selected.push_back(device);
        targets.emplace_back(device, target);
    }
    std::sort(plan.upToDate.begin(), plan.upToDate.end(), hlapi::Helper::uidLess);
    plan.shown = hlapi::generateInterfaceDict(selected);
    for (auto& [address, interface] : plan.shown)
        for (auto& entry : interface.devices) {
            for (const auto& [device, target] : targets)
                if (device == entry.device) entry.args["fw"] = hlapi::firmwareDescriptorToValue(target);
            if (noBroadcast) entry.args["broadcast"] = false;
        }
    hlapi::FirmwareUpdateScheme planner(fleet.manager());
    planner.removeCollateralsFWUScheme(plan.shown);
    planner.prepareFWUScheme(plan.shown);
    for (const auto& [address, interface] : plan.shown)
        for (const auto& entry : interface.devices) {
            if (!hlapi::entryFlag(entry.args, "incompatible")) continue;
            // An incompatible entry whose unit can take the image is reached by another ring's
            // broadcast: it is updated all the same.
            if (auto reason = planner.notUpdatableReason(*entry.device, entry.args.value("fw", Value())))
                plan.notUpdatable.emplace_back(entry.device->getUid().value_or(entry.device->ip), *reason);
        }
    plan.transfers = plan.shown;
    planner.filterFWUScheme(plan.transfers);
    return plan;
}

Value notUpdatableValue(const FirmwarePlan& plan) {
    Value out = Value::object();
    for (const auto& [uid, reason] : plan.notUpdatable) out[uid] = reason;
    return out;
}

Value planValue(const FirmwarePlan& plan) {
    Value devices = Value::object();
    for (const auto& [address, interface] : plan.shown) {
        Value rows = Value::array();
        for (const auto& entry : interface.devices) rows.push_back(rowOf(entry, plan));
        devices[address] = std::move(rows);
    }
    Value transfers = Value::array();
    for (const auto& [address, interface] : plan.transfers)
        for (const auto& entry : interface.devices) {
            const auto fw = hlapi::firmwareDescriptorFromValue(entry.args.value("fw", Value()));
            transfers.push_back(hlapi::FirmwareUpdateManager::labelOf(
                hlapi::FirmwareUpdateManager::deviceIdOf(entry), fw ? fw->version : 0));
        }
    Value upToDate = Value::array();
    for (const auto& uid : plan.upToDate) upToDate.push_back(uid);
    return Value::object({{"devices", devices},
                          {"transfers", transfers},
                          {"up_to_date", upToDate},
                          {"not_updatable", notUpdatableValue(plan)}});
}

bool anyIncompatible(const FirmwarePlan& plan) {
    for (const auto& [address, interface] : plan.shown)
        for (const auto& entry : interface.devices)
            if (hlapi::entryFlag(entry.args, "incompatible")) return true;
    return false;
}

}  // namespace kvst::cli
