#include "hlapi/communication/connect_sweep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "hlapi/clock.h"
#include "hlapi/log.h"

namespace hlapi {

namespace {

using steady = std::chrono::steady_clock;

constexpr auto kStopCheck = std::chrono::milliseconds(50);
// Addresses started between two looks at the connects in flight, so that the first answers are
// handed on while the rest of a large range is still being started.
constexpr size_t kStartChunk = 16;
// Without a limit on descriptors, still no more sockets at once than this.
constexpr size_t kUnlimitedBudget = 4096;

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The numeric IPv4 or IPv6 address and port; no value for any other text.
std::optional<Endpoint> endpoint(const std::string& text, uint16_t port) {
    Endpoint e;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&e.address);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        e.length = sizeof *v4;
        return e;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.address);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    e.length = sizeof *v6;
    return e;
}

size_t openDescriptors() {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

bool outOfDescriptors(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

}  // namespace

struct ConnectSweep::Attempt {
    int fd = -1;
    size_t target = 0;
    steady::time_point deadline;
};

struct ConnectSweep::Target {
    int open = 0;  // connects in flight
    bool settled = false;
};

// One run over an address list: the connects in flight and what is known of each address.
class ConnectSweep::Run {
public:
    Run(const ConnectSweep& sweep, const std::vector<std::string>& addresses, const Settled& settled)
        : sweep_(sweep),
          addresses_(addresses),
          settled_(settled),
          targets_(addresses.size()),
          budget_(std::max<size_t>(1, sweep.maxSockets_)) {}
    ~Run() {
        for (auto& a : attempts_)
            if (a.fd >= 0) ::close(a.fd);
    }

    bool finished() const { return next_ >= addresses_.size() && attempts_.empty(); }
    // Whether addresses are left that the budget would let start now.
    bool canStart() const {
        return next_ < addresses_.size() && (attempts_.empty() || attempts_.size() + portCount() <= budget_);
    }

    // Starts connects to up to kStartChunk further addresses while the budget allows.
    void startMore() {
        for (size_t started = 0; started < kStartChunk && canStart(); ++started) {
            if (!start(next_)) {
                if (!attempts_.empty()) {
                    budget_ = attempts_.size();  // the limit is lower than counted: stay below it
                    return;
                }
                logger().warning("Too many open sockets, retry in one second... (" + addresses_[next_] + ")");
                sysclock().sleep(1);
                return;
            }
            ++next_;
        }
    }

    // Waits for connects to complete (at most until the next deadline or the stop check; not at
    // all while more addresses can be started).
    void pollOnce() {
        if (attempts_.empty()) return;
        std::vector<pollfd> fds;
        fds.reserve(attempts_.size());
        auto nearest = attempts_.front().deadline;
        for (const auto& a : attempts_) {
            fds.push_back({a.fd, POLLOUT, 0});
            nearest = std::min(nearest, a.deadline);
        }
        const auto wait =
            canStart() ? std::chrono::milliseconds(0)
                       : std::clamp(std::chrono::ceil<std::chrono::milliseconds>(nearest - steady::now()),
                                    std::chrono::milliseconds(0), kStopCheck);
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        const auto now = steady::now();
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                int error = 0;
                socklen_t length = sizeof error;
                if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                end(attempts_[i], error == 0);
            } else if (now >= attempts_[i].deadline) {
                end(attempts_[i], false);
            }
        }
        attempts_.erase(
            std::remove_if(attempts_.begin(), attempts_.end(), [](const Attempt& a) { return a.fd < 0; }),
            attempts_.end());
    }

private:
    size_t portCount() const { return std::max<size_t>(1, sweep_.ports_.size()); }

    // false when the process ran out of descriptors (nothing of this address is left open).
    bool start(size_t index) {
        const auto deadline =
            steady::now() + std::chrono::duration_cast<steady::duration>(
                                std::chrono::duration<double>(std::max(0.0, sweep_.connectTimeout_)));
        const size_t before = attempts_.size();
        for (uint16_t port : sweep_.ports_) {
            auto to = endpoint(addresses_[index], port);
            if (!to) break;
            const int fd =
                ::socket(to->address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
            if (fd < 0) {
                if (!outOfDescriptors(errno)) continue;
                dropFrom(before, index);
                return false;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to->address), to->length) == 0) {
                ::close(fd);
                dropFrom(before, index);
                settle(index, true);
                break;
            }
            if (errno != EINPROGRESS) {
                ::close(fd);  // refused or unreachable at once
                continue;
            }
            attempts_.push_back({fd, index, deadline});
            ++targets_[index].open;
        }
        if (!targets_[index].settled && targets_[index].open == 0) settle(index, false);
        return true;
    }

    // Closes the connects of the address being started (the last ones in the list).
    void dropFrom(size_t before, size_t index) {
        for (size_t i = before; i < attempts_.size(); ++i) ::close(attempts_[i].fd);
        attempts_.resize(before);
        targets_[index].open = 0;
    }

    // A connect is over; the address is settled by its first acceptance or its last refusal.
    void end(Attempt& attempt, bool accepted) {
        if (attempt.fd < 0) return;
        ::close(attempt.fd);
        attempt.fd = -1;
        Target& t = targets_[attempt.target];
        --t.open;
        if (t.settled) return;
        if (accepted) {
            settle(attempt.target, true);
            for (auto& other : attempts_)
                if (other.target == attempt.target) end(other, false);
        } else if (t.open == 0) {
            settle(attempt.target, false);
        }
    }

    void settle(size_t index, bool answered) {
        if (targets_[index].settled) return;
        targets_[index].settled = true;
        settled_(index, answered);
    }

    const ConnectSweep& sweep_;
    const std::vector<std::string>& addresses_;
    const Settled& settled_;
    std::vector<Target> targets_;
    std::vector<Attempt> attempts_;
    size_t next_ = 0;
    size_t budget_;
};

ConnectSweep::ConnectSweep(std::vector<uint16_t> ports, double connectTimeout, size_t maxSockets)
    : ports_(std::move(ports)), connectTimeout_(connectTimeout), maxSockets_(maxSockets) {
    std::sort(ports_.begin(), ports_.end());
    ports_.erase(std::unique(ports_.begin(), ports_.end()), ports_.end());
}

void ConnectSweep::run(const std::vector<std::string>& addresses, const Settled& settled,
                       const std::function<bool()>& stop) {
    Run run(*this, addresses, settled);
    while (!run.finished() && !stop()) {
        run.startMore();
        run.pollOnce();
    }
}

size_t ConnectSweep::socketBudget(size_t reserve) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimitedBudget;
    const size_t soft = static_cast<size_t>(limit.rlim_cur);
    const size_t used = openDescriptors() + reserve;
    return soft > used ? std::min(soft - used, kUnlimitedBudget) : 1;
}

}  // namespace hlapi
