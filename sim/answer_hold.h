#pragma once
// A test's way to catch an operation at a known step: the answer to one chosen IPAPI request
// waits until the test lets it go, so that what a client shows between two answers is there to
// be seen however slow the machine is, instead of for as long as a latency happens to last.
//
// Threads: a test's thread arms and releases; the IPAPI server threads wait in awaitRelease().
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kvst::sim {

struct ReceivedFrame;

class AnswerHold {
public:
    using Match = std::function<bool(const ReceivedFrame&)>;

    // The answer to the next request that matches waits for release(). One hold at a time: a new
    // one replaces one whose request has not come yet. matches runs on a server thread for every
    // request until one matches (under this object's lock: it must not call back into it).
    void holdNext(Match matches);
    // Lets the held answer go; one not met yet is called off.
    void release();
    // Whether an answer is waiting now.
    bool holding() const;

    // For the server, before it answers a request: returns at once unless the request is the one
    // held, else once release() was called (true) or stopping was set (false).
    bool awaitRelease(const ReceivedFrame& request, const std::atomic<bool>& stopping);

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    Match matches_;
    bool holding_ = false;
    bool open_ = false;
};

}  // namespace kvst::sim
