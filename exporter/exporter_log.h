#pragma once
// The lines kvst-exporter writes to standard error (the journal, under systemd): its own lines
// from info level up, and the library's warnings and errors; the library's info and debug lines
// (frame traces among them) only with --debug. Every line whole, "LEVEL - message"; secrets are
// redacted by the library before they reach a line.
//
// Threads: any; the library's logger serialises the sinks.
#include <string>

#include "hlapi/log.h"

namespace kvst::exporter {

class ExporterLog {
public:
    explicit ExporterLog(bool debug);
    ~ExporterLog();
    ExporterLog(const ExporterLog&) = delete;
    ExporterLog& operator=(const ExporterLog&) = delete;

private:
    int sink_ = 0;
    hlapi::LogLevel previous_;
};

// The exporter's own lines, shown whatever the library's lines are.
void logInfo(const std::string& line);
void logWarning(const std::string& line);

}  // namespace kvst::exporter
