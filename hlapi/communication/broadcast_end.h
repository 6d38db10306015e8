#pragma once
// When a ring scan may stop listening before the silence that otherwise ends it. The master
// keeps the number of units its last ring scan found; once that many answers have arrived, the
// scan goes on for a short grace only, never longer than the silence itself. The grace follows
// what this scan measured: a few times the largest gap between two answers, and twice the time
// the first answer took (a slow link or a slow databus stretches both), but at least
// MIN_GRACE. More answers than the count mean that the count is stale: the scan then waits for
// the silence as it does without a count.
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
    // The floor of the grace. The gaps between the answers tell how spread out this ring's
    // answers come, and the first answer's delay how slow the way to the ring is right now; the
    // floor covers a burst whose gaps are too small to measure, or a ring of one unit.
    static constexpr double MIN_GRACE = 0.1;
    static constexpr double GAP_FACTOR = 4;
    static constexpr double FIRST_ANSWER_FACTOR = 2;

    // expected: the master's count, or no value (then every wait is the silence). isAnswer tells
    // whether one complete message (magic, length, block) is a unit's answer. sentAt: when the
    // broadcast went out.
    BroadcastEnd(std::optional<size_t> expected, double silence,
                 std::function<bool(const Bytes& message)> isAnswer, double sentAt = 0);

    // The buffer of everything received so far, after it grew, at nominal time now.
    void received(const Bytes& buffer, double now);
    // How long to wait for more data from now on; 0 or less: stop listening.
    double waitFor(double now) const;

    size_t answers() const { return answers_; }
    // The count was reached and has not been exceeded (so far).
    bool countReached() const { return expected_ && answers_ == *expected_; }
    // What the grace was made of: the largest gap between two answers and the first answer's
    // delay after sending (0 before any answer), and the grace itself.
    double largestGap() const { return largestGap_; }
    double firstAnswerDelay() const { return firstAnswerDelay_; }
    double grace() const;

private:
    std::optional<size_t> expected_;
    double silence_;
    std::function<bool(const Bytes&)> isAnswer_;
    double sentAt_;
    size_t parsed_ = 0;  // buffer bytes already looked at
    size_t answers_ = 0;
    std::optional<double> lastAnswerAt_;
    double largestGap_ = 0;
    double firstAnswerDelay_ = 0;
};

}  // namespace hlapi
