#include "hlapi/hlapi_config.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "hlapi/config_defaults.h"
#include "hlapi/file_replacement.h"
#include "hlapi/log.h"
#include "hlapi/ordered_json.h"

namespace hlapi {

namespace fs = std::filesystem;

namespace {

// Reads and parses the file, keeping member order; throws with a text that names the file.
Value loadConfigFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    Value data;
    try {
        data = Helper::parseOrderedJson(text.str());
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(path.string() + ": " + e.what());
    }
    if (!data.is_object()) throw std::runtime_error(path.string() + ": not a JSON object");
    return data;
}

}  // namespace

const Value& HLAPI::DEFAULT_CONFIG() {
    return HLAPI_DEFAULT_CONFIG();
}

HLAPI::HLAPI(const std::string& configPath)
    : HLAPI(FilePath{configPath.empty() ? fs::path(HLAPI_CONFIG_FILE_NAME)
                                        : fs::path(configPath) / HLAPI_CONFIG_FILE_NAME}) {}

HLAPI::HLAPI(FilePath file) : path_(std::move(file.path)) {
    initConfig();
}

std::unique_ptr<HLAPI> HLAPI::atFile(const fs::path& path) {
    return std::unique_ptr<HLAPI>(new HLAPI(FilePath{path}));
}

std::unique_ptr<HLAPI> HLAPI::inMemory() {
    // An empty path: initConfig and every save see that there is no file to touch.
    return std::unique_ptr<HLAPI>(new HLAPI(FilePath{}));
}

std::string HLAPI::configFileFault(const fs::path& path) {
    try {
        loadConfigFile(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

void HLAPI::initConfig() {
    std::lock_guard lock(mutex_);
    if (path_.empty()) {
        resetConfig();
        return;
    }
    std::error_code ec;
    if (!fs::is_regular_file(path_, ec)) {
        logger().debug("HLAPI config data file does not exist.");
        resetConfig();
        return;
    }
    Value data;
    try {
        data = loadConfigFile(path_);
    } catch (const std::exception& e) {
        logger().debug(std::string("Could not load HLAPI config data file: ") + e.what());
        resetConfig();
        return;
    }
    logger().debug("Loaded config data file.");
    for (const auto& [key, value] : DEFAULT_CONFIG().items()) {
        if (data.contains(key)) continue;
        logger().debug("HLAPI config key, " + key +
                       ", does not exist in local config, copying from defaults...");
        data[key] = value;
    }
    writeLocked(data);
}

bool HLAPI::resetConfig() {
    std::lock_guard lock(mutex_);
    return writeLocked(DEFAULT_CONFIG());
}

bool HLAPI::writeConfig(const Value& data) {
    std::lock_guard lock(mutex_);
    return writeLocked(data);
}

bool HLAPI::writeLocked(const Value& data) const {
    if (!data.is_object()) {
        logger().error("Could not save config data file: the configuration to store is not a map");
        return false;
    }
    if (!config_.is_object()) config_ = Value::object();
    for (const auto& [key, value] : data.items()) config_[key] = value;
    return saveLocked();
}

bool HLAPI::saveLocked() const {
    if (path_.empty()) return true;
    logger().debug("Writing config...");
    // Written beside the file and renamed over it: a kill at any moment leaves a whole file. A
    // folder that takes no new file leaves the old file as it is.
    std::string failure;
    if (!replaceFile(path_, formatConfigFile(config_), &failure)) {
        logger().error("Could not save config data file");
        logger().warning(failure);
        return false;
    }
    logger().debug("Saved config data file.");
    return true;
}

Value HLAPI::getConfig(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = config_.find(key);
    if (it != config_.end() && !it->is_null()) return *it;
    if (isLibraryKey(key)) {
        const Value& fallback = DEFAULT_CONFIG().at(key);
        config_[key] = fallback;
        saveLocked();
        return fallback;
    }
    if (it != config_.end() || isApplicationKey(key)) return nullptr;
    throw std::invalid_argument(UNKNOWN_CONFIG_KEY_MESSAGE);
}

Value HLAPI::getConfig() const {
    std::lock_guard lock(mutex_);
    return config_;
}

std::string HLAPI::formatConfigFile(const Value& config) {
    // Texts handed in by callers may hold broken UTF-8; they are stored with U+FFFD in place of
    // the broken bytes rather than refusing the whole file.
    return config.dump(4, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace hlapi
