#include "hlapi/config_defaults.h"

#include "hlapi/value.h"

namespace hlapi {

namespace {

// Maps a preset name to the array of register mnemonics it selects, in the order given here.
Value makePresets() {
    Value presets = Value::object();
    presets["Unit Identification"] = {"idkvdm", "idfwvs", "idonbr", "idpart", "idsnbr",
                                      "idchip", "idaddr", "idfwbd", "idmaca"};
    presets["Basic Settings 1"] = {"stdvnm", "stdvlc", "stuser", "stpkdr", "strsal",
                                   "stextn", "stfodl", "stpsav", "stopom"};
    presets["Basic Settings 2"] = {"idkvdt", "stmaxt", "stdiso", "stcddt", "stsnsa", "stunlo", "starsa"};
    presets["Advanced Settings"] = {"stimcm", "stomcm", "stomct", "stimct",
                                    "stinnm", "stolnm", "stiodl", "strebt"};
    presets["Configuration"] = {"cfnrph", "cfnrno", "cfnrso", "cfnrmo", "cfamps"};
    presets["Input Measurements"] = {"imkwht", "imkwhs", "impfac", "imcrac",
                                     "imcrpk", "imvoac", "imvodp", "imwkhf"};
    // The last entry has always been shipped as "omuwhs" (the register is omuhws). Stored preset
    // files carry it this way, so the default stays as it is; an unknown mnemonic selects nothing.
    presets["Output Measurements"] = {"omkwht", "omkwhs", "ompfac", "omcrac", "omcrpk", "omvoac", "omuwhs"};
    presets["Sensors"] = {"pditem", "pdetem", "pdinpk", "pdexpk", "snstyp", "snsval", "snsnme", "snsenm"};
    return presets;
}

Value makeApplicationDefaults() {
    Value t = Value::object();
    t["compact_mode_threshold"] = 50;
    t["pack_minimum"] = 3;
    t["write_log_enabled"] = 0;
    t["screen_scale_factor"] = 1;
    t["qt_scale_factor"] = 0;
    // Not 0: look for a newer program version at start-up (the settings dialog stores its check
    // box state, 0 or 2). Sites without internet turn it off.
    t["version_check_enabled"] = 2;
    return t;
}

Value makeLibraryDefaults() {
    Value t = Value::object();
    t["ipapi_timeout"] = 5;
    // A fraction, so it has to be read with getReal; getInt would cut 0.1 to 0.
    t["ipapi_yield"] = 0.1;
    t["ipapi_port"] = 7783;
    t["webapi_timeout"] = 5;
    t["scan_timeout"] = 12;
    // 1: a ring scan ends once the units the master counted have answered; 0: always after
    // scan_timeout of silence.
    t["scan_early_end"] = 1;
    t["cache_expire"] = 1000;
    t["file_compat_nr"] = 6;
    t["downshift_tries"] = 5;
    t["max_threads"] = 52;
    t["last_preset_used"] = "Default template";
    t["presets"] = makePresets();
    return t;
}

// Tests for presence, not for the value: a key whose default is 0 is held as well.
bool tableHolds(const Value& table, std::string_view key) {
    return table.find(std::string(key)) != table.end();
}

}  // namespace

const Value& KVST_DEFAULT_SETTINGS() {
    static const Value table = makeApplicationDefaults();
    return table;
}

const Value& HLAPI_DEFAULT_CONFIG() {
    static const Value table = makeLibraryDefaults();
    return table;
}

const Value& ALL_DEFAULT_SETTINGS() {
    static const Value table = [] {
        Value merged = KVST_DEFAULT_SETTINGS();
        // Were a key in both tables, the library's default would win but keep the application's
        // place. The 5 and 12 keys of the two tables are distinct, which gives 17.
        for (const auto& [key, value] : HLAPI_DEFAULT_CONFIG().items()) merged[key] = value;
        return merged;
    }();
    return table;
}

const std::vector<std::string>& knownConfigKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const auto& [key, value] : ALL_DEFAULT_SETTINGS().items()) out.push_back(key);
        return out;
    }();
    return keys;
}

bool isLibraryKey(std::string_view key) {
    return tableHolds(HLAPI_DEFAULT_CONFIG(), key);
}

bool isApplicationKey(std::string_view key) {
    return tableHolds(KVST_DEFAULT_SETTINGS(), key);
}

// The match is exact, including upper and lower case.
bool isKnownConfigKey(std::string_view key) {
    return isLibraryKey(key) || isApplicationKey(key);
}

}  // namespace hlapi
