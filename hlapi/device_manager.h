#pragma once
// The set of known device objects. Given a targets map it scans the databus ring behind every
// address and decides each unit's kind, on worker threads, reporting through its tracker whose
// target grows as rings are discovered. It keeps apart the units it could not identify and the
// units that must be renumbered first, re-identifies known units without losing their caches,
// hands the devices out in three forms, and writes and reads the device cache file.
//
// Threads: one loader, scan workers of which at most max_threads talk to masters at once (one
// whose ring scan only listens for answers hands its place to a new worker, so that the scans of
// many masters wait out their answers together) and one identification worker per address, all
// watched by `progress`. The device lists, counters, the units to renumber and the
// identification pool are guarded by one lock; no network call is made while holding it. Read
// devices(), result() and unknownDevices() after the tracker has stopped running.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "hlapi/config_provider.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/helper.h"
#include "hlapi/progress_manager.h"
#include "hlapi/value.h"

namespace hlapi {

// One device of an address in the interface map, with its per-device options.
struct InterfaceDeviceEntry {
    std::shared_ptr<AbstractDevice> device;
    Value args = Value::object();
    // A firmware transfer of the plan: every unit it is to bring to its version (for a
    // broadcast, the units of the ring it reaches), so that each is checked after the restart.
    // Filled by the plan's filter; empty elsewhere (an addressed transfer checks its own unit).
    std::vector<std::shared_ptr<AbstractDevice>> covers = {};
};

// The devices of one address, by unit address, and the address's options.
struct InterfaceEntry {
    std::vector<InterfaceDeviceEntry> devices;
    Value args = Value::object();
};

// address text -> entry, in text order of the address (10.0.0.10 before 10.0.0.9).
using InterfaceMap = std::map<std::string, InterfaceEntry>;

// (target key, hardware id text) of a unit the ring scan reported without a usable address.
using RenumberUnit = std::pair<std::string, std::string>;

// (target key, reason) of a target at which no protocol answered, or whose ring scan named no
// unit: the reason names each protocol tried and why it failed ("IPAPI: connection refused;
// WEBAPI: timed out"), or the scan's failure ("ring scan: no answer", "ring scan: NAK",
// "ring scan: HTTP 500").
using UnreachableTarget = std::pair<std::string, std::string>;

// Outcome of the last load.
struct LoadResult {
    int devicesAdded = 0;  // devices after minus devices before (negative when replaced units fail)
    int updatedDevices = 0;
    bool graphChecksumMatched = false;
    std::vector<RenumberUnit> unitsToRenumber;
    // In the order the targets were evaluated (workers run in parallel).
    std::vector<UnreachableTarget> unreachableTargets;
};

// Devices with equal ip form one group; groups in order of their first device, devices in input
// order; null entries skipped; each device once.
std::vector<std::vector<std::shared_ptr<AbstractDevice>>> bundleDevicesByCommunicator(
    const std::vector<std::shared_ptr<AbstractDevice>>& devices);

// The interface map of the devices: addresses in text order, units of one address numerically,
// every "args" empty.
InterfaceMap generateInterfaceDict(const std::vector<std::shared_ptr<AbstractDevice>>& devices);

// The interface map as a value (devices in their JSON form), for documents and logs.
Value interfaceDictToValue(const InterfaceMap& map);

class DeviceManager {
public:
    static constexpr const char* DEVICE_CACHE_FILE_NAME = "devices.json";

    explicit DeviceManager(ConfigProvider& config);
    // Aborts and joins whatever still runs.
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    ConfigProvider& hlapi;
    // name "DeviceManager", explicit finish.
    const std::shared_ptr<ProgressManager> progress;

    // ---- Snapshots (locked) ----
    std::vector<std::shared_ptr<AbstractDevice>> devices() const;
    std::vector<std::pair<std::string, int>> unknownDevices() const;
    int updatedDevices() const;
    std::optional<LoadResult> result() const;

    // ---- Commands ----
    // abort(), then forget every device, unknown unit, count and result; reset the tracker.
    void reset();
    void clearUnknownDevices();
    void clearUpdatedDevices();
    // Aborts a running load (or logs that none runs), then waits for its workers.
    void abort();

    // Identification of the targets on a new loader thread; returns at once.
    void startLoadInterfaces(const Helper::Targets& targets);
    void startLoadInterfaces(const Value& targets);
    // The identification itself; blocks until done.
    void loadInterfaces(const Helper::Targets& targets);
    void loadInterfaces(const Value& targets);

    // Device cache file load on a new thread watched by the tracker; returns at once.
    void startLoadFile(const std::string& path, const std::optional<std::string>& graphPath = std::nullopt);
    void loadFile(const std::string& path, const std::optional<std::string>& graphPath = std::nullopt);
    // Writes [header, bundles] through FileReplacement (a kill at any moment leaves the previous
    // file whole); secrets stay out. False, with a warning naming the cause, when the old file
    // was kept.
    bool saveFile(const std::string& path, const std::optional<std::string>& graphPath = std::nullopt);

    // ipapi_timeout, ipapi_yield, webapi_timeout to every communicator's clients; cache_expire
    // to every device.
    void applySettingsAllDevices();

    // The first device with that address and unit address, or null.
    std::shared_ptr<AbstractDevice> getDevice(const std::string& address, int unit) const;

    // getResult in its three forms, over filter_devices or all devices.
    std::vector<std::shared_ptr<AbstractDevice>> getResultRaw(
        const std::optional<std::vector<std::shared_ptr<AbstractDevice>>>& filter_devices =
            std::nullopt) const;
    // The bundles of device records of the cache file (reads ethmod and idchip, possibly from
    // the network); secret registers left out.
    Value getResultSerialized(const std::optional<std::vector<std::shared_ptr<AbstractDevice>>>&
                                  filter_devices = std::nullopt) const;
    InterfaceMap getResultInterfaces(const std::optional<std::vector<std::shared_ptr<AbstractDevice>>>&
                                         filter_devices = std::nullopt) const;
    // "raw", "serialized", anything else (the default): the interface map.
    using Result = std::variant<std::vector<std::shared_ptr<AbstractDevice>>, Value, InterfaceMap>;
    Result getResult(const std::string& form = "",
                     const std::optional<std::vector<std::shared_ptr<AbstractDevice>>>& filter_devices =
                         std::nullopt) const;

private:
    struct PoolEntry;
    struct LoadRun;
    class ScanPlace;

    // How many scan workers may listen for ring-scan answers at once, beside `workers`.
    static size_t listeningBudget(size_t workers);
    void scanWorker(const std::shared_ptr<LoadRun>& run);
    // listening: called when the target's ring scan does nothing but wait for answers.
    void evaluateTarget(const std::shared_ptr<LoadRun>& run, const std::string& key, const Value& params,
                        const std::function<void()>& listening);
    // touched: the pool entries this target's scan worker has handed units to so far.
    void addToIdentifyPool(const std::shared_ptr<LoadRun>& run, const std::shared_ptr<AbstractDevice>& probe,
                           int unit, bool first, std::vector<std::shared_ptr<PoolEntry>>& touched);
    void releaseHandOver(const std::vector<std::shared_ptr<PoolEntry>>& touched);
    // The probe's ring scan; null (and the target noted unreachable when its protocols are up)
    // when it names no unit.
    // listening: as for evaluateTarget.
    Value scanRing(const std::shared_ptr<LoadRun>& run, const std::string& key, const AbstractDevice& probe,
                   const std::function<void()>& listening);
    void noteUnreachable(const std::shared_ptr<LoadRun>& run, const std::string& key,
                         const std::string& reason);
    void identifyWorker(const std::shared_ptr<LoadRun>& run, const std::shared_ptr<AbstractDevice>& probe,
                        const std::shared_ptr<PoolEntry>& entry);
    void identifyUnit(const std::shared_ptr<LoadRun>& run, const std::shared_ptr<AbstractDevice>& probe,
                      int unit, bool first, const std::optional<Value>& keptCache);
    std::shared_ptr<AbstractDevice> findLocked(const std::string& address, int unit) const;
    // Appends a device unless one with its address and unit is known (logged).
    void appendIdentified(const std::shared_ptr<LoadRun>& run, const std::shared_ptr<AbstractDevice>& device);
    bool progressStopped() const;
    std::vector<std::shared_ptr<AbstractDevice>> selection(
        const std::optional<std::vector<std::shared_ptr<AbstractDevice>>>& filter_devices) const;

    // Waits for the loader thread of startLoadInterfaces (not watched by the tracker, since
    // loadInterfaces itself joins the tracker's threads).
    void joinLoader();

    std::mutex loaderMutex_;
    std::thread loader_;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<AbstractDevice>> devices_;
    std::vector<std::pair<std::string, int>> unknownDevices_;
    int updatedDevices_ = 0;
    std::optional<LoadResult> result_;
    // address -> the queue of (unit, first in ring) its identification worker works through.
    std::map<std::string, std::shared_ptr<PoolEntry>> identifyPool;
    // Identification workers wait here for units handed over by the scan workers.
    std::condition_variable poolChanged_;
};

}  // namespace hlapi
