#pragma once
// How kvst-cli shows progress and its lines on standard error: plain lines (the percentage
// lines "0%", "15%" ... "100%", through the library's log), one line redrawn in place on a
// terminal, or one JSON object per change for other programs. The progress loop (console.h)
// only hands snapshots over; what is drawn, and when, is the printer's business. The printers
// themselves are in printers/ (printers/progress_printer_factory.h makes one).
//
// Threads: message() is called from any thread (the library logs from its workers); the
// progress calls come from the thread of the progress loop. Each printer serialises its output.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "hlapi/log.h"

namespace kvst::cli {

enum class ProgressStyle { Lines, Terminal, Json };

// The style of a --progress value: "auto" (or none) is Terminal when standard error is a
// terminal and Lines otherwise; "lines"; "json". No value for anything else.
std::optional<ProgressStyle> progressStyle(const std::optional<std::string>& option, bool stderrIsTerminal);

// One look at a tracker.
struct ProgressView {
    std::string phase;  // "Identifying", "Updating firmware" ...
    std::string state;  // the tracker's state ("run", "done", "abort" ...), empty while unset
    int64_t done = 0;   // progress counter
    int64_t total = 0;  // target counter
    int percentage = 0;
    double elapsed = 0;  // real seconds since the phase began
};

// One transfer's status line of a firmware update.
struct TransferStatus {
    std::string device;  // address (broadcast) or uid (addressed)
    int version = 0;
    std::string status;
    int percentage = 0;
};

class ProgressPrinter {
public:
    virtual ~ProgressPrinter() = default;
    // A line of the log with its level (information lines, the library's warnings, errors).
    virtual void message(hlapi::LogLevel level, const std::string& text) = 0;
    virtual void begin(const ProgressView& view) = 0;
    // After every pause of the progress loop.
    virtual void update(const ProgressView& view) = 0;
    virtual void end(const ProgressView& view) = 0;
    virtual void transfer(const TransferStatus& status) = 0;
};

// "127.0.0.11@270: Writing FW 40%", the plain form of a transfer's status line.
std::string transferLine(const TransferStatus& status);

// Which status lines are worth a line of text: a new status, or a percentage more than 10 above
// the last one shown for that transfer, or 100. (A transfer of thousands of blocks changes its
// percentage a hundred times.) Used by one thread at a time.
class TransferThrottle {
public:
    bool shows(const TransferStatus& status);

private:
    std::map<std::string, std::pair<std::string, int>> shown_;  // device -> status, percentage
};
// "1:05" for 65 s.
std::string elapsedText(double seconds);

}  // namespace kvst::cli
