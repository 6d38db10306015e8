// When a ring scan stops listening: the grace after the master's count of answers came, made of
// what the scan measured (gaps between answers, the first answer's delay) above a floor, never
// longer than the silence; and the silence whenever the count is missing, not reached or
// exceeded (a stale count).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "hlapi/communication/broadcast_end.h"

using hlapi::BroadcastEnd;
using hlapi::Bytes;

namespace {

// One complete message as the broadcast end counts it: magic, 16-bit length, block.
Bytes message() {
    return Bytes{'K', 'A', 'P', 'I', 0, 3, 1, 2, 3};
}

struct Case {
    const char* what;
    std::optional<size_t> expected;  // the master's count
    double silence;
    std::vector<double> answersAt;  // nominal seconds after sending (sent at 10)
    double grace;                   // wait after the last answer; the silence when not ending early
    bool endsEarly;
};

}  // namespace

TEST(BroadcastEnd, GraceFollowsTheMeasuredAnswersAndTheSilenceGuardsAStaleCount) {
    constexpr double SENT = 10;
    const Case cases[] = {
        {"one burst: the floor", 3, 12, {0.01, 0.01, 0.01}, BroadcastEnd::MIN_GRACE, true},
        {"a ring of one: the floor", 1, 12, {0.02}, BroadcastEnd::MIN_GRACE, true},
        {"spread answers: four largest gaps", 3, 12, {0.01, 0.06, 0.08}, 0.2, true},
        {"a slow way to the ring: twice the first delay", 2, 12, {0.3, 0.3}, 0.6, true},
        {"never beyond the silence", 2, 0.15, {0.01, 0.11}, 0.15, true},
        {"no count: the silence", std::nullopt, 12, {0.01, 0.01}, 12, false},
        {"count not reached: the silence", 3, 12, {0.01, 0.01}, 12, false},
        {"stale count, one answer more: the silence", 2, 12, {0.01, 0.01, 0.01}, 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BroadcastEnd end(
            c.expected, c.silence, [](const Bytes&) { return true; }, SENT);
        EXPECT_EQ(end.waitFor(SENT), c.silence);  // nothing heard yet
        Bytes buffer;
        for (double at : c.answersAt) {
            const Bytes m = message();
            buffer.insert(buffer.end(), m.begin(), m.end());
            end.received(buffer, SENT + at);
        }
        const double last = SENT + c.answersAt.back();
        EXPECT_EQ(end.answers(), c.expected ? c.answersAt.size() : 0);  // counted only against a count
        EXPECT_EQ(end.countReached(), c.endsEarly);
        EXPECT_NEAR(end.waitFor(last), c.grace, 1e-9);
        if (c.endsEarly) {
            EXPECT_GT(end.waitFor(last + c.grace * 0.9), 0);
            EXPECT_LE(end.waitFor(last + c.grace), 1e-9);
        }
    }
}

TEST(BroadcastEnd, OnlyWholeAnswersCount) {
    // A message cut short counts once its rest arrives; one that is no answer never does.
    int seen = 0;
    BroadcastEnd end(
        2, 12,
        [&](const Bytes& m) {
            ++seen;
            return m[6] == 1;
        },
        0);
    Bytes buffer = message();
    buffer.resize(buffer.size() - 1);
    end.received(buffer, 0.01);
    EXPECT_EQ(end.answers(), 0u);
    buffer.push_back(3);
    end.received(buffer, 0.02);
    EXPECT_EQ(end.answers(), 1u);
    Bytes other = message();
    other[6] = 9;  // under another key, say
    buffer.insert(buffer.end(), other.begin(), other.end());
    end.received(buffer, 0.03);
    EXPECT_EQ(end.answers(), 1u);
    EXPECT_EQ(seen, 2);
    EXPECT_FALSE(end.countReached());
}
