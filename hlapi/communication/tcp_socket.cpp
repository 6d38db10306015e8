#include "hlapi/communication/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

namespace hlapi {

namespace {

std::string errnoText(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}

// Remaining milliseconds for poll, rounded up so that a short limit never becomes 0 early.
int pollMillis(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration<double, std::milli>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    // The cap keeps the cast within int. 0.3 ms left gives 1, not 0, so the caller does not spin
    // through the last fraction.
    return left > 2e9 ? 2000000000 : static_cast<int>(std::ceil(left));
}

}  // namespace

TcpSocket::~TcpSocket() {
    close();
}

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(other.timeout_), deadline_(other.deadline_) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    // Without this check a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        timeout_ = other.timeout_;
        deadline_ = other.deadline_;
    }
    return *this;
}

TcpSocket TcpSocket::connect(AddressFamily family, const std::string& address, uint16_t port,
                             double connectTimeout) {
    addrinfo hints{};
    hints.ai_family = family == AddressFamily::IPv4 ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: no name lookup takes place, which would block outside connectTimeout.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr)
        throw SocketError("Cannot resolve " + address + ":" + service + ": " + ::gai_strerror(rc), 0);
    struct Release {
        addrinfo* list;
        ~Release() { ::freeaddrinfo(list); }
    } release{found};

    // From here the object owns the descriptor, so every throw below closes it.
    TcpSocket socket(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket.isOpen()) throw SocketError(errnoText("Cannot create socket", errno), errno);
    int one = 1;
    ::setsockopt(socket.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(socket.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The mode stays on after connecting; send and receive rely on it to return EAGAIN instead of
    // blocking past their limit.
    int flags = ::fcntl(socket.fd_, F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket.fd_, F_SETFL, flags | O_NONBLOCK) < 0)
        throw SocketError(errnoText("Cannot make socket non-blocking", errno), errno);

    const std::string target = address + " port " + service;
    if (::connect(socket.fd_, found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) throw SocketError(errnoText("Cannot connect to " + target, errno), errno);
        socket.setTimeout(connectTimeout);
        socket.waitFor(POLLOUT, ("Connecting to " + target).c_str());
        // Poll also reports a failed connect as ready, so the real outcome has to be fetched from
        // SO_ERROR.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) throw SocketError(errnoText("Cannot connect to " + target, error), error);
    }
    // Drops the connect limit; later calls wait without limit until the caller sets one.
    socket.setTimeout(0);
    return socket;
}

void TcpSocket::waitFor(short events, const char* what) {
    if (!isOpen()) throw SocketError(std::string(what) + ": socket is closed", EBADF);
    const bool limited = timeout_ > 0 || deadline_;
    Deadline deadline = Deadline::max();
    if (timeout_ > 0)
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<Deadline::duration>(std::chrono::duration<double>(timeout_));
    // The earlier limit wins: with a 5 s timeout and a deadline 2 s away, the wait ends after 2 s.
    if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
    while (true) {
        pollfd p{fd_, events, 0};
        int rc = ::poll(&p, 1, limited ? pollMillis(deadline) : -1);
        if (rc > 0) return;  // ready, or an error/hang-up the next call will report
        if (rc < 0 && errno != EINTR) throw SocketError(errnoText(what, errno), errno);
        // The time left is checked again because poll may have returned at the cap of pollMillis;
        // an interrupted poll likewise loops with only the remaining time.
        if (rc == 0 && limited && pollMillis(deadline) == 0)
            throw SocketTimeout(std::string(what) + " timed out");
    }
}

size_t TcpSocket::send(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    while (true) {
        waitFor(POLLOUT, "Sending");
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would by default end the process.
        ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<size_t>(sent);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            throw SocketError(errnoText("Sending failed", errno), errno);
    }
}

size_t TcpSocket::receive(uint8_t* data, size_t size) {
    if (size == 0) return 0;
    while (true) {
        waitFor(POLLIN, "Receiving");
        ssize_t got = ::recv(fd_, data, size, 0);
        if (got >= 0) return static_cast<size_t>(got);
        // Readiness can vanish before recv runs; the retry waits again with a new per-call limit
        // but the same deadline.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            throw SocketError(errnoText("Receiving failed", errno), errno);
    }
}

bool TcpSocket::idle() const {
    if (fd_ < 0) return false;
    // Readable means bytes are waiting or the peer has gone; either way the next reply could
    // not be told from what came before it.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Ends both directions but keeps the descriptor, so close is still needed afterwards.
void TcpSocket::shutdown() {
    if (!isOpen()) throw SocketError("Shutdown of a closed socket", EBADF);
    if (::shutdown(fd_, SHUT_RDWR) != 0) throw SocketError(errnoText("Shutdown failed", errno), errno);
}

void TcpSocket::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, such as the destructor's, do nothing rather than hit a reused
    // descriptor number.
    fd_ = -1;
}

}  // namespace hlapi
