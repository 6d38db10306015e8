/*
 * Decides which units a desired state applies to and which register values each of them should
 * get. selectUnits builds an Index over the selectors, asks it for those matching each device, and
 * merges them level by level with mergeLevel, from the least to the most specific. Later levels
 * replace earlier values, while a disagreement within one level ends the selection with a fault.
 * Selectors that matched no device are returned as unmatched.
 */
#include "cli/operations/apply_selection.h"

#include <array>
#include <map>
#include <utility>

#include "hlapi/communication/hardware_id.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

// specificity() is used directly as an index into Matches, so its results must lie within 0 to
// LEVELS - 1, with larger meaning more specific.
constexpr int LEVELS = 3;

// A cached identification value of the unit, as text; empty when it is not cached.
std::string cachedText(const hlapi::DevicePtr& device, const char* mnemonic) {
    const auto value = device->read(mnemonic, "single", true, true);
    if (!value || value->is_null()) return {};
    if (std::string(mnemonic) == "idchip") {
        const auto id = hlapi::HardwareId::fromValue(*value);
        return id ? id->text() : std::string();
    }
    // A number is turned into its JSON text, so a serial number cached as 12345 matches a selector
    // key of "12345".
    return value->is_string() ? value->get<std::string>() : value->dump();
}

// The selectors of one unit, by level, in document order.
using Matches = std::array<std::vector<const Selector*>, LEVELS>;

// Looks up selectors by kind and key. It stores pointers to the selectors of the state, so the
// state must outlive the index and its selector list must not change meanwhile.
class Index {
public:
    explicit Index(const DesiredState& state) {
        for (const auto& s : state.selectors) {
            byKey_[{s.kind, s.key}].push_back(&s);
            serials_ = serials_ || s.kind == SelectorKind::Serial;
            hardwareIds_ = hardwareIds_ || s.kind == SelectorKind::HardwareId;
        }
    }

    Matches matches(const hlapi::DevicePtr& device, const std::string& uid) const {
        Matches out;
        const bool gateway = device->devType() == "gateway";
        auto add = [&](SelectorKind kind, const std::string& key) {
            auto it = byKey_.find({kind, key});
            if (it == byKey_.end()) return;
            for (const Selector* s : it->second) out[specificity(kind)].push_back(s);
        };
        // The all selector passes over gateways; a gateway has to be selected by its type, uid,
        // serial number or hardware id.
        if (!gateway) add(SelectorKind::All, "");
        add(SelectorKind::Type, device->devType());
        add(SelectorKind::Uid, uid);
        if (const auto serial = cachedText(device, "idsnbr"); !serial.empty())
            add(SelectorKind::Serial, serial);
        if (const auto hwid = cachedText(device, "idchip"); !hwid.empty())
            add(SelectorKind::HardwareId, hwid);
        return out;
    }

private:
    std::map<std::pair<SelectorKind, std::string>, std::vector<const Selector*>> byKey_;
    bool serials_ = false, hardwareIds_ = false;
};

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

// The selectors of one level merged; a fault when two of them disagree.
std::optional<std::string> mergeLevel(const std::vector<const Selector*>& level, const std::string& uid,
                                      const std::string& path, WantedRegisters& out) {
    std::map<std::string, const Selector*> source;  // mnemonic -> the first selector naming it
    // The level is merged on its own first, so that only selectors of equal rank are checked
    // against each other and a more specific one may differ freely from a general one.
    WantedRegisters merged;
    for (const Selector* s : level) {
        for (const auto& [mnemonic, wanted] : s->registers) {
            auto it = merged.find(mnemonic);
            if (it == merged.end()) {
                merged.emplace(mnemonic, wanted);
                source[mnemonic] = s;
                continue;
            }
            if (auto conflict = conflictBetween(it->second, wanted))
                return path + ": selectors " + inQuotes(source[mnemonic]->text) + " and " +
                       inQuotes(s->text) + " both select " + uid + " and disagree on register " +
                       inQuotes(mnemonic) + *conflict;
            // No conflict was found, so this only adds channels not named so far: {"1": "A"} and
            // {"2": "B"} become one value with both.
            overlay(it->second, wanted);
        }
    }
    // Values already in out come from less specific levels and give way element by element. If a
    // type selector names channels 1 and 2 and a uid selector names channel 2, channel 1 keeps the
    // type's value.
    for (auto& [mnemonic, wanted] : merged) {
        auto it = out.find(mnemonic);
        if (it == out.end())
            out.emplace(mnemonic, std::move(wanted));
        else
            overlay(it->second, wanted);
    }
    return std::nullopt;
}

}  // namespace

Selection selectUnits(const DesiredState& state, const std::vector<hlapi::DevicePtr>& devices) {
    Selection out;
    const Index index(state);
    std::map<const Selector*, bool> used;
    for (const auto& device : devices) {
        if (!device) continue;
        const auto uid = device->getUid();
        if (!uid) continue;
        const Matches matches = index.matches(device, *uid);
        UnitWanted unit{device, *uid, {}};
        for (int level = 0; level < LEVELS; ++level) {
            // Marked before merging, so a selector whose values are all replaced by a more
            // specific one still counts as matched.
            for (const Selector* s : matches[level]) used[s] = true;
            if (auto fault = mergeLevel(matches[level], *uid, state.path, unit.registers)) {
                out.fault = fault;
                // Units gathered before the fault are still in the result, so a caller has to
                // check fault before using them.
                return out;
            }
        }
        // A device that ends up with no wanted registers is dropped, though its selectors still
        // count as used.
        if (!unit.registers.empty()) out.units.push_back(std::move(unit));
    }
    for (const auto& s : state.selectors)
        if (!used[&s]) out.unmatched.push_back(s.text);
    return out;
}

}  // namespace kvst::cli
