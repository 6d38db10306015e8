#pragma once
// When a ring scan may stop listening before the silence that otherwise ends it. The master
// keeps the number of units its last ring scan found; once that many answers have arrived, the
// scan goes on for a short grace only (a few times the largest gap seen between two answers, at
// least half a second, never longer than the silence itself). More answers than the count mean
// that the count is stale: the scan then waits for the silence as it does without a count.
//
// Times are nominal seconds of the library clock. Used by the one thread that runs the scan.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace hlapi {

using Bytes = std::vector<uint8_t>;

class BroadcastEnd {
public:
    static constexpr double MIN_GRACE = 0.5;
    static constexpr double GAP_FACTOR = 4;

    // expected: the master's count, or no value (then every wait is the silence). isAnswer tells
    // whether one complete message (magic, length, block) is a unit's answer.
    BroadcastEnd(std::optional<size_t> expected, double silence,
                 std::function<bool(const Bytes& message)> isAnswer);

    // The buffer of everything received so far, after it grew, at nominal time now.
    void received(const Bytes& buffer, double now);
    // How long to wait for more data from now on; 0 or less: stop listening.
    double waitFor(double now) const;

    size_t answers() const { return answers_; }
    // The count was reached and has not been exceeded (so far).
    bool countReached() const { return expected_ && answers_ == *expected_; }

private:
    double grace() const;

    std::optional<size_t> expected_;
    double silence_;
    std::function<bool(const Bytes&)> isAnswer_;
    size_t parsed_ = 0;  // buffer bytes already looked at
    size_t answers_ = 0;
    std::optional<double> lastAnswerAt_;
    double largestGap_ = 0;
};

}  // namespace hlapi
