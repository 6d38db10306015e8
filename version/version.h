#pragma once
// The version of this build of KVST, as the programs print it for --version.

namespace kvst {

// The project version, followed by " (git REVISION)" when the program was built from a git
// checkout ("1.0.0 (git 983bd56a1b2c)"; a revision ending in "-dirty" had uncommitted changes).
const char* versionText();

}  // namespace kvst
