/*
 * Delivers log messages to the sinks registered on one process-wide logger, records them for a
 * while on request, and masks secret values. The logger's mutex guards its level, handle counter
 * and sink list; log() copies the sinks under it and calls them after releasing it. A LogCapture
 * is a client of that logger: it lowers the level and adds a sink, then undoes both when it ends.
 * Redaction is a separate step for whoever builds a message, since log() passes text on unchanged.
 */
#include "hlapi/log.h"

#include <algorithm>
#include <array>

namespace hlapi {

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Critical:
            return "CRITICAL";
    }
    return "NOTSET";
}

Logger& Logger::root() {
    static Logger instance;
    return instance;
}

void Logger::setLevel(LogLevel level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

LogLevel Logger::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

// False while no sink is attached, whatever the level. With the default Warning (30), Info (20)
// fails the comparison and Error (40) passes it.
bool Logger::isEnabledFor(LogLevel level) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(level) >= static_cast<int>(level_) && !sinks_.empty();
}

int Logger::addSink(LogSink sink) {
    std::lock_guard lock(mutex_);
    int handle = nextHandle_++;
    sinks_.emplace_back(handle, std::move(sink));
    return handle;
}

void Logger::removeSink(int handle) {
    std::lock_guard lock(mutex_);
    // A log() call that copied its targets before this lock was taken can still run the sink after
    // removal. An unknown handle removes nothing.
    sinks_.erase(std::remove_if(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.first == handle; }),
                 sinks_.end());
}

void Logger::log(LogLevel level, const std::string& message) {
    std::vector<LogSink> targets;
    {
        std::lock_guard lock(mutex_);
        if (static_cast<int>(level) < static_cast<int>(level_)) return;
        for (auto& s : sinks_) targets.push_back(s.second);
    }
    // Sinks run outside the lock so that a sink may log or add sinks itself.
    for (auto& sink : targets) sink(level, message);
}

LogCapture::LogCapture() : previous_(Logger::root().level()) {
    // The level is global, so other sinks also receive debug lines while a capture lives.
    Logger::root().setLevel(LogLevel::Debug);
    handle_ = Logger::root().addSink([state = state_](LogLevel, const std::string& message) {
        std::lock_guard lock(state->mutex);
        state->lines.push_back(message);
    });
}

LogCapture::~LogCapture() {
    Logger::root().removeSink(handle_);
    // Puts back the level read at construction, overwriting any change made meanwhile; nested
    // captures must therefore end in reverse order.
    Logger::root().setLevel(previous_);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

bool LogCapture::contains(std::string_view fragment) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->lines.begin(), state_->lines.end(),
                       [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

bool isSecretName(std::string_view name) {
    static constexpr std::array<std::string_view, 12> secrets = {
        "uspswd", "uspsea", "uspseb", "iarc4k",      "sncmpb",    "sncmpr",
        "sncmtr", "login",  "irc4k",  "webapi_pass", "ipapi_key", "ipapi_rc4_key"};
    // Repeated registers appear in forms as mnemonic_channel (uspswd_2).
    std::string_view base = name.substr(0, name.find('_') == 6 ? 6 : name.size());
    // The full name is tested as well as the base because "webapi_pass" also has its underscore at
    // index 6 and would be cut to "webapi".
    return std::find(secrets.begin(), secrets.end(), name) != secrets.end() ||
           std::find(secrets.begin(), secrets.end(), base) != secrets.end() || name == "webapi_password";
}

Value redactValue(std::string_view name, const Value& value) {
    return isSecretName(name) ? Value(REDACTED) : value;
}

Value redactSecrets(const Value& value) {
    if (value.is_object()) {
        Value out = Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A secret member is replaced whole, even when it holds an object or array; only other
            // members are searched deeper.
            out[it.key()] = isSecretName(it.key()) ? Value(REDACTED) : redactSecrets(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (const auto& element : value) out.push_back(redactSecrets(element));
        return out;
    }
    return value;
}

}  // namespace hlapi
