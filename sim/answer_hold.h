#pragma once
// A test's way to catch an operation at a known step: the answer to one chosen request (IPAPI or
// WEBAPI) waits until the test lets it go, so that what a client shows between two answers is
// there to be seen however slow the machine is, instead of for as long as a latency happens to
// last.
//
// Threads: a test's thread arms and releases; the server threads wait in awaitRelease().
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kvst::sim {

struct ReceivedFrame;
struct ReceivedWebRequest;

class AnswerHold {
public:
    using FrameMatch = std::function<bool(const ReceivedFrame&)>;
    using WebMatch = std::function<bool(const ReceivedWebRequest&)>;

    // The answer to the next request that matches (an IPAPI one by frame, a WEBAPI one by web;
    // either may be empty) waits for release(). One hold at a time: a new one replaces one whose
    // request has not come yet. The matches run on a server thread for every request until one
    // matches (under this object's lock: they must not call back into it).
    void holdNext(FrameMatch frame, WebMatch web = nullptr);
    // Lets the held answer go; one not met yet is called off.
    void release();
    // Whether an answer is waiting now.
    bool holding() const;

    // For the servers, before they answer a request: returns at once unless the request is the
    // one held, else once release() was called (true) or stopping was set (false).
    bool awaitRelease(const ReceivedFrame& request, const std::atomic<bool>& stopping);
    bool awaitRelease(const ReceivedWebRequest& request, const std::atomic<bool>& stopping);

private:
    bool holdLocked(std::unique_lock<std::mutex>& lock, const std::atomic<bool>& stopping);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    FrameMatch frameMatch_;
    WebMatch webMatch_;
    bool holding_ = false;
    bool open_ = false;
};

}  // namespace kvst::sim
