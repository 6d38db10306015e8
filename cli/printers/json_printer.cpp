/*
 * Turns progress snapshots, transfer states and log messages into JSON objects, one per line. Each
 * public call ends in print(), which alone takes the lock, while begin(), update() and end() first
 * pass through progress(), which drops snapshots equal to last_. last_ is read and set outside the
 * lock, so the progress calls must stay on one thread.
 */
#include "cli/printers/json_printer.h"

#include <cctype>
#include <cmath>

#include "cli/json_text.h"
#include "hlapi/text.h"

namespace kvst::cli {

using hlapi::Value;

JsonPrinter::JsonPrinter(std::FILE* out) : out_(out) {}

Value JsonPrinter::progressObject(const ProgressView& view) {
    // Elapsed time is rounded to hundredths: 1.2549 becomes 125.49, then 125, then 1.25.
    return Value::object({{"type", "progress"},
                          {"phase", view.phase},
                          {"state", view.state},
                          {"done", view.done},
                          {"total", view.total},
                          {"percentage", view.percentage},
                          {"elapsed", std::round(view.elapsed * 100) / 100}});
}

void JsonPrinter::print(const Value& object) {
    // Held over write and flush, so that objects from different threads cannot mix within a line.
    std::lock_guard lock(mutex_);
    std::fprintf(out_, "%s\n", jsonText(object, false).c_str());
    std::fflush(out_);
}

void JsonPrinter::message(hlapi::LogLevel level, const std::string& text) {
    print(Value::object(
        {{"type", "message"}, {"level", hlapi::asciiLower(hlapi::levelName(level))}, {"text", text}}));
}

void JsonPrinter::progress(const ProgressView& view, bool always) {
    // Elapsed time is left out: it grows between looks and would make unchanged snapshots count as
    // new.
    auto now = std::make_tuple(view.phase, view.state, view.done, view.total, view.percentage);
    if (!always && last_ == now) return;
    last_ = std::move(now);
    print(progressObject(view));
}

void JsonPrinter::begin(const ProgressView& view) {
    progress(view, true);
}

void JsonPrinter::update(const ProgressView& view) {
    progress(view, false);
}

void JsonPrinter::end(const ProgressView& view) {
    // The last object already shows the end when the tracker's state changed before the loop saw it.
    progress(view, false);
    last_.reset();
}

void JsonPrinter::transfer(const TransferStatus& status) {
    print(Value::object({{"type", "transfer"},
                         {"device", status.device},
                         {"version", status.version},
                         {"status", status.status},
                         {"percentage", status.percentage}}));
}

}  // namespace kvst::cli
