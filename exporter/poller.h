#pragma once
// The exporter's background work: identifies every unit behind the targets, then polls the
// chosen registers of all of them with one bulk read per interval and publishes each complete
// poll as a snapshot (snapshot.h). Units are identified again on a slower period, and the
// targets of units that a poll newly misses right after that poll. A poll that has not ended
// by the next interval is cut short: what it read is published, the units it did not reach are
// down. Values of a poll are read in that poll: each poll drops the cached measurement groups
// first (identification stays cached, as the library keeps it).
//
// Threads: one poller thread of its own; the library's workers under it. The snapshot pointer
// is guarded by one lock and swapped whole, so a reader never waits for a poll.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exporter/snapshot.h"
#include "hlapi/config_provider.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/helper.h"

namespace hlapi {
class MultiReadWrite;
}

namespace kvst::exporter {

struct PollSettings {
    std::vector<std::string> registers;  // the chosen measurements
    double interval = 30;                // nominal seconds between poll starts
    double identifyInterval = 600;       // nominal seconds between full identifications
};

class Poller {
public:
    Poller(hlapi::ConfigProvider& config, hlapi::Helper::Targets targets, PollSettings settings);
    // Stops and joins.
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    void start();
    // Aborts what runs and joins the poller thread. Idempotent.
    void stop();

    // One identification of every target, or one poll published, on the caller's thread
    // (benchmarks); never while the poller thread runs.
    void identifyAll();
    void pollNow() { pollOnce(); }
    // The registers each poll reads: the chosen ones, then the label registers.
    const std::vector<std::string>& readList() const { return readList_; }

    // The last complete poll (an empty snapshot, poll 0, before the first one). Never waits.
    SnapshotPtr snapshot() const;
    // Waits until a snapshot of a poll after `poll` is published or `realSeconds` pass; the
    // newest snapshot either way.
    SnapshotPtr waitForPoll(uint64_t poll, double realSeconds) const;

private:
    void run();
    // Identifies the units behind these targets (all of them at start and on the slow period).
    void identify(const hlapi::Helper::Targets& targets);
    void pollOnce();
    // One bulk read of every unit, cut short at the deadline (library clock).
    std::vector<UnitReading> readAll(const std::vector<hlapi::DevicePtr>& units, double deadline);
    // The targets whose address is one of these uids' addresses.
    hlapi::Helper::Targets targetsOf(const std::set<std::string>& uids) const;
    void publish(const std::vector<UnitReading>& units);
    void countError(const std::string& reason, uint64_t n = 1);

    hlapi::ConfigProvider& config_;
    const hlapi::Helper::Targets targets_;
    const PollSettings settings_;
    std::vector<std::string> readList_;  // chosen registers and the label registers

    hlapi::DeviceManager manager_;
    std::map<std::string, UnitLabels> labels_;  // uid -> labels of its last good poll
    std::set<std::string> missed_;              // uids the last poll missed
    std::set<std::string> previouslyMissed_;    // and the poll before it
    double lastIdentification_ = 0;
    double pollStart_ = 0;
    PollStats stats_;

    std::atomic<bool> stopping_{false};
    std::mutex readerMutex_;
    hlapi::MultiReadWrite* reader_ = nullptr;  // the running bulk read, for stop()
    std::thread thread_;

    mutable std::mutex snapshotMutex_;
    mutable std::condition_variable published_;
    SnapshotPtr snapshot_;
};

}  // namespace kvst::exporter
