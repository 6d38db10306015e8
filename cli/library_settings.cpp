#include "cli/library_settings.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "hlapi/log.h"

namespace kvst::cli {

namespace fs = std::filesystem;

namespace {

const char* systemEnvironment(const char* name) {
    return std::getenv(name);
}

// The user's configuration folder for kvst; empty when neither XDG_CONFIG_HOME (absolute, as
// the XDG rule wants it) nor HOME tells where it is.
fs::path userConfigFolder(const char* (*environment)(const char*)) {
    const char* xdg = environment("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "kvst";
    const char* home = environment("HOME");
    if (home && *home) return fs::path(home) / ".config" / "kvst";
    return {};
}

bool isFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::optional<fs::path> librarySettingsFile(const std::optional<std::string>& given,
                                            const char* (*environment)(const char*)) {
    if (given) return fs::path(*given);
    // Named by its whole path, so that messages say which folder's file it is.
    std::error_code ec;
    const fs::path here = fs::absolute(hlapi::HLAPI::HLAPI_CONFIG_FILE_NAME, ec);
    if (!ec && isFile(here)) return here;
    const fs::path folder = userConfigFolder(environment ? environment : systemEnvironment);
    if (!folder.empty() && isFile(folder / hlapi::HLAPI::HLAPI_CONFIG_FILE_NAME))
        return folder / hlapi::HLAPI::HLAPI_CONFIG_FILE_NAME;
    return std::nullopt;
}

LibrarySettings openLibrarySettings(const std::optional<std::string>& given, std::string* fault) {
    const auto file = librarySettingsFile(given);
    if (!file) {
        hlapi::logger().debug("Library settings: the built-in defaults (no settings file)");
        return {hlapi::HLAPI::inMemory(), {}};
    }
    if (!isFile(*file)) {
        *fault = "--config " + file->string() + ": no such file";
        return {};
    }
    if (std::string broken = hlapi::HLAPI::configFileFault(*file); !broken.empty()) {
        *fault = "library settings " + broken;
        return {};
    }
    hlapi::logger().debug("Library settings: " + file->string());
    return {hlapi::HLAPI::atFile(*file), *file};
}

std::unique_ptr<hlapi::HLAPI> librarySettings(const Options& options, const Console& console) {
    std::string fault;
    LibrarySettings settings = openLibrarySettings(options.config, &fault);
    if (!settings.config) console.critical("Input JSON error: " + fault);
    return std::move(settings.config);
}

}  // namespace kvst::cli
