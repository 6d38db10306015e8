#pragma once
// The two default tables of the configuration keys, shared by the library's HLAPI class (JSON
// file) and the desktop application's Settings (INI file), so both know the same keys with the
// same defaults. Both tables keep their members in a fixed order: the application's keys, then
// the library's.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace hlapi {

// Same alias as hlapi/value.h; the forward declaration keeps json.hpp out of this header.
using Value = nlohmann::ordered_json;

// The application's own keys, stored at the top level of the settings file:
// compact_mode_threshold, pack_minimum, write_log_enabled, screen_scale_factor, qt_scale_factor,
// version_check_enabled.
const Value& KVST_DEFAULT_SETTINGS();

// The library's keys, from ipapi_timeout to presets (the eight register presets).
const Value& HLAPI_DEFAULT_CONFIG();

// Both tables merged: the application's keys first, then the library's.
const Value& ALL_DEFAULT_SETTINGS();

// Every known key in the merged order.
const std::vector<std::string>& knownConfigKeys();

bool isLibraryKey(std::string_view key);
bool isApplicationKey(std::string_view key);
bool isKnownConfigKey(std::string_view key);

// The message with which an unknown key is refused (std::invalid_argument).
inline constexpr const char* UNKNOWN_CONFIG_KEY_MESSAGE = "Unknown KVST configuration key.";

}  // namespace hlapi
