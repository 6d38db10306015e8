#pragma once
// Restarts units: each unit on its own by writing 1 to its reboot register rsboot, or a whole
// ring at once by one IPAPI broadcast of that write. A rebooting ring master cuts its ring off,
// so the units of a ring are restarted in an order that leaves the way to every later unit open
// as long as possible. Afterwards the manager can wait for the devices to come back and set up
// every connection of the addresses involved again.
//
// Threads: startReboot runs the reboot on one thread watched by `progress`; the caller polls the
// tracker. Until the tracker is done the devices must not be used by anyone else: their
// communicators are rebuilt protocol by protocol during the reconnection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "hlapi/config_provider.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/progress_manager.h"

namespace hlapi {

class ResetManager {
public:
    static constexpr const char* REBOOT_REGISTER = "rsboot";
    static constexpr uint16_t REBOOT_REGISTER_ADDRESS = 400;
    static constexpr uint16_t REBOOT_REGISTER_LENGTH = 1;
    static constexpr int REBOOT_VALUE = 1;
    // Nominal seconds between the broadcasts to two addresses.
    static constexpr double BROADCAST_PAUSE = 0.05;
    // Nominal seconds the restarted units get before their connections are opened again.
    static constexpr double RECONNECT_WAIT = 20;

    // devices: the units to restart, in the order given (null entries are passed over).
    ResetManager(ConfigProvider& config, std::vector<DevicePtr> devices);
    ResetManager(ConfigProvider& config, DevicePtr device);
    // Waits for a reboot still running on its own thread.
    ~ResetManager();
    ResetManager(const ResetManager&) = delete;
    ResetManager& operator=(const ResetManager&) = delete;

    ConfigProvider& hlapi;
    const std::vector<DevicePtr> devices;
    // name "ResetManager", explicit finish; target = number of addresses. It reaches 100 % when
    // every address was served and is done only after the reconnection (with resetComm).
    const std::shared_ptr<ProgressManager> progress;

    // reboot(resetComm) on a new thread watched by the tracker; returns at once.
    void startReboot(bool resetComm = false);
    // The reboot itself, blocking. Addressed: rsboot of every unit, address by address, in
    // rebootOrder. Broadcast: one broadcast write per address that has IPAPI. With resetComm,
    // waits RECONNECT_WAIT and then resetConnections(). The tracker ends "done" (unreachable
    // units included), or "abort" after abort().
    void reboot(bool resetComm = false, bool broadcast = false);
    // Sets up both protocol clients again for every address among the devices.
    void resetConnections();
    // Stops the reboot at its next step, from any thread, also before it began: no further
    // address is restarted, the wait before the reconnection ends at once, and no connection is
    // set up again (units still restarting would refuse it and their address would lose its
    // protocols; the clients there open a connection per operation and work again once the
    // units are back). The tracker then ends "abort". It stays set for this manager.
    void abort();
    bool isAborted() const { return aborted_; }

    // The order in which the devices of one address (in group order) are restarted. With a ring
    // broken at index s > 0 (the ring status of the group's first device): the devices behind
    // the break (ring index above s) in reverse group order, then those up to the break (ring
    // index at most s) in group order, and last the devices without a ring index (gateways,
    // devices from the device cache file) in group order. Otherwise the group order.
    static std::vector<DevicePtr> rebootOrder(const std::vector<DevicePtr>& group);
    // The unit addresses of rebootOrder (devices without a unit address are passed over).
    static std::vector<int> rebootUnitOrder(const std::vector<DevicePtr>& group);

private:
    void run(bool resetComm, bool broadcast);
    void broadcastReboot(const std::vector<std::vector<DevicePtr>>& groups);
    void addressedReboot(const std::vector<std::vector<DevicePtr>>& groups);

    std::atomic<bool> aborted_{false};
};

}  // namespace hlapi
