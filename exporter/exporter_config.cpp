/*
 * Holds the library's settings as one JSON object that starts from the defaults; reads return
 * copies made under the lock, so no caller keeps a reference into it.
 */
#include "exporter/exporter_config.h"

#include <stdexcept>

#include "hlapi/config_defaults.h"

namespace kvst::exporter {

using hlapi::Value;

ExporterConfig::ExporterConfig() : config_(hlapi::HLAPI_DEFAULT_CONFIG()) {}

Value ExporterConfig::getConfig(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = config_.find(key);
    // A key held as null is treated like an absent one.
    if (it != config_.end() && !it->is_null()) return *it;
    if (hlapi::isKnownConfigKey(key)) return nullptr;
    throw std::invalid_argument(hlapi::UNKNOWN_CONFIG_KEY_MESSAGE);
}

Value ExporterConfig::getConfig() const {
    std::lock_guard lock(mutex_);
    return config_;
}

bool ExporterConfig::writeConfig(const Value& data) {
    std::lock_guard lock(mutex_);
    // Merges key by key: keys not given keep their values.
    for (const auto& [key, value] : data.items()) config_[key] = value;
    return true;
}

}  // namespace kvst::exporter
