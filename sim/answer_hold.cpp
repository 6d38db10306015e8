#include "sim/answer_hold.h"

#include <chrono>

namespace kvst::sim {

namespace {

// How often a held answer looks whether its server stops (which has no way to notify it).
constexpr std::chrono::milliseconds STOP_CHECK{20};

}  // namespace

void AnswerHold::holdNext(Match matches) {
    std::lock_guard lock(mutex_);
    matches_ = std::move(matches);
    open_ = false;
}

void AnswerHold::release() {
    {
        std::lock_guard lock(mutex_);
        matches_ = nullptr;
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
    if (!matches_ || !matches_(request)) return true;
    matches_ = nullptr;
    holding_ = true;
    while (!open_ && !stopping) released_.wait_for(lock, STOP_CHECK);
    holding_ = false;
    return !stopping;
}

}  // namespace kvst::sim
