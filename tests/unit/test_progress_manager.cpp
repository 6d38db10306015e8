// The operation tracker: its state table, counters and percentages, children, watched threads
// and the guarantees the pollers and workers rely on under concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hlapi/clock.h"
#include "hlapi/config_provider.h"
#include "hlapi/log.h"
#include "hlapi/progress_manager.h"

using namespace hlapi;

namespace {

using Tracker = std::shared_ptr<ProgressManager>;

// Passes no configuration and leaves the labels and the finish mode at their defaults, so this
// tracker turns done by itself as soon as its counters meet.
Tracker plain(const std::string& name = "untitled") {
    return createProgressManager(nullptr, name);
}
// The labels are the same as the defaults and are spelled out only to reach the last argument.
// With that set, meeting the target is not enough: the tracker stays running until finish() or
// forceFinish().
Tracker explicitFinish(const std::string& name = "DeviceManager") {
    return createProgressManager(nullptr, name, "run", "done", "abort", "error", true);
}

// Expected answers of the four state queries, filled by position in the tables below. All four are
// false for a tracker that has no state yet.
struct Flags {
    bool running, done, aborted, error;
};

// Checks all four queries every time, so a tracker that reports two conditions at once fails as
// well as one that reports the wrong one.
void expectFlags(const ProgressManager& p, Flags f) {
    EXPECT_EQ(p.isRunning(), f.running);
    EXPECT_EQ(p.isDone(), f.done);
    EXPECT_EQ(p.isAborted(), f.aborted);
    EXPECT_EQ(p.isError(), f.error);
}

// Wrapped in an optional so that it compares directly with getStatus(), which is empty while the
// counters are unset. The percentage is written out by hand, not computed, to keep the expectation
// independent of the tracker's arithmetic.
std::optional<ProgressStatus> status(const std::string& state, int pct, int64_t progress, int64_t target) {
    return ProgressStatus{state, pct, progress, target};
}

}  // namespace

// Percentage = (progress / target) * 100 in double precision, truncated: 29 of 100 is 28.
TEST(ProgressManagerStatus, PercentageIsTruncatedQuotientTimesHundred) {
    // The quotient is rounded to a double before the multiplication: 0.29 * 100 gives
    // 28.999999999999996, which truncates to 28, and 57 and 58 of 100 lose one in the same way.
    // Integer arithmetic (progress * 100 / target) would give 29, 57 and 58 and fail these rows.
    struct Case {
        int64_t progress, target;
        int percentage;
    } cases[] = {{29, 100, 28}, {57, 100, 56}, {58, 100, 57}, {1, 3, 33},     {2, 3, 66},
                 {7, 9, 77},    {0, 5, 0},     {99, 100, 99}, {100, 100, 100}};
    for (const auto& c : cases) {
        auto p = plain();
        // The target has to come first, because progress is checked against it and a step on a
        // tracker without a state is ignored.
        p->setTarget(c.target);
        p->setProgress(c.progress);
        auto s = p->getStatus();
        ASSERT_TRUE(s) << c.progress << "/" << c.target;
        EXPECT_EQ(s->percentage, c.percentage) << c.progress << "/" << c.target;
        EXPECT_EQ(s->progress, c.progress);
        EXPECT_EQ(s->target, c.target);
    }
}

// State and status are separate: a label can exist while there is still no status to report.
TEST(ProgressManagerStatus, UnsetUntilStateAndBothCountersAreSet) {
    auto p = plain();
    EXPECT_FALSE(p->getState());
    EXPECT_FALSE(p->getStatus());
    expectFlags(*p, {false, false, false, false});
    p->setTarget(0);  // state "done", counters untouched
    EXPECT_EQ(p->getState(), "done");
    EXPECT_FALSE(p->getStatus());
    // Setting the label directly leaves the counters unset, so even a tracker labelled "run" has
    // no status here.
    p->setState("run");
    EXPECT_FALSE(p->getStatus());
}

// One row per sequence of commands on a fresh tracker, with the outcome the state table gives.
TEST(ProgressManagerStates, TransitionTable) {
    struct Case {
        const char* name;
        bool explicitFinish;
        std::function<void(ProgressManager&)> ops;
        std::optional<std::string> state;
        Flags flags;
        std::optional<ProgressStatus> status;
    };
    const std::vector<Case> cases = {
        {"target announced",
         false,
         [](auto& p) { p.setTarget(4); },
         "run",
         {true, false, false, false},
         status("run", 0, 0, 4)},
        {"counters meet",
         false,
         [](auto& p) {
             p.setTarget(2);
             p.addProgress(1);
             p.addProgress(1);
         },
         "done",
         {false, true, false, false},
         status("done", 100, 2, 2)},
        {"target zero finishes at once",
         false,
         [](auto& p) { p.setTarget(0); },
         "done",
         {false, true, false, false},
         std::nullopt},
        {"target zero, explicit: still running",
         true,
         [](auto& p) { p.setTarget(0); },
         "done",
         {true, false, false, false},
         std::nullopt},
        {"target zero, explicit, forced",
         true,
         [](auto& p) {
             p.setTarget(0);
             p.forceFinish();
         },
         "done",
         {false, true, false, false},
         std::nullopt},
        {"negative target",
         false,
         [](auto& p) { p.setTarget(-1); },
         "error",
         {false, false, false, true},
         std::nullopt},
        {"explicit: counters met is not done",
         true,
         [](auto& p) {
             p.setTarget(3);
             p.addProgress(3);
         },
         "done",
         {true, false, false, false},
         status("done", 100, 3, 3)},
        {"explicit: more work after the counters met",
         true,
         [](auto& p) {
             p.setTarget(3);
             p.addProgress(3);
             p.addTarget(2);
         },
         "done",
         {true, false, false, false},
         status("done", 60, 3, 5)},
        {"explicit: finish short of target",
         true,
         [](auto& p) {
             p.setTarget(3);
             p.addProgress(3);
             p.addTarget(2);
             p.addProgress(1);
             p.finish();
         },
         "error",
         {false, false, false, true},
         status("error", 80, 4, 5)},
        {"explicit: finish at target",
         true,
         [](auto& p) {
             p.setTarget(2);
             p.addProgress(2);
             p.finish();
         },
         "done",
         {false, true, false, false},
         status("done", 100, 2, 2)},
        {"explicit: finish after reset without target",
         true,
         [](auto& p) {
             p.setTarget(2);
             p.reset();
             p.finish();
         },
         "done",
         {false, true, false, false},
         std::nullopt},
        {"finish on a non-explicit tracker",
         false,
         [](auto& p) {
             p.setTarget(1);
             p.addProgress(1);
             p.finish();
         },
         "error",
         {false, false, false, true},
         status("error", 100, 1, 1)},
        {"restart after done",
         false,
         [](auto& p) {
             p.setTarget(1);
             p.addProgress(1);
             p.addTarget(2);
         },
         "run",
         {true, false, false, false},
         status("run", 0, 0, 2)},
        {"first addTarget acts as setTarget",
         false,
         [](auto& p) { p.addTarget(3); },
         "run",
         {true, false, false, false},
         status("run", 0, 0, 3)},
        {"addTarget adds while running",
         false,
         [](auto& p) {
             p.setTarget(3);
             p.addProgress(1);
             p.addTarget(2);
         },
         "run",
         {true, false, false, false},
         status("run", 20, 1, 5)},
        {"negative addTarget while running",
         false,
         [](auto& p) {
             p.setTarget(3);
             p.addTarget(-1);
         },
         "error",
         {false, false, false, true},
         status("error", 0, 0, 3)},
        {"progress beyond target",
         false,
         [](auto& p) {
             p.setTarget(2);
             p.addProgress(3);
         },
         "error",
         {false, false, false, true},
         status("error", 0, 0, 2)},
        {"negative progress step",
         false,
         [](auto& p) {
             p.setTarget(2);
             p.addProgress(-1);
         },
         "error",
         {false, false, false, true},
         status("error", 0, 0, 2)},
        {"setProgress out of range",
         false,
         [](auto& p) {
             p.setTarget(2);
             p.setProgress(5);
         },
         "error",
         {false, false, false, true},
         status("error", 0, 0, 2)},
        {"huge progress step",
         false,
         [](auto& p) {
             p.setTarget(2);
             p.addProgress(1);
             p.addProgress(INT64_MAX);
         },
         "error",
         {false, false, false, true},
         status("error", 50, 1, 2)},
        {"huge target added",
         false,
         [](auto& p) {
             p.setTarget(2);
             p.addTarget(INT64_MAX);
         },
         "error",
         {false, false, false, true},
         status("error", 0, 0, 2)},
        {"progress on an unset tracker is ignored",
         false,
         [](auto& p) { p.addProgress(1); },
         std::nullopt,
         {false, false, false, false},
         std::nullopt},
        {"progress on a done tracker is ignored",
         false,
         [](auto& p) {
             p.setTarget(1);
             p.addProgress(1);
             p.addProgress(1);
             p.setProgress(-4);
         },
         "done",
         {false, true, false, false},
         status("done", 100, 1, 1)},
        {"progress on an aborted tracker is ignored",
         false,
         [](auto& p) {
             p.setTarget(4);
             p.abort();
             p.addProgress(1);
         },
         "abort",
         {false, false, true, false},
         status("abort", 0, 0, 4)},
        {"abort with an error value",
         false,
         [](auto& p) {
             p.setTarget(4);
             p.abort("Scan failed");
         },
         "Scan failed",
         {false, false, false, true},
         status("Scan failed", 0, 0, 4)},
        {"an abort survives forceFinish",
         true,
         [](auto& p) {
             p.setTarget(1);
             p.abort();
             p.forceFinish();
         },
         "abort",
         {false, false, true, false},
         status("abort", 0, 0, 1)},
        {"an abort survives finish at full progress",
         true,
         [](auto& p) {
             p.setTarget(1);
             p.addProgress(1);
             p.abort();
             p.finish();
         },
         "abort",
         {false, false, true, false},
         status("abort", 100, 1, 1)},
        {"an abort is not restarted by new work",
         false,
         [](auto& p) {
             p.setTarget(2);
             p.abort();
             p.addTarget(3);
             p.setTarget(4);
             p.setState("run");
         },
         "abort",
         {false, false, true, false},
         status("abort", 0, 0, 2)},
        {"an abort with an error value survives finish",
         true,
         [](auto& p) {
             p.abort("Stopped");
             p.finish();
             p.addTarget(1);
         },
         "Stopped",
         {false, false, false, true},
         std::nullopt},
        {"reset ends an abort",
         false,
         [](auto& p) {
             p.setTarget(2);
             p.abort();
             p.reset();
             p.addTarget(3);
         },
         "run",
         {true, false, false, false},
         status("run", 0, 0, 3)},
        {"reset unsets everything",
         true,
         [](auto& p) {
             p.setTarget(3);
             p.addProgress(3);
             p.forceFinish();
             p.reset();
         },
         std::nullopt,
         {false, false, false, false},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.explicitFinish ? explicitFinish() : plain();
        c.ops(*p);
        EXPECT_EQ(p->getState(), c.state);
        expectFlags(*p, c.flags);
        EXPECT_EQ(p->getStatus(), c.status);
    }
}

TEST(ProgressManagerStates, LaterAbortWithoutValueKeepsTheErrorLabel) {
    auto p = plain();
    p->setTarget(2);
    p->abort("E");
    p->abort();
    EXPECT_EQ(p->getState(), "abort");
    EXPECT_TRUE(p->isAborted());
    EXPECT_FALSE(p->isError());
    p->reset();
    p->setTarget(-1);  // a bad value now ends in the error label given before
    EXPECT_EQ(p->getState(), "E");
    EXPECT_TRUE(p->isError());
}

// The labels are passed in the order running, done, aborted, error. The queries must follow the
// custom labels, so isDone() holds for "ready".
TEST(ProgressManagerStates, OwnLabelsAreUsed) {
    auto p = createProgressManager(nullptr, "Custom", "busy", "ready", "stopped", "broken");
    p->setTarget(1);
    EXPECT_EQ(p->getState(), "busy");
    p->addProgress(1);
    EXPECT_EQ(p->getState(), "ready");
    EXPECT_TRUE(p->isDone());
    // Finishing a tracker without explicit mode is an error, which makes this the shortest way to
    // reach the fourth label.
    p->finish();
    EXPECT_EQ(p->getState(), "broken");
    p->abort();
    EXPECT_EQ(p->getState(), "stopped");
}

TEST(ProgressManagerLog, FixedMessagesNameTheTrackerAndStatus) {
    struct Case {
        std::function<void(ProgressManager&)> ops;
        std::string line;
    } cases[] = {
        {[](auto& p) { p.setTarget(3); }, "ProgressManager MultiReadWrite state changed: (run, 0, 0, 3)"},
        {[](auto& p) { p.setTarget(0); },
         "ProgressManager MultiReadWrite got target equal to 0 (setTarget). Finishing..."},
        {[](auto& p) { p.setTarget(-2); },
         "ProgressManager MultiReadWrite got target less than 0 (setTarget). Status: unset"},
        {[](auto& p) {
             // 1 + 2 exceeds the target of 2. The logged status is the one before the refused
             // step, still "run" at 1 of 2, which shows where the bad call struck.
             p.setTarget(2);
             p.addProgress(1);
             p.addProgress(2);
         },
         "ProgressManager MultiReadWrite got progress value < 0 or greater than target (addProgress). "
         "Status:(run, 50, 1, 2)"},
        {[](auto& p) {
             p.setTarget(2);
             p.setProgress(3);
         },
         "ProgressManager MultiReadWrite got progress value < 0 or greater than target (setProgress). "
         "Status:(run, 0, 0, 2)"},
        {[](auto& p) {
             p.setTarget(2);
             p.addTarget(-1);
         },
         "ProgressManager MultiReadWrite got target less than 0 (addTarget). Status:(run, 0, 0, 2)"},
        {[](auto& p) {
             p.setTarget(2);
             p.addProgress(1);
             p.addProgress(1);
         },
         "ProgressManager MultiReadWrite state changed: (done, 100, 2, 2)"},
    };
    for (const auto& c : cases) {
        // The capture is made before the tracker acts and anew for each case, so a line logged by
        // an earlier case cannot satisfy a later one.
        LogCapture log;
        auto p = plain("MultiReadWrite");
        c.ops(*p);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }

    LogCapture log;
    auto p = explicitFinish();
    p->setTarget(2);
    p->finish();
    EXPECT_TRUE(log.contains("ProgressManager DeviceManager received finish call before target reached!"));
}

TEST(ProgressManagerChildren, CountersAddUpAndParentWaitsForChildren) {
    auto parent = explicitFinish("TableHandler");
    auto child = plain("MultiReadWrite");
    parent->addChildProgress(child);
    parent->addChildProgress(child);  // each child once
    parent->setTarget(4);
    parent->addProgress(4);
    // Settles only the parent's own part. The child has no finished state yet, so the parent goes
    // on reporting that it is running.
    parent->forceFinish();
    child->setTarget(2);
    child->addProgress(1);

    EXPECT_EQ(parent->getStatus(), status("done", 83, 5, 6));  // (4 + 1) / (4 + 2)
    expectFlags(*parent, {true, false, false, false});
    // The child reaches 2 of 2 and the parent becomes done with no further call on it: its answer
    // depends on the state of its children at the time of the query.
    child->addProgress(1);
    expectFlags(*parent, {false, true, false, false});
    EXPECT_EQ(parent->getStatus(), status("done", 100, 6, 6));
}

TEST(ProgressManagerChildren, ChildWithoutStatusContributesNothing) {
    auto parent = plain();
    auto child = plain();
    parent->addChildProgress(child);
    parent->setTarget(10);
    parent->addProgress(3);
    EXPECT_EQ(parent->getStatus(), status("run", 30, 3, 10));
    child->setTarget(0);  // state set, counters unset
    EXPECT_EQ(parent->getStatus(), status("run", 30, 3, 10));
}

// An aborted child is not a done child. The parent's own counters have met, but it stays running
// until someone aborts it, so whoever stops a child must also end the parent.
TEST(ProgressManagerChildren, AbortedChildKeepsParentRunningUntilParentIsAborted) {
    auto parent = plain("GraphGenerator");
    auto child = plain();
    parent->addChildProgress(child);
    parent->setTarget(1);
    parent->addProgress(1);
    child->setTarget(3);
    child->abort();
    expectFlags(*parent, {true, false, false, false});
    parent->abort();
    expectFlags(*parent, {false, false, true, false});
}

TEST(ProgressManagerChildren, AbortIsPassedDownWithItsErrorValue) {
    auto parent = plain();
    auto child = plain();
    auto grandchild = plain();
    child->addChildProgress(grandchild);
    parent->addChildProgress(child);
    // None of the three has a target, so this also shows that an abort takes effect on trackers
    // that were not started.
    parent->abort("E");
    for (const auto& p : {parent, child, grandchild}) {
        EXPECT_EQ(p->getState(), "E");
        EXPECT_TRUE(p->isError());
        EXPECT_FALSE(p->isAborted());
    }
    // The plain abort travels down as well and replaces the error state two levels below.
    parent->abort();
    EXPECT_TRUE(grandchild->isAborted());
}

TEST(ProgressManagerChildren, CyclesAreRefused) {
    auto a = plain("A");
    auto b = plain("B");
    auto c = plain("C");
    // A tracker is refused as its own child, the shortest possible cycle.
    a->addChildProgress(a);
    a->addChildProgress(b);
    b->addChildProgress(c);
    c->addChildProgress(a);  // would make a its own descendant
    // With the chain a, b, c accepted, a reports 2 + 2 + 2 = 6 as its target, while c has no
    // children and reports only its own 2.
    a->setTarget(2);
    b->setTarget(2);
    c->setTarget(2);
    // Walks over the children end, and only the accepted children count.
    EXPECT_EQ(a->getStatus(), status("run", 0, 0, 6));
    EXPECT_EQ(c->getStatus(), status("run", 0, 0, 2));
    a->abort();
    EXPECT_TRUE(c->isAborted());
}

TEST(ProgressManagerChildren, ResetDropsChildren) {
    auto parent = plain();
    auto child = plain();
    parent->addChildProgress(child);
    // The child is left running on purpose: if reset() kept it, the parent would report a target
    // of 6 and could not become done below.
    child->setTarget(5);
    parent->reset();
    parent->setTarget(1);
    EXPECT_EQ(parent->getStatus(), status("run", 0, 0, 1));
    parent->addProgress(1);
    EXPECT_TRUE(parent->isDone());  // the running former child no longer holds it
}

TEST(ProgressManagerWait, WaitForInitReturnsOnceTrackerAndChildrenHaveAState) {
    ScopedClockScale fast(0.001);
    auto parent = plain();
    auto child = plain();
    parent->addChildProgress(child);
    parent->setTarget(1);
    // The parent already has a state, so only the child can hold the wait. The sleep of 2 nominal
    // seconds lasts about 2 ms at this scale and makes it likely that waitForInit() is entered
    // first.
    std::thread starter([&] {
        sysclock().sleep(2);
        child->setTarget(3);
    });
    parent->waitForInit();
    // A wait that looked at the parent alone could return before the child has any state, and this
    // would then fail.
    EXPECT_EQ(child->getState(), "run");
    starter.join();
}

TEST(ProgressManagerWait, StateChangesEndTheWaitAndCounterMovesDoNot) {
    ScopedClockScale fast(0.001);
    auto p = plain();
    // The count is read before the change and handed to the wait later, so a change that falls
    // between the two is still noticed.
    uint64_t seen = p->stateChanges();
    p->setTarget(3);  // unset -> run
    EXPECT_GT(p->stateChanges(), seen);
    EXPECT_TRUE(p->waitForStateChange(seen, 0));  // a change since `seen` ends the wait at once
    seen = p->stateChanges();
    p->addProgress(1);  // counters only
    EXPECT_EQ(p->stateChanges(), seen);
    EXPECT_FALSE(p->waitForStateChange(seen, 0.5));  // 0.5 ms: nothing changed

    // A change made by another thread while the poller waits wakes it (the limit of an hour
    // of nominal time would otherwise hold the test).
    ScopedClockScale real(1);
    // Holds the finisher back until `seen` has been read. Otherwise its change could already be
    // part of `seen`, and the wait below would have nothing left to wait for.
    std::promise<void> waiting;
    std::thread finisher([&, p] {
        waiting.get_future().wait();
        // 1 + 2 reaches the target of 3, which moves the state and not just the counters.
        p->addProgress(2);  // reaches the target: run -> done
    });
    seen = p->stateChanges();
    waiting.set_value();
    EXPECT_TRUE(p->waitForStateChange(seen, 3600));
    EXPECT_TRUE(p->isDone());
    finisher.join();
}

TEST(ProgressManagerThreads, CloseThreadsJoinsEveryWatchedThreadIncludingLateOnes) {
    auto p = plain();
    std::atomic<int> ended{0};
    std::promise<void> release;
    // A shared future, because several workers wait for the same release; each lambda keeps its
    // own copy.
    std::shared_future<void> go = release.get_future().share();
    for (int i = 0; i < 3; ++i)
        p->startThread([&, go] {
            go.wait();
            ++ended;
        });
    // A worker that watches one more worker before it ends: joined in the same pass.
    p->startThread([&, p, go] {
        go.wait();
        // The new thread is registered while its parent worker is still being watched, so
        // closeThreads() cannot have finished yet. A closer that took the list of threads only
        // once would miss it.
        p->startThread([&] { ++ended; });
        ++ended;
    });
    // Closing needs a thread of its own: it blocks until the workers end, and they wait for the
    // release that this thread gives next.
    std::thread closer([&] { p->closeThreads(); });
    release.set_value();
    closer.join();
    // Three plain workers, the one that starts another, and the late one: 3 + 1 + 1.
    EXPECT_EQ(ended, 5);
}

TEST(ProgressManagerThreads, TwoClosersBothWaitForTheWorkers) {
    auto p = plain();
    std::atomic<bool> ended{false};
    std::promise<void> release;
    auto go = release.get_future().share();
    p->startThread([&, go] {
        go.wait();
        ended = true;
    });
    std::atomic<int> sawEnded{0};
    auto closer = [&] {
        p->closeThreads();
        // Counts only the closers that return after the worker's end. If the second closer found
        // the threads already taken by the first and returned early, it could miss the flag.
        if (ended) ++sawEnded;
    };
    std::thread a(closer), b(closer);
    release.set_value();
    a.join();
    b.join();
    EXPECT_EQ(sawEnded, 2);
}

TEST(ProgressManagerThreads, WithoutOwnThreadsChildrenAreNotVisited) {
    auto parent = plain();
    auto child = plain();
    parent->addChildProgress(child);
    std::promise<void> release;
    auto go = release.get_future().share();
    child->startThread([go] { go.wait(); });
    parent->closeThreads();  // returns at once: would block on the child's thread otherwise
    release.set_value();
    child->closeThreads();
}

TEST(ProgressManagerThreads, ChildrenAreClosedAfterOwnThreads) {
    auto parent = plain();
    auto child = plain();
    parent->addChildProgress(child);
    std::atomic<int> ended{0};
    // One thread of its own is what makes the parent go on to its children; without it,
    // closeThreads() leaves them alone, as the test above shows.
    parent->startThread([&] { ++ended; });
    child->startThread([&] { ++ended; });
    parent->closeThreads();
    EXPECT_EQ(ended, 2);
}

TEST(ProgressManagerThreads, ResetKeepsWatchedThreadsAndLogsThem) {
    LogCapture log;
    auto p = plain("ResetManager");
    std::promise<void> release;
    auto go = release.get_future().share();
    std::atomic<bool> ended{false};
    p->startThread([&, go] {
        go.wait();
        ended = true;
    });
    // The worker is still blocked on `go`, so exactly one unfinished thread is there to be logged.
    p->reset();
    EXPECT_TRUE(
        log.contains("ProgressManager ResetManager received reset command before 1 child threads finished!"));
    release.set_value();
    // The thread is still watched after the reset. Forgetting it would leave no one to join it,
    // and `ended` could still be false below.
    p->closeThreads();
    EXPECT_TRUE(ended);
}

TEST(ProgressManagerThreads, ThrowingWorkerIsLoggedAndEndsAlone) {
    LogCapture log;
    auto p = plain("NetworkScanner");
    std::atomic<bool> other{false};
    // An exception that leaves a std::thread's function ends the whole process, so startThread()
    // has to catch it around the worker.
    p->startThread([] { throw std::runtime_error("socket gone"); });
    p->startThread([&] { other = true; });
    p->closeThreads();
    EXPECT_TRUE(other);
    EXPECT_TRUE(log.contains("socket gone"));
}

TEST(ProgressManagerThreads, DroppingATrackerJoinsItsThreads) {
    std::atomic<bool> ended{false};
    {
        auto p = plain();
        // The tracker takes over a thread that is already running. Leaving the block drops the
        // last reference, and the tracker must join before its std::thread is destroyed, as
        // destroying a joinable one calls std::terminate.
        p->addThreadWatch(std::thread([&] { ended = true; }));
    }
    EXPECT_TRUE(ended);
}

TEST(ProgressManagerConcurrency, NoIncrementIsLost) {
    constexpr int workers = 8, perWorker = 500;
    // Explicit mode is needed here: a plain tracker would turn done whenever one worker's counts
    // met, and the next addTarget() would restart from zero and lose them.
    auto p = explicitFinish();
    for (int w = 0; w < workers; ++w)
        p->startThread([p] {
            // Work announced while other workers already count theirs.
            p->addTarget(perWorker);
            for (int i = 0; i < perWorker; ++i) p->addProgress(1);
        });
    std::atomic<bool> stop{false};
    // Not started through the tracker, because closeThreads() would then wait for a loop that ends
    // only when `stop` is set after it.
    std::thread poller([&] {
        while (!stop) {
            if (auto s = p->getStatus()) {
                // Progress and target must come from one consistent snapshot. If they were read
                // separately, steps counted in between could show more progress than target.
                EXPECT_LE(s->progress, s->target);
                EXPECT_GE(s->target, 1);
            }
        }
    });
    p->closeThreads();
    stop = true;
    poller.join();
    // 8 workers with 500 steps each give 4000 of 4000. The label is already "done", but explicit
    // mode needs the finish() below before isDone() holds.
    EXPECT_EQ(p->getStatus(), status("done", 100, workers * perWorker, workers * perWorker));
    p->finish();
    EXPECT_TRUE(p->isDone());
}

TEST(ProgressManagerFactory, KeepsConfigurationAndName) {
    // Declared before the tracker and so destroyed after it: getConfig() returns the address of
    // this very object, which means the tracker refers to the caller's configuration and holds no
    // copy.
    class NoConfig : public ConfigProvider {
    public:
        Value getConfig(const std::string&) const override { return nullptr; }
        Value getConfig() const override { return Value::object(); }
        bool writeConfig(const Value&) override { return false; }
    } config;
    auto p = createProgressManager(config, "FirmwareUpdateManager");
    EXPECT_EQ(p->getConfig(), &config);
    EXPECT_EQ(p->getName(), "FirmwareUpdateManager");
    EXPECT_EQ(plain()->getName(), "untitled");
    EXPECT_EQ(plain()->getConfig(), nullptr);
}
