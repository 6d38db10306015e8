#pragma once
// The IPAPI listener of one simulated master: accepts TCP connections, takes request messages
// apart with the device-side codec, answers for the addressed unit of the ring, and applies the
// master's fault switches to the answers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/faults.h"
#include "sim/master.h"

namespace kvst::sim {

class IpapiServer {
public:
    explicit IpapiServer(Master& master);
    ~IpapiServer();
    IpapiServer(const IpapiServer&) = delete;
    IpapiServer& operator=(const IpapiServer&) = delete;

    // Binds and listens; returns the bound port. Throws std::runtime_error naming address:port.
    uint16_t start(uint16_t port);
    void stop();

    // The reply frames the ring gives to one request (empty: no answer). Public for unit tests.
    std::vector<Bytes> answer(const ReceivedFrame& request, const IpapiFaults& faults);

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(Connection& connection, size_t number);
    // Sends the reply messages of one request; false when the connection must close.
    bool sendReplies(int fd, const std::vector<Bytes>& replyFrames, const IpapiFaults& f);
    // Sends one reply message with the byte-level faults; false when the connection must close.
    bool sendReply(int fd, const Bytes& frame, const IpapiFaults& faults);
    bool sendAll(int fd, const uint8_t* data, size_t size);
    void reap(bool all);
    static bool isFirmwareBlock(const ReceivedFrame& r);
    void abort(Connection& connection);
    std::vector<Bytes> everyUnitAnswers(uint8_t command,
                                        const std::function<Bytes(const UnitState&)>& payload);

    Master& master_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex connectionsMutex_;
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace kvst::sim
