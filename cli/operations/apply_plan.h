#pragma once
// The plan of --apply: per selected unit and wanted register, whether the unit holds the wanted
// value already, what would change (current and wanted value), what the library's write checks
// refuse and why, what cannot be compared (registers that cannot be read) and what could not be
// read. Unit addresses (idaddr) are planned as the renumbering moves them: a new address that
// another unit of the ring holds or is given too is refused here. Building a plan sends nothing:
// it works on the values of one bulk read and on what identification cached.
#include <optional>
#include <string>
#include <vector>

#include "cli/operations/apply_selection.h"
#include "hlapi/device_manager.h"
#include "hlapi/result_map.h"
#include "hlapi/value.h"

namespace kvst::cli {

enum class Need {
    AsWanted,       // the unit holds the wanted value
    Change,         // differs: the wanted value is written
    WriteOnly,      // cannot be read, asked for with the write-only flag: written every time
    Refused,        // the write checks refuse it (reason)
    CannotCompare,  // cannot be read, so the wanted value cannot be compared; not written
    Unreadable,     // the unit did not give its current value
};

struct RegisterPlan {
    std::string mnemonic;
    const hlapi::Register* reg = nullptr;
    Wanted wanted;
    Need need = Need::AsWanted;
    hlapi::Value current;  // as read (null when it cannot be or was not)
    std::string reason;    // Refused: the check's text
    hlapi::Value target;   // Change, WriteOnly: the whole value to write
};

struct UnitPlan {
    hlapi::DevicePtr device;
    std::string uid;
    std::vector<RegisterPlan> registers;  // in register order
    // The writes in writing order as the write validation gives them (no idaddr; usname and
    // uspswd together as "login").
    hlapi::Value writes = hlapi::Value::object();
    std::optional<int> newAddress;  // an accepted unit address change
    std::string hardwareId;         // idchip as text, for the renumbering
};

struct Plan {
    std::vector<UnitPlan> units;
    std::vector<std::string> unmatched;  // selectors that matched no unit
    // Something would be written.
    bool pending() const;
    // Something keeps a unit from the wanted state that applying cannot mend: a refusal, a
    // register that could not be read or cannot be compared, or a uid, serial number or
    // hardware id selector that matched no unit.
    bool blocked() const;
};

// The mnemonics the plan reads: every wanted register that can be read, in register order.
std::vector<std::string> planReadList(const Selection& selection);

// The plan of the selection over the values read (taken over by the plan). loaded: every identified unit (for
// address clashes with units the document does not move).
Plan makePlan(const Selection& selection, const hlapi::ResultMap& current,
              const hlapi::DeviceManager& manager);

// Whether the value read holds the wanted one: every named channel equal, decimal numbers as
// the unit stores them (hundredths up to 327.67, tenths above).
bool holdsWanted(const Wanted& wanted, const hlapi::Value& current);

// The key of a value read (between double quotes for iarc4k) as it is compared.
hlapi::Value comparable(const hlapi::Register& reg, hlapi::Value read);

// What the document shows of a value: "***" for secrets; for a repeated register only the
// channels given ({"3": value}).
hlapi::Value shownValue(const RegisterPlan& r, const hlapi::Value& value);

}  // namespace kvst::cli
