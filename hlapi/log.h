#pragma once
// The root logger of the library: levels, pluggable sinks, and redaction of secrets.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hlapi/value.h"

namespace hlapi {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* levelName(LogLevel level);

using LogSink = std::function<void(LogLevel level, const std::string& message)>;

class Logger {
public:
    static Logger& root();

    void setLevel(LogLevel level);
    LogLevel level() const;
    bool isEnabledFor(LogLevel level) const;

    // Returns a handle for removeSink.
    int addSink(LogSink sink);
    void removeSink(int handle);

    void log(LogLevel level, const std::string& message);
    void debug(const std::string& message) { log(LogLevel::Debug, message); }
    void info(const std::string& message) { log(LogLevel::Info, message); }
    void warning(const std::string& message) { log(LogLevel::Warning, message); }
    void error(const std::string& message) { log(LogLevel::Error, message); }
    void critical(const std::string& message) { log(LogLevel::Critical, message); }

private:
    mutable std::mutex mutex_;
    LogLevel level_ = LogLevel::Warning;
    int nextHandle_ = 1;
    std::vector<std::pair<int, LogSink>> sinks_;
};

// Shorthands for the root logger.
inline Logger& logger() {
    return Logger::root();
}

// Captures every line logged while it lives (any level), for tests and the support report.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;
    void clear();

private:
    // Shared with the sink, so that a line being delivered on another thread while the capture
    // ends still has somewhere to go.
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    int handle_ = 0;
    LogLevel previous_;
};

// Names whose values are secrets: the password and key registers, the SNMP communities (which
// grant SNMP access as a password does), the pseudo-registers "login" and "irc4k", and the
// connection parameters webapi_pass and ipapi_key.
bool isSecretName(std::string_view name);

// The text that stands for a secret in logs.
inline constexpr const char* REDACTED = "***";

// A copy of a value in which every member (at any depth) named by isSecretName is replaced
// by REDACTED; use it before logging any map of register values or connection parameters.
Value redactSecrets(const Value& value);

// The value itself, or REDACTED when name is a secret name.
Value redactValue(std::string_view name, const Value& value);

}  // namespace hlapi
