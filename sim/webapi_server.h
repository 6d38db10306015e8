#pragma once
// The WEBAPI (HTTP or HTTPS) listener of one simulated master, on cpp-httplib: every request goes
// to the master's WebapiHandler, which answers it from the same unit state as IPAPI.
//
// Threads: start() returns once the listening thread runs; the library serves each connection on
// a thread of its pool; stop() joins them all.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "sim/master.h"
#include "sim/webapi_handler.h"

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

private:
    void handle(const httplib::Request& req, httplib::Response& res);

    Master& master_;
    WebapiHandler handler_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listenerDone_{true};
    std::string certPem_;
};

}  // namespace kvst::sim
