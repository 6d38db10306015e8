// The connect sweep of the address scanner over real sockets on 127.0.68.x: which addresses
// accept a connection on one of the ports, how refusals, silence and bad texts settle, and that
// a sweep limited to one socket at a time still settles every address; IPv4 and IPv6 in one list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "hlapi/communication/connect_sweep.h"

using hlapi::ConnectSweep;

namespace {

// A listening socket on address:port (port 0: any free one), closed with the object.
class Listener {
public:
    Listener(const std::string& address, int backlog)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0)
            ADD_FAILURE() << "cannot listen on " << address;
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

// A listening socket on ::1 (any free port), closed with the object.
class Listener6 {
public:
    Listener6() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            ADD_FAILURE() << "cannot listen on ::1";
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin6_port);
    }
    ~Listener6() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

// A client connection that stays open, to fill a listener's queue; it waits (up to 10 s) until
// the connection is established.
int connectTo(const std::string& address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the connection that fills the queue was not established";
    return fd;
}

std::map<std::string, bool> sweep(const std::vector<uint16_t>& ports,
                                  const std::vector<std::string>& addresses, size_t maxSockets,
                                  double timeout = 5) {
    std::map<std::string, bool> settled;
    ConnectSweep(ports, timeout, maxSockets)
        .run(
            addresses,
            [&](size_t i, bool answered) {
                EXPECT_FALSE(settled.count(addresses[i])) << addresses[i] << " settled twice";
                settled[addresses[i]] = answered;
            },
            [] { return false; });
    return settled;
}

}  // namespace

TEST(ConnectSweep, AnAddressAnswersWhenAnyOfItsPortsAcceptsAConnection) {
    Listener first("127.0.68.1", 16);
    Listener second("127.0.68.2", 16);
    // Each listener owns one port number on its own address; on the other address it is refused.
    const std::vector<uint16_t> ports = {first.port(), second.port()};
    const std::vector<std::string> addresses = {"127.0.68.1", "127.0.68.2", "127.0.68.3", "not an address"};
    const std::map<std::string, bool> expected = {
        {"127.0.68.1", true}, {"127.0.68.2", true}, {"127.0.68.3", false}, {"not an address", false}};
    for (size_t maxSockets : {size_t(1), size_t(2), size_t(64)}) {
        SCOPED_TRACE(maxSockets);
        EXPECT_EQ(sweep(ports, addresses, maxSockets), expected);
    }
    // One list may mix both families.
    Listener6 six;
    EXPECT_EQ(sweep({six.port(), first.port()}, {"::1", "127.0.68.1", "127.0.68.3"}, 64),
              (std::map<std::string, bool>{{"::1", true}, {"127.0.68.1", true}, {"127.0.68.3", false}}));
    // Without a port nothing can answer, and nothing is tried.
    EXPECT_EQ(sweep({}, {"127.0.68.1"}, 8), (std::map<std::string, bool>{{"127.0.68.1", false}}));
}

TEST(ConnectSweep, ASilentAddressSettlesAfterTheConnectTimeOut) {
    // A listener whose queue is full drops further connection requests: the connect neither
    // succeeds nor is refused, and ends with the time-out.
    Listener full("127.0.68.4", 0);
    std::vector<int> held;
    held.push_back(connectTo("127.0.68.4", full.port()));
    Listener open("127.0.68.5", 16);
    const auto settled = sweep({full.port(), open.port()}, {"127.0.68.4", "127.0.68.5"}, 64, 0.3);
    for (int fd : held) ::close(fd);
    EXPECT_EQ(settled, (std::map<std::string, bool>{{"127.0.68.4", false}, {"127.0.68.5", true}}));
}

TEST(ConnectSweep, StopEndsTheSweepAndTheBudgetFollowsTheDescriptorLimit) {
    Listener one("127.0.68.6", 16);
    size_t calls = 0;
    ConnectSweep({one.port()}, 5, 1)
        .run(
            {"127.0.68.6", "127.0.68.7"}, [&](size_t, bool) { ++calls; }, [&] { return calls >= 1; });
    EXPECT_EQ(calls, 1u);

    EXPECT_GE(ConnectSweep::socketBudget(0), 1u);
    EXPECT_EQ(ConnectSweep::socketBudget(1u << 30), 1u);  // a reserve beyond any limit leaves one
}
