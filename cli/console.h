#pragma once
// The lines kvst-cli shows on standard error: information and progress lines (left out when
// silent) and error lines, all through the library's log, drawn by the progress printer of
// the chosen style (progress_printer.h). The result document alone goes to standard output.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "cli/progress_printer.h"
#include "hlapi/log.h"
#include "hlapi/progress_manager.h"

namespace kvst::cli {

// What a progress loop shows, and what it does beside watching the tracker.
struct Phase {
    std::string name;            // "Identifying": the progress line's and the JSON objects' phase
    std::function<void()> poll;  // after every pause, and once more at the end (status lines)
    // On Ctrl-C: stops the operation cleanly, once; the loop then waits for the tracker to stop.
    // Without one, the operation is left to finish and the user is told so.
    std::function<void()> abort;
};

class Console {
public:
    // Shows this front end's lines on standard error, and the library's warnings and errors
    // (unless silent); with debug every line of the library down to debug level.
    Console(bool silent, bool debug, ProgressStyle style = ProgressStyle::Lines);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void info(const std::string& line) const;
    void error(const std::string& line) const;
    void critical(const std::string& line) const;
    // A transfer's status line changed (unless silent).
    void transfer(const TransferStatus& status) const;
    // Whether the library's warnings are shown (they are by default). A scan of a range expects
    // most addresses not to answer, and each would be a warning; errors are always shown, and
    // with --debug everything is.
    void showLibraryWarnings(bool shown) const { *libraryWarnings_ = shown; }

    // Waits for the tracker to start, shows its progress after every pause (0.1 s, cut short by
    // a change of the tracker's state) until it stops, then joins its threads. pause replaces
    // the wait between two looks (tests).
    void showPercentage(hlapi::ProgressManager& tracker, const Phase& phase = {},
                        const std::function<void()>& pause = {}) const;

private:
    bool silent_;
    std::shared_ptr<ProgressPrinter> printer_;
    std::shared_ptr<std::atomic<bool>> libraryWarnings_ = std::make_shared<std::atomic<bool>>(true);
    int sink_ = 0;
    hlapi::LogLevel previous_;
};

}  // namespace kvst::cli
