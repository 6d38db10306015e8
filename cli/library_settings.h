#pragma once
// Where kvst-cli takes the library's settings from: the file given with --config, else
// "hlapi_config.json" in the working directory when there is one (scripts keep one beside their
// targets), else the one in the user's configuration folder ($XDG_CONFIG_HOME/kvst, by default
// ~/.config/kvst) when there is one, else the built-in defaults, held in memory: a run writes no
// settings file into whatever folder it was started from.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/console.h"
#include "cli/options.h"
#include "hlapi/hlapi_config.h"

namespace kvst::cli {

// The file to read, or no value for the defaults. A --config file is taken as given, whether
// it exists or not; the others only when they exist. environment stands for getenv (tests).
std::optional<std::filesystem::path> librarySettingsFile(const std::optional<std::string>& given,
                                                         const char* (*environment)(const char*) = nullptr);

// The library's configuration for this run, and the file it came from (empty for the defaults).
// No configuration, with *fault saying why, when the file is missing (--config only), cannot be
// read or holds no JSON object: such a file is the user's, and is refused rather than replaced
// by the defaults.
struct LibrarySettings {
    std::unique_ptr<hlapi::HLAPI> config;
    std::filesystem::path file;
};
LibrarySettings openLibrarySettings(const std::optional<std::string>& given, std::string* fault);

// The configuration for the options (--config); null after an "Input JSON error" line saying
// what is wrong with the file.
std::unique_ptr<hlapi::HLAPI> librarySettings(const Options& options, const Console& console);

}  // namespace kvst::cli
