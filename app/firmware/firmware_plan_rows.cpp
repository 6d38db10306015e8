#include "app/firmware/firmware_plan_rows.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "hlapi/devices/abstract_device.h"

namespace {

// Versions below this have no broadcast choice: classic units are always reached by a broadcast.
constexpr int FIRST_HYBRID_VERSION = 200;

// What planning and the rows read of a unit; cached, so that the planning itself reads nothing
// more.
constexpr const char* PLAN_REGISTERS[] = {"idfwvs", "ethmod", "idchip", "idfwbd"};

hlapi::FirmwareDescriptor latestFor(hlapi::AbstractDevice& device, const hlapi::PackagedFirmware& packaged) {
    const auto generation = hlapi::currentGeneration(device);
    if (generation == std::optional<std::string>(hlapi::GENERATION_CLASSIC))
        return hlapi::latestFWVersion(packaged.classic);
    return hlapi::latestFWVersion(packaged.hybrid);
}

// The plan's units and every other known unit at their addresses, each once, in plan order.
std::vector<hlapi::DevicePtr> unitsToRead(const hlapi::InterfaceMap& plan,
                                          hlapi::DeviceManager& deviceManager) {
    std::vector<hlapi::DevicePtr> units;
    std::set<hlapi::AbstractDevice*> seen;
    const auto add = [&](const hlapi::DevicePtr& device) {
        if (device && seen.insert(device.get()).second) units.push_back(device);
    };
    const hlapi::InterfaceMap known = deviceManager.getResultInterfaces();
    for (const auto& [address, interface] : plan) {
        for (const auto& entry : interface.devices) add(entry.device);
        if (auto ring = known.find(address); ring != known.end())
            for (const auto& entry : ring->second.devices) add(entry.device);
    }
    return units;
}

// The production-list number of the unit's firmware build text (idfwbd), when it has one.
std::optional<uint64_t> buildNumberOf(hlapi::AbstractDevice& device) {
    const auto build = device.read("idfwbd", "single", true, true);
    if (!build || !build->is_string()) return std::nullopt;
    std::string text = build->get<std::string>();
    text.erase(std::find_if(text.rbegin(), text.rend(), [](char c) { return c != '\0' && c != ' '; }).base(),
               text.end());
    return hlapi::productionListNumber(text);
}

// Newer or older; for equal versions the production-list numbers of the unit's build and of the
// target decide; none when they cannot tell.
std::optional<bool> isNewer(hlapi::AbstractDevice& device, long current,
                            const hlapi::FirmwareDescriptor& target) {
    if (target.version != current) return target.version > current;
    const auto mine = buildNumberOf(device);
    const auto theirs = hlapi::productionListNumber(target.extra);
    if (!mine || !theirs || *mine == *theirs) return std::nullopt;
    return *theirs > *mine;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

FirmwarePlanRow rowOf(const std::string& address, const hlapi::InterfaceDeviceEntry& entry, bool firstOfRing,
                      const hlapi::FirmwareUpdateScheme& planner) {
    const hlapi::Value& args = entry.args;
    hlapi::AbstractDevice& device = *entry.device;
    const hlapi::Value firmware = args.value("fw", hlapi::Value());
    const hlapi::FirmwareDescriptor target =
        hlapi::firmwareDescriptorFromValue(firmware).value_or(hlapi::FirmwareDescriptor{});
    FirmwarePlanRow row;
    row.address = address;
    row.firstOfRing = firstOfRing;
    row.type = upper(device.devType()) + (hlapi::entryFlag(args, "fast") ? " (fast)" : "");
    row.unit = device.unitAddress();
    row.current = device.firmwareVersion().value_or(0);
    row.target = target.version;
    row.collateral = hlapi::entryFlag(args, "collateral");
    row.incompatible = hlapi::entryFlag(args, "incompatible");
    row.broadcast = hlapi::entryFlag(args, "broadcast");
    row.boxLocked = row.collateral || row.incompatible || target.version < FIRST_HYBRID_VERSION;
    if (!row.collateral && !row.incompatible) row.newer = isNewer(device, row.current, target);
    if (row.incompatible)
        // A unit that could take the image is reached by another ring's broadcast.
        row.reason = planner.notUpdatableReason(device, firmware)
                         .value_or("updated by the broadcast of the ring that reaches it");
    return row;
}

}  // namespace

void readPlanRegisters(const hlapi::InterfaceMap& plan, hlapi::DeviceManager& deviceManager,
                       const PlanProgress& progress) {
    const std::vector<hlapi::DevicePtr> units = unitsToRead(plan, deviceManager);
    progress(0, units.size());
    for (size_t n = 0; n < units.size(); ++n) {
        for (const char* mnemonic : PLAN_REGISTERS) units[n]->read(mnemonic, "single", true, true);
        progress(n + 1, units.size());
    }
}

void setPlanTargets(hlapi::InterfaceMap& plan, const std::optional<hlapi::FirmwareDescriptor>& chosen,
                    const hlapi::PackagedFirmware& packaged) {
    for (auto& [address, interface] : plan)
        for (auto& entry : interface.devices)
            entry.args["fw"] =
                hlapi::firmwareDescriptorToValue(chosen ? *chosen : latestFor(*entry.device, packaged));
}

FirmwarePlanning completePlan(hlapi::InterfaceMap plan, hlapi::FirmwareUpdateScheme& planner) {
    planner.removeCollateralsFWUScheme(plan);
    planner.prepareFWUScheme(plan);
    FirmwarePlanning out;
    for (const auto& [address, interface] : plan) {
        bool first = true;
        for (const auto& entry : interface.devices) {
            out.rows.push_back(rowOf(address, entry, first, planner));
            first = false;
        }
    }
    out.plan = std::move(plan);
    return out;
}
