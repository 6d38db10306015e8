/*
 * Finds the devices behind a list of targets and keeps the list of them. A run has two stages:
 * scan workers take targets from a work queue, set up a communicator for each and get its units;
 * numbered units go into a queue for their address, where one identification worker reads them and
 * appends the devices. The shared lists are guarded by mutex_, the work queue of a run by its own
 * queueMutex. The devices can then be grouped by address, handed out in three forms, or saved and
 * loaded through DeviceCacheFile. progress carries the worker threads, the count and the abort
 * state.
 */
#include "hlapi/device_manager.h"

#include <algorithm>
#include <set>

#include "hlapi/communication/communicator.h"
#include "hlapi/communication/connect_sweep.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/device_cache_file.h"
#include "hlapi/devices/device_kinds.h"
#include "hlapi/log.h"
#include "hlapi/uid.h"

namespace hlapi {

namespace {

constexpr int DEFAULT_MAX_THREADS = 52;
constexpr const char* IDENTIFICATION = "identification";

std::string listText(const Value& list) {
    return list.dump();
}

// Why no protocol of a communicator connected: each tried protocol with its client's reason.
std::string unreachableReason(const Communicator& communicator) {
    std::string text;
    for (const auto& [protocol, reason] : communicator.setupFailures())
        text += (text.empty() ? "" : "; ") + protocol + ": " + (reason.empty() ? "no answer" : reason);
    return text.empty() ? "no protocol to try (every protocol is in dontUse)" : text;
}

// A member's value as log text ("None" when absent).
std::string fieldText(const Value& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? "None" : it->dump();
}

}  // namespace

// One identification queue: the units of one address, in the order the scan handed them over.
struct DeviceManager::PoolEntry {
    struct Item {
        int unit = 0;
        bool first = false;
        std::optional<Value> keptCache;  // the cache of the known device this unit replaces
    };
    std::string address;
    std::deque<Item> queue;
    int handingOver = 0;  // scan workers that may still hand units to this queue
    bool closed = false;  // its worker has ended; a later unit starts a new queue
};

// The shared state of one identification run.
struct DeviceManager::LoadRun {
    std::mutex queueMutex;
    std::deque<std::pair<std::string, Value>> workQueue;
    // Places of the scan workers: at most max_threads of them talk to masters at once. A worker
    // whose ring scan only listens for answers gives its place to a new worker, so that the
    // scans of many masters wait for their answers together; back from listening, it takes a
    // free place again or ends. Guarded by queueMutex.
    size_t freePlaces = 0;
    size_t listening = 0;
    size_t maxListening = 0;  // listening workers at once: each holds a connection
    // So that a unit costs no search of every known device (10 000 units would cost 10^8
    // comparisons): the addresses that had devices before the run, which alone need the search,
    // and the (address, unit) of the devices this run added. Guarded by the manager's lock.
    std::set<std::string> addressesBefore;
    std::set<std::pair<std::string, int>> added;
    std::vector<RenumberUnit> renumber;          // guarded by the manager's lock
    std::vector<UnreachableTarget> unreachable;  // guarded by the manager's lock
    // Each target's place in the targets map: the lists above are handed out in that order,
    // whichever ring scan ended first.
    std::map<std::string, size_t> targetOrder;

    template <class Entries>
    void inTargetOrder(Entries& entries) const {
        const auto place = [this](const std::string& key) {
            // A key that is not in the map sorts behind the known ones; the stable sort keeps
            // entries of one target in the order they were found.
            auto it = targetOrder.find(key);
            return it == targetOrder.end() ? targetOrder.size() : it->second;
        };
        std::stable_sort(entries.begin(), entries.end(),
                         [&](const auto& a, const auto& b) { return place(a.first) < place(b.first); });
    }
};

// ---- Grouping ----

std::vector<std::vector<std::shared_ptr<AbstractDevice>>> bundleDevicesByCommunicator(
    const std::vector<std::shared_ptr<AbstractDevice>>& devices) {
    // Groups appear in the order of their first device: addresses A, B, A give {A, A}, {B}. A null
    // pointer or a device listed twice is left out.
    std::vector<std::vector<std::shared_ptr<AbstractDevice>>> groups;
    std::map<std::string, size_t> groupOf;
    std::set<const AbstractDevice*> seen;
    for (const auto& device : devices) {
        if (!device || !seen.insert(device.get()).second) continue;
        auto [it, added] = groupOf.emplace(device->ip, groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(device);
    }
    return groups;
}

InterfaceMap generateInterfaceDict(const std::vector<std::shared_ptr<AbstractDevice>>& devices) {
    InterfaceMap map;
    for (auto& group : bundleDevicesByCommunicator(devices)) {
        std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
            // A device without a unit address counts as -1 and so comes before unit 0.
            return a->unitAddress().value_or(-1) < b->unitAddress().value_or(-1);
        });
        InterfaceEntry entry;
        for (auto& device : group) entry.devices.push_back({device, Value::object()});
        map.emplace(group.front()->ip, std::move(entry));
    }
    return map;
}

Value interfaceDictToValue(const InterfaceMap& map) {
    Value out = Value::object();
    for (const auto& [address, entry] : map) {
        Value devices = Value::array();
        for (const auto& d : entry.devices) devices.push_back(Value{{"device", d.device}, {"args", d.args}});
        out[address] = Value{{"devices", std::move(devices)}, {"args", entry.args}};
    }
    return out;
}

// ---- Life cycle ----

DeviceManager::DeviceManager(ConfigProvider& config)
    : hlapi(config),
      progress(createProgressManager(config, "DeviceManager", "run", "done", "abort", "error", true)) {}

// abort() makes the worker loops end. The loader starts workers of its own through progress, so
// the threads are closed once more after it has been joined.
DeviceManager::~DeviceManager() {
    if (progress->isRunning()) progress->abort();
    progress->closeThreads();
    joinLoader();
    progress->closeThreads();
}

// Waits for the loader thread, if there is one. The thread object is moved out under loaderMutex_
// and joined without it, so two callers cannot join the same thread and the lock is not held for
// the length of a run. Called on the loader thread itself it returns at once, as a thread cannot
// join itself.
void DeviceManager::joinLoader() {
    std::thread loader;
    {
        std::lock_guard lock(loaderMutex_);
        if (!loader_.joinable() || loader_.get_id() == std::this_thread::get_id()) return;
        loader = std::move(loader_);
    }
    loader.join();
}

std::vector<std::shared_ptr<AbstractDevice>> DeviceManager::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::vector<std::pair<std::string, int>> DeviceManager::unknownDevices() const {
    std::lock_guard lock(mutex_);
    return unknownDevices_;
}

int DeviceManager::updatedDevices() const {
    std::lock_guard lock(mutex_);
    return updatedDevices_;
}

std::optional<LoadResult> DeviceManager::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

// The loader is stopped and joined before anything is cleared; a run still going could otherwise
// add devices or a result to the emptied state.
void DeviceManager::reset() {
    abort();
    joinLoader();
    progress->closeThreads();
    {
        std::lock_guard lock(mutex_);
        unknownDevices_.clear();
        devices_.clear();
        identifyPool.clear();
        updatedDevices_ = 0;
        result_.reset();
    }
    progress->reset();
}

void DeviceManager::clearUnknownDevices() {
    std::lock_guard lock(mutex_);
    unknownDevices_.clear();
}

void DeviceManager::clearUpdatedDevices() {
    std::lock_guard lock(mutex_);
    updatedDevices_ = 0;
}

void DeviceManager::abort() {
    if (!progress->isAborted() && !progress->isError()) {
        logger().debug("Aborting DeviceManager");
        progress->abort();
    } else {
        logger().debug("Could not abort DeviceManager: not running");
    }
    progress->closeThreads();
}

// Loops over units and records test this between two items, so an item already begun is carried
// through.
bool DeviceManager::progressStopped() const {
    return progress->isAborted() || progress->isError();
}

// The caller must hold mutex_. A device without a unit address matches no number, not even 0.
std::shared_ptr<AbstractDevice> DeviceManager::findLocked(const std::string& address, int unit) const {
    for (const auto& device : devices_)
        if (device->ip == address && device->unitAddress() == unit) return device;
    return nullptr;
}

std::shared_ptr<AbstractDevice> DeviceManager::getDevice(const std::string& address, int unit) const {
    std::lock_guard lock(mutex_);
    return findLocked(address, unit);
}

// ---- Identification ----

void DeviceManager::startLoadInterfaces(const Value& targets) {
    startLoadInterfaces(Helper::toTargets(targets));
}

void DeviceManager::startLoadInterfaces(const Helper::Targets& targets) {
    logger().debug("Starting IP identification for " + std::to_string(targets.size()) + " targets");
    // A run still going is waited for, not aborted. It must have ended before progress starts
    // over, and assigning to loader_ while it holds a joinable thread would terminate the program.
    joinLoader();
    progress->reset();
    std::lock_guard lock(loaderMutex_);
    // targets is captured by value, since the thread outlives this call. An exception that left
    // the thread function would end the program, so both handlers turn it into the error state.
    loader_ = std::thread([this, targets] {
        try {
            loadInterfaces(targets);
        } catch (const std::exception& e) {
            logger().error(std::string("Identification failed: ") + e.what());
            progress->abort("error");
        } catch (...) {
            logger().error("Identification failed");
            progress->abort("error");
        }
    });
}

void DeviceManager::loadInterfaces(const Value& targets) {
    loadInterfaces(Helper::toTargets(targets));
}

void DeviceManager::loadInterfaces(const Helper::Targets& targets) {
    {
        std::lock_guard lock(mutex_);
        identifyPool.clear();
    }
    // Progress counts one step per target plus one per unit that a scan adds with addTarget(). Two
    // targets with 3 and 1 units make 2 + 4 = 6 steps.
    progress->setTarget(static_cast<int64_t>(targets.size()));
    if (targets.empty()) {
        progress->forceFinish();
        std::lock_guard lock(mutex_);
        result_ = LoadResult{0, 0, false, {}, {}};
        return;
    }
    size_t before = 0;
    {
        std::lock_guard lock(mutex_);
        // The result reports the growth of the list. With 10 devices before, 3 of them identified
        // again and 2 new ones, the count is 12 - 10 = 2, and the 3 are counted in
        // updatedDevices_. A known device that no longer identifies lowers the count, as it has
        // been taken off the list.
        before = devices_.size();
    }
    auto run = std::make_shared<LoadRun>();
    for (const auto& pair : targets) {
        run->targetOrder.emplace(pair.first, run->workQueue.size());
        run->workQueue.push_back(pair);
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto& device : devices_) run->addressesBefore.insert(device->ip);
    }

    // No more workers than targets, and at least one: 3 targets get 3 workers, 100 targets with a
    // setting of 52 get 52, and a setting of 0 still gets 1.
    const size_t workers =
        std::min<size_t>(targets.size(), std::max(1, hlapi.getInt("max_threads", DEFAULT_MAX_THREADS)));
    run->maxListening = listeningBudget(workers);
    for (size_t i = 0; i < workers; ++i) progress->startThread([this, run] { scanWorker(run); });
    progress->closeThreads();

    {
        std::lock_guard lock(mutex_);
        run->inTargetOrder(run->renumber);
        run->inTargetOrder(run->unreachable);
        result_ = LoadResult{static_cast<int>(devices_.size()) - static_cast<int>(before), updatedDevices_,
                             false, run->renumber, run->unreachable};
    }
    progress->finish();
}

// A scan worker's place while it evaluates one target (see LoadRun).
class DeviceManager::ScanPlace {
public:
    ScanPlace(DeviceManager& manager, const std::shared_ptr<LoadRun>& run) : manager_(manager), run_(run) {}
    // Settles the count when an exception skipped takeBack(). The place itself needs no return
    // here: giveUp() has already passed it to a new worker or added it to freePlaces.
    ~ScanPlace() {
        if (!givenUp_) return;
        std::lock_guard lock(run_->queueMutex);
        --run_->listening;
    }
    ScanPlace(const ScanPlace&) = delete;
    ScanPlace& operator=(const ScanPlace&) = delete;

    // The ring scan listens: the place goes to a new worker when targets wait, else it is free.
    void giveUp() {
        bool spawn = false;
        {
            std::lock_guard lock(run_->queueMutex);
            // A second call does nothing. At the limit of listening workers this one keeps its
            // place while it listens, so no new worker starts for it.
            if (givenUp_ || run_->listening >= run_->maxListening) return;
            givenUp_ = true;
            ++run_->listening;
            spawn = !run_->workQueue.empty() && manager_.progress->isRunning();
            if (!spawn) ++run_->freePlaces;
        }
        // Started after queueMutex is released, as the new worker takes that lock first thing. The
        // lambda captures the manager and the run but not this, because a ScanPlace lives on its
        // worker's stack and can be gone before the new worker is.
        if (spawn) manager_.progress->startThread([&m = manager_, run = run_] { m.scanWorker(run); });
    }
    // Whether this worker may go on with another target.
    bool takeBack() {
        if (!givenUp_) return true;
        std::lock_guard lock(run_->queueMutex);
        --run_->listening;
        givenUp_ = false;
        // With one place in all, A listens while B scans the next target in A's place. When A
        // comes back and finds no free place, it ends and B goes on; had the queue been empty at
        // giveUp(), the place would be free and A would go on.
        if (run_->freePlaces == 0) return false;
        --run_->freePlaces;
        return true;
    }

private:
    DeviceManager& manager_;
    std::shared_ptr<LoadRun> run_;
    bool givenUp_ = false;
};

// With 52 workers the reserve is 2 * 52 + 64 = 168. max() lets one worker listen even on a tiny
// budget; with a limit of 0 giveUp() would do nothing.
size_t DeviceManager::listeningBudget(size_t workers) {
    // Every listening worker holds a connection, beside the workers' own and those of the
    // identification workers: half of the descriptors left after a reserve for those.
    return std::max<size_t>(1, ConnectSweep::socketBudget(2 * workers + 64) / 2);
}

void DeviceManager::scanWorker(const std::shared_ptr<LoadRun>& run) {
    while (progress->isRunning()) {
        std::pair<std::string, Value> item;
        {
            std::lock_guard lock(run->queueMutex);
            if (run->workQueue.empty()) return;
            item = std::move(run->workQueue.front());
            run->workQueue.pop_front();
        }
        ScanPlace place(*this, run);
        try {
            evaluateTarget(run, item.first, item.second, [&place] { place.giveUp(); });
        } catch (const std::exception& e) {
            // The ring scan broadcast failed: this target stays uncounted and this worker ends.
            logger().warning("Scan of " + item.first + " failed: " + e.what());
            return;
        }
        if (!place.takeBack()) return;
    }
    std::lock_guard lock(run->queueMutex);
    run->workQueue.clear();
}

// Handles one target: sets up its communicator, gets its units from the key or by a ring scan, and
// passes each on by its form. listening is called by the scan when it only waits for answers. Each
// path that returns adds one step for the target itself, which balances the count set in
// loadInterfaces().
void DeviceManager::evaluateTarget(const std::shared_ptr<LoadRun>& run, const std::string& key,
                                   const Value& params, const std::function<void()>& listening) {
    logger().debug("Evaluating " + key);
    const auto parts = Helper::parseUid(key);
    if (!parts || !Helper::parseIP(parts->address)) {
        // A wildcard the scanner found nothing in, or any other text: nothing to talk to.
        logger().debug(key + " is not an address, skipping");
        progress->addProgress(1);
        return;
    }
    const std::string& address = parts->address;
    std::shared_ptr<AbstractDevice> probe;
    try {
        probe = std::make_shared<AbstractDevice>(&hlapi, address, std::nullopt, params);
    } catch (const std::invalid_argument& e) {
        // An unusable key or address in the target's parameters: no protocol can be set up.
        logger().warning("Could not set up protocols for " + address + ": " + e.what());
        noteUnreachable(run, key, e.what());
        progress->addProgress(1);
        return;
    }
    // The target goes on even so: a unit named in the key is still queued, and its identification
    // decides what becomes of it.
    if (!probe->isOnline()) noteUnreachable(run, key, unreachableReason(*probe->communicator));

    Value units =
        parts->unit ? Value::array({static_cast<int>(*parts->unit)}) : scanRing(run, key, *probe, listening);

    // Every queue this target handed units to learns that no more will come, however this ends.
    std::vector<std::shared_ptr<PoolEntry>> touched;
    // Declared after touched and so destroyed before it. The destructor also runs on an exception;
    // without it handingOver would stay above 0 and the identification workers would wait for
    // ever.
    struct HandOver {
        DeviceManager& manager;
        std::vector<std::shared_ptr<PoolEntry>>& touched;
        ~HandOver() { manager.releaseHandOver(touched); }
    } handOver{*this, touched};
    if (units.is_array()) {
        progress->addTarget(static_cast<int64_t>(units.size()));
        logger().debug("Scan result at " + address + ":" + listText(units));
        for (size_t i = 0; i < units.size(); ++i) {
            if (progressStopped()) break;
            const Value& entry = units[i];
            if (entry == "gateway") {
                auto gateway =
                    std::make_shared<Gateway>(&hlapi, address, 0, nullptr, probe->communicator, probe->order);
                gateway->setFirstInRing(true);
                {
                    std::lock_guard lock(mutex_);
                    // A gateway already in the list is kept and the new object dropped. Recording
                    // unit 0 in added makes appendIdentified() refuse a second device with that
                    // address and unit.
                    const bool known = std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) {
                        return d->ip == address && d->devType() == "gateway";
                    });
                    if (!known) {
                        devices_.push_back(gateway);
                        run->added.emplace(address, 0);
                    }
                }
                progress->addProgress(1);
            } else if (entry.is_number_integer()) {
                // first goes to the entry at index 0. In ["gateway", 5, 7] neither 5 nor 7 has it,
                // as the gateway carries the mark; in [5, 7] it is 5.
                addToIdentifyPool(run, probe, entry.get<int>(), i == 0, touched);
            } else if (entry.is_string()) {
                {
                    std::lock_guard lock(mutex_);
                    run->renumber.emplace_back(key, entry.get<std::string>());
                }
                progress->addProgress(1);
            } else {
                progress->addProgress(1);
            }
        }
    }
    progress->addProgress(1);
}

Value DeviceManager::scanRing(const std::shared_ptr<LoadRun>& run, const std::string& key,
                              const AbstractDevice& probe, const std::function<void()>& listening) {
    CommResult scanned = probe.communicator->scan(listening);
    // A failed or empty scan gives null instead, which evaluateTarget() treats as no units. A
    // target whose probe is offline has been noted there already, so it is not noted twice.
    if (scanned.ok() && scanned.value.is_array() && !scanned.value.empty()) return scanned.value;
    // A master that answered its session test but names no unit would vanish without a word.
    if (probe.isOnline()) {
        const std::string& failure = probe.communicator->scanFailure();
        noteUnreachable(run, key,
                        "ring scan: " + (scanned.ok()      ? "no unit"
                                         : failure.empty() ? "no protocol left"
                                                           : failure));
    }
    return Value();
}

void DeviceManager::noteUnreachable(const std::shared_ptr<LoadRun>& run, const std::string& key,
                                    const std::string& reason) {
    logger().debug("No protocol answered at " + key + ": " + reason);
    std::lock_guard lock(mutex_);
    run->unreachable.emplace_back(key, reason);
}

void DeviceManager::addToIdentifyPool(const std::shared_ptr<LoadRun>& run,
                                      const std::shared_ptr<AbstractDevice>& probe, int unit, bool first,
                                      std::vector<std::shared_ptr<PoolEntry>>& touched) {
    if (progressStopped()) return;
    std::shared_ptr<PoolEntry> startFor;
    {
        std::lock_guard lock(mutex_);
        PoolEntry::Item item{unit, first, std::nullopt};
        const bool mayBeKnown =
            run->addressesBefore.count(probe->ip) > 0 || run->added.count({probe->ip, unit}) > 0;
        for (auto it = devices_.begin(); mayBeKnown && it != devices_.end(); ++it) {
            if ((*it)->ip != probe->ip || (*it)->unitAddress() != unit) continue;
            ++updatedDevices_;
            logger().debug("Device " + probe->ip + " " + std::to_string(unit) + " exists, copying cache...");
            // The cache is copied before the device leaves the list. Until identification succeeds
            // the unit is in no list, and its entry in added has to go too, or appendIdentified()
            // would refuse the new device.
            item.keptCache = (*it)->data();
            devices_.erase(it);
            run->added.erase({probe->ip, unit});
            break;
        }
        auto& entry = identifyPool[probe->ip];
        // Units of one address share one queue and one worker, even when they come from different
        // targets. A closed queue has no worker left to serve it, so it is replaced.
        if (!entry || entry->closed) {
            entry = std::make_shared<PoolEntry>();
            entry->address = probe->ip;
            startFor = entry;
        }
        // Counted once per target and queue, however many units follow: a target with 5 units
        // raises handingOver by 1, and releaseHandOver() lowers it by 1.
        if (std::find(touched.begin(), touched.end(), entry) == touched.end()) {
            ++entry->handingOver;
            touched.push_back(entry);
        }
        entry->queue.push_back(std::move(item));
    }
    poolChanged_.notify_all();
    if (startFor)
        progress->startThread([this, run, probe, startFor] { identifyWorker(run, probe, startFor); });
}

void DeviceManager::releaseHandOver(const std::vector<std::shared_ptr<PoolEntry>>& touched) {
    if (touched.empty()) return;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : touched) --entry->handingOver;
    }
    poolChanged_.notify_all();
}

void DeviceManager::identifyWorker(const std::shared_ptr<LoadRun>& run,
                                   const std::shared_ptr<AbstractDevice>& probe,
                                   const std::shared_ptr<PoolEntry>& entry) {
    // Call with mutex_ held: marking the queue closed and taking it out of the pool must be one
    // step, or a scan worker could add a unit that nobody reads. The comparison spares a newer
    // queue under the same address.
    const auto close = [&] {
        entry->closed = true;
        entry->queue.clear();
        auto it = identifyPool.find(entry->address);
        if (it != identifyPool.end() && it->second == entry) identifyPool.erase(it);
    };
    // One connection for the units that queue up one after another; none held while waiting.
    KeepOpen keep;
    for (;;) {
        PoolEntry::Item item;
        bool more = false;
        {
            std::unique_lock lock(mutex_);
            // Sleeps while the queue is empty but a target may still add to it; once the last
            // hand-over ends, the predicate holds and the worker can finish.
            poolChanged_.wait(lock, [&] { return !entry->queue.empty() || entry->handingOver <= 0; });
            if (entry->queue.empty() || progressStopped()) {
                close();
                break;
            }
            item = std::move(entry->queue.front());
            entry->queue.pop_front();
            // more decides on the connection. With three units queued, it is held from the first,
            // kept for the second and let go after the third; a unit that comes alone holds none.
            more = !entry->queue.empty();
        }
        if (more && !keep.holding()) keep = probe->communicator->keepConnections();
        identifyUnit(run, probe, item.unit, item.first, item.keptCache);
        if (!more) keep = KeepOpen();
        progress->addProgress(1);
    }
    logger().debug("Identify thread " + entry->address + " done");
}

void DeviceManager::identifyUnit(const std::shared_ptr<LoadRun>& run,
                                 const std::shared_ptr<AbstractDevice>& probe, int unit, bool first,
                                 const std::optional<Value>& keptCache) {
    Communicator& communicator = *probe->communicator;
    const CommResult identification = communicator.read(IDENTIFICATION, "group", unit);
    std::shared_ptr<AbstractDevice> device;
    if (identification.ok() && identification.value.is_object()) {
        const Value& ident = identification.value;
        KindDecision decision = decideKind(ident);
        // Some types cannot be told from the identification group alone; only then is the second
        // group read, which saves a request for the other units. If that read fails, a null value
        // is passed.
        if (decision.outcome == KindDecision::Outcome::NeedConfiguration) {
            const CommResult configuration = communicator.read("configuration", "group", unit);
            decision = decideKind(ident, configuration.ok() ? configuration.value : Value(), true);
        }
        switch (decision.outcome) {
            case KindDecision::Outcome::Kind:
                device = createDeviceOfType(decision.type, &hlapi, probe->ip, unit, probe->communicator,
                                            probe->order);
                // The kept cache goes in first so that the group just read replaces the old copy
                // of it, not the other way round.
                if (keptCache) device->setData(*keptCache);
                device->storeGroup(IDENTIFICATION, ident);
                device->setFirstInRing(first);
                break;
            case KindDecision::Outcome::NoConfiguration:
            case KindDecision::Outcome::NeedConfiguration:
                logger().debug("Could not read configuration group to determine MTRB/zPDU");
                break;
            case KindDecision::Outcome::InvalidType:
                logger().debug("Invalid device type: " + fieldText(ident, "idkvdt") +
                               " firmware version:" + fieldText(ident, "idfwvs"));
                break;
        }
    } else if (communicator.ipapi() && communicator.isGateway()) {
        // The unit gave no identification, but the address is that of a gateway, which is then
        // taken as the device, with unit 0.
        device = std::make_shared<Gateway>(&hlapi, probe->ip, 0, nullptr, probe->communicator, probe->order);
    }
    if (device) {
        appendIdentified(run, device);
        return;
    }
    std::lock_guard lock(mutex_);
    unknownDevices_.emplace_back(probe->ip, unit);
}

void DeviceManager::appendIdentified(const std::shared_ptr<LoadRun>& run,
                                     const std::shared_ptr<AbstractDevice>& device) {
    std::lock_guard lock(mutex_);
    const int unit = device->unitAddress().value_or(0);
    const bool present = run->added.count({device->ip, unit}) > 0 ||
                         (run->addressesBefore.count(device->ip) > 0 && findLocked(device->ip, unit));
    if (present) {
        logger().debug("Error! Device exists already, not possible!");
        return;
    }
    // The index is the device's position in the list, so it is taken before the push: the fourth
    // device gets 3.
    device->setRingIndex(static_cast<int>(devices_.size()));
    devices_.push_back(device);
    run->added.emplace(device->ip, unit);
}

// ---- Results ----

std::vector<std::shared_ptr<AbstractDevice>> DeviceManager::selection(
    const std::optional<std::vector<std::shared_ptr<AbstractDevice>>>& filter_devices) const {
    // An empty filter list selects nothing; only a missing one stands for the whole list.
    return filter_devices ? *filter_devices : devices();
}

std::vector<std::shared_ptr<AbstractDevice>> DeviceManager::getResultRaw(
    const std::optional<std::vector<std::shared_ptr<AbstractDevice>>>& filter_devices) const {
    return selection(filter_devices);
}

Value DeviceManager::getResultSerialized(
    const std::optional<std::vector<std::shared_ptr<AbstractDevice>>>& filter_devices) const {
    Value bundles = Value::array();
    for (const auto& group : bundleDevicesByCommunicator(selection(filter_devices))) {
        Value bundle = Value::array();
        for (const auto& device : group) bundle.push_back(DeviceCacheFile::recordOf(*device));
        bundles.push_back(std::move(bundle));
    }
    return bundles;
}

InterfaceMap DeviceManager::getResultInterfaces(
    const std::optional<std::vector<std::shared_ptr<AbstractDevice>>>& filter_devices) const {
    return generateInterfaceDict(selection(filter_devices));
}

DeviceManager::Result DeviceManager::getResult(
    const std::string& form,
    const std::optional<std::vector<std::shared_ptr<AbstractDevice>>>& filter_devices) const {
    if (form == "raw") return getResultRaw(filter_devices);
    if (form == "serialized") return getResultSerialized(filter_devices);
    // A form other than "raw" or "serialized" gives the interface map, without an error.
    return getResultInterfaces(filter_devices);
}

void DeviceManager::applySettingsAllDevices() {
    // Settings that do not convert fall back to the protocol defaults or the numbers here. Devices
    // of one address may share a communicator, which is then set more than once to the same
    // values.
    const double ipapiTimeout = hlapi.getReal("ipapi_timeout", IPAPIProtocol::DEFAULT_TIMEOUT);
    const double ipapiYield = hlapi.getReal("ipapi_yield", IPAPIProtocol::DEFAULT_YIELD);
    const double webapiTimeout = hlapi.getReal("webapi_timeout", 5);
    const double cacheExpire = hlapi.getReal("cache_expire", 1000);
    for (const auto& device : devices()) {
        if (IPAPIProtocol* ipapi = device->communicator->ipapi()) {
            ipapi->timeout = ipapiTimeout;
            ipapi->yield_time = ipapiYield;
        }
        if (WEBAPIProtocol* webapi = device->communicator->webapi()) webapi->timeout = webapiTimeout;
        device->setCacheExpire(cacheExpire);
    }
}

// ---- Device cache file ----

void DeviceManager::startLoadFile(const std::string& path, const std::optional<std::string>& graphPath) {
    logger().debug("Starting file load from " + path + ", checking for graph at " +
                   graphPath.value_or("None"));
    joinLoader();
    progress->reset();
    progress->startThread([this, path, graphPath] { loadFile(path, graphPath); });
}

void DeviceManager::loadFile(const std::string& path, const std::optional<std::string>& graphPath) {
    size_t before = 0;
    {
        std::lock_guard lock(mutex_);
        before = devices_.size();
    }
    const auto contents = DeviceCacheFile::read(path, hlapi.getConfig("file_compat_nr"));
    if (!contents) {
        progress->abort();
        logger().debug("Incompatible save file");
        std::lock_guard lock(mutex_);
        result_ = LoadResult{0, updatedDevices_, false, {}, {}};
        return;
    }
    const bool graphMatched = graphPath && DeviceCacheFile::graphMatches(contents->header, *graphPath);

    int64_t total = 0;
    // A bundle that is no list counts as one step: [[a, b], [c], null] gives 2 + 1 + 1 = 4.
    for (const Value& bundle : contents->bundles)
        total += bundle.is_array() ? static_cast<int64_t>(bundle.size()) : 1;
    progress->setTarget(total);
    logger().debug("Loading devices from file");

    std::vector<std::shared_ptr<AbstractDevice>> loaded;
    for (const Value& bundle : contents->bundles) {
        if (!bundle.is_array()) {
            logger().debug("File load error, skipping device");
            continue;
        }
        // Empty for the first record of a bundle; its device's communicator is then passed to the
        // following records, so they share one. A skipped record leaves it as it is.
        std::shared_ptr<Communicator> communicator;
        for (const Value& record : bundle) {
            // Stopping here leaves devices_ and result_ untouched, as the new devices are still in
            // a local list.
            if (progressStopped()) return;
            auto device = DeviceCacheFile::deviceOf(record, &hlapi, communicator);
            if (!device) continue;
            communicator = device->communicator;
            // Skipped records leave no gap: good, bad, good get the indexes 0 and 1.
            device->setRingIndex(static_cast<int>(loaded.size()));
            loaded.push_back(device);
            progress->addProgress(1);
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Replaces the list, where a scan adds to it, so the count can be negative: 5 devices
        // after 8 give -3.
        devices_ = loaded;
        result_ = LoadResult{static_cast<int>(devices_.size()) - static_cast<int>(before),
                             updatedDevices_,
                             graphMatched,
                             {},
                             {}};
    }
    progress->finish();
}

bool DeviceManager::saveFile(const std::string& path, const std::optional<std::string>& graphPath) {
    Value bundles;
    try {
        // Reading the records may throw; the old file is then untouched, because write() has not
        // been called.
        bundles = getResultSerialized();
    } catch (const std::exception& e) {
        logger().warning("Could not save devices to " + path + ": " + e.what());
        return false;
    }
    return DeviceCacheFile::write(path, hlapi.getConfig("file_compat_nr"), graphPath, bundles);
}

}  // namespace hlapi
