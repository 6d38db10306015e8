#include "hlapi/config_provider.h"

#include <limits>
#include <stdexcept>

namespace hlapi {

const std::vector<std::string> ConfigProvider::DEFAULT_PROTOCOL_ORDER = {"WEBAPI", "IPAPI"};

namespace {
// Settings may come back as text (an INI file holds nothing else), so numbers are parsed.
bool toReal(const Value& v, double& out) {
    if (v.is_number()) {
        out = v.get<double>();
        return true;
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        try {
            size_t used = 0;
            out = std::stod(s, &used);
            return used == s.size();
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}
}  // namespace

int ConfigProvider::getInt(const std::string& key, int fallback) const {
    double d = 0;
    // A stored value outside the int range (or NaN) is as unusable as text that is no number.
    if (!toReal(getConfig(key), d) ||
        !(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()))
        return fallback;
    return static_cast<int>(d);
}

double ConfigProvider::getReal(const std::string& key, double fallback) const {
    double d = 0;
    return toReal(getConfig(key), d) ? d : fallback;
}

std::string ConfigProvider::getText(const std::string& key, const std::string& fallback) const {
    Value v = getConfig(key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return fallback;
    return v.dump();
}

}  // namespace hlapi
