#pragma once
// The main window's locate and locate reset: writes stblsu (the register that makes a unit's
// display backlight flash) as 1 or 0 to every selected device through the bulk writer, while
// both locate buttons are disabled and the one pressed shows the progress.
//
// Threads: GUI thread only. The writes run on the bulk writer's workers; run() polls them with
// the window live (TrackerPoll).
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

#include "hlapi/devices/abstract_device.h"

class QPushButton;

namespace hlapi {
class ConfigProvider;
}

class LocateAction : public QObject {
    Q_OBJECT
public:
    static constexpr const char* LOCATE_REGISTER = "stblsu";
    static constexpr const char* LOCATE_TEXT = "Locate selection";
    static constexpr const char* RESET_TEXT = "Deactivate locate";

    // locate, reset: the two buttons; selectionChanged: the list's selection handling.
    LocateAction(hlapi::ConfigProvider& config, QPushButton* locate, QPushButton* reset,
                 std::function<void()> selectionChanged, QObject* parent = nullptr);

    // Makes the devices flash (value 1) or stop (value 0), in the order of list (the device
    // manager's list). No devices: nothing happens.
    void doLocate(const std::vector<hlapi::DevicePtr>& devices, const std::vector<hlapi::DevicePtr>& list);
    void doLocateReset(const std::vector<hlapi::DevicePtr>& devices,
                       const std::vector<hlapi::DevicePtr>& list);

signals:
    // Every text a button is given, in order.
    void buttonTextChanged(QPushButton* button, const QString& text);

private:
    void run(const std::vector<hlapi::DevicePtr>& devices, const std::vector<hlapi::DevicePtr>& list,
             int value);
    // Below 100 % both buttons are disabled and the one of value shows the percentage; at 100 %
    // both are enabled and it shows its own text again.
    void showProgress(int value, int percentage);

    hlapi::ConfigProvider& config_;
    QPushButton* locate_;
    QPushButton* reset_;
    std::function<void()> selectionChanged_;
};
