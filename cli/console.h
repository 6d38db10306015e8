#pragma once
// The lines kvst-cli shows on standard error: information and progress lines (left out when
// silent) and error lines, all through the library's log. The result document alone goes to
// standard output.
#include <functional>
#include <memory>
#include <string>

#include "hlapi/log.h"
#include "hlapi/progress_manager.h"

namespace kvst::cli {

class Console {
public:
    // Shows this front end's lines on standard error, and the library's warnings and errors
    // (unless silent); with debug every line of the library down to debug level.
    Console(bool silent, bool debug);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void info(const std::string& line) const;
    void error(const std::string& line) const;
    void critical(const std::string& line) const;

    // Waits for the tracker to start, shows "0%", then after every pause (0.1 s) the percentage
    // when it is more than 10 above the last one shown, "100%" once the tracker stopped; joins
    // its threads.
    void showPercentage(hlapi::ProgressManager& tracker, const std::function<void()>& pause = {}) const;

private:
    bool silent_;
    int sink_ = 0;
    hlapi::LogLevel previous_;
};

}  // namespace kvst::cli
