#pragma once
// Waiting for a library operation's tracker on the GUI thread without blocking it, in the shape
// every window uses: wait for the tracker to start, hand each status to the caller while it runs
// (a poll that gives no status yet is passed over), one poll every POLL_INTERVAL nominal seconds
// of the library clock, with the event loop running in between; then join its threads. The
// caller asks aborted-or-error first, then done.
//
// Threads: GUI thread only; the joining runs on a helper thread while the window stays live.
#include <functional>
#include <memory>

namespace hlapi {
class ProgressManager;
struct ProgressStatus;
}  // namespace hlapi

class TrackerPoll {
public:
    static constexpr double POLL_INTERVAL = 0.5;

    // Returns once the tracker has started and stopped running, or before it starts when
    // giveUp (asked at every poll) says that it will not start any more.
    static void wait(const std::shared_ptr<hlapi::ProgressManager>& tracker,
                     const std::function<void(const hlapi::ProgressStatus&)>& show,
                     double interval = POLL_INTERVAL, const std::function<bool()>& giveUp = {});
    // closeThreads() of the tracker, without blocking the window.
    static void closeThreads(const std::shared_ptr<hlapi::ProgressManager>& tracker);
    // Lets the window live for a nominal pause.
    static void pause(double seconds);
};
