#include "app/common/tracker_poll.h"

#include "app/common/gui_wait.h"
#include "hlapi/clock.h"
#include "hlapi/progress_manager.h"

void TrackerPoll::wait(const std::shared_ptr<hlapi::ProgressManager>& tracker,
                       const std::function<void(const hlapi::ProgressStatus&)>& show, double interval,
                       const std::function<bool()>& giveUp) {
    GuiWait::until([&] { return tracker->getState().has_value() || (giveUp && giveUp()); }, interval);
    GuiWait::until(
        [&] {
            if (!tracker->isRunning()) return true;
            if (const auto status = tracker->getStatus()) show(*status);
            return false;
        },
        interval);
}

void TrackerPoll::closeThreads(const std::shared_ptr<hlapi::ProgressManager>& tracker) {
    GuiWait::run([&] { tracker->closeThreads(); });
}

void TrackerPoll::pause(double seconds) {
    const double end = hlapi::sysclock().now() + seconds;
    GuiWait::until([&] { return hlapi::sysclock().now() >= end; }, seconds);
}
