#include "hlapi/progress_manager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include "hlapi/clock.h"
#include "hlapi/log.h"

namespace hlapi {

namespace {
// Totals over many trackers stay within range instead of wrapping.
int64_t saturatingAdd(int64_t a, int64_t b) {
    // A sum can only overflow when both numbers have the same sign, so the sign of b tells which
    // end was passed: the maximum plus 1 stays the maximum.
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

std::string prefix(const std::string& name) {
    return "ProgressManager " + name + " ";
}

std::string ignoredAfterAbort(const std::string& name, const char* command) {
    return prefix(name) + "ignored " + command + " after an abort";
}
}  // namespace

std::string ProgressStatus::toString() const {
    return "(" + state + ", " + std::to_string(percentage) + ", " + std::to_string(progress) + ", " +
           std::to_string(target) + ")";
}

ProgressManager::ProgressManager(ConfigProvider* config, std::string name, std::string runState,
                                 std::string endState, std::string abortState, std::string errState,
                                 bool explicitFinish)
    : hlapi(config),
      name(std::move(name)),
      runState(std::move(runState)),
      endState(std::move(endState)),
      abortState(std::move(abortState)),
      errState(std::move(errState)),
      explicitFinish(explicitFinish) {}

ProgressManager::~ProgressManager() {
    for (auto& t : threadsToWaitFor) {
        // Threads already taken by closeThreads() leave empty entries behind, which are not
        // joinable.
        if (!t.joinable()) continue;
        // The last owner may be one of the watched workers itself.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

// The copied pointers keep the children alive while the caller walks them without the lock, even
// if reset() drops them meanwhile.
std::vector<std::shared_ptr<ProgressManager>> ProgressManager::childrenSnapshot() const {
    std::lock_guard lock(mutex);
    return children;
}

ProgressManager::ChildSummary ProgressManager::summarizeChildren() const {
    ChildSummary sum;
    for (const auto& child : childrenSnapshot()) {
        // A child that has no state yet is not done either, so it keeps the parent running
        // although it adds nothing to the totals below.
        if (sum.allDone && !child->isDone()) sum.allDone = false;
        // getStatus() of a child includes its own children, so the sums cover the whole tree.
        if (auto s = child->getStatus()) {
            sum.progress = saturatingAdd(sum.progress, s->progress);
            sum.target = saturatingAdd(sum.target, s->target);
        }
    }
    return sum;
}

bool ProgressManager::runningLocked(const ChildSummary& kids) const {
    if (!state) return false;
    // An aborted or failed tracker has stopped, whatever its children still do.
    if (*state == abortState || *state == errState) return false;
    // Reaching endState is not enough: a tracker at 100 of 100 still runs while a child is not
    // done or an explicit finish is outstanding.
    const bool done = kids.allDone && *state == endState && (!explicitFinish || finished.value_or(false));
    return !done;
}

std::optional<ProgressStatus> ProgressManager::statusLocked(const ChildSummary& kids) const {
    // There is no status until state, progress and target are all set, even if the children have
    // figures. With 30 of 100 here and 20 of 100 in a child, the result is 50 of 200, or 25
    // percent.
    if (!state || !progress || !target) return std::nullopt;
    ProgressStatus s;
    s.state = *state;
    s.progress = saturatingAdd(*progress, kids.progress);
    s.target = saturatingAdd(*target, kids.target);
    // Double precision in this order, truncated: 29 of 100 is 28 (0.29 * 100 < 29).
    if (s.target > 0)
        s.percentage =
            static_cast<int>(static_cast<double>(s.progress) / static_cast<double>(s.target) * 100);
    return s;
}

std::string ProgressManager::statusTextLocked(const ChildSummary& kids) const {
    auto s = statusLocked(kids);
    return s ? s->toString() : "unset";
}

void ProgressManager::setStateLocked(const std::string& s, Pending& pending) {
    state = s;
    // Setting the same state again counts as a change too, so waiters wake for it.
    ++stateChanges_;
    pending.stateChanged = true;
}

void ProgressManager::logPending(const Pending& pending) const {
    for (const auto& line : pending.lines) logger().debug(line);
    if (pending.stateChanged && logger().isEnabledFor(LogLevel::Debug)) {
        // getStatus() takes the lock itself, so this must run after it is released. The line shows
        // the status at this moment, which may be newer than the change that caused it.
        auto s = getStatus();
        logger().debug(prefix(name) + "state changed: " + (s ? s->toString() : "unset"));
    }
}

std::optional<std::string> ProgressManager::getState() const {
    std::lock_guard lock(mutex);
    return state;
}

std::optional<ProgressStatus> ProgressManager::getStatus() const {
    const ChildSummary kids = summarizeChildren();
    std::lock_guard lock(mutex);
    return statusLocked(kids);
}

bool ProgressManager::isAborted() const {
    std::lock_guard lock(mutex);
    return state && *state == abortState;
}

bool ProgressManager::isError() const {
    std::lock_guard lock(mutex);
    return state && *state == errState;
}

bool ProgressManager::isDone() const {
    // An aborted or failed child is never done, so its parent is not done either, though it may
    // have stopped running.
    for (const auto& child : childrenSnapshot())
        if (!child->isDone()) return false;
    std::lock_guard lock(mutex);
    return state && *state == endState && (!explicitFinish || finished.value_or(false));
}

bool ProgressManager::isRunning() const {
    const ChildSummary kids = summarizeChildren();
    std::lock_guard lock(mutex);
    return runningLocked(kids);
}

void ProgressManager::reset() {
    std::string line;
    std::vector<std::shared_ptr<ProgressManager>> dropped;
    {
        std::lock_guard lock(mutex);
        if (!threadsToWaitFor.empty())
            line = prefix(name) + "received reset command before " + std::to_string(threadsToWaitFor.size()) +
                   " child threads finished!";
        state.reset();
        progress.reset();
        target.reset();
        if (explicitFinish) finished = false;
        aborted = false;
        dropped.swap(children);
    }
    // Children are released outside the lock: a last reference ends a child's life here.
    dropped.clear();
    if (!line.empty()) logger().debug(line);
}

void ProgressManager::setTargetLocked(int64_t t, const ChildSummary& kids, Pending& pending) {
    if (t > 0) {
        // A positive target starts over: progress already made is discarded, unlike addTarget() on
        // a running tracker.
        target = t;
        progress = 0;
        setStateLocked(runState, pending);
    } else if (t == 0) {
        pending.lines.push_back(prefix(name) + "got target equal to 0 (setTarget). Finishing...");
        // Target and progress are left as they were, so a fresh tracker reaches endState while
        // getStatus() still has no value.
        setStateLocked(endState, pending);
    } else {
        pending.lines.push_back(prefix(name) +
                                "got target less than 0 (setTarget). Status: " + statusTextLocked(kids));
        setStateLocked(errState, pending);
    }
}

// Every command: the children are asked first (never under this tracker's lock), the change is
// one critical section, and its log lines are written once the lock is released.
template <class Change>
void ProgressManager::update(Change&& change) {
    // Taken before the lock, so the summary can be slightly older than the change it is used for.
    const ChildSummary kids = summarizeChildren();
    Pending pending;
    {
        std::lock_guard lock(mutex);
        change(kids, pending);
    }
    // Waiters test their condition under the mutex, so waking them after its release loses no
    // change.
    if (pending.stateChanged) stateChanged_.notify_all();
    logPending(pending);
}

bool ProgressManager::refusedAfterAbort(const char* command, Pending& pending) const {
    if (!aborted) return false;
    pending.lines.push_back(ignoredAfterAbort(name, command));
    return true;
}

void ProgressManager::setTarget(int64_t t) {
    update([&](const ChildSummary& kids, Pending& pending) {
        if (!refusedAfterAbort("setTarget", pending)) setTargetLocked(t, kids, pending);
    });
}

void ProgressManager::setState(const std::string& s) {
    update([&](const ChildSummary&, Pending& pending) {
        if (!refusedAfterAbort("setState", pending)) setStateLocked(s, pending);
    });
}

void ProgressManager::setProgressLocked(int64_t p, const char* caller, const ChildSummary& kids,
                                        Pending& pending) {
    // A tracker that runs without announced work (forced to run by setState) has a target of 0.
    const int64_t limit = target.value_or(0);
    // With a target of 100, 40 is stored, 100 is stored and ends the job, and 101 or -1 sets
    // errState and keeps the last good progress. With a limit of 0, a progress of 0 ends it at
    // once.
    if (p >= 0 && p <= limit) {
        progress = p;
        if (p == limit) setStateLocked(endState, pending);
        return;
    }
    pending.lines.push_back(prefix(name) + "got progress value < 0 or greater than target (" + caller +
                            "). Status:" + statusTextLocked(kids));
    setStateLocked(errState, pending);
}

void ProgressManager::setProgress(int64_t p) {
    update([&](const ChildSummary& kids, Pending& pending) {
        // Late reports from workers are dropped once the tracker stopped, so they cannot replace
        // an abort or error state.
        if (runningLocked(kids)) setProgressLocked(p, "setProgress", kids, pending);
    });
}

void ProgressManager::addProgress(int64_t d) {
    update([&](const ChildSummary& kids, Pending& pending) {
        if (!runningLocked(kids)) return;
        const int64_t done = progress.value_or(0);
        // d <= target - done rather than done + d <= target: no overflow on huge steps.
        const bool fits = d >= 0 && d <= target.value_or(0) - done;
        // A step that does not fit is passed on as -1, which takes the error branch there. At 90
        // of 100, a step of 10 ends the job and a step of 11 fails it.
        setProgressLocked(fits ? done + d : -1, "addProgress", kids, pending);
    });
}

void ProgressManager::addTarget(int64_t t) {
    // One critical section: two workers announcing work at the same moment on a tracker that is
    // not running yet must not both restart it.
    update([&](const ChildSummary& kids, Pending& pending) {
        if (refusedAfterAbort("addTarget", pending)) return;
        if (!runningLocked(kids)) {
            setTargetLocked(t, kids, pending);
        } else if (t < 0) {
            pending.lines.push_back(prefix(name) +
                                    "got target less than 0 (addTarget). Status:" + statusTextLocked(kids));
            setStateLocked(errState, pending);
        } else if (t > std::numeric_limits<int64_t>::max() - target.value_or(0)) {
            pending.lines.push_back(prefix(name) +
                                    "got target out of range (addTarget). Status:" + statusTextLocked(kids));
            setStateLocked(errState, pending);
        } else if (t > 0) {
            target = target.value_or(0) + t;
            if (!progress) progress = 0;
        }
    });
}

void ProgressManager::abort() {
    update([&](const ChildSummary&, Pending& pending) {
        aborted = true;
        setStateLocked(abortState, pending);
    });
    for (const auto& child : childrenSnapshot()) child->abort();
}

void ProgressManager::abort(const std::string& error) {
    update([&](const ChildSummary&, Pending& pending) {
        aborted = true;
        errState = error;
        setStateLocked(errState, pending);
    });
    for (const auto& child : childrenSnapshot()) child->abort(error);
}

void ProgressManager::finish() {
    update([&](const ChildSummary&, Pending& pending) {
        if (refusedAfterAbort("finish", pending)) return;
        if (!explicitFinish) {
            setStateLocked(errState, pending);
        } else if (progress != target) {
            pending.lines.push_back(prefix(name) + "received finish call before target reached!");
            setStateLocked(errState, pending);
        } else {
            finished = true;
            setStateLocked(endState, pending);
        }
    });
}

void ProgressManager::forceFinish() {
    update([&](const ChildSummary&, Pending& pending) {
        if (refusedAfterAbort("forceFinish", pending)) return;
        if (explicitFinish) finished = true;
        setStateLocked(endState, pending);
    });
}

void ProgressManager::waitForInit() const {
    // Waits for the children one after the other, then for this tracker, without a time limit. An
    // abort or error state also counts as initialised.
    for (const auto& child : childrenSnapshot()) child->waitForInit();
    std::unique_lock lock(mutex);
    stateChanged_.wait(lock, [this] { return state.has_value(); });
}

// Read this before looking at the state and hand it to waitForStateChange(), so that a change in
// between ends the wait at once.
uint64_t ProgressManager::stateChanges() const {
    std::lock_guard lock(mutex);
    return stateChanges_;
}

bool ProgressManager::waitForStateChange(uint64_t seen, double seconds) const {
    std::unique_lock lock(mutex);
    // Negative times count as zero.
    const auto limit = std::chrono::duration<double>(sysclock().real(std::max(0.0, seconds)));
    return stateChanged_.wait_for(lock, limit, [&] { return stateChanges_ != seen; });
}

void ProgressManager::addThreadWatch(std::thread thread) {
    std::lock_guard lock(mutex);
    // The list owns the thread from here on. One added while closeThreads() is joining is still
    // picked up, because that loop checks the size again after each join.
    threadsToWaitFor.push_back(std::move(thread));
}

void ProgressManager::startThread(std::function<void()> body) {
    // The worker gets its own copy of the name, since a detached one can outlive the tracker.
    std::string owner = name;
    addThreadWatch(std::thread([body = std::move(body), owner = std::move(owner)] {
        // An exception leaving a thread function would end the whole process. Here it is only
        // logged, and the tracker's state stays as it was.
        try {
            body();
        } catch (const std::exception& e) {
            logger().error(prefix(owner) + "worker failed: " + e.what());
        } catch (...) {
            logger().error(prefix(owner) + "worker failed with an unknown error");
        }
    }));
}

bool ProgressManager::isDescendant(const ProgressManager* candidate) const {
    // Searches the whole tree below this tracker; it ends because addChildProgress() refuses a
    // child that would close a loop.
    for (const auto& child : childrenSnapshot())
        if (child.get() == candidate || child->isDescendant(candidate)) return true;
    return false;
}

void ProgressManager::addChildProgress(const std::shared_ptr<ProgressManager>& tracker) {
    if (!tracker) return;
    // A loop would make the status and abort calls recurse without end, and its shared pointers
    // would keep each other alive.
    if (tracker.get() == this || tracker->isDescendant(this)) {
        logger().debug(prefix(name) + "refused child " + tracker->name + ": it would contain itself");
        return;
    }
    std::lock_guard lock(mutex);
    for (const auto& child : children)
        if (child == tracker) return;
    children.push_back(tracker);
}

void ProgressManager::closeThreads() {
    std::unique_lock lock(mutex);
    if (threadsToWaitFor.empty()) return;
    for (;;) {
        // An index is used because the list can grow, and move its entries, while the lock is
        // released for a join.
        if (nextToJoin < threadsToWaitFor.size()) {
            // Taken out of the list so that each thread is joined by exactly one caller.
            std::thread t = std::move(threadsToWaitFor[nextToJoin++]);
            ++joinsInFlight;
            // The lock is released for the join because the worker may need it to report progress
            // before it can end.
            lock.unlock();
            if (t.joinable()) {
                if (t.get_id() == std::this_thread::get_id())
                    t.detach();
                else
                    t.join();
            }
            lock.lock();
            --joinsInFlight;
            joinDone.notify_all();
            continue;
        }
        // Other callers may still be joining threads they took; returning now would report threads
        // as closed that still run.
        if (joinsInFlight > 0) {
            joinDone.wait(lock);
            continue;
        }
        // Emptied only when no entry is left to take and no join is under way, so the index
        // restarts together with the list.
        threadsToWaitFor.clear();
        nextToJoin = 0;
        break;
    }
    // The children are copied so that their threads, too, are joined without holding this lock.
    auto kids = children;
    lock.unlock();
    for (const auto& child : kids) child->closeThreads();
}

std::shared_ptr<ProgressManager> createProgressManager(ConfigProvider* config, std::string name,
                                                       std::string runState, std::string endState,
                                                       std::string abortState, std::string errState,
                                                       bool explicitFinish) {
    return std::make_shared<ProgressManager>(config, std::move(name), std::move(runState),
                                             std::move(endState), std::move(abortState), std::move(errState),
                                             explicitFinish);
}

std::shared_ptr<ProgressManager> createProgressManager(ConfigProvider& config, std::string name,
                                                       std::string runState, std::string endState,
                                                       std::string abortState, std::string errState,
                                                       bool explicitFinish) {
    // Passes on the address of the configuration; no copy is made here.
    return createProgressManager(&config, std::move(name), std::move(runState), std::move(endState),
                                 std::move(abortState), std::move(errState), explicitFinish);
}

}  // namespace hlapi
