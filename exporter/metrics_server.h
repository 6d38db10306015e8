#pragma once
// The HTTP side of kvst-exporter, on cpp-httplib (TLS through OpenSSL): GET /metrics answers the
// poller's last snapshot in the Prometheus text format at once, GET / a small page naming the
// endpoints. With a web configuration it serves HTTPS and asks every request for a user of
// basic_auth_users.
//
// Threads: cpp-httplib's pool serves the requests; each takes the snapshot pointer (one short
// lock in the poller) and sends its text. bind() on the caller's thread, serve() on a thread of
// its own, stop() from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "exporter/snapshot.h"
#include "exporter/web_config.h"

namespace httplib {
class Server;
}

namespace kvst::exporter {

// --listen: "ADDRESS:PORT", "[IPv6]:PORT", or ":PORT" for every address of the machine.
struct ListenAddress {
    std::string host;
    int port = 0;
    std::string text() const;  // as given back in messages: 127.0.0.1:9784, [::1]:9784
};
inline constexpr const char* DEFAULT_LISTEN = "127.0.0.1:9784";
// No value, with a fault naming the text, for anything else or a port outside 1 to 65535 (0 is
// taken too: the system then picks one, which boundPort() tells).
std::optional<ListenAddress> parseListenAddress(const std::string& text, std::string* fault);

class MetricsServer {
public:
    using SnapshotSource = std::function<SnapshotPtr()>;

    // Throws std::runtime_error naming the file when the certificate or key cannot be used.
    MetricsServer(WebConfig web, SnapshotSource source);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds the address; false, with a fault naming it, when it cannot be bound.
    bool bind(const ListenAddress& address, std::string* fault);
    int boundPort() const { return port_; }
    // Serves until stop(); blocks.
    void serve();
    void stop();

    // The age part of /metrics for a snapshot (hlapi clock), sent after the snapshot's text.
    static std::string ageText(const Snapshot& snapshot);

private:
    void routes();

    WebConfig web_;
    SnapshotSource source_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
};

}  // namespace kvst::exporter
