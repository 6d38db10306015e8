// Fuzz target for the scaling lines of the settings file, which the application reads as plain
// text before any settings class may be used ("screen_scale_factor=1", "qt_scale_factor=0"):
// set_environment_variables over the input as the settings file. A value it cannot use must be
// refused with an exception naming the file (std::invalid_argument); anything else escaping
// counts as a finding. The two environment variables are cleared after every input.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/shell/startup.h"
#include "hlapi/log.h"

namespace {

QString file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hlapi::Logger::root().setLevel(hlapi::LogLevel::Critical);
    std::string pattern = (std::filesystem::temp_directory_path() / "kvst-fuzz-scaling-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    static const std::filesystem::path folder = pattern;
    file = QString::fromStdString((folder / "kvst_config.ini").string());
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        out.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    try {
        (void)set_environment_variables(file);
    } catch (const std::invalid_argument& refused) {
        if (std::string(refused.what()).find(file.toStdString()) == std::string::npos) __builtin_trap();
    }
    qunsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    qunsetenv("QT_SCALE_FACTOR");
    return 0;
}
