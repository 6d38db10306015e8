#pragma once
// The tracker of one background operation: a state label, a progress counter and a target
// counter, child trackers whose counters add to its own, and the worker threads that must be
// joined before the operation's result may be read. Workers move the counters; the caller polls.
// There are no callbacks: polling is the only way out.
//
// Contract for every library operation that reports through a tracker: it must give the tracker
// a state (setTarget, addTarget, abort, finish or forceFinish) on every path, refusals and
// empty inputs included. waitForInit() has no time limit, so an operation that returns without
// setting its tracker leaves its poller waiting for ever.
//
// Poller's side: waitForInit(); while (isRunning()) { getStatus(); wait; } then isAborted() /
// isError() before isDone(), and finally closeThreads(). A poller that may block waits with
// waitForStateChange, which wakes at once when the state changes instead of sleeping out its
// interval; the GUI, which must not block, polls.
//
// An abort is final: once abort() or abort(error) was called, only another abort changes the
// state until reset(). Owners that call finish() after joining their workers, and workers that
// announce more work (addTarget) after the poller aborted, leave the operation aborted, so that
// an aborted operation never ends "done" and is never started again by new work.
//
// Locking: one mutex per tracker guards state, counters, the finish flag, the children and the
// watched threads. It is never held while sleeping, joining or calling into a child.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hlapi {

class ConfigProvider;

// Snapshot of a tracker with its children: the state, the percentage (truncated toward zero) and
// the summed progress and target counters.
struct ProgressStatus {
    std::string state;
    int percentage = 0;
    int64_t progress = 0;
    int64_t target = 0;

    // "(run, 28, 29, 100)", the form used in log lines.
    std::string toString() const;
    bool operator==(const ProgressStatus&) const = default;
};

class ProgressManager {
public:
    // config is kept for the owner and may be null; the tracker itself never reads it.
    ProgressManager(ConfigProvider* config, std::string name = "untitled", std::string runState = "run",
                    std::string endState = "done", std::string abortState = "abort",
                    std::string errState = "error", bool explicitFinish = false);
    // Joins whatever watched threads are left, so that dropping a tracker never terminates the
    // program over a joinable thread.
    ~ProgressManager();
    ProgressManager(const ProgressManager&) = delete;
    ProgressManager& operator=(const ProgressManager&) = delete;

    // Queries.
    std::optional<std::string> getState() const;
    // Unset while the state, progress or target is unset.
    std::optional<ProgressStatus> getStatus() const;
    bool isAborted() const;
    bool isError() const;
    bool isDone() const;
    bool isRunning() const;

    const std::string& getName() const { return name; }
    ConfigProvider* getConfig() const { return hlapi; }

    // Commands.
    void reset();
    void setTarget(int64_t t);
    void setState(const std::string& s);
    void setProgress(int64_t p);
    void addProgress(int64_t d);
    void addTarget(int64_t t);
    void abort();
    void abort(const std::string& error);
    void finish();
    void forceFinish();
    // Returns as soon as the state is set (children first); no time limit.
    void waitForInit() const;
    // The number of state changes so far (never decreases).
    uint64_t stateChanges() const;
    // Waits until the state has changed more often than `seen` (stateChanges() read earlier) or
    // `seconds` (nominal, library clock) have passed; true when it changed. Counter moves without
    // a state change do not wake it, and neither do the children.
    bool waitForStateChange(uint64_t seen, double seconds) const;

    // Threads and children.
    void addThreadWatch(std::thread thread);
    // Starts body on a new watched thread. Anything the body throws is logged and ends that
    // worker only.
    void startThread(std::function<void()> body);
    // Appends the tracker unless it is already a child. A tracker that would become its own
    // descendant (itself, or one of its ancestors) is refused and logged, as the walks over
    // the children would never end.
    void addChildProgress(const std::shared_ptr<ProgressManager>& tracker);
    // Joins every watched thread (also those appended meanwhile), empties the list, then closes
    // the children's threads. With no watched threads it returns at once. Must not be called from
    // a watched thread of the same tracker while another thread is joining it.
    void closeThreads();

private:
    struct ChildSummary {
        bool allDone = true;
        int64_t progress = 0;
        int64_t target = 0;
    };
    // Lines to log once the lock is released.
    struct Pending {
        std::vector<std::string> lines;
        bool stateChanged = false;
    };

    std::vector<std::shared_ptr<ProgressManager>> childrenSnapshot() const;
    ChildSummary summarizeChildren() const;
    bool runningLocked(const ChildSummary& kids) const;
    std::optional<ProgressStatus> statusLocked(const ChildSummary& kids) const;
    std::string statusTextLocked(const ChildSummary& kids) const;
    void setStateLocked(const std::string& s, Pending& pending);
    void setTargetLocked(int64_t t, const ChildSummary& kids, Pending& pending);
    void setProgressLocked(int64_t p, const char* caller, const ChildSummary& kids, Pending& pending);
    // True (with a log line) when an abort holds and the command must leave the state alone.
    bool refusedAfterAbort(const char* command, Pending& pending) const;
    // Not named emit: Qt defines that word as a macro in every file of the application.
    void logPending(const Pending& pending) const;
    template <class Change>
    void update(Change&& change);
    bool isDescendant(const ProgressManager* candidate) const;

    ConfigProvider* const hlapi;
    const std::string name;
    const std::string runState;
    const std::string endState;
    const std::string abortState;
    std::string errState;
    const bool explicitFinish;

    mutable std::mutex mutex;
    std::optional<bool> finished;
    // Set by abort(), cleared only by reset().
    bool aborted = false;
    std::optional<int64_t> progress;
    std::optional<int64_t> target;
    std::optional<std::string> state;
    std::vector<std::shared_ptr<ProgressManager>> children;
    std::vector<std::thread> threadsToWaitFor;
    // closeThreads bookkeeping: the next list entry to join, and joins running right now on
    // other callers' threads (a second caller waits for those instead of returning early).
    std::size_t nextToJoin = 0;
    int joinsInFlight = 0;
    std::condition_variable joinDone;
    // Bumped and notified on every state change, for the waits above.
    uint64_t stateChanges_ = 0;
    mutable std::condition_variable stateChanged_;
};

// The one factory of trackers.
std::shared_ptr<ProgressManager> createProgressManager(ConfigProvider* config, std::string name = "untitled",
                                                       std::string runState = "run",
                                                       std::string endState = "done",
                                                       std::string abortState = "abort",
                                                       std::string errState = "error",
                                                       bool explicitFinish = false);
std::shared_ptr<ProgressManager> createProgressManager(ConfigProvider& config, std::string name = "untitled",
                                                       std::string runState = "run",
                                                       std::string endState = "done",
                                                       std::string abortState = "abort",
                                                       std::string errState = "error",
                                                       bool explicitFinish = false);

}  // namespace hlapi
