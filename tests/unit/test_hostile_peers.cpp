// Peers that misbehave on purpose, written here as small socket servers: an IPAPI device that
// trickles its reply one byte at a time (each byte well within the time-out, the whole reply
// never), HTTP devices with an endless body, and replies of hundreds of thousands of fields.
// Every exchange must end, failed or decoded, within its own limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/communication/device_http.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/config_defaults.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/network_scanner.h"

using namespace hlapi;

namespace {

// This file's loopback range.
const char* const ADDRESS = "127.0.91.1";
const std::string KEY = "0123456789abcdef";

// A server on ADDRESS (a port of its own) that hands every connection to `serve` on a thread of
// its own; `serve` returns when it is done or when stopping() turns true.
class Peer {
public:
    using Serve = std::function<void(int fd, Peer& peer)>;

    explicit Peer(Serve serve) : serve_(std::move(serve)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, ADDRESS, &addr.sin_addr);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("cannot listen on " + std::string(ADDRESS));
        socklen_t length = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Peer() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listener_);
    }

    uint16_t port() const { return port_; }
    bool stopping() const { return stop_; }
    // Bytes the peer sent over all connections.
    size_t sent() const { return sent_; }

    // Sends everything; false once the client has gone.
    bool send(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
            sent_ += static_cast<size_t>(n);
        }
        return true;
    }

    // Sends the bytes one at a time, `interval` nominal seconds apart, until all went, the client
    // has gone or the peer stops.
    void trickle(int fd, const std::string& bytes, double interval) {
        for (char c : bytes) {
            if (stopping() || !send(fd, std::string(1, c))) return;
            sysclock().sleep(interval);
        }
    }

    // The request head up to the blank line, and as much body as Content-Length says.
    static std::string readRequest(int fd) {
        std::string request;
        char chunk[4096];
        size_t headEnd = std::string::npos;
        size_t wanted = 0;
        while (true) {
            if (headEnd == std::string::npos) {
                headEnd = request.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    const auto at = request.find("Content-Length: ");
                    if (at != std::string::npos && at < headEnd) wanted = std::stoul(request.substr(at + 16));
                }
            }
            if (headEnd != std::string::npos && request.size() >= headEnd + 4 + wanted) return request;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return request;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return request;
            request.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            connections_.emplace_back([this, fd] {
                serve_(fd, *this);
                ::close(fd);
            });
        }
    }

    Serve serve_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

class PeerConfig : public ConfigProvider {
public:
    explicit PeerConfig(uint16_t port, double webapiTimeout = 60)
        : port_(port), webapiTimeout_(webapiTimeout) {}
    Value getConfig(const std::string& key) const override {
        if (key == "ipapi_port") return port_;
        if (key == "ipapi_timeout") return TIMEOUT;
        if (key == "webapi_timeout") return webapiTimeout_;
        if (key == "scan_timeout") return webapiTimeout_;
        if (!HLAPI_DEFAULT_CONFIG().contains(key))
            throw std::invalid_argument("Unknown KVST configuration key.");
        return HLAPI_DEFAULT_CONFIG().at(key);
    }
    Value getConfig() const override { return Value::object(); }
    bool writeConfig(const Value&) override { return false; }

    static constexpr double TIMEOUT = 5;  // nominal seconds per IPAPI reply

private:
    uint16_t port_;
    double webapiTimeout_;
};

// Far beyond what an exchange bounded by its time-outs takes, far below what the trickles last.
constexpr double BOUND = 40 * PeerConfig::TIMEOUT;
// A byte every nominal second: every single receive is well within the time-out.
constexpr double TRICKLE = 1;
// The trickles end after this many bytes (so that a client without an overall deadline fails
// this test in minutes instead of hanging it).
constexpr size_t TRICKLE_BYTES = 2000;

std::string header(uint16_t blockLength) {
    return std::string("KAPI") + static_cast<char>(blockLength >> 8) + static_cast<char>(blockLength & 0xFF);
}

}  // namespace

// A reply whose header promises 65535 bytes that then come one per second, bytes with no magic
// at all, and a magic that arrives a byte at a time: each ends as a failed exchange within the
// reply's time-out, the session test and a later read alike.
TEST(HostileIpapiPeer, ATrickledReplyFailsWithinItsTimeOut) {
    ScopedClockScale scale(0.02);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"long block", header(0xFFFF) + std::string(TRICKLE_BYTES, 'x')},
        {"noise without a magic", std::string(TRICKLE_BYTES, 'x')},
        {"magic and noise", std::string(TRICKLE_BYTES / 8, 'x') + "KAPI" + std::string(TRICKLE_BYTES, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer([&](int fd, Peer& p) { p.trickle(fd, c.bytes, TRICKLE); });
        PeerConfig config(peer.port());
        double started = sysclock().now();
        IPAPIProtocol protocol(&config, ADDRESS, Value{{"ipapi_key", KEY}});
        EXPECT_FALSE(protocol.conn);
        EXPECT_LT(sysclock().now() - started, BOUND);

        started = sysclock().now();
        EXPECT_TRUE(protocol.readRegister(*RegisterHelper::registerLookup("stdvnm"), 1).isFailed());
        EXPECT_LT(sysclock().now() - started, BOUND);
    }
}

// A broadcast whose answers never fall silent (a byte every second, each within the silence
// time) still ends: after at most BROADCAST_SPAN_FACTOR silence times.
TEST(HostileIpapiPeer, ABroadcastThatNeverFallsSilentEnds) {
    ScopedClockScale scale(0.02);
    Peer peer([](int fd, Peer& p) { p.trickle(fd, std::string(TRICKLE_BYTES, 'x'), TRICKLE); });
    PeerConfig config(peer.port());
    IPAPIProtocol protocol(&config, ADDRESS, Value{{"ipapi_key", KEY}});
    auto scope = protocol.enter();
    Frame scan;
    scan.set(FieldKind::COMMAND, CMD_BRSCAN);
    scan.Fields = ScanFields;
    const double silence = 3;
    const double started = sysclock().now();
    EXPECT_TRUE(protocol.broadcast_frame(scan, silence).empty());
    const double took = sysclock().now() - started;
    EXPECT_GE(took, silence);
    EXPECT_LT(took, BOUND);
    EXPECT_TRUE(protocol.isOpen());
}

namespace {

std::string httpHead(const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n" + extra + "\r\n";
}

// An endless body: field after field as fast as the client takes them.
void endlessBody(int fd, Peer& p, const std::string& extraHeader) {
    Peer::readRequest(fd);
    if (!p.send(fd, httpHead(extraHeader))) return;
    const std::string chunk = [] {
        std::string fields;
        for (int i = 0; i < 4096; ++i) fields += "f=1&";
        return fields;
    }();
    while (!p.stopping() && p.send(fd, chunk)) {
    }
}

}  // namespace

// The handshake of a device whose reply never ends, told by the connection's end or by a length
// far above the limit: the client gives up once the limit is passed, long before its time-out,
// having taken little more than the limit from the socket.
TEST(HostileHttpPeer, AnEndlessBodyIsCutAtTheSizeLimit) {
    for (const std::string extra : {"", "Content-Length: 100000000000\r\n"}) {
        SCOPED_TRACE(extra);
        Peer peer([&](int fd, Peer& p) { endlessBody(fd, p, extra); });
        PeerConfig config(0, 300);
        WEBAPIProtocol client(&config, ADDRESS,
                              Value{{"webapi_port", peer.port()}, {"webapi_user", "admin"}});
        EXPECT_FALSE(client.conn);
        // What the socket buffers hold beside the limit is all the peer got rid of.
        EXPECT_LT(peer.sent(), 8 * device_http::MAX_REPLY_BYTES);
    }
}

// The scan probe shares the limit: an endless body is no device.
TEST(HostileHttpPeer, TheScanProbeCutsAnEndlessBodyToo) {
    Peer peer([](int fd, Peer& p) { endlessBody(fd, p, ""); });
    PeerConfig config(0, 300);
    NetworkScanner scanner(&config, ADDRESS, peer.port(), "admin", std::nullopt, {"IPAPI"});
    scanner.startScan();
    EXPECT_TRUE(scanner.progress->isDone());
    EXPECT_EQ(scanner.getResult(), std::vector<std::string>{});
    EXPECT_LT(peer.sent(), 8 * device_http::MAX_REPLY_BYTES);
}

namespace {

// A device whose handshake reply carries `padding` extra fields and whose ring scan reply names
// `units` units, each field once.
void crowdedDevice(int fd, Peer& p, int padding, int units) {
    const std::string request = Peer::readRequest(fd);
    std::string body;
    if (request.rfind("POST /userid", 0) == 0) {
        body = "userid=1&time=1000";
        for (int i = 0; i < padding; ++i) body += "&p" + std::to_string(i);
    } else if (request.rfind("POST /scan", 0) == 0) {
        body = "scan_total=" + std::to_string(units);
        for (int i = 1; i <= units; ++i) {
            const std::string n = std::to_string(i);
            body += "&scan_addr_" + n + "=" + n + "&scan_hwid_" + n + "=1-2-" + n;
        }
    }
    p.send(fd, httpHead("Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
}

}  // namespace

// 300 000 fields in a handshake reply and a ring scan reply of 150 000 units (300 000 fields):
// both are decoded and used, in time proportional to their size (a search per field would take
// hours here).
TEST(HostileHttpPeer, RepliesOfThreeHundredThousandFieldsAreDecoded) {
    constexpr int FIELDS = 300000;
    Peer peer([](int fd, Peer& p) { crowdedDevice(fd, p, FIELDS, FIELDS / 2); });
    PeerConfig config(0, 300);
    const Value params{{"webapi_port", peer.port()}, {"webapi_user", "admin"}, {"dontUse", {"IPAPI"}}};
    Communicator communicator(&config, ADDRESS, params);
    ASSERT_NE(communicator.webapi(), nullptr);
    ASSERT_TRUE(communicator.webapi()->sync);
    EXPECT_EQ(communicator.webapi()->sync->userid, 1u);

    const CommResult ring = communicator.scan();
    ASSERT_TRUE(ring.ok());
    ASSERT_EQ(ring.value.size(), static_cast<size_t>(FIELDS / 2));
    EXPECT_EQ(ring.value.front(), 1);
    EXPECT_EQ(ring.value.back(), FIELDS / 2);
}

// The same decoding for a register read: 300 000 channels of one register come back as one
// sequence in channel order.
TEST(HostileHttpPeer, AReadOfThreeHundredThousandChannelsIsSorted) {
    constexpr int FIELDS = 300000;
    std::string body;
    for (int i = FIELDS; i >= 1; --i)
        body += (body.empty() ? "" : "&") + ("stomcm_" + std::to_string(i)) + "=1.5";
    ASSERT_LT(body.size(), device_http::MAX_REPLY_BYTES);
    const auto fields = formDecode(body);
    ASSERT_TRUE(fields);
    const Value values =
        WEBAPIProtocol::_dictChannelSort(*fields, {*RegisterHelper::registerLookup("stomcm")});
    ASSERT_EQ(values["stomcm"].size(), static_cast<size_t>(FIELDS));
    EXPECT_EQ(values["stomcm"][0], 1.5);
}
