#pragma once
// The log sink of the kvst-sim program: every message becomes one line "LEVEL - message" on a
// file descriptor (standard error), written whole even when many server threads log at once.
//
// Threads: write() may be called from any thread; one mutex orders the lines, and each line
// leaves in as few write calls as the descriptor takes, none shared with another line.
#include <mutex>
#include <string>

#include "hlapi/log.h"

namespace kvst::sim {

class LogLineSink {
public:
    explicit LogLineSink(int fd);

    // "INFO - message\n"; a line break inside the message is kept (the line stays one record).
    static std::string line(hlapi::LogLevel level, const std::string& message);
    // Writes the line of one message; a failed write is dropped (logging never fails the caller).
    void write(hlapi::LogLevel level, const std::string& message);

private:
    int fd_;
    std::mutex mutex_;
};

}  // namespace kvst::sim
