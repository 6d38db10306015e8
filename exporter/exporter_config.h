#pragma once
// The library settings of kvst-exporter: the library's defaults, held in memory. A service runs
// in a folder it may not write to (DynamicUser, a read-only root), so unlike kvst-cli it keeps
// no hlapi_config.json; nothing here changes after start.
//
// Threads: any; the held map is guarded by one lock.
#include <mutex>
#include <string>

#include "hlapi/config_provider.h"
#include "hlapi/value.h"

namespace kvst::exporter {

class ExporterConfig : public hlapi::ConfigProvider {
public:
    ExporterConfig();

    // A library key's value (its default unless set); an application key gives null; any other
    // key throws std::invalid_argument("Unknown KVST configuration key.").
    hlapi::Value getConfig(const std::string& key) const override;
    hlapi::Value getConfig() const override;
    // Held in memory only; always true.
    bool writeConfig(const hlapi::Value& data) override;

private:
    mutable std::mutex mutex_;
    hlapi::Value config_;
};

}  // namespace kvst::exporter
