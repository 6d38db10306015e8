/*
 * Builds the plan of an update in place and then cuts it down to what is sent. prepareFWUScheme
 * goes through each address: it settles how each unit is reached and whether its image fits, then
 * uses the device manager's map to add the ring's other units that a broadcast reaches. Only when
 * all addresses are done can it look for units reached over two rings. filterFWUScheme relies on
 * the flags left by that pass, works out the units each transfer covers and drops the rest. The
 * flags live in each entry's args, so a plan can be prepared again after
 * removeCollateralsFWUScheme.
 */
#include "hlapi/managers/firmware_update_scheme.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "hlapi/log.h"
#include "hlapi/value.h"

namespace hlapi {

namespace {

// A device entry of the plan, by address and position in that address's list.
struct EntryRef {
    std::string address;
    // Stays valid while the plan is prepared, because collateral entries are only added behind the
    // existing ones and none is removed.
    size_t index = 0;
    bool operator==(const EntryRef&) const = default;
};

// One entry that will be broadcast, with the generation its image belongs to.
struct BroadcastTarget {
    std::shared_ptr<AbstractDevice> device;
    Value fw;
    std::string generation;
};

std::string uidText(const AbstractDevice& device) {
    return device.getUid().value_or(device.ip);
}

std::optional<Value> hardwareIdOf(AbstractDevice& device) {
    auto id = device.read("idchip", "single", true, true);
    if (!id || id->is_null()) return std::nullopt;
    return id;
}

}  // namespace

// Strict about the type: a number 1 or the text "true" counts as false, and the type test before
// get keeps it from throwing.
bool entryFlag(const Value& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> currentGeneration(AbstractDevice& device) {
    auto version = device.firmwareVersion();
    if (!version) return std::nullopt;
    return firmwareToGeneration(static_cast<int64_t>(*version));
}

FirmwareUpdateScheme::FirmwareUpdateScheme(DeviceManager& deviceManager) : deviceManager_(deviceManager) {}

// Each test can only refuse. Within one generation a unit at 252 can go to 258 but not to 259,
// while one at 258 can go to 259. The same or an older version is accepted as long as it is not
// below 252.
bool FirmwareUpdateScheme::isCompatible(AbstractDevice& device, const FirmwareDescriptor& firmware) const {
    if (device.devType() == "gateway") return false;
    auto current = device.firmwareVersion();
    if (!current) return false;
    if (firmwareToGeneration(static_cast<int64_t>(*current)) != firmwareToGeneration(firmware.version))
        return false;
    if (firmware.version < MIN_TARGET_VERSION) return false;
    if (*current < STEPPING_STONE_VERSION && firmware.version > STEPPING_STONE_VERSION) return false;
    return true;
}

bool FirmwareUpdateScheme::isCompatible(AbstractDevice& device, const Value& firmware) const {
    auto descriptor = firmwareDescriptorFromValue(firmware);
    return descriptor && isCompatible(device, *descriptor);
}

// Runs the same tests as isCompatible and has to be changed together with it, or the text shown
// would disagree with the plan.
std::optional<std::string> FirmwareUpdateScheme::notUpdatableReason(AbstractDevice& device,
                                                                    const Value& firmware) const {
    if (device.devType() == "gateway") return std::string(REASON_GATEWAY);
    const auto current = device.firmwareVersion();
    if (!current) return std::string(REASON_VERSION_UNREADABLE);
    const auto target = firmwareDescriptorFromValue(firmware);
    if (!target) return std::string(REASON_NO_IMAGE);
    const std::string unitGeneration = firmwareToGeneration(static_cast<int64_t>(*current));
    const std::string imageGeneration = firmwareToGeneration(target->version);
    if (unitGeneration != imageGeneration)
        return "the unit runs " + unitGeneration + " firmware (version " + std::to_string(*current) +
               "), the image is " + imageGeneration;
    if (target->version < MIN_TARGET_VERSION)
        return "versions below " + std::to_string(MIN_TARGET_VERSION) + " cannot be installed";
    if (*current < STEPPING_STONE_VERSION && target->version > STEPPING_STONE_VERSION)
        return "version " + std::to_string(*current) + " must first be updated to " +
               std::to_string(STEPPING_STONE_VERSION);
    return std::nullopt;
}

InterfaceMap& FirmwareUpdateScheme::prepareFWUScheme(InterfaceMap& scheme) {
    const InterfaceMap known = deviceManager_.getResultInterfaces();
    std::vector<EntryRef> fastHybrids;

    for (auto& [address, interface] : scheme) {
        // Broadcast or addressed, and whether the entry can be updated at all.
        std::vector<InterfaceDeviceEntry> kept;
        // Runs parallel to kept: the position of a fast entry is final only after entries without
        // a device have been left out.
        std::vector<bool> fast;
        for (auto& entry : interface.devices) {
            if (!entry.device) continue;
            Value& args = entry.args;
            if (!args.is_object()) args = Value::object();
            auto generation = currentGeneration(*entry.device);
            if (!generation) {
                // Kept in sight, as an entry that is not updated: a unit that left the plan
                // without a word would look updated to whoever reads the plan.
                logger().debug("Firmware version of " + uidText(*entry.device) +
                               " cannot be read, it is not updated");
                args["incompatible"] = true;
                kept.push_back(std::move(entry));
                fast.push_back(false);
                continue;
            }
            bool isFast = false;
            // The flag is false both when it is missing and when it was set to false. A hybrid
            // master is then addressed on its own; another hybrid unit is broadcast unless the key
            // is there; any other generation is broadcast even against a stored false.
            if (!entryFlag(args, "broadcast")) {
                if (*generation == GENERATION_HYBRID && entry.device->isHybridMaster()) {
                    args["broadcast"] = false;
                    args["fast"] = true;
                    isFast = true;
                } else if (*generation == GENERATION_HYBRID) {
                    // A false the user chose stays.
                    if (!args.contains("broadcast")) args["broadcast"] = true;
                } else {
                    args["broadcast"] = true;
                }
            } else {
                // A hybrid master the user put back on the broadcast is no longer updated on its
                // own (an earlier plan may have marked it).
                args.erase("fast");
            }
            // Set anew each time, since the plan may be prepared again with another image chosen.
            if (isCompatible(*entry.device, args.contains("fw") ? args["fw"] : Value()))
                args.erase("incompatible");
            else
                args["incompatible"] = true;
            kept.push_back(std::move(entry));
            fast.push_back(isFast);
        }
        interface.devices = std::move(kept);
        for (size_t i = 0; i < fast.size(); ++i)
            if (fast[i]) fastHybrids.push_back({address, i});

        std::vector<BroadcastTarget> targets;
        for (const auto& entry : interface.devices) {
            if (!entryFlag(entry.args, "broadcast") || entryFlag(entry.args, "incompatible")) continue;
            // An entry without "fw" failed isCompatible above and was skipped as incompatible, so
            // the key is there to be read.
            auto descriptor = firmwareDescriptorFromValue(entry.args["fw"]);
            if (!descriptor) continue;
            targets.push_back({entry.device, entry.args["fw"], firmwareToGeneration(descriptor->version)});
        }

        // Every other unit of a broadcast ring is updated by that broadcast as well.
        auto ring = known.find(address);
        if (ring == known.end()) continue;
        for (const auto& member : ring->second.devices) {
            const auto& unit = member.device;
            if (!unit || unit->devType() == "gateway") continue;
            auto generation = currentGeneration(*unit);
            if (!generation) continue;
            const std::string uid = uidText(*unit);
            // Compared by object and by uid, as the plan and the manager's map may hold different
            // objects for one unit.
            const bool isTarget = std::any_of(targets.begin(), targets.end(), [&](const BroadcastTarget& t) {
                return t.device == unit || uidText(*t.device) == uid;
            });
            // Units are matched by generation, not by version: with only a hybrid image on the
            // broadcast, a classic member gets no entry. If several targets share a generation,
            // the first one's image is noted.
            auto firstOfGeneration =
                std::find_if(targets.begin(), targets.end(),
                             [&](const BroadcastTarget& t) { return t.generation == *generation; });
            // A selected unit that is no target, such as a hybrid master planned as fast, gets a
            // collateral entry as well. If its hardware id can be read, the last loop then finds
            // that entry and marks the fast one incompatible.
            if (firstOfGeneration != targets.end() && !isTarget) {
                InterfaceDeviceEntry collateral{unit, Value::object()};
                collateral.args["broadcast"] = true;
                collateral.args["fw"] = firstOfGeneration->fw;
                collateral.args["collateral"] = true;
                interface.devices.push_back(std::move(collateral));
            }
            // The entries of the whole address are marked, and a classic unit counts even when it
            // is no target itself.
            if (*generation == GENERATION_CLASSIC)
                for (auto& entry : interface.devices) entry.args["deep"] = true;
        }
    }

    // A hybrid unit can head its own address and sit on another ring; when a broadcast on any
    // ring reaches it, it is not updated on its own as well.
    std::vector<std::pair<Value, EntryRef>> fastIds;
    for (const auto& ref : fastHybrids) {
        // Units are matched by hardware id. A fast entry whose id cannot be read is left out of
        // the list and stays planned on its own.
        auto id = hardwareIdOf(*scheme[ref.address].devices[ref.index].device);
        if (id) fastIds.emplace_back(*id, ref);
    }
    for (auto& [address, interface] : scheme) {
        for (size_t i = 0; i < interface.devices.size(); ++i) {
            auto& entry = interface.devices[i];
            if (!entryFlag(entry.args, "broadcast") || !entry.device) continue;
            auto id = hardwareIdOf(*entry.device);
            if (!id) continue;
            auto fastOne =
                std::find_if(fastIds.begin(), fastIds.end(), [&](const auto& f) { return f.first == *id; });
            if (fastOne == fastIds.end() || fastOne->second == EntryRef{address, i}) continue;
            auto& fastEntry = scheme[fastOne->second.address].devices[fastOne->second.index];
            fastEntry.args["incompatible"] = true;
            logger().debug("Unit " + uidText(*fastEntry.device) + " is reached by the broadcast through " +
                           address + ", not updating it on its own");
        }
    }
    return scheme;
}

namespace {

// version -> the units the plan brings to it at one address: every entry of that version that
// is not marked incompatible (collateral ones included) and whose unit can take the image, each
// unit once. A collateral unit that cannot take the image is reached but not expected to change.
std::map<int, std::vector<std::shared_ptr<AbstractDevice>>> unitsByVersion(
    const FirmwareUpdateScheme& plan, const std::vector<InterfaceDeviceEntry>& devices) {
    std::map<int, std::vector<std::shared_ptr<AbstractDevice>>> out;
    for (const auto& entry : devices) {
        if (!entry.device || entryFlag(entry.args, "incompatible")) continue;
        auto descriptor = firmwareDescriptorFromValue(
            entry.args.is_object() && entry.args.contains("fw") ? entry.args["fw"] : Value());
        if (!descriptor || !plan.isCompatible(*entry.device, *descriptor)) continue;
        auto& units = out[descriptor->version];
        if (std::find(units.begin(), units.end(), entry.device) == units.end()) units.push_back(entry.device);
    }
    // In ring order, as the units are listed everywhere else.
    for (auto& [version, units] : out)
        std::stable_sort(units.begin(), units.end(), [](const auto& a, const auto& b) {
            // A unit without an address sorts as 0, and ties keep plan order.
            return a->unitAddress().value_or(0) < b->unitAddress().value_or(0);
        });
    return out;
}

}  // namespace

InterfaceMap& FirmwareUpdateScheme::filterFWUScheme(InterfaceMap& scheme) {
    for (auto it = scheme.begin(); it != scheme.end();) {
        auto& devices = it->second.devices;
        // Taken before anything is moved or dropped, because the collateral entries count as
        // covered units but do not survive the loop below.
        const auto reached = unitsByVersion(*this, devices);
        // Broadcasts come first so that their versions are known before an addressed entry is
        // looked at.
        std::stable_partition(devices.begin(), devices.end(),
                              [](const InterfaceDeviceEntry& e) { return entryFlag(e.args, "broadcast"); });
        std::vector<InterfaceDeviceEntry> kept;
        std::set<int> broadcastVersions;
        for (auto& entry : devices) {
            if (entryFlag(entry.args, "collateral") || entryFlag(entry.args, "incompatible")) continue;
            auto descriptor = firmwareDescriptorFromValue(
                entry.args.is_object() && entry.args.contains("fw") ? entry.args["fw"] : Value());
            if (!descriptor) continue;
            // Two broadcasts and one addressed entry for 258 leave just the first broadcast, while
            // an addressed entry for 260 stays. Addressed entries never enter the set, so two of
            // them for the same version are both kept.
            if (broadcastVersions.count(descriptor->version)) continue;
            if (entryFlag(entry.args, "broadcast")) {
                broadcastVersions.insert(descriptor->version);
                // at throws for a version without a list, so this counts on a plan from
                // prepareFWUScheme, whose unmarked entries passed the same compatibility test.
                entry.covers = reached.at(descriptor->version);
            } else {
                entry.covers = {entry.device};
            }
            kept.push_back(std::move(entry));
        }
        devices = std::move(kept);
        it = devices.empty() ? scheme.erase(it) : std::next(it);
    }
    return scheme;
}

// An address left without entries stays in the plan here, unlike in filterFWUScheme.
InterfaceMap& FirmwareUpdateScheme::removeCollateralsFWUScheme(InterfaceMap& scheme) {
    for (auto& [address, interface] : scheme) {
        auto& devices = interface.devices;
        devices.erase(
            std::remove_if(devices.begin(), devices.end(),
                           [](const InterfaceDeviceEntry& e) { return entryFlag(e.args, "collateral"); }),
            devices.end());
    }
    return scheme;
}

}  // namespace hlapi
