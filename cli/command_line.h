#pragma once
// The whole run of kvst-cli: options, targets file, wildcard scanning, identification, then one
// operation (a bulk read or write, a reboot, locating, a firmware update, renumbering) or a
// discovery scan, and the result document on standard output.
#include "cli/exit_status.h"

namespace kvst::cli {

int commandLine(int argc, char** argv);

}  // namespace kvst::cli
