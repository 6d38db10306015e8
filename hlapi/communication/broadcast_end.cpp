/*
 * Decides how much longer the listener of a broadcast waits. received() steps through the complete
 * messages of a growing buffer and times those that isAnswer_ accepts; waitFor() turns these times
 * into a remaining wait once the expected count is met. The caller must pass the same buffer each
 * time, only ever appended to, because parsed_ is an offset into it.
 */
#include "hlapi/communication/broadcast_end.h"

#include <algorithm>

namespace hlapi {

namespace {

constexpr size_t kHeaderLength = 6;
const Bytes kMagic = {'K', 'A', 'P', 'I'};

}  // namespace

BroadcastEnd::BroadcastEnd(std::optional<size_t> expected, double silence,
                           std::function<bool(const Bytes& message)> isAnswer, double sentAt)
    : expected_(expected), silence_(silence), isAnswer_(std::move(isAnswer)), sentAt_(sentAt) {}

void BroadcastEnd::received(const Bytes& buffer, double now) {
    if (!expected_) return;
    // Complete messages by their length field; a message under another key is passed over.
    for (;;) {
        auto at = std::search(buffer.begin() + parsed_, buffer.end(), kMagic.begin(), kMagic.end());
        if (at == buffer.end() || buffer.end() - at < static_cast<long>(kHeaderLength)) return;
        const size_t start = static_cast<size_t>(at - buffer.begin());
        const size_t length = (size_t(buffer[start + 4]) << 8) | buffer[start + 5];
        // The length is big-endian: bytes 0x01 0x2C mean 300, so the message takes 306 bytes.
        // While some are missing, parsed_ stays put and the next call starts at this message
        // again.
        if (buffer.size() - start - kHeaderLength < length) return;
        const size_t end = start + kHeaderLength + length;
        if (isAnswer_(Bytes(buffer.begin() + start, buffer.begin() + end))) {
            if (lastAnswerAt_)
                largestGap_ = std::max(largestGap_, now - *lastAnswerAt_);
            else
                firstAnswerDelay_ = std::max(0.0, now - sentAt_);
            lastAnswerAt_ = now;
            ++answers_;
        }
        parsed_ = end;
    }
}

double BroadcastEnd::grace() const {
    // With a silence of 12, a largest gap of 0.05 and a first delay of 0.3, the candidates are
    // 0.1, 0.2 and 0.6, so the grace is 0.6.
    return std::min(silence_,
                    std::max({MIN_GRACE, GAP_FACTOR * largestGap_, FIRST_ANSWER_FACTOR * firstAnswerDelay_}));
}

double BroadcastEnd::waitFor(double now) const {
    if (!countReached() || !lastAnswerAt_) return silence_;
    return grace() - (now - *lastAnswerAt_);
}

}  // namespace hlapi
