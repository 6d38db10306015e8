#include "app/window/reboot_action.h"

#include <QPushButton>

#include <algorithm>
#include <utility>

#include "app/common/tracker_poll.h"
#include "app/common/ui_prompts.h"
#include "app/window/list_order.h"
#include "hlapi/log.h"
#include "hlapi/managers/reset_manager.h"
#include "hlapi/progress_manager.h"

const QString RebootAction::QUESTION = QStringLiteral(
    "Are you sure you want to reboot all selected devices.\nRebooting will not affect outlet switching.");

namespace {

// Nominal seconds the button shows its first text before the polling starts.
constexpr double FIRST_TEXT_PAUSE = 0.1;

}  // namespace

RebootAction::RebootAction(hlapi::ConfigProvider& config, QPushButton* button, Hooks hooks, QWidget* parent)
    : QObject(parent), config_(config), button_(button), hooks_(std::move(hooks)), parent_(parent) {}

std::vector<hlapi::DevicePtr> RebootAction::rebootOrder(const std::vector<hlapi::DevicePtr>& devices,
                                                        const std::vector<hlapi::DevicePtr>& list) {
    std::vector<hlapi::DevicePtr> ordered = inListOrder(devices, list);
    std::reverse(ordered.begin(), ordered.end());
    return ordered;
}

QString RebootAction::progressText(int percentage) {
    if (percentage == 100) return QString::fromLatin1(RECONNECTING_TEXT);
    return QStringLiteral("Rebooting... %1%").arg(percentage);
}

void RebootAction::setButtonText(const QString& text) {
    button_->setText(text);
    emit buttonTextChanged(text);
}

void RebootAction::doReboot(const std::vector<hlapi::DevicePtr>& devices,
                            const std::vector<hlapi::DevicePtr>& list) {
    if (!UiPrompts::confirm(parent_, QUESTION, QString::fromLatin1(QUESTION_TITLE))) return;
    // Nothing to restart: there is no reboot to show either.
    if (devices.empty()) return;
    hlapi::ResetManager manager(config_, rebootOrder(devices, list));
    hooks_.setRebooting(true);
    manager.startReboot(/*resetComm=*/true);

    const QString previousText = button_->text();
    button_->setEnabled(false);
    setButtonText(QString::fromLatin1(STARTING_TEXT));
    TrackerPoll::pause(FIRST_TEXT_PAUSE);

    const std::shared_ptr<hlapi::ProgressManager>& tracker = manager.progress;
    TrackerPoll::wait(tracker, [&](const hlapi::ProgressStatus& status) {
        const QString text = progressText(status.percentage);
        if (text != button_->text()) setButtonText(text);
    });
    hlapi::logger().info(tracker->isAborted() || tracker->isError()
                             ? "ResetManager aborted or an error occured"
                             : "ResetManager done");
    TrackerPoll::closeThreads(tracker);

    hooks_.refreshList();
    hooks_.setRebooting(false);
    setButtonText(previousText);
    hooks_.selectionChanged();
}
