#pragma once
// What the library reads its settings through. Implemented by the library's own HLAPI class
// (JSON file) and by the desktop application's Settings (INI file).
#include <string>
#include <vector>

#include "hlapi/value.h"

namespace hlapi {

class ConfigProvider {
public:
    virtual ~ConfigProvider() = default;

    // The key's value, or its default when nothing is stored. Unknown keys throw
    // std::invalid_argument("Unknown KVST configuration key.").
    virtual Value getConfig(const std::string& key) const = 0;
    // A map of all library settings.
    virtual Value getConfig() const = 0;
    // Stores every key and value of the map; false when the store could not be written.
    virtual bool writeConfig(const Value& data) = 0;

    // The protocol preference a device takes when given none: WEBAPI, then IPAPI.
    static const std::vector<std::string> DEFAULT_PROTOCOL_ORDER;

    // Typed reads with a fallback when the stored value does not convert.
    int getInt(const std::string& key, int fallback = 0) const;
    double getReal(const std::string& key, double fallback = 0.0) const;
    std::string getText(const std::string& key, const std::string& fallback = {}) const;
};

}  // namespace hlapi
