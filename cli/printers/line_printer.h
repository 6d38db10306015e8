#pragma once
// Plain lines on standard error: information lines as they are, other levels with the level
// name in front; the progress of a phase as "0%", then each percentage more than 10 above the
// last one shown, then "100%"; a transfer's status line when its status changes or its
// percentage moved on by more than 10.
#include <mutex>

#include "cli/progress_printer.h"

namespace kvst::cli {

class LinePrinter : public ProgressPrinter {
public:
    LinePrinter(std::FILE* out, std::function<void(const std::string&)> info);

    void message(hlapi::LogLevel level, const std::string& text) override;
    void begin(const ProgressView& view) override;
    void update(const ProgressView& view) override;
    void end(const ProgressView& view) override;
    void transfer(const TransferStatus& status) override;

private:
    std::FILE* out_;
    std::function<void(const std::string&)> info_;
    std::mutex mutex_;
    TransferThrottle transfers_;
    int last_ = 0;  // the percentage shown last in this phase
};

}  // namespace kvst::cli
