#pragma once
// Bulk read and write over many devices. All units behind one address share one databus and one
// communicator, so each address is served by one worker at a time, and up to max_threads
// addresses run in parallel. The outcome is a result map keyed by device uid; validateWrite turns
// an imported write scheme into a write plan per device and the refusals with their reasons
// before anything is sent.
//
// Threads: the workers are watched by `progress`; the result map is guarded by this object's
// lock (an entry moved from an old to a new uid after a unit address change moves under it).
// Read result() only after the tracker has stopped running.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlapi/config_provider.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/progress_manager.h"
#include "hlapi/result_map.h"
#include "hlapi/value.h"

namespace hlapi {

class DeviceManager;

// uid (getUid()) -> map mnemonic -> value, the values of one device in the order they are written.
using DataMap = std::map<std::string, Value>;

// One refusal of validateWrite: (name, reason).
using Refusal = std::pair<std::string, std::string>;

// What validateWrite plans for one device.
struct ValidatedEntry {
    std::shared_ptr<AbstractDevice> device;
    Value data = Value::object();  // the writes to make, in writing order
    std::vector<Refusal> not_writable;
};

// uid -> plan, in the order of the write scheme.
using ValidatedScheme = std::map<std::string, ValidatedEntry, UidOrder>;

class MultiReadWrite {
public:
    MultiReadWrite(ConfigProvider& config, std::vector<std::shared_ptr<AbstractDevice>> devices,
                   std::shared_ptr<ProgressManager> progress = nullptr);
    // A single device becomes a one-element sequence.
    MultiReadWrite(ConfigProvider& config, std::shared_ptr<AbstractDevice> device,
                   std::shared_ptr<ProgressManager> progress = nullptr);
    // Aborts a run still in progress and joins its workers.
    ~MultiReadWrite();
    MultiReadWrite(const MultiReadWrite&) = delete;
    MultiReadWrite& operator=(const MultiReadWrite&) = delete;

    ConfigProvider& hlapi;
    const std::vector<std::shared_ptr<AbstractDevice>> devices;
    // The tracker given, or one named "MultiReadWrite" without explicit finish.
    const std::shared_ptr<ProgressManager> progress;

    // Outcome of the last run (entries in uid order); unset before the first run.
    std::optional<ResultMap> result() const;
    // The same outcome moved out, for a caller that needs it once (the reader then holds it no
    // longer, as before its first run): a large site's results never stand in memory twice.
    std::optional<ResultMap> takeResult();

    // Every mnemonic from every device. Blocking: the result with each entry's data in register
    // order. Not blocking: no value at once; poll `progress`, then take result().
    std::optional<ResultMap> readAll(const std::vector<std::string>& mnemonics, bool block = true);
    void startReadAll(const std::vector<std::string>& mnemonics);
    // One mnemonic from every device; each entry's data is the bare value.
    ResultMap readSingle(const std::string& mnemonic);

    // Writes each device its entry of the data map; statuses true or false. Entries whose uid no
    // device of this set has are dropped (and logged), so that a run always ends by itself.
    std::optional<ResultMap> writeAll(const DataMap& dataMap, bool block = true);
    void startWriteAll(const DataMap& dataMap);
    // The same mnemonic and value to every device; each entry's data is the bare status.
    ResultMap writeSingle(const std::string& mnemonic, const Value& value);

    // The write plan and refusals of an imported write scheme (uid -> {device, data}). Sends
    // nothing; reads only what the access checks need (normally cached).
    static ValidatedScheme validateWrite(const ResultMap& writeScheme, const DeviceManager& deviceManager);

    // The result in output order: uids in address and unit order, each entry's registers in
    // register order, followed by the statuses of the pseudo-registers ("login", "irc4k") and of
    // any unknown name, which register order alone would lose.
    static ResultMap ordered(ResultMap results);

private:
    using Group = std::vector<std::shared_ptr<AbstractDevice>>;

    // Resets result and tracker and sets the target (0: the tracker is done at once).
    void startRun(int64_t target);
    void launchWorkers(std::vector<Group> groups, void (MultiReadWrite::*worker)());
    std::optional<Group> nextGroup();
    void clearQueue();
    bool stopped() const;
    void readWorker();
    void writeWorker();
    std::optional<ResultMap> finishRun(bool block);
    int maxThreads() const;

    mutable std::mutex resultMutex_;
    std::optional<ResultMap> result_;

    std::mutex queueMutex_;
    std::deque<Group> queue_;

    // The inputs of the current run, fixed before the workers start.
    std::vector<std::string> mnemonics_;
    DataMap dataMap_;
};

}  // namespace hlapi
