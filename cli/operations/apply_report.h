#pragma once
// The document of --apply: per uid the registers that change (current and wanted value, and
// after --yes what became of the write), how many hold their wanted value already, the
// refusals with their reasons, the registers that cannot be compared or could not be read;
// then the selectors that matched no unit and the totals. Secret registers show "***".
#include <map>
#include <string>

#include "cli/operations/apply_plan.h"
#include "hlapi/value.h"

namespace kvst::cli {

// What became of one write.
inline constexpr const char* WRITTEN_VERIFIED = "written and verified";
inline constexpr const char* WRITTEN_DIFFERS = "written, read back differs";
inline constexpr const char* WRITTEN_UNREAD = "written, could not be read back";
inline constexpr const char* WRITTEN_BLIND = "written, cannot be read back";
inline constexpr const char* WRITTEN_UNVERIFIED = "written, not verified (interrupted)";
inline constexpr const char* WRITE_FAILED = "write failed";
inline constexpr const char* NOT_WRITTEN = "not written (interrupted)";
inline constexpr const char* NOT_CONFIRMED = "written, the renumbering did not confirm it";

// Whether an outcome leaves the register as wanted (a write-only register written counts: its
// document asked for a write that can never be read back).
bool succeeded(const std::string& outcome);

// uid -> mnemonic -> outcome text.
using Outcomes = std::map<std::string, std::map<std::string, std::string>>;

// {"units": {uid: ...}, "unmatched_selectors": [...], "totals": {...}}; with outcomes, each change
// carries its "result" and each unit its "outcome" and "in_wanted_state".
hlapi::Value planValue(const Plan& plan, const Outcomes* outcomes = nullptr);

// Whether every unit of the plan is in the wanted state after the outcomes.
bool allInWantedState(const Plan& plan, const Outcomes& outcomes);

}  // namespace kvst::cli
