#pragma once
// The library's own address scanner: finds the addresses of one IPv4 range written with "*" for
// one number (10.1.2.*), or checks one single address, by probing each over both protocols at
// once: a WEBAPI "/userid" request (plain HTTP on the given port, then HTTPS on 443) and an IPAPI
// session with the given key. The command line turns its wildcard targets into addresses with it.
//
// A range or list is first swept: one thread connects to the probe ports of every address at
// once (ConnectSweep), so that a silent address costs one connect time-out in parallel with all
// the others. Only the addresses that accepted a connection are then probed.
//
// Threads: the sweep thread and `threads` scan threads, which take addresses from one queue as
// the sweep settles them; each probes an answering address with two short-lived threads. All are
// watched by `progress`. The queue has its own lock. The result list is guarded by a lock; the
// check that an address is not yet listed and its append are one critical section.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hlapi/config_provider.h"
#include "hlapi/progress_manager.h"
#include "hlapi/secret.h"

namespace hlapi {

class NetworkScanner {
public:
    // Seconds per WEBAPI probe request when no configuration is given.
    static constexpr double DEFAULT_WEBAPI_TIMEOUT = 5;
    // Addresses a range stands for: its "*" takes the values 0 to 254.
    static constexpr int RANGE_SIZE = 255;

    // config may be null (library defaults). ipapi_key: without one the IPAPI probe is left out;
    // dontUse: protocol names ("IPAPI", "WEBAPI") not to probe.
    NetworkScanner(const ConfigProvider* config, std::string input, int http_port, std::string webapi_user,
                   std::optional<Secret> ipapi_key = std::nullopt, std::vector<std::string> dontUse = {});
    // A scanner of a list of single addresses (a subnet or a list written out), scanned as a
    // range is: queued in the order given and probed by the scan threads. `input` is the list
    // joined by ","; it is accepted when it is not empty and every entry is an IPv4 or IPv6
    // address without "*". `mode` is the mode of the first entry.
    NetworkScanner(const ConfigProvider* config, std::vector<std::string> addresses, int http_port,
                   std::string webapi_user, std::optional<Secret> ipapi_key = std::nullopt,
                   std::vector<std::string> dontUse = {});
    // Aborts a scan still running and joins every thread.
    ~NetworkScanner();
    NetworkScanner(const NetworkScanner&) = delete;
    NetworkScanner& operator=(const NetworkScanner&) = delete;

    const ConfigProvider* const hlapi;
    const std::string input;
    // "IPv4" or "IPv6" for the input with every "*" read as "0"; unset for anything else.
    const std::optional<std::string> mode;
    const int threads;
    const int http_port;
    const std::string webapi_user;
    const std::optional<Secret> ipapi_key;
    const std::vector<std::string> dontUse;
    // At most one "*", an address once "*" is read as "0", and no "*" in an IPv6 address
    // (ranges of IPv6 addresses are not scanned).
    const bool inputAccepted;
    // name "NetworkScanner", no explicit finish.
    const std::shared_ptr<ProgressManager> progress;

    // A range: starts the scan threads and returns at once (poll `progress`). A single address:
    // probes it on this thread and returns with the tracker done. A refused input: no result,
    // the tracker aborted.
    void startScan();
    // Empties the address queue and aborts the tracker; any thread may call it.
    void abortScan();
    // The addresses that answered, each once, in the order they answered; no value before a
    // scan and after the scan of a refused input.
    std::optional<std::vector<std::string>> getResult() const;
    // The protocols ("IPAPI", "WEBAPI") that answered at an address, in the order they answered;
    // empty for an address that did not answer. The probe that did not answer first ends by
    // itself: complete once the tracker's threads are closed.
    std::vector<std::string> protocolsOf(const std::string& address) const;

    // Probes one address over both protocols (leaving out those in dontUse) and waits until it
    // answered or both probes are over. Throws std::system_error when a probe thread cannot be
    // started.
    void pollHost(const std::string& address);

private:
    // An address of the range or list: not yet settled by the sweep, accepting a connection, or
    // not.
    struct Slot {
        enum class State { Pending, Answered, Silent };
        std::string address;
        State state = State::Pending;
        bool taken = false;
    };

    // Queues the addresses and starts the sweep and `count` scan threads.
    void startSweep(const std::vector<std::string>& addresses, int count, const std::string& what);
    void sweepThread();
    void scanThread();
    // The next address for a scan thread: the first untaken one once the sweep settled it, or
    // meanwhile any answering one further on; waits while there is neither. No value when the
    // tracker stopped or nothing is left.
    std::optional<Slot> nextAddress();
    std::optional<size_t> pickLocked() const;
    void settled(size_t index, bool answered);
    std::vector<uint16_t> probePorts() const;
    double connectTimeout() const;
    void webapiProbe(const std::string& address);
    void ipapiProbe(const std::string& address);
    void found(const std::string& address, const char* protocol);
    bool listedLocked(const std::string& address) const;
    bool uses(const std::string& protocol) const;
    bool stopped() const;
    double webapiTimeout() const;

    // The addresses of a list scanner; empty for one made from a text input.
    const std::vector<std::string> addresses_;

    mutable std::mutex resultMutex_;
    std::optional<std::vector<std::string>> result_;
    // address -> protocols that answered there; guarded by resultMutex_.
    std::map<std::string, std::vector<std::string>> protocols_;
    // Told when an address is found and when a probe thread ends (pollHost waits on it).
    std::condition_variable probeChanged_;

    std::mutex queueMutex_;
    std::vector<Slot> queue_;
    bool sweepOver_ = false;
    std::condition_variable queueChanged_;
};

}  // namespace hlapi
