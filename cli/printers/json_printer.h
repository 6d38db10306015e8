#pragma once
// Every line on standard error as one JSON object, for other programs:
//   {"type": "progress", "phase": "Identifying", "state": "run", "done": 3, "total": 7,
//    "percentage": 42, "elapsed": 1.25}   at the start of a phase and whenever its state or
//                                        counters change (the last one shows how it ended);
//   {"type": "transfer", "device": "127.0.0.11", "version": 270, "status": "Writing FW",
//    "percentage": 40}                   whenever a firmware transfer's status line changes;
//   {"type": "message", "level": "info", "text": "Found 2 devices"}   for every other line.
// Characters outside ASCII are written as \u escapes.
#include <mutex>
#include <optional>
#include <tuple>

#include "cli/progress_printer.h"
#include "hlapi/value.h"

namespace kvst::cli {

class JsonPrinter : public ProgressPrinter {
public:
    explicit JsonPrinter(std::FILE* out);

    void message(hlapi::LogLevel level, const std::string& text) override;
    void begin(const ProgressView& view) override;
    void update(const ProgressView& view) override;
    void end(const ProgressView& view) override;
    void transfer(const TransferStatus& status) override;

    static hlapi::Value progressObject(const ProgressView& view);

private:
    void print(const hlapi::Value& object);
    void progress(const ProgressView& view, bool always);

    std::FILE* out_;
    std::mutex mutex_;
    // What the last progress object said, so that only changes are printed.
    std::optional<std::tuple<std::string, std::string, int64_t, int64_t, int>> last_;
};

}  // namespace kvst::cli
