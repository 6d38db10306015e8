#include "cli/fleet.h"

#include <algorithm>

#include "hlapi/communication/connection_params.h"
#include "hlapi/network_scanner.h"
#include "hlapi/targets_file.h"
#include "hlapi/uid.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

std::string listText(const std::vector<std::string>& items) {
    Value list = Value::array();
    for (const auto& i : items) list.push_back(i);
    return list.dump();
}

// The progress loop returns nothing, so the outcome of an operation is read from its tracker
// afterwards.
bool stoppedBadly(const hlapi::ProgressManager& tracker) {
    return tracker.isAborted() || tracker.isError();
}

}  // namespace

// The console and the configuration are kept by reference and must outlive the fleet.
Fleet::Fleet(const Console& console, hlapi::HLAPI& config, hlapi::Helper::Targets targets)
    : console_(console), config_(config), targets_(std::move(targets)), manager_(config) {}

bool Fleet::scan() {
    std::vector<std::string> found;
    for (const auto& [key, params] : targets_) {
        if (!hlapi::isWildcardKey(key)) continue;
        console_.info("Scanning (network) " + key);
        const auto given = hlapi::ConnectionParams::read(params);
        hlapi::NetworkScanner scanner(&config_, key, given.webapi_port.value_or(80),
                                      given.webapi_user.value_or(std::string()), given.ipapi_key,
                                      given.dontUse);
        console_.showLibraryWarnings(false);
        scanner.startScan();
        console_.showPercentage(*scanner.progress, {"Scanning " + key, {}, [&] { scanner.abortScan(); }});
        console_.showLibraryWarnings(true);
        if (stoppedBadly(*scanner.progress)) {
            console_.error("The scan of " + key + " ended in state " +
                           scanner.progress->getState().value_or("unset"));
            return false;
        }
        const auto addresses = scanner.getResult().value_or(std::vector<std::string>{});
        console_.info(key + " -> " + listText(addresses));
        if (addresses.empty()) emptyRanges_.push_back(key);
        found.insert(found.end(), addresses.begin(), addresses.end());
    }
    hlapi::Helper::subnetsToIPs(targets_, found);
    return true;
}

bool Fleet::identify() {
    manager_.startLoadInterfaces(targets_);
    console_.info("Identifying / scanning (databus) " + std::to_string(targets_.size()) + " targets");
    console_.showPercentage(*manager_.progress, {"Identifying", {}, [&] { manager_.abort(); }});
    if (stoppedBadly(*manager_.progress)) return false;
    // This count includes gateways, which ringUnits leaves out.
    console_.info("Found " + std::to_string(manager_.devices().size()) + " devices");
    return true;
}

std::vector<hlapi::DevicePtr> Fleet::ringUnits() const {
    std::vector<hlapi::DevicePtr> out;
    for (const auto& d : manager_.devices())
        if (d && d->devType() != "gateway") out.push_back(d);
    return out;
}

// Without a result from the manager, the unknown units and the empty ranges are still listed, but
// nothing to renumber and no other unreachable target.
UnitLists Fleet::lists() const {
    UnitLists lists;
    for (const auto& [address, unit] : manager_.unknownDevices())
        lists.unknown.push_back(hlapi::Helper::formatUid(address, unit));
    const auto result = manager_.result();
    if (result)
        for (const auto& [key, hwid] : result->unitsToRenumber) lists.renumber.push_back(key + "#" + hwid);
    // In the order of the targets, whichever worker found them first.
    for (const auto& [key, params] : targets_) {
        // An empty range gets this reason alone; moving on keeps it from being listed again with
        // the manager's.
        if (std::find(emptyRanges_.begin(), emptyRanges_.end(), key) != emptyRanges_.end()) {
            lists.unreachable.emplace_back(key, "no address in the range answered");
            continue;
        }
        if (!result) continue;
        for (const auto& [target, reason] : result->unreachableTargets)
            if (target == key) lists.unreachable.emplace_back(key, reason);
    }
    return lists;
}

}  // namespace kvst::cli
