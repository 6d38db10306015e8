/*
 * Runs the loop that keeps the exported snapshot fresh. The thread identifies the targets, then
 * each round drops old measurements, reads the units in bulk until a deadline, turns the results
 * into labelled readings and publishes them as finished text; units newly missed get their targets
 * identified again. The statistics, labels and missed sets have no lock, because the thread that
 * polls is the one that uses them. Other threads get the snapshot pointer under its mutex, or end
 * the work through the atomic flag and the abort calls.
 */
#include "exporter/poller.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "exporter/exporter_log.h"
#include "exporter/measurements.h"
#include "hlapi/clock.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/result_map.h"
#include "hlapi/uid.h"

namespace kvst::exporter {

using hlapi::DevicePtr;
using hlapi::Value;

namespace {

double now() {
    return hlapi::sysclock().now();
}

double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A mnemonic the library does not know counts as not identification, so a value under it marks the
// unit as up.
bool isIdentification(const std::string& mnemonic) {
    const hlapi::Register* reg = hlapi::RegisterHelper::registerLookup(mnemonic);
    return reg && reg->Group == hlapi::AbstractDevice::IDENTIFICATION_GROUP;
}

// A unit answered this poll when anything outside the identification group (which stays
// cached) came back with a value.
bool answered(const Value& data) {
    for (const auto& [mnemonic, value] : data.items())
        if (!value.is_null() && !isIdentification(mnemonic)) return true;
    return false;
}

// Drops every cached group but the identification, so that the poll reads what the unit
// measures now; the groups a poll reads are then cached for the rest of that poll only.
void dropMeasurements(const DevicePtr& device) {
    const Value cache = device->data();
    Value kept = Value::object();
    auto it = cache.find(hlapi::AbstractDevice::IDENTIFICATION_GROUP);
    if (it != cache.end()) kept[hlapi::AbstractDevice::IDENTIFICATION_GROUP] = *it;
    device->setData(kept);
}

}  // namespace

Poller::Poller(hlapi::ConfigProvider& config, hlapi::Helper::Targets targets, PollSettings settings)
    : config_(config), targets_(std::move(targets)), settings_(std::move(settings)), manager_(config) {
    // The chosen registers stay in front, and a label register already among them is not added
    // twice. publish() passes on the chosen ones alone, so a register read just for the labels
    // does not become a metric.
    readList_ = settings_.registers;
    for (const auto& m : labelRegisters())
        if (std::find(readList_.begin(), readList_.end(), m) == readList_.end()) readList_.push_back(m);
    // Poll 0 exists from the start, so snapshot() is never null and a scrape before the first poll
    // gets the exporter's own counters.
    snapshot_ = std::make_shared<Snapshot>(Snapshot{serialize(pollFamilies(stats_)), now(), 0});
}

Poller::~Poller() {
    stop();
}

void Poller::start() {
    thread_ = std::thread([this] {
        // An exception leaving the thread function would end the process. Caught, it ends the
        // polling: the last snapshot stays available and its age grows.
        try {
            run();
        } catch (const std::exception& e) {
            hlapi::logger().critical(std::string("The poller stopped: ") + e.what());
        }
    });
}

void Poller::stop() {
    // The flag is set before the lock is taken. readAll() tests it under the same lock before it
    // registers its reader, so either this finds the reader and aborts it, or readAll() sees the
    // flag and starts none.
    stopping_ = true;
    {
        std::lock_guard lock(readerMutex_);
        if (reader_) reader_->progress->abort();
    }
    manager_.progress->abort();
    if (thread_.joinable()) thread_.join();
}

SnapshotPtr Poller::snapshot() const {
    std::lock_guard lock(snapshotMutex_);
    return snapshot_;
}

SnapshotPtr Poller::waitForPoll(uint64_t poll, double realSeconds) const {
    std::unique_lock lock(snapshotMutex_);
    // The predicate is tested first, so a poll already published returns at once: with poll 4 the
    // wait ends at 5 or later. The limit is in real time, not the library clock's.
    published_.wait_for(lock, std::chrono::duration<double>(realSeconds),
                        [&] { return snapshot_->poll > poll; });
    return snapshot_;
}

void Poller::identifyAll() {
    identify(targets_);
    lastIdentification_ = now();
}

void Poller::run() {
    identifyAll();
    while (!stopping_) {
        const double started = now();
        pollOnce();
        if (stopping_) break;
        if (!missed_.empty()) {
            // Only the units this poll newly missed: a target that stays silent is tried again on
            // the slow period, not at every poll.
            std::set<std::string> fresh;
            // Both sets are sorted, as set_difference needs. Missed now {A, B} and before {A}
            // leaves {B}.
            std::set_difference(missed_.begin(), missed_.end(), previouslyMissed_.begin(),
                                previouslyMissed_.end(), std::inserter(fresh, fresh.end()));
            if (!fresh.empty()) identify(targetsOf(fresh));
        }
        // Counted from the start of the poll: with an interval of 30 and a poll of 12 seconds, 18
        // are left to sleep.
        hlapi::sysclock().sleepUnless(started + settings_.interval - now(), stopping_);
        if (!stopping_ && now() - lastIdentification_ >= settings_.identifyInterval) identifyAll();
    }
}

void Poller::identify(const hlapi::Helper::Targets& targets) {
    if (stopping_ || targets.empty()) return;
    logInfo("Identifying the units behind " + std::to_string(targets.size()) + " targets");
    manager_.loadInterfaces(targets);
    if (stopping_) return;
    if (manager_.progress->isAborted() || manager_.progress->isError()) countError(IDENTIFICATION_FAILED);
    if (const auto result = manager_.result()) {
        for (const auto& [key, reason] : result->unreachableTargets)
            logWarning("Target " + key + " did not answer: " + reason);
        countError(TARGET_UNREACHABLE, result->unreachableTargets.size());
        for (const auto& [key, hardwareId] : result->unitsToRenumber)
            logWarning("Unit " + hardwareId + " behind " + key +
                       " has no usable unit address and is not polled (kvst-cli --renumber gives it one)");
    }
    const auto unknown = manager_.unknownDevices();
    for (const auto& [address, unit] : unknown)
        logWarning("Unit " + hlapi::Helper::formatUid(address, unit) + " could not be identified");
    countError(UNIT_NOT_IDENTIFIED, unknown.size());
    manager_.clearUnknownDevices();
    size_t units = 0;
    for (const auto& d : manager_.devices())
        if (d && d->devType() != "gateway") ++units;
    stats_.unitsIdentified = units;
    logInfo("Identified " + std::to_string(units) + " units");
}

void Poller::pollOnce() {
    std::vector<DevicePtr> units;
    // A unit without a uid is left out here, since the sort and readAll() dereference getUid()
    // unchecked.
    for (const auto& d : manager_.devices())
        if (d && d->devType() != "gateway" && d->getUid()) units.push_back(d);
    // The exposition lists the units in address and unit order, however identification found them.
    std::sort(units.begin(), units.end(), [](const DevicePtr& a, const DevicePtr& b) {
        return hlapi::Helper::uidLess(*a->getUid(), *b->getUid());
    });
    for (const auto& d : units) dropMeasurements(d);
    const double started = now();
    auto readings = readAll(units, started + settings_.interval);
    stats_.lastDuration = now() - started;
    stats_.lastEndUnix = unixNow();
    // Raised before publish(), so the first real snapshot carries poll 1, a number above that of
    // the initial one.
    ++stats_.polls;
    previouslyMissed_ = std::move(missed_);
    // A moved-from set may still hold elements; clearing it makes it empty for certain.
    missed_.clear();
    for (const auto& r : readings)
        if (!r.up) missed_.insert(r.labels.uid);
    publish(readings);
}

std::vector<UnitReading> Poller::readAll(const std::vector<DevicePtr>& units, double deadline) {
    hlapi::MultiReadWrite reader(config_, units);
    {
        std::lock_guard lock(readerMutex_);
        if (stopping_) return {};
        reader_ = &reader;
    }
    reader.startReadAll(readList_);
    auto& progress = *reader.progress;
    bool lateCut = false;
    while (progress.isRunning() && !stopping_) {
        // Read before the time is checked, so that a change in between is not slept through. The
        // wait below is limited to 1 second, so stopping_ is looked at again even when nothing
        // changes.
        const uint64_t seen = progress.stateChanges();
        const double left = deadline - now();
        if (left <= 0) {
            lateCut = true;
            logWarning("The poll did not end within its interval; units not reached count as down");
            progress.abort();
            break;
        }
        progress.waitForStateChange(seen, std::min(left, 1.0));
    }
    progress.closeThreads();
    {
        // The reader is a local object: the pointer has to go before it does, or stop() could
        // abort a destroyed one.
        std::lock_guard lock(readerMutex_);
        reader_ = nullptr;
    }
    if (!lateCut && !stopping_ && (progress.isAborted() || progress.isError())) countError(READ_FAILED);
    const auto result = reader.result().value_or(hlapi::ResultMap{});

    std::vector<UnitReading> readings;
    for (const auto& d : units) {
        UnitReading r;
        const std::string uid = *d->getUid();
        auto known = labels_.find(uid);
        if (known != labels_.end()) r.labels = known->second;
        r.labels.uid = uid;
        r.labels.address = d->ip;
        r.labels.unit = std::to_string(d->unitAddress().value_or(0));
        r.labels.kind = d->devType();
        auto entry = result.find(uid);
        if (entry != result.end()) r.data = entry->second.data;
        r.up = answered(r.data);
        // A silent unit keeps the labels of its last good poll, so its serial number and name do
        // not vanish while it is down; one without such labels takes what the data holds, perhaps
        // empty texts.
        if (r.up || known == labels_.end()) fillLabels(r.labels, r.data);
        if (r.up) {
            labels_[uid] = r.labels;
        } else {
            // A unit with no result at all after a cut is put down to the deadline; one with an
            // entry but no measurement did not answer.
            countError(entry == result.end() && lateCut ? POLL_DEADLINE : UNIT_NOT_ANSWERING);
        }
        readings.push_back(std::move(r));
    }
    return readings;
}

// A target is matched by address alone, so one missed unit brings back each target at its address.
// A key that does not parse is passed over.
hlapi::Helper::Targets Poller::targetsOf(const std::set<std::string>& uids) const {
    std::set<std::string> addresses;
    for (const auto& uid : uids)
        if (auto parts = hlapi::Helper::parseUid(uid)) addresses.insert(parts->address);
    hlapi::Helper::Targets out;
    for (const auto& [key, params] : targets_) {
        const auto parts = hlapi::Helper::parseUid(key);
        if (parts && addresses.count(parts->address)) out.emplace_back(key, params);
    }
    return out;
}

void Poller::publish(const std::vector<UnitReading>& units) {
    const size_t lastSize = snapshot()->text.size();
    // The text is built before the lock is taken, so a scrape waits for a pointer swap and not for
    // the serializing. The last text's size serves as the buffer hint.
    auto made = std::make_shared<Snapshot>(
        Snapshot{unitExposition(units, settings_.registers, stats_, lastSize), now(), stats_.polls});
    {
        std::lock_guard lock(snapshotMutex_);
        snapshot_ = std::move(made);
    }
    published_.notify_all();
    // A poll of thousands of units frees far more than it keeps (the readings, the families, the
    // previous snapshot once no scrape holds it), spread over the arenas of its worker threads:
    // give it back to the system, so that the resident size follows what is held.
    malloc_trim(0);
}

void Poller::countError(const std::string& reason, uint64_t n) {
    if (n > 0) stats_.errors[reason] += n;
}

}  // namespace kvst::exporter
