#pragma once
// Progress on a terminal: one line, redrawn in place ("Identifying  3/7  42%  0:05"), cut to
// the terminal's width so that it never wraps. Messages and transfer status lines (as the plain
// lines show them) are printed above it: the line is cleared, the message written, and the line
// drawn again.
#include <mutex>
#include <optional>
#include <string>

#include "cli/progress_printer.h"

namespace kvst::cli {

class TerminalPrinter : public ProgressPrinter {
public:
    explicit TerminalPrinter(std::FILE* out);

    void message(hlapi::LogLevel level, const std::string& text) override;
    void begin(const ProgressView& view) override;
    void update(const ProgressView& view) override;
    void end(const ProgressView& view) override;
    void transfer(const TransferStatus& status) override;

    // The text of the progress line.
    static std::string lineText(const ProgressView& view);

private:
    void drawLocked(const std::string& text);
    std::string fitted(const std::string& text) const;

    std::FILE* out_;
    std::mutex mutex_;
    TransferThrottle transfers_;
    std::optional<std::string> shown_;  // the line on screen now, while a phase runs
};

}  // namespace kvst::cli
