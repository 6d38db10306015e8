#include "app/write/unit_address_validation.h"

#include <utility>

#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/uid.h"

namespace {

constexpr const char* ADDRESS_REGISTER = "idaddr";
constexpr const char* HARDWARE_ID_REGISTER = "idchip";

std::optional<hlapi::Value> readValue(const hlapi::DevicePtr& device, const char* mnemonic) {
    if (!device) return std::nullopt;
    auto value = device->read(mnemonic, "single", true, true);
    if (!value || value->is_null()) return std::nullopt;
    return value;
}

// The requested address as an integer, when it is one (the import gives integers for idaddr).
std::optional<long long> requestedNumber(const hlapi::Value& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_string())
        if (auto n = hlapi::RegisterHelper::parseDecimalInteger(value.get<std::string>())) return *n;
    return std::nullopt;
}

bool holdsAddress(const hlapi::DeviceEntry& row) {
    return row.data.is_object() && row.data.contains(ADDRESS_REGISTER);
}

// Step 1: every row asks for the address its unit has already.
bool nothingToDo(const hlapi::ResultMap& xlsxDict) {
    for (const auto& [uid, row] : xlsxDict) {
        if (!holdsAddress(row)) return false;
        const auto current = readUnitAddress(row.device);
        const auto requested = requestedNumber(row.data.at(ADDRESS_REGISTER));
        if (!current || !requested || *requested != *current) return false;
    }
    return !xlsxDict.empty();
}

class Validator {
public:
    explicit Validator(UnitAddressValidation& out) : out_(out) {}

    // Step 2 for one row; false on a fatal finding.
    bool check(const std::string& uid, hlapi::DeviceEntry& row) {
        const hlapi::Value requested = row.data.at(ADDRESS_REGISTER);
        row.data.erase(ADDRESS_REGISTER);
        const auto current = readUnitAddress(row.device);
        const auto hardwareId = readValue(row.device, HARDWARE_ID_REGISTER);
        if (!current || !hardwareId) {
            refuse(uid, UnitAddressValidation::UNREADABLE);
            return true;
        }
        std::set<int>& claimed = out_.duplicate_list[row.device->ip];
        const auto number = requestedNumber(requested);
        const bool valid = number && hlapi::RegisterHelper::isValidUnitAddress(hlapi::Value(*number));
        int address = *current;
        if (valid && claimed.count(static_cast<int>(*number)) != 0) {
            if (claimed.count(*current) != 0) {
                out_.fatal = UnitAddressValidation::DUPLICATE_FATAL;
                return false;
            }
            refuse(uid, UnitAddressValidation::DUPLICATE);
        } else if (valid) {
            address = static_cast<int>(*number);
            out_.written[uid] = address;
        } else {
            refuse(uid, UnitAddressValidation::INVALID);
        }
        claimed.insert(address);
        out_.renumber_list->push_back({*current, address, *hardwareId, *current, {}});
        renumbered_.insert(row.device.get());
        return true;
    }

    // Step 3: a unit that keeps its address (no entry) on a ring where that address is claimed.
    bool clashesWithUnrenumbered(const std::vector<hlapi::DevicePtr>& loaded) const {
        for (const auto& device : loaded) {
            if (!device || renumbered_.count(device.get()) != 0) continue;
            const auto ring = out_.duplicate_list.find(device->ip);
            if (ring == out_.duplicate_list.end()) continue;
            const auto current = readUnitAddress(device);
            if (current && ring->second.count(*current) != 0) return true;
        }
        return false;
    }

private:
    void refuse(const std::string& uid, const char* reason) {
        out_.not_writable[uid].emplace_back(UnitAddressValidation::NAME, reason);
    }

    UnitAddressValidation& out_;
    std::set<const hlapi::AbstractDevice*> renumbered_;
};

}  // namespace

std::optional<int> readUnitAddress(const hlapi::DevicePtr& device) {
    const auto value = readValue(device, ADDRESS_REGISTER);
    if (!value) return std::nullopt;
    const auto number = requestedNumber(*value);
    if (!number || !hlapi::RegisterHelper::isValidUnitAddress(hlapi::Value(*number))) return std::nullopt;
    return static_cast<int>(*number);
}

std::optional<std::string> readUnitUid(const hlapi::DevicePtr& device) {
    const auto address = readUnitAddress(device);
    if (!address) return std::nullopt;
    return hlapi::Helper::formatUid(device->ip, *address);
}

UnitAddressValidation validateUnitAddresses(hlapi::ResultMap& xlsxDict,
                                            const std::vector<hlapi::DevicePtr>& loaded) {
    UnitAddressValidation out;
    bool any = false;
    for (const auto& [uid, row] : xlsxDict) any = any || holdsAddress(row);
    if (!any) return out;

    out.renumber_list.emplace();
    if (nothingToDo(xlsxDict)) {
        for (auto& [uid, row] : xlsxDict) {
            row.data.erase(ADDRESS_REGISTER);
            out.not_writable[uid].emplace_back(UnitAddressValidation::NAME,
                                               UnitAddressValidation::NOT_REQUIRED);
        }
        return out;
    }

    Validator validator(out);
    for (auto& [uid, row] : xlsxDict) {
        if (!holdsAddress(row)) continue;
        if (!validator.check(uid, row)) return out;
    }
    if (validator.clashesWithUnrenumbered(loaded)) out.fatal = UnitAddressValidation::UNSELECTED_FATAL;
    return out;
}
