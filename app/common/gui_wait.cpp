/*
 * Waits on a condition, or on work in another thread, by polling from a timer inside a local event
 * loop.
 */
#include "app/common/gui_wait.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

#include "hlapi/clock.h"
#include "hlapi/log.h"

void GuiWait::until(const std::function<bool()>& done, double interval) {
    if (done()) return;
    QEventLoop loop;
    QTimer timer;
    const double milliseconds = hlapi::sysclock().real(interval) * 1000.0;
    // At least 1 ms: a fast test clock could round the interval to 0, and a timer of 0 fires
    // without pause.
    timer.setInterval(std::max(1, static_cast<int>(std::lround(milliseconds))));
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (done()) {
            timer.stop();
            loop.quit();
        }
    });
    timer.start();
    loop.exec();
}

void GuiWait::run(const std::function<void()>& work, double interval) {
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        try {
            // An exception leaving a std::thread would end the program, and finished must be set
            // in every case, or until would never return.
            work();
        } catch (const std::exception& e) {
            hlapi::logger().error(std::string("Background task failed: ") + e.what());
        } catch (...) {
            hlapi::logger().error("Background task failed");
        }
        finished = true;
    });
    until([&] { return finished.load(); }, interval);
    worker.join();
}
