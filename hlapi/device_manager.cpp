#include "hlapi/device_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "hlapi/communication/communicator.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/devices/device_kinds.h"
#include "hlapi/file_replacement.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"

namespace hlapi {

namespace {

constexpr int DEFAULT_MAX_THREADS = 52;
constexpr const char* IDENTIFICATION = "identification";
constexpr size_t RECORD_POSITIONS = 8;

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

// A register group map without the values of secret registers (keys and passwords).
Value withoutSecrets(const Value& groupMap) {
    if (!groupMap.is_object()) return groupMap;
    Value out = Value::object();
    for (auto it = groupMap.begin(); it != groupMap.end(); ++it)
        if (!isSecretName(it.key())) out[it.key()] = it.value();
    return out;
}

// The register cache as the cache file keeps it: unchanged but for the secret registers.
Value cacheForFile(const Value& cache) {
    Value out = Value::object();
    if (!cache.is_object()) return out;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        const Value& entry = it.value();
        if (it.key() == AbstractDevice::GATEWAY_CACHE) {
            out[it.key()] = withoutSecrets(entry);
        } else if (entry.is_array() && entry.size() == 2) {
            out[it.key()] = Value::array({entry[0], withoutSecrets(entry[1])});
        } else {
            out[it.key()] = entry;
        }
    }
    return out;
}

// A member's value as log text ("None" when absent).
std::string fieldText(const Value& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? "None" : it->dump();
}

Value optionalValue(const std::optional<Value>& v) {
    return v ? *v : Value();
}

template <typename T>
Value optionalValue(const std::optional<T>& v) {
    return v ? Value(*v) : Value();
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
    std::vector<RenumberUnit> renumber;          // guarded by the manager's lock
    std::vector<UnreachableTarget> unreachable;  // guarded by the manager's lock
};

// ---- Grouping ----

std::vector<std::vector<std::shared_ptr<AbstractDevice>>> bundleDevicesByCommunicator(
    const std::vector<std::shared_ptr<AbstractDevice>>& devices) {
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

DeviceManager::~DeviceManager() {
    if (progress->isRunning()) progress->abort();
    progress->closeThreads();
    joinLoader();
    progress->closeThreads();
}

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

bool DeviceManager::progressStopped() const {
    return progress->isAborted() || progress->isError();
}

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
    joinLoader();
    progress->reset();
    std::lock_guard lock(loaderMutex_);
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
        before = devices_.size();
    }
    auto run = std::make_shared<LoadRun>();
    for (const auto& pair : targets) run->workQueue.push_back(pair);

    const size_t workers =
        std::min<size_t>(targets.size(), std::max(1, hlapi.getInt("max_threads", DEFAULT_MAX_THREADS)));
    for (size_t i = 0; i < workers; ++i) progress->startThread([this, run] { scanWorker(run); });
    progress->closeThreads();

    {
        std::lock_guard lock(mutex_);
        result_ = LoadResult{static_cast<int>(devices_.size()) - static_cast<int>(before), updatedDevices_,
                             false, run->renumber, run->unreachable};
    }
    progress->finish();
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
        try {
            evaluateTarget(run, item.first, item.second);
        } catch (const std::exception& e) {
            // The ring scan broadcast failed: this target stays uncounted and this worker ends.
            logger().warning("Scan of " + item.first + " failed: " + e.what());
            return;
        }
    }
    std::lock_guard lock(run->queueMutex);
    run->workQueue.clear();
}

void DeviceManager::evaluateTarget(const std::shared_ptr<LoadRun>& run, const std::string& key,
                                   const Value& params) {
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
    if (!probe->isOnline()) noteUnreachable(run, key, unreachableReason(*probe->communicator));

    Value units = parts->unit ? Value::array({static_cast<int>(*parts->unit)}) : scanRing(run, key, *probe);

    // Every queue this target handed units to learns that no more will come, however this ends.
    std::vector<std::shared_ptr<PoolEntry>> touched;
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
                    const bool known = std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) {
                        return d->ip == address && d->devType() == "gateway";
                    });
                    if (!known) devices_.push_back(gateway);
                }
                progress->addProgress(1);
            } else if (entry.is_number_integer()) {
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
                              const AbstractDevice& probe) {
    CommResult scanned = probe.communicator->scan();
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
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if ((*it)->ip != probe->ip || (*it)->unitAddress() != unit) continue;
            ++updatedDevices_;
            logger().debug("Device " + probe->ip + " " + std::to_string(unit) + " exists, copying cache...");
            item.keptCache = (*it)->data();
            devices_.erase(it);
            break;
        }
        auto& entry = identifyPool[probe->ip];
        if (!entry || entry->closed) {
            entry = std::make_shared<PoolEntry>();
            entry->address = probe->ip;
            startFor = entry;
        }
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

void DeviceManager::identifyWorker(const std::shared_ptr<LoadRun>&,
                                   const std::shared_ptr<AbstractDevice>& probe,
                                   const std::shared_ptr<PoolEntry>& entry) {
    const auto close = [&] {
        entry->closed = true;
        entry->queue.clear();
        auto it = identifyPool.find(entry->address);
        if (it != identifyPool.end() && it->second == entry) identifyPool.erase(it);
    };
    for (;;) {
        PoolEntry::Item item;
        {
            std::unique_lock lock(mutex_);
            poolChanged_.wait(lock, [&] { return !entry->queue.empty() || entry->handingOver <= 0; });
            if (entry->queue.empty() || progressStopped()) {
                close();
                break;
            }
            item = std::move(entry->queue.front());
            entry->queue.pop_front();
        }
        identifyUnit(probe, item.unit, item.first, item.keptCache);
        progress->addProgress(1);
    }
    logger().debug("Identify thread " + entry->address + " done");
}

void DeviceManager::identifyUnit(const std::shared_ptr<AbstractDevice>& probe, int unit, bool first,
                                 const std::optional<Value>& keptCache) {
    Communicator& communicator = *probe->communicator;
    const CommResult identification = communicator.read(IDENTIFICATION, "group", unit);
    std::shared_ptr<AbstractDevice> device;
    if (identification.ok() && identification.value.is_object()) {
        const Value& ident = identification.value;
        KindDecision decision = decideKind(ident);
        if (decision.outcome == KindDecision::Outcome::NeedConfiguration) {
            const CommResult configuration = communicator.read("configuration", "group", unit);
            decision = decideKind(ident, configuration.ok() ? configuration.value : Value(), true);
        }
        switch (decision.outcome) {
            case KindDecision::Outcome::Kind:
                device = createDeviceOfType(decision.type, &hlapi, probe->ip, unit, probe->communicator,
                                            probe->order);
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
        device = std::make_shared<Gateway>(&hlapi, probe->ip, 0, nullptr, probe->communicator, probe->order);
    }
    if (device) {
        appendIdentified(device);
        return;
    }
    std::lock_guard lock(mutex_);
    unknownDevices_.emplace_back(probe->ip, unit);
}

void DeviceManager::appendIdentified(const std::shared_ptr<AbstractDevice>& device) {
    std::lock_guard lock(mutex_);
    if (findLocked(device->ip, device->unitAddress().value_or(0))) {
        logger().debug("Error! Device exists already, not possible!");
        return;
    }
    device->setRingIndex(static_cast<int>(devices_.size()));
    devices_.push_back(device);
}

// ---- Results ----

std::vector<std::shared_ptr<AbstractDevice>> DeviceManager::selection(
    const std::optional<std::vector<std::shared_ptr<AbstractDevice>>>& filter_devices) const {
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
        for (const auto& device : group) {
            bundle.push_back(Value::array(
                {device->devType(), device->ip, optionalValue(device->unitAddress()),
                 optionalValue(device->read("ethmod", "single", true, true)),
                 optionalValue(device->firstInRing()), optionalValue(device->ring_status()),
                 optionalValue(device->read("idchip", "single", true, true)), cacheForFile(device->data())}));
        }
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
    return getResultInterfaces(filter_devices);
}

void DeviceManager::applySettingsAllDevices() {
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
    Value document;
    bool compatible = false;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path);
        std::stringstream text;
        text << in.rdbuf();
        document = Value::parse(text.str());
        compatible = document.is_array() && document.size() == 2 && document[0].is_object() &&
                     document[0].contains("compat") &&
                     document[0]["compat"] == hlapi.getConfig("file_compat_nr") && document[1].is_array();
    } catch (const std::exception& e) {
        logger().debug(std::string("Could not load from file: ") + e.what());
    }
    if (!compatible) {
        progress->abort();
        logger().debug("Incompatible save file");
        std::lock_guard lock(mutex_);
        result_ = LoadResult{0, updatedDevices_, false, {}, {}};
        return;
    }

    bool graphMatched = false;
    if (graphPath) {
        const Value stored = document[0].value("graph_sum", Value());
        std::string computed;
        try {
            computed = Helper::fileMD5(*graphPath);
        } catch (const std::exception& e) {
            logger().debug(std::string("Could not read graph image: ") + e.what());
        }
        logger().debug("MD5 (file - local): " +
                       (stored.is_string() ? stored.get<std::string>() : stored.dump()) + "-" + computed);
        graphMatched = !computed.empty() && stored.is_string() && stored.get<std::string>() == computed;
    }

    const Value& bundles = document[1];
    int64_t total = 0;
    for (const Value& bundle : bundles) total += bundle.is_array() ? static_cast<int64_t>(bundle.size()) : 1;
    progress->setTarget(total);
    logger().debug("Loading devices from file");

    std::vector<std::shared_ptr<AbstractDevice>> loaded;
    const auto& types = deviceTypeStrings();
    for (const Value& bundle : bundles) {
        if (!bundle.is_array()) {
            logger().debug("File load error, skipping device");
            continue;
        }
        std::shared_ptr<Communicator> communicator;
        for (const Value& record : bundle) {
            if (progressStopped()) return;
            const bool usable =
                record.is_array() && record.size() >= RECORD_POSITIONS && record[0].is_string() &&
                std::find(types.begin(), types.end(), record[0].get<std::string>()) != types.end() &&
                record[1].is_string() && RegisterHelper::isValidUnitAddress(record[2]) &&
                record[2].is_number_integer();
            std::shared_ptr<AbstractDevice> device;
            if (usable) {
                try {
                    device =
                        createDeviceOfType(record[0].get<std::string>(), &hlapi, record[1].get<std::string>(),
                                           record[2].get<int>(), communicator, std::vector<std::string>{});
                } catch (const std::exception& e) {
                    logger().debug(std::string("File load error: ") + e.what());
                }
            }
            if (!device) {
                logger().debug("File load error, skipping device");
                continue;
            }
            communicator = device->communicator;
            device->setCacheExpire(-1);
            const Value& first = record[4];
            const Value& status = record[5];
            device->load(first.is_boolean() ? std::optional<bool>(first.get<bool>()) : std::nullopt,
                         status.is_number_integer() ? std::optional<int>(status.get<int>()) : std::nullopt,
                         record[7].is_object() ? record[7] : Value::object());
            device->setRingIndex(static_cast<int>(loaded.size()));
            loaded.push_back(device);
            progress->addProgress(1);
        }
    }
    {
        std::lock_guard lock(mutex_);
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
    Value graphSum;
    if (graphPath) {
        try {
            graphSum = Helper::fileMD5(*graphPath);
        } catch (const std::exception& e) {
            logger().debug(std::string("Could not read graph image: ") + e.what());
        }
    }
    const Value header{{"compat", hlapi.getConfig("file_compat_nr")}, {"graph_sum", graphSum}};
    std::string text;
    try {
        text = Value::array({header, getResultSerialized()}).dump();
    } catch (const std::exception& e) {
        logger().warning("Could not save devices to " + path + ": " + e.what());
        return false;
    }
    // A kill at any moment must never cost the previous file: written beside it, then renamed.
    std::string failure;
    if (!replaceFile(path, text, &failure)) {
        logger().warning("Could not save devices to " + path + ": " + failure);
        return false;
    }
    return true;
}

}  // namespace hlapi
