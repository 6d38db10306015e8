/*
 * Turns a plan, and after writing also the outcomes of its writes, into the JSON document that is
 * shown. planValue calls unitValue for each unit, which sorts the registers by their Need and adds
 * to one Totals object shared by the whole run. Without outcomes the result describes what would
 * be done; with them it also tells how each change ended and whether the unit reached its wanted
 * state. allInWantedState applies the same per-unit test to the whole plan.
 */
#include "cli/operations/apply_report.h"

#include "hlapi/helper.h"
#include "hlapi/ordered_json.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

// Null means the register belongs in neither list. unitValue handles AsWanted and Refused before
// asking, so null there leaves just Change and WriteOnly.
const char* listName(Need need) {
    switch (need) {
        case Need::CannotCompare:
            return "cannot_be_compared";
        case Need::Unreadable:
            return "unreadable";
        default:
            return nullptr;
    }
}

struct Totals {
    int units = 0, changes = 0, asWanted = 0, refused = 0, cannotCompare = 0, unreadable = 0;
    int verified = 0, failed = 0;

    // The two success counts appear only after applying, so a plain plan does not show zeros that
    // look like failed writes.
    Value value(bool applied) const {
        Value v = Value::object({{"units", units},
                                 {"changes", changes},
                                 {"as_wanted", asWanted},
                                 {"refused", refused},
                                 {"cannot_be_compared", cannotCompare},
                                 {"unreadable", unreadable}});
        if (applied) {
            v["succeeded"] = verified;
            v["not_succeeded"] = failed;
        }
        return v;
    }
};

// Null covers a missing outcome map, unit or register alike. The pointer leads into the caller's
// map and is valid only as long as that entry exists.
const std::string* outcomeOf(const Outcomes* outcomes, const std::string& uid, const std::string& mnemonic) {
    if (!outcomes) return nullptr;
    auto unit = outcomes->find(uid);
    if (unit == outcomes->end()) return nullptr;
    auto it = unit->second.find(mnemonic);
    return it == unit->second.end() ? nullptr : &it->second;
}

// A unit's state after the outcomes: nothing refused or unknown, every change succeeded.
bool inWantedState(const UnitPlan& unit, const Outcomes* outcomes) {
    for (const auto& r : unit.registers) {
        if (r.need == Need::AsWanted) continue;
        // Refused, unreadable and incomparable registers rule out the wanted state whatever the
        // writes did.
        if (r.need != Need::Change && r.need != Need::WriteOnly) return false;
        const std::string* outcome = outcomeOf(outcomes, unit.uid, r.mnemonic);
        // A planned write without an outcome counts as not done, so without outcomes a unit with
        // pending changes is not in its wanted state.
        if (!outcome || !succeeded(*outcome)) return false;
    }
    return true;
}

Value unitValue(const UnitPlan& unit, const Outcomes* outcomes, Totals& totals) {
    Value changes = Value::object(), refused = Value::object();
    Value lists = Value::object({{"cannot_be_compared", Value::array()}, {"unreadable", Value::array()}});
    int asWanted = 0, changed = 0, succeededCount = 0;
    for (const auto& r : unit.registers) {
        if (r.need == Need::AsWanted) {
            ++asWanted;
        } else if (r.need == Need::Refused) {
            refused[r.mnemonic] = r.reason;
            ++totals.refused;
        } else if (const char* list = listName(r.need)) {
            lists[list].push_back(r.mnemonic);
            ++(r.need == Need::Unreadable ? totals.unreadable : totals.cannotCompare);
        } else {
            ++changed;
            Value change =
                Value::object({{"current", shownValue(r, r.current)}, {"wanted", shownValue(r, r.target)}});
            if (r.need == Need::WriteOnly) change["write_only"] = true;
            if (const std::string* outcome = outcomeOf(outcomes, unit.uid, r.mnemonic)) {
                change["result"] = *outcome;
                if (succeeded(*outcome)) ++succeededCount;
                // Only changes with an outcome are counted, so succeeded and not_succeeded can add
                // up to less than changes.
                ++(succeeded(*outcome) ? totals.verified : totals.failed);
            }
            changes[r.mnemonic] = std::move(change);
        }
    }
    totals.asWanted += asWanted;
    totals.changes += changed;
    Value out = Value::object({{"device", unit.device->to_json()},
                               {"changes", std::move(changes)},
                               {"as_wanted", asWanted},
                               {"refused", std::move(refused)},
                               {"cannot_be_compared", std::move(lists["cannot_be_compared"])},
                               {"unreadable", std::move(lists["unreadable"])}});
    if (outcomes) {
        const bool whole = inWantedState(unit, outcomes);
        // The text weighs the writes against the whole unit. Two changes with one success give
        // "partly applied"; two successes give "applied", but "partly applied" if another register
        // was refused. With no changes at all, a refused or unreadable register gives "not
        // applied".
        out["outcome"] = changed == 0                ? (whole ? "as wanted" : "not applied")
                         : succeededCount == changed ? (whole ? "applied" : "partly applied")
                         : succeededCount == 0       ? "not applied"
                                                     : "partly applied";
        out["in_wanted_state"] = whole;
    }
    return out;
}

}  // namespace

bool succeeded(const std::string& outcome) {
    return outcome == WRITTEN_VERIFIED || outcome == WRITTEN_BLIND;
}

Value planValue(const Plan& plan, const Outcomes* outcomes) {
    Totals totals;
    Value units = Value::object();
    for (const auto& unit : plan.units) {
        ++totals.units;
        hlapi::Helper::appendNew(units, unit.uid, unitValue(unit, outcomes, totals));
    }
    Value unmatched = Value::array();
    for (const auto& s : plan.unmatched) unmatched.push_back(s);
    // The totals are complete only after the loop over the units, so they are rendered last.
    return Value::object({{"units", std::move(units)},
                          {"unmatched_selectors", std::move(unmatched)},
                          {"totals", totals.value(outcomes != nullptr)}});
}

// A plan without units yields true; unmatched selectors are not looked at here.
bool allInWantedState(const Plan& plan, const Outcomes& outcomes) {
    for (const auto& unit : plan.units)
        if (!inWantedState(unit, &outcomes)) return false;
    return true;
}

}  // namespace kvst::cli
