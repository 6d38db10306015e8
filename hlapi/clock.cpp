#include "hlapi/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace hlapi {

namespace {
using steady = std::chrono::steady_clock;
const steady::time_point kEpoch = steady::now();

double realNow() {
    return std::chrono::duration<double>(steady::now() - kEpoch).count();
}
}  // namespace

Clock& Clock::instance() {
    static Clock clock;
    return clock;
}

void Clock::setScale(double scale) {
    scale_ = scale > 0 ? scale : 1.0;
}

double Clock::scale() const {
    return scale_;
}

// Nominal time is accumulated from real time divided by the scale; a change of scale mid-run
// only affects waits started afterwards, which is all tests need.
double Clock::now() const {
    return realNow() / scale_;
}

double Clock::real(double seconds) const {
    return std::max(0.0, seconds) * scale_;
}

void Clock::sleep(double seconds) const {
    if (seconds <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(real(seconds)));
}

bool Clock::sleepUnless(double seconds, const std::atomic<bool>& cancel) const {
    const auto end = steady::now() + std::chrono::duration_cast<steady::duration>(
                                         std::chrono::duration<double>(real(seconds)));
    const auto slice = std::chrono::milliseconds(10);
    while (!cancel) {
        auto now = steady::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<steady::duration>(slice, end - now));
    }
    return false;
}

}  // namespace hlapi
