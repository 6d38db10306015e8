/*
 * Keeps one progress line at the bottom of the terminal and lets messages scroll past above it.
 * shown_ links the two: the progress calls set it through drawLocked(), message() uses it to clear
 * and restore the line, and end() empties it. Output and shown_ are guarded by mutex_.
 */
#include "cli/printers/terminal_printer.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace kvst::cli {

namespace {

// Back to the start of the line and clear it.
constexpr const char* CLEAR_LINE = "\r\x1b[K";

}  // namespace

TerminalPrinter::TerminalPrinter(std::FILE* out) : out_(out) {}

std::string TerminalPrinter::lineText(const ProgressView& view) {
    std::string text = view.phase;
    if (view.total > 0)
        text += "  " + std::to_string(view.done) + "/" + std::to_string(view.total) + "  " +
                std::to_string(view.percentage) + "%";
    else
        text += "  ...";
    return text + "  " + elapsedText(view.elapsed);
}

std::string TerminalPrinter::fitted(const std::string& text) const {
    winsize size{};
    // The text stays uncut when the width cannot be had, as when out_ is no terminal, or is below
    // 2.
    if (::ioctl(::fileno(out_), TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return text;
    // One column stays free: 80 columns leave room for 79 bytes.
    const size_t width = size.ws_col - 1u;
    return text.size() > width ? text.substr(0, width) : text;
}

// The caller holds mutex_. shown_ keeps the uncut text, so that update() can compare it with
// lineText() and a redraw can fit a changed width.
void TerminalPrinter::drawLocked(const std::string& text) {
    std::fprintf(out_, "%s%s", CLEAR_LINE, fitted(text).c_str());
    std::fflush(out_);
    shown_ = text;
}

void TerminalPrinter::message(hlapi::LogLevel level, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (shown_) std::fputs(CLEAR_LINE, out_);
    if (level == hlapi::LogLevel::Info)
        std::fprintf(out_, "%s\n", text.c_str());
    else
        std::fprintf(out_, "%s: %s\n", hlapi::levelName(level), text.c_str());
    if (shown_) std::fputs(fitted(*shown_).c_str(), out_);
    std::fflush(out_);
}

void TerminalPrinter::begin(const ProgressView& view) {
    std::lock_guard lock(mutex_);
    drawLocked(lineText(view));
}

void TerminalPrinter::update(const ProgressView& view) {
    std::lock_guard lock(mutex_);
    const std::string text = lineText(view);
    if (text != shown_) drawLocked(text);
}

void TerminalPrinter::end(const ProgressView& view) {
    std::lock_guard lock(mutex_);
    const std::string text = lineText(view);
    if (text != shown_) drawLocked(text);
    std::fputs("\n", out_);
    std::fflush(out_);
    shown_.reset();
}

void TerminalPrinter::transfer(const TransferStatus& status) {
    // No lock here: message() takes mutex_, which is not recursive.
    if (transfers_.shows(status)) message(hlapi::LogLevel::Info, transferLine(status));
}

}  // namespace kvst::cli
