#pragma once
// --discover RANGE: every address of RANGE probed over both protocols (the library's scanner,
// with the connection parameters of the -t entry for RANGE, or its only entry, completed by
// the options and the environment), and the addresses that answered printed as a targets file
// that -t takes back: address -> {"webapi_user", "webapi_port", "dontUse": the protocols that
// did not answer}. Secrets never go into it; the protocols that answered are also listed on
// standard error.
#include "cli/console.h"
#include "cli/options.h"

namespace kvst::cli {

int runDiscover(const Options& options, const Console& console);

}  // namespace kvst::cli
