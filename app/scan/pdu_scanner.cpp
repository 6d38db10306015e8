#include "app/scan/pdu_scanner.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <map>
#include <stdexcept>

#include "hlapi/clock.h"
#include "hlapi/communication/connection_params.h"
#include "hlapi/log.h"

namespace {

// Proxies from the environment (http_proxy, no_proxy), for this session only.
class EnvironmentProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        return systemProxyForQuery(query);
    }
};

void debug(const QString& text) {
    hlapi::logger().debug(text.toStdString());
}

// The probe set of one scan, on the worker thread: a queue of targets of which at most `permits`
// run at once (the semaphore), one HTTP session, and the abort of every running probe.
class ScanRun : public QObject {
public:
    ScanRun(PDUScanner& scanner, int timeoutMs, std::function<void()> done)
        : scanner_(scanner), timeoutMs_(timeoutMs), done_(std::move(done)) {
        session_.setProxyFactory(new EnvironmentProxyFactory);
        session_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        session_.setTransferTimeout(timeoutMs_);
    }

    void start() {
        fillPermits();
        finishIfDone();
    }

    // Every waiting and running probe ends empty, each reported.
    void cancel() {
        if (finished_ == scanner_.targets().size()) return;
        cancelled_ = true;
        while (next_ < scanner_.targets().size()) report(next_++, {});
        while (!running_.empty()) finishProbe(running_.begin()->first, {});
        finishIfDone();
    }

    bool cancelled() const { return cancelled_; }
    const std::vector<ScanHit>& hits() const { return hits_; }

private:
    void fillPermits() {
        while (!cancelled_ && next_ < scanner_.targets().size() &&
               static_cast<int>(running_.size()) < scanner_.n_connections()) {
            task_limiter(next_++);
        }
    }

    // A permit is held from here until finishProbe.
    void task_limiter(size_t index) {
        const ScanTarget& target = scanner_.targets()[index];
        try {
            running_[index] = target.protocol == ScanProtocol::WEBAPI ? webapiProbe(index, target)
                                                                      : ipapiProbe(index, target);
        } catch (const std::exception& failure) {
            hlapi::logger().error(std::string("Uncaught exception in task_limiter. ") + failure.what());
            report(index, {});
        }
    }

    // Releases the permit of a running probe, drops its objects and reports it; a probe that has
    // ended already is left alone (a time-out and an error may both arrive).
    void finishProbe(size_t index, const ScanHit& hit) {
        const auto it = running_.find(index);
        if (it == running_.end()) return;
        const std::function<void()> close = std::move(it->second);
        running_.erase(it);
        close();
        report(index, hit);
        fillPermits();
        finishIfDone();
    }

    void report(size_t, const ScanHit& hit) {
        ++finished_;
        if (hit.found) hits_.push_back(hit);
        emit scanner_.connection_done(hit);
    }

    void finishIfDone() {
        if (finished_ == scanner_.targets().size() && running_.empty() && !doneCalled_) {
            doneCalled_ = true;
            done_();
        }
    }

    std::function<void()> webapiProbe(size_t index, const ScanTarget& target) {
        const auto given = hlapi::ConnectionParams::read(target.params);
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(target.address);  // IPv6 in brackets
        url.setPort(given.webapi_port.value_or(PDUScanner::WEBAPI_PORT));
        url.setPath(QStringLiteral("/userid"));
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QStringLiteral("application/x-www-form-urlencoded"));
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        const QString user = QString::fromStdString(given.webapi_user.value_or(PDUScanner::DEFAULT_USER));
        QNetworkReply* reply = session_.post(request, "user=" + QUrl::toPercentEncoding(user));
        const QString where = url.toString();
        connect(reply, &QNetworkReply::readyRead, reply, [reply] {
            if (reply->bytesAvailable() > PDUScanner::MAX_REPLY_BYTES) reply->abort();
        });
        connect(reply, &QNetworkReply::finished, this, [this, index, reply, where, target] {
            finishProbe(index, webapiVerdict(*reply, where, target));
        });
        return [this, reply] {
            disconnect(reply, nullptr, this, nullptr);
            reply->abort();
            reply->deleteLater();
        };
    }

    ScanHit webapiVerdict(QNetworkReply& reply, const QString& where, const ScanTarget& target) {
        if (reply.error() != QNetworkReply::NoError) {
            debug(QStringLiteral("WEBAPI denied at %1, %2").arg(where, reply.errorString()));
            return {};
        }
        const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray text = reply.readAll();
        if (status != 200 || !text.contains("userid") || !text.contains("time")) {
            debug(QStringLiteral("WEBAPI denied at %1, status %2 without a user id").arg(where).arg(status));
            return {};
        }
        debug(QStringLiteral("WEBAPI accepted at %1").arg(where));
        return {true, ScanProtocol::WEBAPI, target.address};
    }

    std::function<void()> ipapiProbe(size_t index, const ScanTarget& target) {
        auto* socket = new QTcpSocket(this);
        socket->setProxy(QNetworkProxy::NoProxy);
        auto* limit = new QTimer(socket);
        limit->setSingleShot(true);
        const QString address = target.address;
        connect(socket, &QTcpSocket::connected, this, [this, index, address] {
            finishProbe(index, {true, ScanProtocol::IPAPI, address});
        });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this, index, socket, address] {
            debug(QStringLiteral("IPAPI denied at %1, %2").arg(address, socket->errorString()));
            finishProbe(index, {});
        });
        connect(limit, &QTimer::timeout, this, [this, index, address] {
            debug(QStringLiteral("IPAPI denied at %1, no connection within %2 s")
                      .arg(address)
                      .arg(scanner_.timeout()));
            finishProbe(index, {});
        });
        limit->start(timeoutMs_);
        socket->connectToHost(address, PDUScanner::IPAPI_PORT);
        return [this, socket] {
            disconnect(socket, nullptr, this, nullptr);
            socket->abort();
            socket->deleteLater();
        };
    }

    PDUScanner& scanner_;
    const int timeoutMs_;
    const std::function<void()> done_;
    QNetworkAccessManager session_;
    size_t next_ = 0;
    size_t finished_ = 0;
    bool cancelled_ = false;
    bool doneCalled_ = false;
    std::map<size_t, std::function<void()>> running_;  // index -> closes the probe
    std::vector<ScanHit> hits_;
};

}  // namespace

PDUScanner::PDUScanner(std::vector<ScanTarget> targets, ScanCredentials credentials, int n_connections,
                       int timeout, QObject* parent)
    : QThread(parent),
      targets_(std::move(targets)),
      credentials_(std::move(credentials)),
      n_connections_(std::max(1, n_connections)),
      timeout_(timeout) {
    qRegisterMetaType<ScanHit>();
}

PDUScanner::~PDUScanner() {
    cancel_scan();
    wait();
}

void PDUScanner::cancel_scan() {
    std::lock_guard lock(runMutex_);
    cancelRequested_ = true;
    if (running_ == nullptr) return;
    auto* run = static_cast<ScanRun*>(running_);
    // Posted: the probes belong to the worker's loop. Dropped if the run ends first.
    QMetaObject::invokeMethod(
        run, [run] { run->cancel(); }, Qt::QueuedConnection);
}

void PDUScanner::run() {
    results_.clear();
    try {
        QEventLoop loop;
        const int timeoutMs = static_cast<int>(std::min(hlapi::sysclock().real(timeout_) * 1000.0, 2.0e9));
        ScanRun scan(*this, std::max(1, timeoutMs), [&loop] { loop.quit(); });
        {
            std::lock_guard lock(runMutex_);
            running_ = &scan;
        }
        QTimer::singleShot(0, &scan, [&] {
            if (cancelRequested_) scan.cancel();
            scan.start();
        });
        loop.exec();
        {
            std::lock_guard lock(runMutex_);
            running_ = nullptr;
        }
        if (scan.cancelled()) {
            hlapi::logger().info("Cancelled networkscan.");
            outcome_ = Outcome::Cancelled;
            return;
        }
        results_ = scan.hits();
        outcome_ = Outcome::Completed;
    } catch (const std::exception& failure) {
        std::lock_guard lock(runMutex_);
        running_ = nullptr;
        hlapi::logger().error(std::string("Awaiting task caught exception. ") + failure.what());
        results_.clear();
        outcome_ = Outcome::Failed;
    }
}
