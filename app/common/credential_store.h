#pragma once
// The platform's protected per-user credential store (Secret Service, Keychain, Credential
// Manager through QtKeychain), for the secrets the user types: never the settings file.
#include <QString>

#include <optional>

class CredentialStore {
public:
    static constexpr const char* SERVICE = "KVST";

    // The service the items are kept under: SERVICE unless set otherwise. Tests give each case a
    // service of its own, so that cases running at once never share items. An empty text restores
    // SERVICE.
    static QString service();
    static void setService(const QString& service);

    // The item of one secret of a scan preset: the preset's name and the preset key.
    static QString itemName(const QString& presetName, const QString& presetKey);

    // Each call waits for the store (running a local event loop) and reports failures through
    // error (when given): no store available, access denied, and the like.
    static bool write(const QString& item, const QString& secret, QString* error = nullptr);
    // The secret; an empty text when there is no such item; nothing when the store failed.
    static std::optional<QString> read(const QString& item, QString* error = nullptr);
    // A missing item counts as removed.
    static bool remove(const QString& item, QString* error = nullptr);
};
