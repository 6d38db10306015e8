#include "app/shell/log_file.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <stdexcept>

LogFile::LogFile(const QString& path, std::int64_t maxBytes) : path_(path), maxBytes_(maxBytes) {
    open();
}

std::string LogFile::formatLine(hlapi::LogLevel level, const std::string& message) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss,zzz"));
    return stamp.toStdString() + " " + hlapi::levelName(level) + " - " + message;
}

void LogFile::open() {
    stream_.open(QFile::encodeName(path_).toStdString(), std::ios::out | std::ios::app | std::ios::binary);
    if (!stream_) throw std::runtime_error("Cannot open log file " + path_.toStdString());
    const QFileInfo info(path_);
    size_ = info.exists() ? info.size() : 0;
}

void LogFile::rotate() {
    stream_.close();
    const QString backup = path_ + QStringLiteral(".1");
    QFile::remove(backup);
    if (!QFile::rename(path_, backup)) {
        // Without a rename the file would grow without bound; starting over keeps the limit.
        QFile::remove(path_);
    }
    open();
}

void LogFile::write(hlapi::LogLevel level, const std::string& message) {
    const std::string line = formatLine(level, message) + "\n";
    std::lock_guard lock(mutex_);
    const auto length = static_cast<std::int64_t>(line.size());
    // An empty file is never rotated: a single line longer than the limit still has to go
    // somewhere, and an empty backup would only destroy the previous one.
    if (size_ > 0 && size_ + length > maxBytes_) {
        try {
            rotate();
        } catch (const std::exception&) {
            // The file could not be begun anew; the lines are lost but the program goes on.
        }
    }
    if (!stream_.is_open()) return;
    stream_ << line;
    stream_.flush();
    size_ += length;
}

int attachLogFile(hlapi::Logger& logger, std::shared_ptr<LogFile> file) {
    return logger.addSink([file = std::move(file)](hlapi::LogLevel level, const std::string& message) {
        file->write(level, message);
    });
}

int attachStderrLog(hlapi::Logger& logger) {
    return logger.addSink([](hlapi::LogLevel level, const std::string& message) {
        const std::string line = LogFile::formatLine(level, message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
}
