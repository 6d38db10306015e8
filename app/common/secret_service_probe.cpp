/*
 * Asks the session bus, one question at a time, whether a credential service answers. ProbeRun
 * first fetches the names the bus can start, then goes through the candidates: has the name an
 * owner, or can it be started, and does the service reply. The first reply ends the run with
 * success, while failures are collected as reasons for the final message. Each step starts from
 * the answer of the one before, so the calling thread must keep running events.
 */
#include "app/common/secret_service_probe.h"

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "hlapi/clock.h"

namespace {

// One service and a question that only the running service itself answers (the bus daemon and
// libdbus answer some standard ones, Peer.Ping, on a hung service's behalf).
struct Candidate {
    QString busName;
    QString path;
    QString interface;
    QString method;
    QVariantList arguments;
};

Candidate secretService(const QString& busName) {
    return {busName,
            QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"),
            {QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Collections")}};
}

// KDE's wallet daemons serve their interface under /modules/<daemon>.
Candidate walletDaemon(const QString& daemon) {
    return {QStringLiteral("org.kde.") + daemon,
            QStringLiteral("/modules/") + daemon,
            QStringLiteral("org.kde.KWallet"),
            QStringLiteral("isEnabled"),
            {}};
}

Candidate busDaemon(const QString& method, const QVariantList& arguments = {}) {
    return {QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), method, arguments};
}

// Time-outs are nominal seconds, so they shrink with a scaled test clock but never below 1 ms. On
// an unscaled clock, 3 seconds give 3000.
int milliseconds(double nominalSeconds) {
    return std::max(1, static_cast<int>(std::lround(hlapi::sysclock().real(nominalSeconds) * 1000)));
}

// One run of the probe: each answer asks the next question; it deletes itself when done.
class ProbeRun : public QObject {
public:
    ProbeRun(std::vector<Candidate> candidates, std::function<void(std::optional<QString>)> done)
        : bus_(QDBusConnection::sessionBus()), candidates_(std::move(candidates)), done_(std::move(done)) {}

    void start() {
        // Without a bus, done runs before start returns, so the caller must not hold a lock that
        // done takes.
        if (!bus_.isConnected())
            return finish(
                QStringLiteral("there is no D-Bus session bus (%1)").arg(bus_.lastError().message()));
        ask(busDaemon(QStringLiteral("ListActivatableNames")), SecretServiceProbe::ANSWER_TIMEOUT,
            [this](const QDBusMessage& names) {
                activatable_ = names.arguments().value(0).toStringList();
                next();
            });
    }

private:
    void next() {
        // A candidate that is neither running nor startable leaves no reason. If that holds for
        // all of them, the message names the first candidate.
        if (index_ == candidates_.size()) {
            if (reasons_.isEmpty())
                reasons_ << QStringLiteral("nothing on the D-Bus session bus provides %1")
                                .arg(candidates_.front().busName);
            return finish(reasons_.join(QStringLiteral("; ")));
        }
        // Copied, as the callbacks need it after index_ has moved on.
        const Candidate candidate = candidates_[index_++];
        ask(busDaemon(QStringLiteral("NameHasOwner"), {candidate.busName}),
            SecretServiceProbe::ANSWER_TIMEOUT, [this, candidate](const QDBusMessage& owner) {
                const bool owned =
                    owner.type() == QDBusMessage::ReplyMessage && owner.arguments().value(0).toBool();
                // An error in place of the owner answer counts as not owned, and the list of
                // startable names then decides.
                if (!owned && !activatable_.contains(candidate.busName)) return next();
                // The question itself makes the bus start a service that is not running, so that
                // case gets the longer time-out.
                const double timeout =
                    owned ? SecretServiceProbe::ANSWER_TIMEOUT : SecretServiceProbe::ACTIVATION_TIMEOUT;
                ask(candidate, timeout, [this, candidate](const QDBusMessage& answer) {
                    if (answer.type() == QDBusMessage::ReplyMessage) return finish(std::nullopt);
                    reasons_ << QStringLiteral("%1 did not answer (%2)")
                                    .arg(candidate.busName, answer.errorMessage());
                    next();
                });
            });
    }

    template <class Then>
    void ask(const Candidate& c, double timeout, Then then) {
        QDBusMessage call = QDBusMessage::createMethodCall(c.busName, c.path, c.interface, c.method);
        call.setArguments(c.arguments);
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, milliseconds(timeout)), this);
        // A time-out also arrives here, as an error message, so then runs for failures as well and
        // the chain goes on.
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, then] {
            watcher->deleteLater();
            then(watcher->reply());
        });
    }

    // Ends the run: callers return straight after it, so done is called once. Deletion waits for
    // the event loop because finish may run inside one of this object's own callbacks.
    void finish(std::optional<QString> problem) {
        done_(std::move(problem));
        deleteLater();
    }

    QDBusConnection bus_;
    std::vector<Candidate> candidates_;
    std::function<void(std::optional<QString>)> done_;
    size_t index_ = 0;
    QStringList activatable_;
    QStringList reasons_;
};

}  // namespace

void SecretServiceProbe::start(const QString& busName, std::function<void(std::optional<QString>)> done) {
    std::vector<Candidate> candidates{
        secretService(busName.isEmpty() ? QString::fromLatin1(SECRET_SERVICE) : busName)};
    // A name given by the caller is looked for alone, without the KDE daemons as a second choice.
    if (busName.isEmpty()) {
        for (const char* daemon : {"kwalletd6", "kwalletd5", "kwalletd"})
            candidates.push_back(walletDaemon(QString::fromLatin1(daemon)));
    }
    (new ProbeRun(std::move(candidates), std::move(done)))->start();
}

#else

// Here done runs before start returns; CredentialStore::startProbe has released its mutex by then,
// which probeAnswered takes again.
void SecretServiceProbe::start(const QString&, std::function<void(std::optional<QString>)> done) {
    done(std::nullopt);
}

#endif
