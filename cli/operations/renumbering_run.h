#pragma once
// The renumbering procedure as kvst-cli runs it: on a thread of its own, watched by a tracker of
// five steps that the progress printer shows. The procedure has no abort (units halfway
// through would be left at temporary addresses): a Ctrl-C is only answered with a note, and the
// procedure runs to its end.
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
