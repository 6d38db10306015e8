#pragma once
// The platform's protected per-user credential store (Secret Service, Keychain, Credential
// Manager through QtKeychain), for the secrets the user types: never the settings file.
//
// Threads: any thread that runs Qt events; the calls wait in a local event loop, never blocking
// the thread's events. The probe for the store runs on the application's thread.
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

    // Whether there is a store at all. Found out once per run, in a few seconds at most
    // (SecretServiceProbe), while the caller's events go on; the start-up begins it early
    // (startProbe), so that it is known by the time a dialog needs it. Without a store one warning
    // is logged, and every call below fails at once, with the reason in error.
    static bool available();
    static void startProbe();
    // The one-time notice that secrets will not be remembered: its text the first time it is
    // asked while there is no store, nothing after that (and nothing while there is a store).
    static std::optional<QString> takeUnavailableNotice();
    static constexpr const char* NOTICE_TITLE = "Credential store";
    // Tests: the service the probe looks for (empty: the platform's usual ones); forgets the
    // earlier answer and the notice, so that the next call finds out afresh.
    static void setProbeService(const QString& busName);

    // Each call waits for the store (running a local event loop) and reports failures through
    // error (when given): no store on the system, access denied, and the like.
    static bool write(const QString& item, const QString& secret, QString* error = nullptr);
    // The secret; an empty text when there is no such item; nothing when the store failed.
    static std::optional<QString> read(const QString& item, QString* error = nullptr);
    // A missing item counts as removed.
    static bool remove(const QString& item, QString* error = nullptr);
};
