#include "app/common/credential_store.h"

#include <QEventLoop>
#include <QMutex>

#include <qt5keychain/keychain.h>

namespace {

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

QString CredentialStore::itemName(const QString& presetName, const QString& presetKey) {
    return presetName + QLatin1Char('/') + presetKey;
}

bool CredentialStore::write(const QString& item, const QString& secret, QString* error) {
    QKeychain::WritePasswordJob job(service());
    job.setKey(item);
    job.setTextData(secret);
    runJob(job);
    return succeeded(job, error);
}

std::optional<QString> CredentialStore::read(const QString& item, QString* error) {
    QKeychain::ReadPasswordJob job(service());
    job.setKey(item);
    runJob(job);
    if (job.error() == QKeychain::EntryNotFound) return QString();
    if (!succeeded(job, error)) return std::nullopt;
    return job.textData();
}

bool CredentialStore::remove(const QString& item, QString* error) {
    QKeychain::DeletePasswordJob job(service());
    job.setKey(item);
    runJob(job);
    if (job.error() == QKeychain::EntryNotFound) return true;
    return succeeded(job, error);
}
