/*
 * Restarts devices group by group, one group per communicator, with either one broadcast frame per
 * group or a list of unit addresses in a computed order. Both entry points reset the progress
 * tracker and run the same sequence, one on a worker thread and one on the caller's: send the
 * reboots, optionally wait and set up the connections again, then end the tracker as finished or
 * aborted. An abort is a flag tested between groups that also cuts the wait short. A failure at
 * one communicator is logged and the next one is still served.
 */
#include "hlapi/managers/reset_manager.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/communication/frame.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/device_manager.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"

namespace hlapi {

namespace {

std::string unitListText(const std::vector<int>& units) {
    std::string text = "[";
    for (size_t i = 0; i < units.size(); ++i) text += (i ? ", " : "") + std::to_string(units[i]);
    return text + "]";
}

std::vector<DevicePtr> withoutNulls(std::vector<DevicePtr> devices) {
    // The remaining pointers keep their order. Later code dereferences the devices without a null
    // test and relies on this step.
    devices.erase(std::remove(devices.begin(), devices.end(), nullptr), devices.end());
    return devices;
}

}  // namespace

ResetManager::ResetManager(ConfigProvider& config, std::vector<DevicePtr> devices)
    : hlapi(config),
      devices(withoutNulls(std::move(devices))),
      progress(createProgressManager(config, "ResetManager", "run", "done", "abort", "error", true)) {}

ResetManager::ResetManager(ConfigProvider& config, DevicePtr device)
    : ResetManager(config, std::vector<DevicePtr>{std::move(device)}) {}

ResetManager::~ResetManager() {
    // The worker uses this object: it must be over before the members go.
    progress->closeThreads();
}

void ResetManager::startReboot(bool resetComm) {
    // Reset here, not on the worker: a poller that starts right away must not see the state of
    // an earlier reboot.
    progress->reset();
    // The background path restarts by unit address; a broadcast is available through reboot()
    // only.
    progress->startThread([this, resetComm] { run(resetComm, false); });
}

// Runs on the calling thread and returns only after the optional wait and reconnection, so an
// abort has to come from another thread.
void ResetManager::reboot(bool resetComm, bool broadcast) {
    progress->reset();
    run(resetComm, broadcast);
}

void ResetManager::run(bool resetComm, bool broadcast) {
    const auto groups = bundleDevicesByCommunicator(devices);
    if (groups.empty()) {
        // Nothing to restart; the tracker still ends "done" for its poller.
        progress->forceFinish();
        return;
    }
    // Progress counts groups, not devices: 10 devices behind 2 communicators give a target of 2.
    progress->setTarget(static_cast<int64_t>(groups.size()));
    if (broadcast)
        broadcastReboot(groups);
    else
        addressedReboot(groups);
    // The wait gives the units time to restart before their protocols are set up again. An abort
    // before or during it skips the reconnection.
    if (resetComm && !aborted_ && sysclock().sleepUnless(RECONNECT_WAIT, aborted_)) resetConnections();
    // Tested after all stages, so a run that has already sent its reboots can still end as
    // aborted.
    if (aborted_) {
        logger().debug("Reboot aborted");
        progress->abort();
        return;
    }
    // The groups are all counted before the wait and the reconnection, so the end is reported
    // here, once those are over.
    progress->finish();
}

void ResetManager::abort() {
    // Nothing is stopped here directly: the thread inside run() sees the flag at its next test and
    // ends the tracker itself.
    aborted_ = true;
}

void ResetManager::broadcastReboot(const std::vector<std::vector<DevicePtr>>& groups) {
    const Register& rsboot = *RegisterHelper::registerLookup(REBOOT_REGISTER);
    for (const auto& group : groups) {
        if (aborted_) return;
        const auto& communicator = group.front()->communicator;
        // The first device's communicator speaks for the group. Without one, or without IPAPI,
        // nothing is sent, but the group is still counted below.
        if (IPAPIProtocol* ipapi = communicator ? communicator->ipapi() : nullptr) {
            try {
                Bytes data = ipapi->_serialize(rsboot, REBOOT_VALUE);
                Frame frame = ipapi->compose_frame("broadcast", REBOOT_REGISTER_ADDRESS,
                                                   REBOOT_REGISTER_LENGTH, std::nullopt, 0, data);
                logger().debug("Sending reboot broadcast frame to " + communicator->ip);
                {
                    // The connection object lives only in this inner block, so it is released
                    // before the pause begins.
                    auto connection = ipapi->enter();
                    ipapi->write_frame(frame);
                }
                sysclock().sleep(BROADCAST_PAUSE);
            } catch (const std::exception& e) {
                // The ring that could not be reached is simply not restarted.
                logger().warning("Reboot broadcast to " + communicator->ip + " failed: " + e.what());
            }
        }
        progress->addProgress(1);
    }
}

void ResetManager::addressedReboot(const std::vector<std::vector<DevicePtr>>& groups) {
    for (const auto& group : groups) {
        if (aborted_) return;
        const auto& communicator = group.front()->communicator;
        const std::vector<int> units = rebootUnitOrder(group);
        logger().debug("Rebooting units " + unitListText(units) + " at " + group.front()->ip);
        if (communicator) {
            try {
                communicator->rebootUnits(units);
            } catch (const std::exception& e) {
                logger().warning("Reboot of units at " + group.front()->ip + " failed: " + e.what());
            }
        }
        // Counted after a failure too, so an unreachable address does not leave the progress
        // short.
        progress->addProgress(1);
    }
}

void ResetManager::resetConnections() {
    for (const auto& group : bundleDevicesByCommunicator(devices)) {
        logger().debug("Resetting connection to " + group.front()->ip);
        // Devices of one address normally share one communicator; any that do not are set up
        // again as well, each once.
        std::set<Communicator*> done;
        for (const auto& device : group) {
            Communicator* communicator = device->communicator.get();
            if (!communicator || !done.insert(communicator).second) continue;
            try {
                communicator->reinitProtocols();
            } catch (const std::exception& e) {
                logger().warning("Could not set up the protocols of " + device->ip + " again: " + e.what());
            }
        }
    }
}

std::vector<DevicePtr> ResetManager::rebootOrder(const std::vector<DevicePtr>& group) {
    std::vector<DevicePtr> order = withoutNulls(group);
    if (order.empty()) return order;
    // The status of the first device stands for the whole group. If it is missing, zero or
    // negative, the given order is kept.
    const std::optional<int> status = order.front()->ring_status();
    if (!status || *status <= 0) return order;
    std::vector<DevicePtr> behindBreak, upToBreak, unplaced;
    for (const auto& device : order) {
        const std::optional<int> index = device->ringIndex();
        if (!index)
            unplaced.push_back(device);
        else if (*index > *status)
            behindBreak.push_back(device);
        else
            upToBreak.push_back(device);
    }
    // With status 3 and ring indexes 1 to 5, the devices behind the break are 4 and 5; reversed
    // and put in front they give the order 5, 4, 1, 2, 3.
    std::reverse(behindBreak.begin(), behindBreak.end());
    order = std::move(behindBreak);
    order.insert(order.end(), upToBreak.begin(), upToBreak.end());
    // Devices without a ring index go last in their given order, so none is lost from the group.
    order.insert(order.end(), unplaced.begin(), unplaced.end());
    return order;
}

std::vector<int> ResetManager::rebootUnitOrder(const std::vector<DevicePtr>& group) {
    std::vector<int> units;
    // A device without a unit address is skipped, so the list can be shorter than the group or
    // even empty.
    for (const auto& device : rebootOrder(group))
        if (auto unit = device->unitAddress()) units.push_back(*unit);
    return units;
}

}  // namespace hlapi
