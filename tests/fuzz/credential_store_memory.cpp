// An in-memory CredentialStore for the fuzz targets of the application's settings. The settings
// code that reads and writes scan presets runs as it is; only the platform's secret service
// (QtKeychain over D-Bus), which is no decoder of outside input and would need a D-Bus session
// and an unlocked keyring for every run, is replaced. Linked instead of app/common/credential_store.cpp.
#include <QHash>

#include "app/common/credential_store.h"
#include "credential_store_memory.h"

namespace {

QHash<QString, QString>& items() {
    static QHash<QString, QString> store;
    return store;
}

}  // namespace

void kvst::fuzz::clearCredentialStore() {
    items().clear();
}

// Always there, at once: no probe to wait for and nothing to tell the user.
QString CredentialStore::service() {
    return QString::fromLatin1(SERVICE);
}

void CredentialStore::setService(const QString&) {}

bool CredentialStore::available() {
    return true;
}

void CredentialStore::startProbe() {}

std::optional<QString> CredentialStore::takeUnavailableNotice() {
    return std::nullopt;
}

void CredentialStore::setProbeService(const QString&) {}

QString CredentialStore::itemName(const QString& presetName, const QString& presetKey) {
    return presetName + QLatin1Char('/') + presetKey;
}

bool CredentialStore::write(const QString& item, const QString& secret, QString*) {
    items().insert(item, secret);
    return true;
}

std::optional<QString> CredentialStore::read(const QString& item, QString*) {
    return items().value(item);
}

bool CredentialStore::remove(const QString& item, QString*) {
    items().remove(item);
    return true;
}
