#pragma once
// The rotating "output.log" of the application, attached as a sink of the library's root log.
#include <QString>

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "hlapi/log.h"

class LogFile {
public:
    static constexpr std::int64_t MAX_BYTES = 10000000;

    // Opens (appending) the file at path; throws std::runtime_error naming the file when it
    // cannot be opened. When the next line would make the file larger than maxBytes, the file
    // becomes path.1 (replacing an older backup) and a new file is begun.
    explicit LogFile(const QString& path, std::int64_t maxBytes = MAX_BYTES);

    void write(hlapi::LogLevel level, const std::string& message);

    const QString& path() const { return path_; }

    // "2019-11-05 14:03:27,512 WARNING - message" with the local time, without a line end.
    static std::string formatLine(hlapi::LogLevel level, const std::string& message);

private:
    void open();
    void rotate();

    std::mutex mutex_;
    QString path_;
    std::int64_t maxBytes_;
    std::int64_t size_ = 0;
    std::ofstream stream_;
};

// Attaches a log file to a logger; the returned handle (for Logger::removeSink) keeps the file
// alive as long as the sink is attached.
int attachLogFile(hlapi::Logger& logger, std::shared_ptr<LogFile> file);

// Attaches a sink writing lines of the same format to standard error.
int attachStderrLog(hlapi::Logger& logger);
