#include "app/window/locate_action.h"

#include <QPushButton>

#include <utility>

#include "app/common/tracker_poll.h"
#include "app/window/list_order.h"
#include "hlapi/log.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/progress_manager.h"

LocateAction::LocateAction(hlapi::ConfigProvider& config, QPushButton* locate, QPushButton* reset,
                           std::function<void()> selectionChanged, QObject* parent)
    : QObject(parent),
      config_(config),
      locate_(locate),
      reset_(reset),
      selectionChanged_(std::move(selectionChanged)) {}

void LocateAction::doLocate(const std::vector<hlapi::DevicePtr>& devices,
                            const std::vector<hlapi::DevicePtr>& list) {
    run(devices, list, 1);
}

void LocateAction::doLocateReset(const std::vector<hlapi::DevicePtr>& devices,
                                 const std::vector<hlapi::DevicePtr>& list) {
    run(devices, list, 0);
}

void LocateAction::showProgress(int value, int percentage) {
    QPushButton* button = value ? locate_ : reset_;
    const bool finished = percentage >= 100;
    const QString text = finished ? QString::fromLatin1(value ? LOCATE_TEXT : RESET_TEXT)
                                  : QStringLiteral("%1... %2%")
                                        .arg(value ? QStringLiteral("Locating") : QStringLiteral("Resetting"))
                                        .arg(percentage);
    locate_->setEnabled(finished);
    reset_->setEnabled(finished);
    if (button->text() == text) return;
    button->setText(text);
    emit buttonTextChanged(button, text);
}

void LocateAction::run(const std::vector<hlapi::DevicePtr>& devices,
                       const std::vector<hlapi::DevicePtr>& list, int value) {
    if (devices.empty()) return;
    const std::vector<hlapi::DevicePtr> ordered = inListOrder(devices, list);
    hlapi::DataMap scheme;
    for (const hlapi::DevicePtr& device : ordered)
        if (const auto uid = device->getUid()) scheme[*uid] = {{LOCATE_REGISTER, value}};

    hlapi::MultiReadWrite writer(config_, ordered);
    writer.startWriteAll(scheme);
    const std::shared_ptr<hlapi::ProgressManager>& tracker = writer.progress;
    TrackerPoll::wait(tracker,
                      [&](const hlapi::ProgressStatus& status) { showProgress(value, status.percentage); });
    showProgress(value, 100);
    hlapi::logger().info(tracker->isAborted() || tracker->isError()
                             ? "MultiReadWrite aborted or an error occured"
                             : "Locating done");
    TrackerPoll::closeThreads(tracker);
    selectionChanged_();
}
