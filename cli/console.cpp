#include "cli/console.h"

#include <chrono>
#include <cstdio>

#include "cli/interrupt.h"
#include "cli/printers/progress_printer_factory.h"
#include "hlapi/clock.h"

namespace kvst::cli {

namespace {

// Set while the front end itself logs, so that the sink tells its lines from the library's.
thread_local bool ownLine = false;

// Marks a scope as the front end's own logging, also when the logger throws. The destructor clears
// the flag instead of restoring it, so guards must not nest, and the sink has to run in the thread
// that logs.
struct Own {
    Own() { ownLine = true; }
    ~Own() { ownLine = false; }
};

ProgressView viewOf(const hlapi::ProgressManager& tracker, const std::string& phase,
                    std::chrono::steady_clock::time_point began) {
    ProgressView view;
    view.phase = phase;
    view.state = tracker.getState().value_or("");
    // Without a status the counts keep the defaults of ProgressView.
    if (auto status = tracker.getStatus()) {
        view.done = status->progress;
        view.total = status->target;
        view.percentage = status->percentage;
    }
    view.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return view;
}

}  // namespace

// The printer's callback holds this console's address, so the printer may call it only while the
// console lives. The old log level is read here, before the body changes it.
Console::Console(bool silent, bool debug, ProgressStyle style)
    : silent_(silent),
      printer_(makeProgressPrinter(style, stderr, [this](const std::string& line) { info(line); })),
      previous_(hlapi::logger().level()) {
    hlapi::logger().setLevel(debug ? hlapi::LogLevel::Debug : hlapi::LogLevel::Info);
    // The sink shares the warnings flag through its pointer, so showLibraryWarnings takes effect
    // on a sink already installed.
    sink_ = hlapi::logger().addSink([silent, debug, printer = printer_, warnings = libraryWarnings_](
                                        hlapi::LogLevel level, const std::string& message) {
        // The library's own lines (frame traces at info level among them) only with --debug;
        // its warnings and errors unless silent.
        const bool hidden = silent || level < hlapi::LogLevel::Warning ||
                            (level == hlapi::LogLevel::Warning && !warnings->load());
        // Own lines pass even when silent: info has dropped its lines by then, and errors must
        // still show.
        if (!ownLine && !debug && hidden) return;
        printer->message(level, message);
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

void Console::transfer(const TransferStatus& status) const {
    if (!silent_) printer_->transfer(status);
}

// A tracker that stops before the first look skips the loop, yet begin, the last poll and end
// still take place.
void Console::showPercentage(hlapi::ProgressManager& tracker, const Phase& phase,
                             const std::function<void()>& pause) const {
    tracker.waitForInit();
    const auto began = std::chrono::steady_clock::now();
    if (!silent_) printer_->begin(viewOf(tracker, phase.name, began));
    bool stopAsked = false;
    // Read before each look at the tracker, so that a change in between ends the wait at once.
    uint64_t seen = tracker.stateChanges();
    while (tracker.isRunning()) {
        if (pause)
            pause();
        else
            tracker.waitForStateChange(seen, 0.1);
        seen = tracker.stateChanges();
        if (phase.poll) phase.poll();
        // Only latches the request: the loop goes on until the tracker itself stops, and the flag
        // keeps abort from being called at every look.
        if (!stopAsked && InterruptHandler::requested()) {
            stopAsked = true;
            if (phase.abort) {
                info("Interrupted: stopping " +
                     (phase.name.empty() ? std::string("the operation") : phase.name));
                phase.abort();
            } else {
                info("Interrupted: " + phase.name + " cannot stop halfway and ends by itself first " +
                     "(Ctrl-C again ends the program at once)");
            }
        }
        if (!silent_) printer_->update(viewOf(tracker, phase.name, began));
    }
    // Picks up what changed between the last poll in the loop and the tracker's stop.
    if (phase.poll) phase.poll();
    if (!silent_) printer_->end(viewOf(tracker, phase.name, began));
    tracker.closeThreads();
}

}  // namespace kvst::cli
