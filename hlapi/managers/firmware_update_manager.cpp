/*
 * Puts each address of the plan that holds a device into a task queue, opens one progress line per
 * device entry, and starts updaters that take tasks until the tracker stops running. Updaters
 * report back through setProgress and addProgress. An abort marks the lines, raises a flag that
 * cuts waits short and leaves joining the threads to a background thread. A new run, like the
 * destructor, first joins that thread and then the updaters, because both use the queue and the
 * updater objects. mutex_ guards the map and the updater list, aborterMutex_ the background
 * thread.
 */
#include "hlapi/managers/firmware_update_manager.h"

#include <algorithm>

#include "hlapi/log.h"
#include "hlapi/managers/firmware_files.h"
#include "hlapi/managers/firmware_update_scheme.h"
#include "hlapi/managers/firmware_updater.h"
#include "hlapi/platform/sleep_inhibitor.h"
#include "hlapi/value.h"

namespace hlapi {

// ---- Task queue ----

void FirmwareTaskQueue::put(FirmwareTask task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

// Test and removal share one lock, so two updaters can never get the same task.
std::optional<FirmwareTask> FirmwareTaskQueue::get_nowait() {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return std::nullopt;
    FirmwareTask task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}

void FirmwareTaskQueue::task_done() {
    std::lock_guard lock(mutex_);
    ++done_;
}

void FirmwareTaskQueue::clear() {
    std::lock_guard lock(mutex_);
    tasks_.clear();
}

size_t FirmwareTaskQueue::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

size_t FirmwareTaskQueue::doneCount() const {
    std::lock_guard lock(mutex_);
    return done_;
}

// ---- Manager ----

FirmwareUpdateManager::FirmwareUpdateManager(ConfigProvider& config)
    : hlapi(config),
      progress(createProgressManager(config, "FirmwareUpdateManager")),
      q(std::make_shared<FirmwareTaskQueue>()) {}

FirmwareUpdateManager::~FirmwareUpdateManager() {
    joinAborter();
    stopUpdaters();
    stopSleepInhibitor();
}

std::string FirmwareUpdateManager::deviceIdOf(const InterfaceDeviceEntry& entry) {
    if (!entry.device) return "";
    if (entryFlag(entry.args, "broadcast")) return entry.device->ip;
    return entry.device->uid().value_or(entry.device->ip);
}

// Unit A1 with target 258 gets "A1@258", so one unit planned for two versions has two lines.
std::string FirmwareUpdateManager::labelOf(const std::string& deviceId, int version) {
    return deviceId + "@" + std::to_string(version);
}

bool FirmwareUpdateManager::startFirmwareUpgrade(const InterfaceMap& scheme) {
    reset();

    if (SleepInhibitor::supported() && !(anti_sleep && anti_sleep->running())) {
        logger().debug("System is darwin, launching caffeinate");
        anti_sleep = std::make_unique<SleepInhibitor>();
        if (!anti_sleep->start()) {
            logger().warning("Could not launch caffeinate; the machine may sleep during the update");
            anti_sleep.reset();
        }
    }

    size_t addresses = 0;
    for (const auto& [address, interface] : scheme) {
        size_t entries = 0;
        for (const auto& entry : interface.devices) {
            if (!entry.device) continue;
            auto fw = firmwareDescriptorFromValue(
                entry.args.is_object() && entry.args.contains("fw") ? entry.args["fw"] : Value());
            progress->addTarget(1);
            // An entry without a usable image gets version 0, as getCurrentFirmwareVersion gives
            // it too, so that the updater's posts find this line again.
            setProgress(deviceIdOf(entry), fw ? fw->version : 0, STATUS_QUEUED, 0);
            ++entries;
        }
        // An address without entries has nothing to send and would leave its updater without a
        // first device to take the IPAPI connection from.
        if (entries == 0) continue;
        q->put({address, interface});
        ++addresses;
    }
    if (!progress->getState()) {
        logger().debug("Firmware update scheme holds no device, nothing to do");
        // Nothing will run that the machine must stay awake for.
        stopSleepInhibitor();
        return false;
    }

    // One thread is kept for the caller; a setting of 1 still gets one updater.
    const int maxThreads = hlapi.getInt("max_threads", 52);
    // With the setting at 52, 3 addresses get 3 updaters and 60 get 51; with 1, the inner maximum
    // turns 0 into 1.
    const size_t threads = std::max<size_t>(1, std::min<size_t>(addresses, std::max(maxThreads - 1, 1)));
    std::vector<FirmwareUpdater*> started;
    {
        std::lock_guard lock(mutex_);
        for (size_t n = 0; n < threads; ++n) {
            updaters_.push_back(std::make_unique<FirmwareUpdater>(static_cast<int>(n), *q, *this));
            started.push_back(updaters_.back().get());
        }
    }
    // Started outside the lock, because an updater takes the same lock with its first status line.
    // The plain pointers stay valid while the vector grows, as it owns the objects through
    // unique_ptr.
    for (FirmwareUpdater* updater : started) progress->startThread([updater] { updater->run(); });
    return true;
}

void FirmwareUpdateManager::setProgress(const std::string& deviceId, int version, const std::string& status,
                                        int percentage, std::string detail,
                                        std::vector<FirmwareUnitCheck> units) {
    const std::string label = labelOf(deviceId, version);
    FirmwareProgressLine line{version, status, percentage, std::move(detail), std::move(units)};
    std::lock_guard lock(mutex_);
    auto it = std::find_if(progressMap_.begin(), progressMap_.end(),
                           [&](const auto& entry) { return entry.first == label; });
    if (it == progressMap_.end()) {
        progressMap_.push_back({label, std::move(line)});
        return;
    }
    // An updater can still post between the abort and its next look at the flag; that late line is
    // dropped here.
    if (it->second.status == STATUS_ABORTED) return;
    it->second = std::move(line);
}

void FirmwareUpdateManager::addProgress(int n) {
    progress->addProgress(n);
}

FirmwareProgressMap FirmwareUpdateManager::progressMap() const {
    std::lock_guard lock(mutex_);
    return progressMap_;
}

std::optional<FirmwareProgressLine> FirmwareUpdateManager::progressLine(const std::string& label) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, line] : progressMap_)
        if (key == label) return line;
    return std::nullopt;
}

size_t FirmwareUpdateManager::updaterCount() const {
    std::lock_guard lock(mutex_);
    return updaters_.size();
}

void FirmwareUpdateManager::abortAll() {
    {
        std::lock_guard lock(mutex_);
        for (auto& [label, line] : progressMap_) line.status = STATUS_ABORTED;
    }
    // Wakes every wait of the updaters at once.
    raiseAbort();
    std::lock_guard lock(aborterMutex_);
    // An abort under way already does all that is left to do.
    if (aborterBusy_.exchange(true)) return;
    // A thread that has ended stays joinable, and assigning over a joinable std::thread ends the
    // program, so the earlier one is joined first.
    if (aborter_.joinable()) aborter_.join();
    aborter_ = std::thread([this] {
        try {
            abortAllThreads();
        } catch (const std::exception& e) {
            logger().error(std::string("Aborting the firmware update failed: ") + e.what());
        }
        aborterBusy_ = false;
    });
}

void FirmwareUpdateManager::stopSleepInhibitor() {
    if (!anti_sleep || !anti_sleep->running()) return;
    if (anti_sleep->terminate())
        logger().debug("Caffeinate terminated");
    else
        logger().error("Error: could not terminate caffeinate.");
    anti_sleep.reset();
}

// Takes each updater's reboot lock while holding mutex_. An updater must therefore not post a
// status line while it holds its reboot lock, or the two could deadlock.
void FirmwareUpdateManager::raiseAbort() {
    aborting_ = true;
    std::lock_guard lock(mutex_);
    for (const auto& updater : updaters_) updater->abortReboot();
}

void FirmwareUpdateManager::abortAllThreads() {
    raiseAbort();
    // Emptied before the tracker is aborted, so that an updater finishing its address finds no
    // further one.
    q->clear();
    stopSleepInhibitor();
    logger().debug("Closing threads...");
    progress->abort();
    progress->closeThreads();
}

void FirmwareUpdateManager::joinAborter() {
    std::lock_guard lock(aborterMutex_);
    if (aborter_.joinable()) aborter_.join();
}

void FirmwareUpdateManager::waitForAbort() {
    joinAborter();
}

// Threads are joined even when the tracker has already stopped, since an updater may still be
// leaving its loop.
void FirmwareUpdateManager::stopUpdaters() {
    if (updaterCount() == 0) return;
    if (progress->isRunning()) {
        logger().warning("Firmware update stopped while updaters run");
        raiseAbort();
        q->clear();
        progress->abort();
    }
    progress->closeThreads();
}

void FirmwareUpdateManager::reset() {
    joinAborter();
    // Workers of an earlier run must be gone before their queue and updater objects are.
    stopUpdaters();
    // Lowered only after every updater is joined; one still running would otherwise miss the
    // abort.
    aborting_ = false;
    std::lock_guard lock(mutex_);
    // The updaters hold references to the old queue and so go before it is replaced.
    updaters_.clear();
    progressMap_.clear();
    q = std::make_shared<FirmwareTaskQueue>();
    progress->reset();
}

}  // namespace hlapi
