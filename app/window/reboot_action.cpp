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
// Restarts are polled every 0.2 nominal seconds, as writes are.
constexpr double RESTART_POLL_INTERVAL = 0.2;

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

int RebootAction::nextStage(int shownStage, const hlapi::ProgressStatus& status) {
    if (status.target <= 0) return shownStage;
    const int reached = static_cast<int>(std::min(status.progress, status.target));
    return std::min(reached, shownStage + 1);
}

int RebootAction::stagePercentage(int stage, int64_t target) {
    return target <= 0 ? 100 : static_cast<int>(stage * 100 / target);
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
    // The addresses are restarted within moments, long before the wait for the reconnection
    // ends: each poll shows the next stage the reboot has passed, so that every stage is seen in
    // order ("Rebooting... 0%", ... , "Reconnecting...") and none is skipped by a late poll.
    int shown = -1;
    TrackerPoll::wait(
        tracker,
        [&](const hlapi::ProgressStatus& status) {
            shown = nextStage(shown, status);
            if (shown < 0) return;
            const QString text = progressText(stagePercentage(shown, status.target));
            if (text != button_->text()) setButtonText(text);
        },
        RESTART_POLL_INTERVAL);
    hlapi::logger().info(tracker->isAborted() || tracker->isError()
                             ? "ResetManager aborted or an error occured"
                             : "ResetManager done");
    TrackerPoll::closeThreads(tracker);

    hooks_.refreshList();
    hooks_.setRebooting(false);
    setButtonText(previousText);
    hooks_.selectionChanged();
}
