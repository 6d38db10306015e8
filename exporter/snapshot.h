#pragma once
// What /metrics answers: the exposition text of the last complete poll, made once when the poll
// ends, so that a scrape copies a text and never waits on a device or rebuilds thousands of
// series. Beside it the pure functions that turn a poll's readings into metric families.
// Snapshots are immutable once published; any thread may read one.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "hlapi/value.h"

namespace kvst::exporter {

// The labels of one unit, as its last good poll gave them.
struct UnitLabels {
    std::string uid;      // 10.1.2.3#4
    std::string address;  // 10.1.2.3
    std::string unit;     // 4
    std::string kind;     // the device type ("mpdu")
    std::string serialNumber;
    std::string deviceName;
    std::string firmwareVersion;
};

// One unit in one poll: up when it answered this poll; data holds mnemonic -> value as the bulk
// read gave them (null for what could not be read).
struct UnitReading {
    UnitLabels labels;
    bool up = false;
    hlapi::Value data = hlapi::Value::object();
};

// The reasons a poll counts an error under; every one is exposed from the start (at 0).
inline constexpr const char* UNIT_NOT_ANSWERING = "unit_not_answering";
inline constexpr const char* POLL_DEADLINE = "poll_deadline";
inline constexpr const char* TARGET_UNREACHABLE = "target_unreachable";
inline constexpr const char* UNIT_NOT_IDENTIFIED = "unit_not_identified";
inline constexpr const char* IDENTIFICATION_FAILED = "identification_failed";
inline constexpr const char* READ_FAILED = "read_failed";
const std::vector<std::string>& errorReasons();

// The exporter's own figures.
struct PollStats {
    uint64_t polls = 0;                      // completed polls
    double lastDuration = 0;                 // seconds the bulk read of the last poll took
    double lastEndUnix = 0;                  // wall-clock time the last poll ended
    size_t unitsIdentified = 0;              // units the last identification found
    std::map<std::string, uint64_t> errors;  // reason -> count since start
};

// UnitLabels from a bulk read's data: serial number, device name and firmware version (empty
// where not read).
void fillLabels(UnitLabels& labels, const hlapi::Value& data);

// kvst_up and kvst_unit_info for every unit, then one family per chosen register (in the
// measurement table's order) with the series of the units that are up. Elements beyond the
// unit's phases (cfnrph) or outlets (cfnrno) are left out, so are values that were not read.
std::vector<prometheus::MetricFamily> unitFamilies(const std::vector<UnitReading>& units,
                                                   const std::vector<std::string>& registers);
// The same families handed to take one by one as each is made, so that a caller that writes each
// out at once never holds all of them (at 2000 units they are far larger than their text).
void forEachUnitFamily(const std::vector<UnitReading>& units, const std::vector<std::string>& registers,
                       const std::function<void(prometheus::MetricFamily&&)>& take);
// The text of a snapshot: the unit families, then the poll's, each family serialized as made,
// into a text with room for sizeHint bytes and a sixteenth more (the last snapshot's size).
std::string unitExposition(const std::vector<UnitReading>& units, const std::vector<std::string>& registers,
                           const PollStats& stats, size_t sizeHint);
// The poll's own families (duration, count, errors by reason, units identified).
std::vector<prometheus::MetricFamily> pollFamilies(const PollStats& stats);
// The snapshot's age, made at each scrape.
prometheus::MetricFamily ageFamily(double seconds);

std::string serialize(const std::vector<prometheus::MetricFamily>& families);

struct Snapshot {
    std::string text;    // exposition text of the units and of the poll
    double takenAt = 0;  // hlapi clock (nominal seconds) when it was made
    uint64_t poll = 0;   // the poll that made it (0: none yet)
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

}  // namespace kvst::exporter
