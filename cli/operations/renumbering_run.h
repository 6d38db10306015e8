#pragma once
// The renumbering procedure as kvst-cli runs it: on a thread of its own, watched by a tracker of
// five steps that the progress printer shows. Ctrl-C aborts it before the next unit's address is
// written or the next check begins: the units moved so far stay where they are (possibly at a
// temporary address), the device set is loaded again to show them there, and the error is
// UnitRenumbering::ABORT_ERROR.
#include <optional>
#include <string>
#include <vector>

#include "cli/fleet.h"
#include "hlapi/managers/unit_renumbering.h"
#include "hlapi/result_map.h"

namespace kvst::cli {

struct RenumberingOutcome {
    std::optional<std::string> error;  // the procedure's recorded error
    hlapi::ResultMap result;           // ip "#" old address -> {"idaddr": confirmed}
};

// scheme: its uids get a result record (the units whose addresses change).
RenumberingOutcome runRenumbering(Fleet& fleet, std::vector<hlapi::RenumberEntry> entries,
                                  const hlapi::ResultMap& scheme);

}  // namespace kvst::cli
