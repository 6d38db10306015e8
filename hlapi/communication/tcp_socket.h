#pragma once
// A TCP connection owned by one object: closed when the object goes. Connects within a time
// limit (non-blocking connect and poll) and applies one time limit to every later send and
// receive, and optionally a deadline that bounds all of them together (a peer that trickles
// bytes restarts the per-call limit with every byte, never the deadline). Time limits are real
// seconds; callers convert nominal ones through the clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace hlapi {

enum class AddressFamily { IPv4, IPv6 };

// A failed socket call; code() is the errno value (0 when there is none).
class SocketError : public std::runtime_error {
public:
    SocketError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// A connect, send or receive that did not complete within its time limit.
class SocketTimeout : public SocketError {
public:
    explicit SocketTimeout(const std::string& message) : SocketError(message, 0) {}
};

class TcpSocket {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // A new socket of the family with TCP_NODELAY and SO_REUSEADDR, connected to the numeric
    // address and port. Throws SocketTimeout or SocketError; nothing stays open on failure.
    static TcpSocket connect(AddressFamily family, const std::string& address, uint16_t port,
                             double connectTimeout);

    bool isOpen() const { return fd_ >= 0; }
    // Time limit for each later send and receive; <= 0 waits without limit.
    void setTimeout(double seconds) { timeout_ = seconds; }
    double timeout() const { return timeout_; }
    // A point in time after which every send and receive fails with SocketTimeout, whatever the
    // per-call limit says; no value removes it.
    void setDeadline(std::optional<Deadline> deadline) { deadline_ = deadline; }
    std::optional<Deadline> deadline() const { return deadline_; }

    // Sends some of the bytes; returns how many went (0 only when size is 0).
    size_t send(const uint8_t* data, size_t size);
    // Receives up to size bytes; returns 0 when the peer has closed the connection.
    size_t receive(uint8_t* data, size_t size);

    // Whether the connection is open, holds no bytes nobody asked for, and the peer has not
    // closed or reset it: fit to carry the next request. Does not wait.
    bool idle() const;

    // shutdown(SHUT_RDWR); throws SocketError carrying errno on failure.
    void shutdown();
    // Closes and forgets the descriptor (never throws).
    void close() noexcept;

private:
    explicit TcpSocket(int fd) : fd_(fd) {}
    // Waits until the descriptor is ready for the events or the time limit passes.
    void waitFor(short events, const char* what);

    int fd_ = -1;
    double timeout_ = 0;
    std::optional<Deadline> deadline_;
};

}  // namespace hlapi
