#pragma once
// Whether the platform's credential store can be reached at all, found out quickly and without
// waiting, before any store call is made. On Linux and the other D-Bus desktops the store is a
// service on the session bus: the Secret Service (org.freedesktop.secrets, which gnome-keyring and
// KeePassXC provide), or KDE's wallet daemon, which QtKeychain uses on a KDE desktop. A service
// counts when its bus name has an owner or can be activated, and it answers one question within
// a few seconds: without this check every store call waits for the bus's own time-out (about 25 s)
// when the service never answers. The stores of macOS and Windows are part of the system and
// always count.
//
// Threads: start() asks the bus without waiting; the answers arrive as events of the thread that
// called it (the GUI thread), which must run its event loop (or a local one) meanwhile.
#include <QString>

#include <functional>
#include <optional>

class SecretServiceProbe {
public:
    static constexpr const char* SECRET_SERVICE = "org.freedesktop.secrets";
    // Nominal seconds (library clock) the running service may take to answer, and the bus to
    // start one that can be activated.
    static constexpr double ANSWER_TIMEOUT = 3;
    static constexpr double ACTIVATION_TIMEOUT = 10;

    // Starts the probe and returns at once. busName: the Secret Service's name to look for; empty
    // for the platform's usual ones (the Secret Service, then KDE's wallet daemons). done is called
    // once, on this thread: with nothing when a store is there, else with why not, in words.
    static void start(const QString& busName, std::function<void(std::optional<QString>)> done);
};
