#pragma once
// The main window's reboot of the selected devices: a confirmation, then the reboot manager
// restarts them last-listed first (a ring master listed before its ring goes last) and
// reconnects, while the reboot button, disabled, shows the progress.
//
// Threads: GUI thread only. The reboot runs on the reboot manager's own thread; doReboot polls
// it with the window live (TrackerPoll), so other buttons work meanwhile.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "hlapi/devices/abstract_device.h"

class QPushButton;
class QWidget;

namespace hlapi {
class ConfigProvider;
struct ProgressStatus;
}  // namespace hlapi

class RebootAction : public QObject {
    Q_OBJECT
public:
    static const QString QUESTION;
    static constexpr const char* QUESTION_TITLE = "Confirm";
    static constexpr const char* STARTING_TEXT = "Rebooting...";
    static constexpr const char* RECONNECTING_TEXT = "Reconnecting...";

    // What the window does around a reboot.
    struct Hooks {
        std::function<void(bool)> setRebooting;  // the window's isRebooting
        std::function<void()> refreshList;       // refreshes the device list afterwards
        std::function<void()> selectionChanged;  // the list's selection handling (button states)
    };

    // button: the reboot button; parent: the question box's parent.
    RebootAction(hlapi::ConfigProvider& config, QPushButton* button, Hooks hooks, QWidget* parent);

    // Asks; on Yes restarts the devices (with at least one) in reverse order of list (the device
    // manager's list) and reconnects, showing the progress on the button; then refreshes the
    // list, restores the button's text and re-runs the selection handling.
    void doReboot(const std::vector<hlapi::DevicePtr>& devices, const std::vector<hlapi::DevicePtr>& list);

    // devices by their position in list, last first.
    static std::vector<hlapi::DevicePtr> rebootOrder(const std::vector<hlapi::DevicePtr>& devices,
                                                     const std::vector<hlapi::DevicePtr>& list);
    // The button's text for a percentage of the reboot.
    static QString progressText(int percentage);
    // The stage (addresses restarted, 0 to the target) to show after shownStage (-1 before the
    // first): the next one, but never beyond what status has reached.
    static int nextStage(int shownStage, const hlapi::ProgressStatus& status);
    // A stage as the percentage of the target it stands for.
    static int stagePercentage(int stage, int64_t target);

signals:
    // Every text the button is given, in order.
    void buttonTextChanged(const QString& text);

private:
    void setButtonText(const QString& text);

    hlapi::ConfigProvider& config_;
    QPushButton* button_;
    Hooks hooks_;
    QWidget* parent_;
};
