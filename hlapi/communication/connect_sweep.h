#pragma once
// TCP connects to many addresses at once, to learn which of them accept a connection on any
// of a few ports: non-blocking connects multiplexed on poll, as many in flight as the process
// may still open descriptors for. Nothing is sent; each connection is closed as soon as it is
// settled. A silent address thus costs one connect time-out, in parallel with all the others.
//
// Used by one thread at a time; `settled` is called on that thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hlapi {

class ConnectSweep {
public:
    // index into the address list; answered: some port accepted the connection.
    using Settled = std::function<void(size_t index, bool answered)>;

    // connectTimeout in real seconds; maxSockets at least 1 (socketBudget gives a fitting one).
    ConnectSweep(std::vector<uint16_t> ports, double connectTimeout, size_t maxSockets);

    // Connects to the addresses in list order as the socket budget allows and reports each one
    // once, in the order they settle. Returns when every address is settled, or early when
    // stop() is true (asked at least every 50 ms). Addresses may be IPv4 and IPv6 alike; a text
    // that is neither, or an empty port list, settles as not answered at once.
    void run(const std::vector<std::string>& addresses, const Settled& settled,
             const std::function<bool()>& stop);

    // Descriptors this process may still open (the soft limit less those open now), less
    // `reserve` for the rest of the program; at least 1.
    static size_t socketBudget(size_t reserve);

private:
    struct Attempt;
    struct Target;
    class Run;

    std::vector<uint16_t> ports_;
    double connectTimeout_;
    size_t maxSockets_;
};

}  // namespace hlapi
