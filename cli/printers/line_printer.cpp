#include "cli/printers/line_printer.h"

namespace kvst::cli {

LinePrinter::LinePrinter(std::FILE* out, std::function<void(const std::string&)> info)
    : out_(out), info_(std::move(info)) {}

void LinePrinter::message(hlapi::LogLevel level, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (level == hlapi::LogLevel::Info)
        std::fprintf(out_, "%s\n", text.c_str());
    else
        std::fprintf(out_, "%s: %s\n", hlapi::levelName(level), text.c_str());
    std::fflush(out_);
}

// The progress lines go through the log like every information line (no lock held: the log
// comes back to message()).
void LinePrinter::begin(const ProgressView&) {
    last_ = 0;
    info_("0%");
}

void LinePrinter::update(const ProgressView& view) {
    // 100 is left to the closing line, so that it is shown once.
    if (view.total > 0 && view.percentage - last_ > 10 && view.percentage < 100) {
        last_ = view.percentage;
        info_(std::to_string(last_) + "%");
    }
}

void LinePrinter::end(const ProgressView&) {
    info_("100%");
}

void LinePrinter::transfer(const TransferStatus& status) {
    if (transfers_.shows(status)) info_(transferLine(status));
}

}  // namespace kvst::cli
