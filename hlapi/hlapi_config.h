#pragma once
// The library's own configuration store: the library keys in a JSON file "hlapi_config.json",
// used by the command-line front end and read by the settings migration of the application.
// The whole file is rewritten at every change, through FileReplacement (a kill at any moment
// leaves the previous file whole); defaults fill in whatever the file lacks. A configuration may
// also live in memory only (the defaults of one run, where no file was asked for).
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "hlapi/config_provider.h"
#include "hlapi/value.h"

namespace hlapi {

class HLAPI : public ConfigProvider {
public:
    static constexpr const char* HLAPI_CONFIG_FILE_NAME = "hlapi_config.json";

    // The library default table, in table order (see config_defaults.h).
    static const Value& DEFAULT_CONFIG();

    // The file is "hlapi_config.json" in configPath (empty: the working directory). Loads it,
    // completing it with defaults, or creates it (initConfig).
    explicit HLAPI(const std::string& configPath = "");

    // The configuration in the file at path (any name), loaded or created as above.
    static std::unique_ptr<HLAPI> atFile(const std::filesystem::path& path);
    // The defaults, held for the life of the object: nothing is read or written, and writeConfig
    // and getConfig change only the held map (writeConfig then returns true).
    static std::unique_ptr<HLAPI> inMemory();

    // Empty when the file at path can be read and holds a JSON object; else what is wrong, with
    // the file's name. Lets a caller refuse a broken file that initConfig would replace.
    static std::string configFileFault(const std::filesystem::path& path);

    // Loads the file, adds the defaults it lacks and rewrites it; an unreadable or invalid file
    // is replaced by the defaults.
    void initConfig();
    // Stores a copy of the default table; false when the file could not be written.
    bool resetConfig();

    // Merges data (a map) into the held configuration (its values win, new keys follow in map
    // order) and rewrites the file. False, with an error and its cause logged, when the file
    // cannot be replaced (the old file then stays as it was); the held configuration keeps the
    // new values all the same.
    bool writeConfig(const Value& data) override;

    // A held value; for a library key with nothing held, the default, which is then stored.
    // A known application key that is not held gives null; any other unknown key throws
    // std::invalid_argument("Unknown KVST configuration key.").
    Value getConfig(const std::string& key) const override;
    // The whole held configuration.
    Value getConfig() const override;

    // The file; empty for a configuration in memory.
    const std::filesystem::path& filePath() const { return path_; }

    // The file's text for a configuration: four spaces per level, one member or array element
    // per line, non-ASCII characters as \u escapes, member order kept, a final line break.
    static std::string formatConfigFile(const Value& config);

private:
    struct FilePath {
        std::filesystem::path path;
    };
    explicit HLAPI(FilePath file);

    bool writeLocked(const Value& data) const;
    bool saveLocked() const;

    std::filesystem::path path_;
    // getConfig stores missing defaults, so the held map changes under a const call; the lock
    // keeps concurrent readers of the library (worker threads) from racing on it.
    mutable std::recursive_mutex mutex_;
    mutable Value config_;
};

}  // namespace hlapi
