#pragma once
// The units behind a targets file, as every operation of kvst-cli starts from them: the
// wildcard ranges scanned and replaced by the addresses found there, then every unit behind the
// targets identified by one device manager.
//
// Threads: only the caller's; the library's workers are watched through their trackers.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.h"
#include "cli/result_document.h"
#include "hlapi/device_manager.h"
#include "hlapi/helper.h"
#include "hlapi/hlapi_config.h"

namespace kvst::cli {

class Fleet {
public:
    Fleet(const Console& console, hlapi::HLAPI& config, hlapi::Helper::Targets targets);

    // Replaces the wildcard targets by the addresses found in them; false when a scan ended
    // aborted or in error.
    bool scan();
    // Identifies every unit behind the targets; false when identification ended aborted or in
    // error. Logs "Found N devices".
    bool identify();

    const Console& console() const { return console_; }
    hlapi::HLAPI& config() { return config_; }
    hlapi::DeviceManager& manager() { return manager_; }
    const hlapi::Helper::Targets& targets() const { return targets_; }
    std::vector<hlapi::DevicePtr> devices() const { return manager_.devices(); }
    // The identified devices without the gateways, which no operation here can act on.
    std::vector<hlapi::DevicePtr> ringUnits() const;
    // What the last identification found beside the devices, with the wildcard ranges in which
    // nothing answered; unreachable targets in the order of the targets.
    UnitLists lists() const;

private:
    const Console& console_;
    hlapi::HLAPI& config_;
    hlapi::Helper::Targets targets_;
    std::vector<std::string> emptyRanges_;
    hlapi::DeviceManager manager_;
};

}  // namespace kvst::cli
