#pragma once
// Runs a filtered firmware update plan: one task per address in a queue, a pool of
// FirmwareUpdater threads that take one address each, a progress map with one status line per
// planned transfer, and an abort that stops everything at once.
//
// Threads: the updaters post status lines while the dialog reads a copy of the map every 0.1 s;
// the map is guarded by the manager's lock. Every label exists from the start, so the keys do
// not change during a run. A line set to "Aborted" is never overwritten.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hlapi/config_provider.h"
#include "hlapi/device_manager.h"
#include "hlapi/progress_manager.h"

namespace hlapi {

class FirmwareUpdater;
class SleepInhibitor;

// One address of the plan with its planned device entries.
struct FirmwareTask {
    std::string address;
    InterfaceEntry interface;
};

// The tasks of a run; each is taken by exactly one updater.
class FirmwareTaskQueue {
public:
    void put(FirmwareTask task);
    // The next task without waiting, or no value when the queue is empty.
    std::optional<FirmwareTask> get_nowait();
    // Counts one task as worked off.
    void task_done();
    void clear();
    size_t size() const;
    size_t doneCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<FirmwareTask> tasks_;
    size_t done_ = 0;
};

// What one unit of a transfer reports after the final restart.
struct FirmwareUnitCheck {
    std::string uid;
    // The firmware version it reports; no value when it did not answer again.
    std::optional<long> version;
    bool operator==(const FirmwareUnitCheck&) const = default;
};

// One status line of the progress map.
struct FirmwareProgressLine {
    int version = 0;
    std::string status;
    int percentage = 0;
    // Why the transfer failed or was not sent, naming the unit, block or file; empty otherwise.
    std::string detail = {};
    // Once the transfer ended: every unit it was to bring to the version, with the version it
    // reports after the restart.
    std::vector<FirmwareUnitCheck> units = {};
    bool operator==(const FirmwareProgressLine&) const = default;
};

// label -> line, in plan order.
using FirmwareProgressMap = std::vector<std::pair<std::string, FirmwareProgressLine>>;

class FirmwareUpdateManager {
public:
    static constexpr const char* STATUS_QUEUED = "Queued";
    static constexpr const char* STATUS_ABORTED = "Aborted";

    explicit FirmwareUpdateManager(ConfigProvider& config);
    // Aborts what still runs and joins every thread.
    ~FirmwareUpdateManager();
    FirmwareUpdateManager(const FirmwareUpdateManager&) = delete;
    FirmwareUpdateManager& operator=(const FirmwareUpdateManager&) = delete;

    ConfigProvider& hlapi;
    // name "FirmwareUpdateManager", no explicit finish; target = number of planned transfers.
    const std::shared_ptr<ProgressManager> progress;

    // The device id of an entry (its address for a broadcast, else the unit's uid), and the
    // label of a status line: device id, "@", the target version.
    static std::string deviceIdOf(const InterfaceDeviceEntry& entry);
    static std::string labelOf(const std::string& deviceId, int version);

    // Starts the update of a filtered plan; false (nothing started) when it holds no entry.
    bool startFirmwareUpgrade(const InterfaceMap& scheme);

    // Stores the line under the label unless the line stands at "Aborted".
    void setProgress(const std::string& deviceId, int version, const std::string& status, int percentage,
                     std::string detail = {}, std::vector<FirmwareUnitCheck> units = {});
    // Counts n finished transfers on the tracker.
    void addProgress(int n);
    // A copy of the progress map.
    FirmwareProgressMap progressMap() const;
    std::optional<FirmwareProgressLine> progressLine(const std::string& label) const;

    bool isProgressRunning() const { return progress->isRunning(); }
    bool isProgressAborted() const { return progress->isAborted(); }
    bool isProgressError() const { return progress->isError(); }

    // Every line to "Aborted" (version and percentage stay), waits cut short, then the threads
    // are stopped and joined on a background thread; returns at once.
    void abortAll();
    // Empties the queue, ends the sleep inhibitor, aborts the tracker and joins the updaters.
    void abortAllThreads();
    // Waits until the background work of abortAll has ended (every updater joined).
    void waitForAbort();
    // Empty progress map, new task queue, tracker reset (a run still going is stopped first).
    void reset();

    // Set by an abort; every wait of the updaters wakes when it turns true.
    const std::atomic<bool>& abortFlag() const { return aborting_; }
    FirmwareTaskQueue& queue() { return *q; }
    // Updaters started by the last run.
    size_t updaterCount() const;

private:
    // Raises the abort flag and ends the reboot waits of the updaters.
    void raiseAbort();
    void joinAborter();
    // Aborts a run that still goes and joins its updaters.
    void stopUpdaters();
    void stopSleepInhibitor();

    mutable std::mutex mutex_;
    FirmwareProgressMap progressMap_;
    std::shared_ptr<FirmwareTaskQueue> q;
    std::vector<std::unique_ptr<FirmwareUpdater>> updaters_;
    std::unique_ptr<SleepInhibitor> anti_sleep;
    std::atomic<bool> aborting_{false};

    std::mutex aborterMutex_;
    std::thread aborter_;
    std::atomic<bool> aborterBusy_{false};
};

}  // namespace hlapi
