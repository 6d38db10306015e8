#pragma once
// The worker of the network scan dialog: probes every target on its protocol from a thread of
// its own, with at most n_connections probes at a time, and keeps the (protocol, address) pairs
// that answered.
//   WEBAPI probe: HTTP POST "http://<address>:<webapi_port>/userid" with the form field
//     user=<webapi_user>; found when the reply status is 200 and its text holds "userid" and
//     "time". Proxies come from the environment (http_proxy, no_proxy).
//   IPAPI probe: a TCP connection to port 7783; found when it opens. Nothing is sent.
// Each probe waits at most `timeout` seconds (nominal seconds of the library clock) for the
// connection and for every part of the reply. A probe never fails the scan: anything but an
// answer counts as no device found.
//
// Threads: run() owns an event loop on the worker thread; every probe, the HTTP session and the
// sockets live on it. connection_done is emitted on the worker thread (queued to receivers on
// other threads), once per target. cancel_scan() may be called from any thread: it posts the
// cancel into the worker's loop. results() and outcome() are read after the thread has finished
// (the thread's end orders them). The lock guards only the hand-over of the running probe set.
#include <QThread>

#include <atomic>
#include <mutex>
#include <vector>

#include "app/scan/scan_targets.h"

class QObject;

class PDUScanner : public QThread {
    Q_OBJECT
public:
    static constexpr int WEBAPI_PORT = 80;
    static constexpr int IPAPI_PORT = 7783;
    static constexpr const char* DEFAULT_USER = "super";
    // A "/userid" reply is a few dozen bytes; a peer that sends more than this is no unit, and
    // the probe stops reading it rather than holding an endless body in memory.
    static constexpr qint64 MAX_REPLY_BYTES = 64 * 1024;

    // How the worker ended.
    enum class Outcome { NotRun, Completed, Cancelled, Failed };

    PDUScanner(std::vector<ScanTarget> targets, ScanCredentials credentials, int n_connections, int timeout,
               QObject* parent = nullptr);
    // Cancels a scan still running and waits for the thread.
    ~PDUScanner() override;

    const std::vector<ScanTarget>& targets() const { return targets_; }
    const ScanCredentials& credentials() const { return credentials_; }
    int n_connections() const { return n_connections_; }
    int timeout() const { return timeout_; }

    // Cancels every waiting and running probe (each still reports through connection_done) and
    // ends the scan with no results. A request made before the probes start is kept for them;
    // after the scan it does nothing.
    void cancel_scan();

    // The pairs that answered, in the order they answered; empty unless the outcome is Completed.
    // The run stores its outcome last: reading it first orders the results before the reader.
    const std::vector<ScanHit>& results() const {
        (void)outcome_.load(std::memory_order_acquire);
        return results_;
    }
    Outcome outcome() const { return outcome_.load(std::memory_order_acquire); }

signals:
    // Once per finished target: the hit, or an empty one (found false) when nothing answered.
    void connection_done(const ScanHit& hit);

protected:
    void run() override;

private:
    const std::vector<ScanTarget> targets_;
    const ScanCredentials credentials_;
    const int n_connections_;
    const int timeout_;

    std::mutex runMutex_;
    QObject* running_ = nullptr;  // the probe set while it runs
    std::atomic<bool> cancelRequested_{false};

    std::vector<ScanHit> results_;
    std::atomic<Outcome> outcome_{Outcome::NotRun};
};
