/*
 * Builds each log line before taking the lock, then writes it out under the mutex until the
 * descriptor has taken it whole.
 */
#include "sim/log_sink.h"

#include <unistd.h>

#include <cerrno>

namespace kvst::sim {

LogLineSink::LogLineSink(int fd) : fd_(fd) {}

std::string LogLineSink::line(hlapi::LogLevel level, const std::string& message) {
    return std::string(hlapi::levelName(level)) + " - " + message + "\n";
}

void LogLineSink::write(hlapi::LogLevel level, const std::string& message) {
    const std::string text = line(level, message);
    std::lock_guard lock(mutex_);
    size_t done = 0;
    while (done < text.size()) {
        // Continues after the bytes already taken; an interrupted call is simply repeated.
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace kvst::sim
