#include "app/common/credential_store.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <QThread>

#include <qt5keychain/keychain.h>

#include <atomic>

#include "app/common/gui_wait.h"
#include "app/common/secret_service_probe.h"
#include "hlapi/log.h"

namespace {

// Nominal seconds between looks at a probe that has not answered yet.
constexpr double PROBE_POLL = 0.02;

const QString NOTICE = QStringLiteral(
    "KVST found no credential store on this system, so the passwords and RC4 keys of scan presets "
    "will not be remembered: type them in for each scan.\n\nDetails: %1.");

// What is known of the store. A new probe (another service asked for by a test) counts anew:
// the answer of an older one is dropped by its generation.
struct Availability {
    QMutex mutex;
    QString probeService;
    int generation = 0;
    bool started = false;
    std::atomic<bool> known{false};
    bool usable = false;
    QString reason;
    bool noticeTaken = false;
};

Availability& availability() {
    static Availability a;
    return a;
}

void probeAnswered(int generation, const std::optional<QString>& problem) {
    Availability& a = availability();
    QMutexLocker lock(&a.mutex);
    if (generation != a.generation) return;
    a.usable = !problem;
    a.reason = problem.value_or(QString());
    a.known = true;
    if (problem)
        hlapi::logger().warning("No credential store: " + problem->toStdString() +
                                "; the passwords and RC4 keys of scan presets will not be remembered.");
}

// Why a call fails at once; empty when the store is there.
QString unavailableReason() {
    if (CredentialStore::available()) return QString();
    QMutexLocker lock(&availability().mutex);
    return QStringLiteral("No credential store: ") + availability().reason;
}

struct ServiceName {
    QMutex mutex;
    QString name;
};

ServiceName& serviceName() {
    static ServiceName s;
    return s;
}

// Runs a job to its end. The jobs report through signals, so a local event loop carries them.
void runJob(QKeychain::Job& job) {
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    bool done = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job.start();
    if (!done) loop.exec();
}

// Without a store a call fails at once, with the reason.
bool failsAtOnce(QString* error) {
    const QString reason = unavailableReason();
    if (reason.isEmpty()) return false;
    if (error != nullptr) *error = reason;
    return true;
}

bool succeeded(const QKeychain::Job& job, QString* error) {
    if (job.error() == QKeychain::NoError) return true;
    if (error != nullptr) {
        *error = QStringLiteral("Credential store item \"%1\": %2").arg(job.key(), job.errorString());
    }
    return false;
}

}  // namespace

QString CredentialStore::service() {
    QMutexLocker lock(&serviceName().mutex);
    return serviceName().name.isEmpty() ? QString::fromLatin1(SERVICE) : serviceName().name;
}

void CredentialStore::setService(const QString& service) {
    QMutexLocker lock(&serviceName().mutex);
    serviceName().name = service;
}

void CredentialStore::startProbe() {
    Availability& a = availability();
    QString service;
    int generation = 0;
    {
        QMutexLocker lock(&a.mutex);
        if (a.started) return;
        a.started = true;
        service = a.probeService;
        generation = a.generation;
    }
    auto probe = [service, generation] {
        SecretServiceProbe::start(
            service, [generation](std::optional<QString> problem) { probeAnswered(generation, problem); });
    };
    // Without an application there is no event loop to carry the probe (nor the store's jobs):
    // the calls go to the store as they are.
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return probeAnswered(generation, std::nullopt);
    // The answers come as events of the probe's thread: the application's, which always runs them.
    if (QThread::currentThread() == application->thread())
        probe();
    else
        QMetaObject::invokeMethod(application, probe, Qt::QueuedConnection);
}

bool CredentialStore::available() {
    startProbe();
    // The probe ends by its own time-outs (a few seconds at most); the events go on meanwhile.
    GuiWait::until([] { return availability().known.load(); }, PROBE_POLL);
    QMutexLocker lock(&availability().mutex);
    return availability().usable;
}

std::optional<QString> CredentialStore::takeUnavailableNotice() {
    if (available()) return std::nullopt;
    Availability& a = availability();
    QMutexLocker lock(&a.mutex);
    if (a.noticeTaken) return std::nullopt;
    a.noticeTaken = true;
    return NOTICE.arg(a.reason);
}

void CredentialStore::setProbeService(const QString& busName) {
    Availability& a = availability();
    QMutexLocker lock(&a.mutex);
    a.probeService = busName;
    ++a.generation;
    a.started = false;
    a.known = false;
    a.usable = false;
    a.reason.clear();
    a.noticeTaken = false;
}

QString CredentialStore::itemName(const QString& presetName, const QString& presetKey) {
    return presetName + QLatin1Char('/') + presetKey;
}

bool CredentialStore::write(const QString& item, const QString& secret, QString* error) {
    if (failsAtOnce(error)) return false;
    QKeychain::WritePasswordJob job(service());
    job.setKey(item);
    job.setTextData(secret);
    runJob(job);
    return succeeded(job, error);
}

std::optional<QString> CredentialStore::read(const QString& item, QString* error) {
    if (failsAtOnce(error)) return std::nullopt;
    QKeychain::ReadPasswordJob job(service());
    job.setKey(item);
    runJob(job);
    if (job.error() == QKeychain::EntryNotFound) return QString();
    if (!succeeded(job, error)) return std::nullopt;
    return job.textData();
}

bool CredentialStore::remove(const QString& item, QString* error) {
    if (failsAtOnce(error)) return false;
    QKeychain::DeletePasswordJob job(service());
    job.setKey(item);
    runJob(job);
    if (job.error() == QKeychain::EntryNotFound) return true;
    return succeeded(job, error);
}
