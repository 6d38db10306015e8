/*
 * Compares the values a document wants with the values read from the units and gives each register
 * a Need: as wanted, to be written, refused, or impossible to judge. makePlan runs the steps in
 * order: planRegister classifies each register, AddressCheck settles unit address changes ring by
 * ring, and validate passes the other writes through the library's write checks. The two later
 * steps work on the same RegisterPlan entries and can turn a planned write into Refused. pending
 * and blocked summarise the finished plan, and shownValue prepares its values for display with
 * secrets replaced.
 */
#include "cli/operations/apply_plan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "hlapi/communication/hardware_id.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/uid.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

constexpr const char* ADDRESS_REGISTER = "idaddr";
constexpr const char* IPAPI_KEY_REGISTER = "iarc4k";
constexpr const char* ADDRESS_EXISTS = "address already exists";
constexpr const char* ADDRESS_DUPLICATE = "duplicate unit address";
constexpr const char* ADDRESS_INVALID = "invalid input";
constexpr const char* NOT_READ = "could not be read";
// The largest decimal number a unit keeps in hundredths; above it, tenths.
constexpr double HUNDREDTHS_LIMIT = 327.67;

// A decimal number as the unit stores it, in its smallest step.
long long storedDecimal(double v) {
    // Up to 327.67 the step is 0.01, so 21.5 and 21.504 both become 2150. Above it the step is
    // 0.1, scaled by 10 so that the result stays in hundredths: 400.04 becomes 10 * 4000 = 40000,
    // the same as 400.0.
    return v <= HUNDREDTHS_LIMIT ? std::llround(v * 100) : 10 * std::llround(v * 10);
}

bool sameElement(const hlapi::Register& reg, const Value& a, const Value& b) {
    // Null equals nothing, not even another null, so an element the unit did not give counts as
    // different.
    if (a.is_null() || b.is_null()) return false;
    if (reg.Type == hlapi::RegisterType::FD && a.is_number() && b.is_number())
        return storedDecimal(a.get<double>()) == storedDecimal(b.get<double>());
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return a == b;
}

// The channels of a repeated register whose current element differs from the wanted one (all
// named channels when the current value is not a whole list).
std::vector<unsigned> differingChannels(const Wanted& wanted, const Value& current) {
    std::vector<unsigned> out;
    // Channels count from 1 and list elements from 0, so channel 3 is element 2. This size test is
    // what keeps that index inside the list below.
    const bool whole = current.is_array() && current.size() == wanted.reg->valueCount();
    for (const auto& [channel, element] : wanted.channels)
        if (!whole || !sameElement(*wanted.reg, current[channel - 1], element)) out.push_back(channel);
    return out;
}

// The register of a refusal's name (validateWrite names registers by Name, and two by words of
// its own).
RegisterPlan* refusedRegister(UnitPlan& unit, const std::string& name) {
    // The name may be the record's Name, the mnemonic itself or the word "unlock" for swounl. Null
    // means the refusal fits no register of this unit, and validate then skips it.
    for (auto& r : unit.registers) {
        const hlapi::Register* record = unit.device->recordFor(r.mnemonic);
        if ((record && record->Name == name) || r.mnemonic == name ||
            (name == "unlock" && r.mnemonic == "swounl"))
            return &r;
    }
    return nullptr;
}

// Per ring, which unit address changes can be made: a new address must not be held by a unit
// that stays, nor be given to two units. Refusing a move keeps that unit where it is, which
// may make an earlier move clash, so the check runs until nothing more is refused.
class AddressCheck {
public:
    // Takes the current address of each unit the manager knows, not only of the planned ones, so
    // that a unit the document leaves alone still blocks its address. Units without a known
    // address are left out.
    AddressCheck(std::vector<UnitPlan>& units, const hlapi::DeviceManager& manager) : units_(units) {
        for (const auto& d : manager.devices())
            if (d && d->unitAddress()) held_[d->ip][d.get()] = *d->unitAddress();
    }

    // Collects the moves first, then repeats passes over them. Example on one ring: A moves 1 to
    // 2, B moves 2 to 3, and C stays at 3. The first pass accepts A, because B is leaving 2, but
    // refuses B because C holds 3. In the second pass B counts as staying at 2, so A is refused as
    // well; the third pass refuses nothing and ends the loop.
    void run() {
        for (auto& unit : units_)
            for (auto& r : unit.registers)
                if (r.mnemonic == ADDRESS_REGISTER && r.need == Need::Change) consider(unit, r);
        bool refusedMore = true;
        while (refusedMore) {
            refusedMore = false;
            // Rebuilt in each pass, because a refusal changes which units stay and frees the
            // address the refused move had claimed.
            std::map<std::string, std::set<int>> staying, taken;
            for (const auto& [ring, units] : held_)
                for (const auto& [device, address] : units)
                    if (!moving_.count(device)) staying[ring].insert(address);
            for (auto& [unit, r] : moves_) {
                if (r->need != Need::Change) continue;
                const int wanted = unit->newAddress.value_or(0);
                const std::string& ring = unit->device->ip;
                // A unit that stays is tested before a competing move, so its reason is the one
                // reported when both apply. Of two moves to one address, the earlier in moves_
                // keeps it.
                const char* why = staying[ring].count(wanted) ? ADDRESS_EXISTS
                                  : taken[ring].count(wanted) ? ADDRESS_DUPLICATE
                                                              : nullptr;
                if (why) {
                    refuse(*unit, *r, why);
                    refusedMore = true;
                    // The sets of this pass are out of date once a unit stays after all, so the
                    // check starts over. Each restart has one Change fewer, which bounds the
                    // number of passes.
                    break;
                }
                taken[ring].insert(wanted);
            }
        }
    }

private:
    void consider(UnitPlan& unit, RegisterPlan& r) {
        const Value& wanted = r.wanted.single;
        if (!wanted.is_number_integer() || !hlapi::RegisterHelper::isValidUnitAddress(wanted)) {
            refuse(unit, r, ADDRESS_INVALID);
            return;
        }
        // The renumbering finds a unit by its hardware id, so a move without one could not be
        // carried out.
        if (unit.hardwareId.empty()) {
            refuse(unit, r, NOT_READ);
            return;
        }
        unit.newAddress = wanted.get<int>();
        moving_.insert(unit.device.get());
        // These are pointers into the plan's vectors, so neither the units nor their registers may
        // be added, removed or sorted while run is at work.
        moves_.emplace_back(&unit, &r);
    }
    // Dropping the unit from moving_ makes its current address count as held again in the next
    // pass, and clearing newAddress leaves no accepted move behind.
    void refuse(UnitPlan& unit, RegisterPlan& r, const char* why) {
        r.need = Need::Refused;
        r.reason = why;
        unit.newAddress.reset();
        moving_.erase(unit.device.get());
    }

    std::vector<UnitPlan>& units_;
    std::map<std::string, std::map<const hlapi::AbstractDevice*, int>> held_;
    std::set<const hlapi::AbstractDevice*> moving_;
    std::vector<std::pair<UnitPlan*, RegisterPlan*>> moves_;
};

// One register of one unit against the value read.
RegisterPlan planRegister(const std::string& mnemonic, const Wanted& wanted, Value read) {
    RegisterPlan r{mnemonic, wanted.reg, wanted, Need::AsWanted, Value(), "", Value()};
    if (wanted.reg->Read == "-") {
        // A Read of "-" marks a register that cannot be read. Without the write-only flag it is
        // only reported, never written.
        r.need = wanted.writeOnly ? Need::WriteOnly : Need::CannotCompare;
        if (r.need != Need::WriteOnly) return r;
        // With null as the current value there is nothing to fill gaps from, so a repeated
        // register passes only when the document names every channel.
        if (auto whole = wholeValue(wanted, Value())) {
            r.target = std::move(*whole);
        } else {
            r.need = Need::Refused;
            r.reason = "every channel is needed: the current value cannot be read";
        }
        return r;
    }
    r.current = comparable(*wanted.reg, std::move(read));
    // A missing value is kept apart from a differing one: without knowing the current value, no
    // write is planned.
    if (r.current.is_null()) {
        r.need = Need::Unreadable;
    } else if (!holdsWanted(wanted, r.current)) {
        r.need = Need::Change;
        r.target = *wholeValue(wanted, r.current);
    }
    return r;
}

// The validation's input for one unit: the whole values of what changes. A password written
// goes with its user names, which the validation pairs into a login.
Value changedValues(const UnitPlan& unit) {
    Value out = Value::object();
    bool password = false;
    for (const auto& r : unit.registers) {
        // The unit address is left out because the renumbering carries it out through newAddress,
        // not through the ordinary writes.
        if ((r.need != Need::Change && r.need != Need::WriteOnly) || r.mnemonic == ADDRESS_REGISTER) continue;
        out[r.mnemonic] = r.target;
        password = password || r.mnemonic == "uspswd";
    }
    // When only the password changes, the user names are added from the document's wanted value,
    // completed with the current one, so that the validation can form the pair. This happens only
    // if the document names usname too.
    if (password && !out.contains("usname"))
        for (const auto& r : unit.registers)
            if (r.mnemonic == "usname")
                if (auto names = wholeValue(r.wanted, r.current)) out["usname"] = *names;
    return out;
}

void validate(std::vector<UnitPlan>& units, const hlapi::DeviceManager& manager) {
    hlapi::ResultMap scheme;
    for (const auto& unit : units) {
        Value changes = changedValues(unit);
        // Units with nothing to write stay out of the validation, and their writes remain the
        // empty object set by makePlan.
        if (!changes.empty()) scheme[unit.uid] = hlapi::DeviceEntry{unit.device, std::move(changes)};
    }
    const auto validated = hlapi::MultiReadWrite::validateWrite(scheme, manager);
    for (auto& unit : units) {
        auto it = validated.find(unit.uid);
        if (it == validated.end()) continue;
        unit.writes = it->second.data;
        // A refusal replaces the earlier Need, so the register no longer counts as pending and
        // makes the plan blocked instead.
        for (const auto& [name, reason] : it->second.not_writable) {
            auto* r = refusedRegister(unit, name);
            if (!r) continue;
            r->need = Need::Refused;
            r->reason = reason;
        }
    }
}

}  // namespace

bool Plan::pending() const {
    for (const auto& unit : units)
        for (const auto& r : unit.registers)
            if (r.need == Need::Change || r.need == Need::WriteOnly) return true;
    return false;
}

bool Plan::blocked() const {
    for (const auto& text : unmatched) {
        const auto s = parseSelector(text, nullptr);
        // An unmatched selector blocks only if it is as specific as a uid, since it then names a
        // particular unit. A type or all selector that matches nothing does not block.
        if (s && specificity(s->kind) == specificity(SelectorKind::Uid)) return true;
    }
    for (const auto& unit : units)
        for (const auto& r : unit.registers)
            if (r.need == Need::Refused || r.need == Need::CannotCompare || r.need == Need::Unreadable)
                return true;
    return false;
}

std::vector<std::string> planReadList(const Selection& selection) {
    // The set drops repeats, so a register wanted by several units is listed once.
    std::set<std::string> names;
    for (const auto& unit : selection.units)
        for (const auto& [mnemonic, wanted] : unit.registers)
            if (wanted.reg->Read != "-") names.insert(mnemonic);
    return hlapi::Helper::sortMnemonics({names.begin(), names.end()});
}

Value comparable(const hlapi::Register& reg, Value read) {
    if (reg.Mnemonic != IPAPI_KEY_REGISTER || !read.is_string()) return read;
    std::string key = read.get<std::string>();
    // Removes every double quote, so a key read as "abc" in quotes compares equal to a plain abc
    // in the document.
    key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
    return key;
}

bool holdsWanted(const Wanted& wanted, const Value& current) {
    if (wanted.reg->valueCount() == 1) return sameElement(*wanted.reg, current, wanted.single);
    return differingChannels(wanted, current).empty();
}

// A null single value stays null even for a secret, so the display still tells a value that is
// absent from one that is hidden.
Value shownValue(const RegisterPlan& r, const Value& value) {
    const bool secret = hlapi::isSecretName(r.mnemonic);
    if (r.reg->valueCount() == 1 || value.is_null())
        return secret && !value.is_null() ? Value(hlapi::REDACTED) : value;
    Value out = Value::object();
    // The channels are chosen by the current value whichever value is shown, so the current and
    // wanted sides list the same keys. If only channel 3 differs, both are {"3": ...}; an element
    // that is not available shows as null.
    for (unsigned channel : differingChannels(r.wanted, r.current)) {
        const Value element = value.is_array() && value.size() >= channel ? value[channel - 1] : Value();
        out[std::to_string(channel)] = secret ? Value(hlapi::REDACTED) : element;
    }
    return out;
}

Plan makePlan(const Selection& selection, const hlapi::ResultMap& current,
              const hlapi::DeviceManager& manager) {
    Plan plan;
    plan.unmatched = selection.unmatched;
    for (const auto& wanted : selection.units) {
        UnitPlan unit{wanted.device, wanted.uid, {}, Value::object(), std::nullopt, ""};
        // The renumbering finds a unit by its hardware id.
        if (wanted.registers.count(ADDRESS_REGISTER))
            if (const auto id = wanted.device->read("idchip", "single", true, true))
                if (const auto hw = hlapi::HardwareId::fromValue(*id)) unit.hardwareId = hw->text();
        const auto entry = current.find(wanted.uid);
        unit.registers.reserve(wanted.registers.size());
        for (const auto& [mnemonic, w] : wanted.registers) {
            // Stays null when the bulk read has no entry for the unit or the register, which
            // planRegister reports as Unreadable.
            Value read;
            if (entry != current.end() && entry->second.data.is_object()) {
                auto it = entry->second.data.find(mnemonic);
                if (it != entry->second.data.end()) read = std::move(*it);
            }
            unit.registers.push_back(planRegister(mnemonic, w, std::move(read)));
        }
        std::sort(unit.registers.begin(), unit.registers.end(),
                  [](const RegisterPlan& a, const RegisterPlan& b) {
                      return a.reg->RegisterStart < b.reg->RegisterStart;
                  });
        plan.units.push_back(std::move(unit));
    }
    // Sorting must come before AddressCheck, which keeps pointers to the units. The order also
    // decides which of two units claiming one address gets it: the one with the lesser uid.
    std::sort(plan.units.begin(), plan.units.end(),
              [](const UnitPlan& a, const UnitPlan& b) { return hlapi::Helper::uidLess(a.uid, b.uid); });
    AddressCheck(plan.units, manager).run();
    validate(plan.units, manager);
    return plan;
}

}  // namespace kvst::cli
