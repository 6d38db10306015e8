/*
 * Sends the logger's lines to standard error while an ExporterLog exists. logInfo and logWarning
 * raise a thread-local flag around their call and the sink reads it, which relies on the sink
 * running in the calling thread before log returns.
 */
#include "exporter/exporter_log.h"

#include <unistd.h>

namespace kvst::exporter {

namespace {

// Set while the exporter itself logs, so that the sink tells its lines from the library's.
thread_local bool ownLine = false;

void own(hlapi::LogLevel level, const std::string& line) {
    ownLine = true;
    hlapi::logger().log(level, line);
    ownLine = false;
}

}  // namespace

ExporterLog::ExporterLog(bool debug) : previous_(hlapi::logger().level()) {
    // Info even without debug, as the exporter's own info lines need it; the sink then drops the
    // library's lines below Warning.
    hlapi::logger().setLevel(debug ? hlapi::LogLevel::Debug : hlapi::LogLevel::Info);
    sink_ = hlapi::logger().addSink([debug](hlapi::LogLevel level, const std::string& message) {
        if (!ownLine && !debug && level < hlapi::LogLevel::Warning) return;
        const std::string line = std::string(hlapi::levelName(level)) + " - " + message + "\n";
        const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
    });
}

ExporterLog::~ExporterLog() {
    hlapi::logger().removeSink(sink_);
    hlapi::logger().setLevel(previous_);
}

void logInfo(const std::string& line) {
    own(hlapi::LogLevel::Info, line);
}

void logWarning(const std::string& line) {
    own(hlapi::LogLevel::Warning, line);
}

}  // namespace kvst::exporter
