#include "sim/answer_hold.h"

#include <chrono>

namespace kvst::sim {

namespace {

// How often a held answer looks whether its server stops (which has no way to notify it).
constexpr std::chrono::milliseconds STOP_CHECK{20};

}  // namespace

void AnswerHold::holdNext(FrameMatch frame, WebMatch web) {
    std::lock_guard lock(mutex_);
    frameMatch_ = std::move(frame);
    webMatch_ = std::move(web);
    open_ = false;
}

void AnswerHold::release() {
    {
        std::lock_guard lock(mutex_);
        frameMatch_ = nullptr;
        webMatch_ = nullptr;
        open_ = true;
    }
    released_.notify_all();
}

bool AnswerHold::holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

bool AnswerHold::awaitRelease(const ReceivedFrame& request, const std::atomic<bool>& stopping) {
    std::unique_lock lock(mutex_);
    if (!frameMatch_ || !frameMatch_(request)) return true;
    return holdLocked(lock, stopping);
}

bool AnswerHold::awaitRelease(const ReceivedWebRequest& request, const std::atomic<bool>& stopping) {
    std::unique_lock lock(mutex_);
    if (!webMatch_ || !webMatch_(request)) return true;
    return holdLocked(lock, stopping);
}

bool AnswerHold::holdLocked(std::unique_lock<std::mutex>& lock, const std::atomic<bool>& stopping) {
    frameMatch_ = nullptr;
    webMatch_ = nullptr;
    holding_ = true;
    while (!open_ && !stopping) released_.wait_for(lock, STOP_CHECK);
    holding_ = false;
    return !stopping;
}

}  // namespace kvst::sim
