#pragma once
// The restart of the write dialog: restarts the processors of the given units through the reboot
// manager (with the reconnection after it) and reports, every 0.2 s of the library clock, a text
// for the results window's close button: "Wait for reboot... n%", then "Rebooted, reconnecting..."
// once every address was served, and "Close" when it is over.
//
//   auto* thread = new QThread;
//   auto* reboot = new Reboot(devices, deviceManager, settings);
//   Reboot::runOn(thread, reboot);   // started; both are deleted once it has ended
//
// run() blocks its own thread for the whole restart; progress and finished reach objects of the
// GUI thread queued. The devices must not be used elsewhere until finished: their connections are
// set up anew.
#include <QObject>
#include <QString>
#include <QThread>

#include <vector>

#include "hlapi/config_provider.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"

class Reboot : public QObject {
    Q_OBJECT
public:
    static constexpr double POLL_INTERVAL = 0.2;

    Reboot(std::vector<hlapi::DevicePtr> devices, hlapi::DeviceManager& deviceManager,
           hlapi::ConfigProvider& settings, QObject* parent = nullptr);

    // Moves reboot to thread, runs it there when the thread starts, quits the thread when it has
    // finished and deletes both then. Starts the thread.
    static void runOn(QThread* thread, Reboot* reboot);

    // The devices in restart order: by their position in the device manager's list, last first
    // (devices the manager does not hold go last).
    std::vector<hlapi::DevicePtr> restartOrder() const;

public slots:
    void run();

signals:
    void progress(const QString& text);
    void finished();

private:
    std::vector<hlapi::DevicePtr> devices_;
    hlapi::DeviceManager& deviceManager_;
    hlapi::ConfigProvider& settings_;
};
