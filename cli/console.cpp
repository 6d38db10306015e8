#include "cli/console.h"

#include <cstdio>

#include "hlapi/clock.h"

namespace kvst::cli {

namespace {

// Set while the front end itself logs, so that the sink tells its lines from the library's.
thread_local bool ownLine = false;

struct Own {
    Own() { ownLine = true; }
    ~Own() { ownLine = false; }
};

}  // namespace

Console::Console(bool silent, bool debug) : silent_(silent), previous_(hlapi::logger().level()) {
    hlapi::logger().setLevel(debug ? hlapi::LogLevel::Debug : hlapi::LogLevel::Info);
    sink_ = hlapi::logger().addSink([silent, debug](hlapi::LogLevel level, const std::string& message) {
        // The library's own lines (frame traces at info level among them) only with --debug;
        // its warnings and errors unless silent.
        if (!ownLine && !debug && (silent || level < hlapi::LogLevel::Warning)) return;
        // Information and progress lines as they are; anything else names its level.
        if (level == hlapi::LogLevel::Info)
            std::fprintf(stderr, "%s\n", message.c_str());
        else
            std::fprintf(stderr, "%s: %s\n", hlapi::levelName(level), message.c_str());
        std::fflush(stderr);
    });
}

Console::~Console() {
    hlapi::logger().removeSink(sink_);
    hlapi::logger().setLevel(previous_);
}

void Console::info(const std::string& line) const {
    if (silent_) return;
    Own own;
    hlapi::logger().info(line);
}

void Console::error(const std::string& line) const {
    Own own;
    hlapi::logger().error(line);
}

void Console::critical(const std::string& line) const {
    Own own;
    hlapi::logger().critical(line);
}

void Console::showPercentage(hlapi::ProgressManager& tracker, const std::function<void()>& pause) const {
    tracker.waitForInit();
    info("0%");
    int last = 0;
    while (tracker.isRunning()) {
        if (pause)
            pause();
        else
            hlapi::sysclock().sleep(0.1);
        // 100 is left to the closing line, so that it is shown once.
        if (auto status = tracker.getStatus();
            status && status->percentage - last > 10 && status->percentage < 100) {
            last = status->percentage;
            info(std::to_string(last) + "%");
        }
    }
    info("100%");
    tracker.closeThreads();
}

}  // namespace kvst::cli
