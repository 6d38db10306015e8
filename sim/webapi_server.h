#pragma once
// The WEBAPI (HTTP or HTTPS) side of one simulated master, on cpp-httplib: the "/userid"
// handshake, token checking, register, group, scan, address and account requests, units of the
// ring reached through the "/databus/N" prefix, all served from the same unit state as IPAPI.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sim/master.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kvst::sim {

class WebapiServer {
public:
    explicit WebapiServer(Master& master);
    ~WebapiServer();
    WebapiServer(const WebapiServer&) = delete;
    WebapiServer& operator=(const WebapiServer&) = delete;

    // Binds and serves; returns the bound port. Throws std::runtime_error naming address:port or
    // the certificate file at fault.
    uint16_t start(uint16_t port);
    void stop();
    std::string certificatePem() const { return certPem_; }

    // The token the device expects: 8 hex digits of uptime * 8 + userid, then the first 8 hex
    // digits of HMAC-SHA256 over those four bytes (big-endian) keyed with "user:password".
    static std::string expectedToken(uint32_t uptime, unsigned userid, const std::string& user,
                                     const std::string& password);

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    // The userid a valid Authorization header belongs to, or no value.
    std::optional<unsigned> checkToken(const std::string& header) const;

    Master& master_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listenerDone_{true};
    std::string certPem_;
};

// Form encoding of the replies and decoding of request bodies.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);
std::map<std::string, std::string> formDecode(const std::string& body);

}  // namespace kvst::sim
