// Fuzz target for the files of the application's older layout, which the first start of a new
// version reads: "kvst_config.ini", "hlapi_config.json" and "rememberme.json". The input holds
// the three file texts in that order, separated by NUL bytes; the first byte says which of the
// three files exist (bits 0 to 2). They are put into a folder of their own, a Settings store is
// opened on its "kvst_config.ini" as at start-up, and check_version moves the files into the
// backup folder and converts them into the store. Then everything the application reads from
// the store is read back: every configuration key, the scan presets and their secrets. The
// credential store is an in-memory stand-in (credential_store_memory.cpp).
#include <QDir>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/common/settings.h"
#include "credential_store_memory.h"
#include "hlapi/config_defaults.h"
#include "hlapi/log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::filesystem::path root;
unsigned long runs = 0;

void writeFile(const QString& path, const std::string& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
    file.write(text.data(), static_cast<qint64>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hlapi::Logger::root().setLevel(hlapi::LogLevel::Critical);
    std::string pattern = (std::filesystem::temp_directory_path() / "kvst-fuzz-migration-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    root = pattern;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // A folder per input: the settings class caches files by name.
    const std::filesystem::path folder = root / std::to_string(++runs);
    std::filesystem::create_directories(folder);
    const QString dir = QString::fromStdString(folder.string());
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t pos = 0;
    const char* names[] = {Settings::CONFIG_FILE_NAME, Settings::HLAPI_CONFIG_FILE_NAME,
                           Settings::REMEMBER_ME_FILE_NAME};
    for (int i = 0; i < 3; ++i) {
        const std::string text = kvst::fuzz::nextPiece(rest, pos);
        if (data[0] & (1 << i)) writeFile(QDir(dir).absoluteFilePath(QString::fromLatin1(names[i])), text);
    }
    kvst::fuzz::clearCredentialStore();
    {
        Settings settings(QDir(dir).absoluteFilePath(QString::fromLatin1(Settings::CONFIG_FILE_NAME)));
        (void)settings.check_version(dir);
        for (const auto& [key, fallback] : hlapi::KVST_DEFAULT_SETTINGS().items())
            (void)settings.getConfig(key);
        for (const auto& [key, fallback] : hlapi::HLAPI_DEFAULT_CONFIG().items())
            (void)settings.getConfig(key);
        (void)settings.getConfig().dump(-1, ' ', false, hlapi::Value::error_handler_t::replace);
        (void)settings.readScanPresets().dump(-1, ' ', false, hlapi::Value::error_handler_t::replace);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
