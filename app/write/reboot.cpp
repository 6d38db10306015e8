#include "app/write/reboot.h"

#include <algorithm>
#include <map>
#include <utility>

#include "hlapi/clock.h"
#include "hlapi/log.h"
#include "hlapi/managers/reset_manager.h"

Reboot::Reboot(std::vector<hlapi::DevicePtr> devices, hlapi::DeviceManager& deviceManager,
               hlapi::ConfigProvider& settings, QObject* parent)
    : QObject(parent), devices_(std::move(devices)), deviceManager_(deviceManager), settings_(settings) {}

void Reboot::runOn(QThread* thread, Reboot* reboot) {
    reboot->moveToThread(thread);
    QObject::connect(thread, &QThread::started, reboot, &Reboot::run);
    QObject::connect(reboot, &Reboot::finished, thread, &QThread::quit);
    QObject::connect(thread, &QThread::finished, reboot, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

std::vector<hlapi::DevicePtr> Reboot::restartOrder() const {
    std::map<const hlapi::AbstractDevice*, size_t> position;
    const auto listed = deviceManager_.devices();
    for (size_t i = 0; i < listed.size(); ++i) position.emplace(listed[i].get(), i);
    auto place = [&](const hlapi::DevicePtr& d) {
        const auto found = position.find(d.get());
        return found == position.end() ? static_cast<long long>(-1) : static_cast<long long>(found->second);
    };
    std::vector<hlapi::DevicePtr> order = devices_;
    std::stable_sort(order.begin(), order.end(), [&](const hlapi::DevicePtr& a, const hlapi::DevicePtr& b) {
        return place(a) > place(b);
    });
    return order;
}

void Reboot::run() {
    hlapi::ResetManager manager(settings_, restartOrder());
    manager.startReboot(true);
    const auto& tracker = manager.progress;
    tracker->waitForInit();
    while (tracker->isRunning()) {
        const auto status = tracker->getStatus();
        if (status) {
            emit progress(status->percentage >= 100
                              ? QStringLiteral("Rebooted, reconnecting...")
                              : QStringLiteral("Wait for reboot... %1%").arg(status->percentage));
        }
        hlapi::sysclock().sleep(POLL_INTERVAL);
    }
    if (tracker->isAborted() || tracker->isError()) {
        hlapi::logger().info("ResetManager aborted or an error occured");
    } else {
        hlapi::logger().info("ResetManager done");
    }
    emit progress(QStringLiteral("Close"));
    tracker->closeThreads();
    emit finished();
}
