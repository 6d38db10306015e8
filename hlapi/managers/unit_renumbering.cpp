#include "hlapi/managers/unit_renumbering.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/log.h"
#include "hlapi/uid.h"

namespace hlapi {

namespace {

// A missing value, another type, a negative number and 65536 or more all become no value, so
// callers have one case to handle for an unusable address.
std::optional<int> integerOf(const std::optional<Value>& value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    const auto n = value->get<int64_t>();
    if (n < 0 || n > UnitRenumbering::MAX_UNIT_ADDRESS) return std::nullopt;
    return static_cast<int>(n);
}

std::optional<int> readAddress(AbstractDevice& device) {
    return integerOf(device.read("idaddr", "single", true, true));
}

// No value either when idchip gives nothing or when it holds no hardware id. Such a result never
// equals a known id, so writeAddress and locate pass the unit over.
std::optional<HardwareId> readHardwareId(AbstractDevice& device) {
    auto id = device.read("idchip", "single", true, true);
    if (!id) return std::nullopt;
    return HardwareId::fromValue(*id);
}

}  // namespace

UnitRenumbering::UnitRenumbering(std::vector<RenumberEntry> entries, const ResultMap& writeScheme,
                                 DeviceManager& deviceManager, Helper::Targets targets, Callbacks callbacks)
    : entries_(std::move(entries)),
      deviceManager_(deviceManager),
      targets_(std::move(targets)),
      callbacks_(std::move(callbacks)) {
    for (const auto& [uid, entry] : writeScheme) schemeUids_.insert(uid);
}

UnitRenumbering::UnitRenumbering(std::vector<RenumberEntry> entries, const ResultMap& writeScheme,
                                 DeviceManager& deviceManager, const Value& targets, Callbacks callbacks)
    : UnitRenumbering(std::move(entries), writeScheme, deviceManager, Helper::toTargets(targets),
                      std::move(callbacks)) {}

std::optional<std::string> UnitRenumbering::hardwareIdText(const Value& hardwareId) {
    const auto id = HardwareId::fromValue(hardwareId);
    return id ? std::optional<std::string>(id->text()) : std::nullopt;
}

std::optional<int> UnitRenumbering::temporaryThreshold(const std::vector<RenumberEntry>& entries,
                                                       int highestLoaded) {
    // With a highest address of 65530, three entries give 65530 + 3 + 1 = 65534, which is below
    // 65535, so 65531 to 65533 are used. A fourth entry makes the sum 65535 and there is no
    // threshold.
    int64_t highest = std::max(highestLoaded, 0);
    for (const auto& entry : entries)
        highest = std::max<int64_t>({highest, entry.UnitAddress, entry.NewUnitAddress});
    // The temporary addresses run from highest + 1 to highest + number of entries and must all
    // stay below the largest unit address.
    if (highest + static_cast<int64_t>(entries.size()) + 1 < MAX_UNIT_ADDRESS)
        return static_cast<int>(highest + 1);
    return std::nullopt;
}

void UnitRenumbering::run() {
    prepareResult();
    std::stable_sort(entries_.begin(), entries_.end(), [](const RenumberEntry& a, const RenumberEntry& b) {
        return a.UnitAddress > b.UnitAddress;
    });
    emitProgress();
    if (endIfAborted()) return;

    const auto threshold = temporaryThreshold(entries_, highestLoadedAddress());
    if (!threshold) {
        record(THRESHOLD_ERROR);
        reportError();
        return;
    }
    writePhase([&](size_t i, const RenumberEntry&) { return *threshold + static_cast<int>(i); });
    if (endIfAborted()) return;
    emitProgress();

    // A failed check of the temporary addresses is reported, but the final addresses are still
    // written: the units may have moved all the same.
    const bool temporaryConfirmed = verify(VERIFY_ATTEMPTS, false);
    if (endIfAborted()) return;
    if (!temporaryConfirmed) reportError();

    emitProgress();
    writePhase([](size_t, const RenumberEntry& entry) { return entry.NewUnitAddress; });
    if (endIfAborted()) return;
    emitProgress();

    const bool finalConfirmed = verify(VERIFY_ATTEMPTS, true);
    if (endIfAborted()) return;
    if (!finalConfirmed) {
        reportError();
        return;
    }
    if (callbacks_.renumber_pdu_result) callbacks_.renumber_pdu_result(result_);
    emitProgress();
}

void UnitRenumbering::abort() {
    aborted_ = true;
}

bool UnitRenumbering::endIfAborted() {
    if (!aborted_) return false;
    logger().warning("Renumbering aborted");
    // The abort is what the caller is told: the run ended here, whatever went wrong before.
    error_ = ABORT_ERROR;
    // The units that moved already are where they are: the device set is loaded once more, so
    // that it shows every unit at the address it holds now.
    reload();
    reportError();
    return true;
}

void UnitRenumbering::prepareResult() {
    result_.clear();
    for (const auto& device : deviceManager_.devices()) {
        if (!device) continue;
        const auto address = readAddress(*device);
        if (!address) continue;
        const std::string uid = Helper::formatUid(device->ip, *address);
        // Stays false until the final verification finds the unit at its new address.
        if (schemeUids_.count(uid)) result_[uid] = DeviceEntry{device, Value{{"idaddr", false}}};
    }
}

void UnitRenumbering::writePhase(const std::function<int(size_t, const RenumberEntry&)>& address) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (aborted_) return;
        RenumberEntry& entry = entries_[i];
        if (entry.UnitAddress == entry.NewUnitAddress) continue;
        entry.UnitAddress = address(i, entry);
        writeAddress(entry);
    }
}

void UnitRenumbering::writeAddress(const RenumberEntry& entry) {
    const auto hardwareId = HardwareId::fromValue(entry.HWaddr);
    if (!hardwareId) {
        logger().warning("Unit address " + std::to_string(entry.UnitAddress) +
                         " not written: invalid hardware id " + entry.HWaddr.dump());
        return;
    }
    bool loaded = false;
    // The loop goes on after a match: every loaded unit with this hardware id gets the address,
    // and a failure at one does not stop the others.
    for (const auto& device : deviceManager_.devices()) {
        if (!device || readHardwareId(*device) != hardwareId) continue;
        loaded = true;
        try {
            // A refused write is no error by itself: the verification finds the unit unmoved.
            device->setUnitAddress(entry.UnitAddress);
        } catch (const std::exception& e) {
            logger().error("Could not write unit address " + std::to_string(entry.UnitAddress) +
                           " to the unit with hardware id " + hardwareId->text() + " at " + device->ip +
                           ": " + e.what());
            record(WRITE_ERROR);
        }
    }
    // A match sets loaded even if the write failed, so a loaded unit is not tried a second time
    // through the ring.
    if (!loaded && !entry.Ring.empty()) writeThroughRing(entry, *hardwareId);
}

void UnitRenumbering::writeThroughRing(const RenumberEntry& entry, const HardwareId& hardwareId) {
    std::shared_ptr<Communicator> communicator;
    for (const auto& device : deviceManager_.devices())
        if (device && device->ip == entry.Ring && device->communicator) {
            communicator = device->communicator;
            break;
        }
    try {
        if (!communicator) {
            // No unit of that ring is loaded: the ring is reached with its target's parameters.
            for (const auto& [key, params] : targets_) {
                const auto parts = Helper::parseUid(key);
                if (!parts || parts->address != entry.Ring) continue;
                communicator = std::make_shared<Communicator>(&deviceManager_.hlapi, entry.Ring, params);
                break;
            }
        }
        if (!communicator) {
            logger().warning("Unit address " + std::to_string(entry.UnitAddress) +
                             " not written: no target " + entry.Ring + " for the unit with hardware id " +
                             hardwareId.text());
            return;
        }
        communicator->setUnitAddress(hardwareId, entry.UnitAddress);
    } catch (const std::exception& e) {
        logger().error("Could not write unit address " + std::to_string(entry.UnitAddress) +
                       " to the unit with hardware id " + hardwareId.text() + " through " + entry.Ring +
                       ": " + e.what());
        record(WRITE_ERROR);
    }
}

void UnitRenumbering::reload() {
    try {
        // The units loaded so far are replaced here, so verify has to look each one up afresh by
        // hardware id.
        deviceManager_.reset();
        deviceManager_.loadInterfaces(targets_);
        sysclock().sleep(RELOAD_PAUSE);
    } catch (const std::exception& e) {
        logger().error(std::string("Error in reloading PDU devices in ring. ") + e.what());
        record(RELOAD_ERROR);
    }
}

bool UnitRenumbering::verify(int attempts, bool final) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (aborted_) return false;
        reload();
        // Once anything went wrong during the run the check is skipped, so that the failure
        // reaches the caller at the end of this verification.
        if (error_ || deviceManager_.devices().size() < entries_.size()) continue;
        bool allConfirmed = true;
        for (const auto& entry : entries_) {
            const auto hardwareId = HardwareId::fromValue(entry.HWaddr);
            const auto found = hardwareId ? locate(*hardwareId) : std::nullopt;
            // A unit that is missing after the reload neither confirms nor fails.
            if (!found) continue;
            if (found->address == entry.UnitAddress) {
                if (final)
                    result_[Helper::formatUid(found->device->ip, entry.OriginalAddr)] =
                        DeviceEntry{found->device, Value{{"idaddr", true}}};
                continue;
            }
            logger().debug("Unit " + hardwareId->text() + " holds address " + std::to_string(found->address) +
                           " instead of " + std::to_string(entry.UnitAddress) + ", sending it again");
            writeAddress(entry);
            allConfirmed = false;
        }
        if (allConfirmed) return true;
    }
    record(VERIFY_ERROR);
    return false;
}

std::optional<UnitRenumbering::Located> UnitRenumbering::locate(const HardwareId& hardwareId) const {
    for (const auto& device : deviceManager_.devices()) {
        if (!device || readHardwareId(*device) != hardwareId) continue;
        if (auto address = readAddress(*device)) return Located{device, *address};
    }
    return std::nullopt;
}

// Takes in loaded units that are not being renumbered as well, so that the temporary addresses do
// not land on theirs. Unreadable addresses are left out, and 0 means none was read.
int UnitRenumbering::highestLoadedAddress() const {
    int highest = 0;
    for (const auto& device : deviceManager_.devices())
        if (device)
            if (auto address = readAddress(*device)) highest = std::max(highest, *address);
    return highest;
}

void UnitRenumbering::record(const std::string& message) {
    // The first cause is the one worth telling: a failed write or reload makes every later
    // verification fail as well, and that failure must not hide it.
    if (!error_) error_ = message;
}

void UnitRenumbering::reportError() {
    if (callbacks_.renumber_pdu_result) callbacks_.renumber_pdu_result(result_);
    if (callbacks_.send_error && error_) callbacks_.send_error(*error_);
}

void UnitRenumbering::emitProgress() {
    if (callbacks_.updateProgress) callbacks_.updateProgress(PROGRESS_STEP);
}

}  // namespace hlapi
