/*
 * Looks through the raw arguments for what can be answered at once and turns it into an exit
 * status. start_application asks here first, before the application object and the lock exist, and
 * returns that status when there is one.
 */
#include "app/shell/program_information.h"

#include <cstring>
#include <iostream>

#include "app/common/data_files.h"
#include "version/version.h"

namespace {

constexpr const char* HELP = R"(Usage: kvst [--debug] [--forced] [--export-kvdm] [Qt options]
  or:  kvst --help | --version

The desktop application of KVST: finds, inspects, configures and updates Varmolen power
distribution units, power meters and databus gateways over the network (IPAPI and WEBAPI).

  --debug            also write the log to standard error, at debug level whatever the
                     settings say
  --forced           when another instance holds the lock, close it without asking
  --export-kvdm      print the register table as CSV on standard output (not with --debug),
                     then start as usual
  --help             print this text and stop
  --version          print the program's version and stop

Every other argument goes to Qt (for example -platform offscreen).
)";

// Matches whole arguments from index 1 on, as argv[0] is the program; "--help=x" does not count.
bool given(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return true;
    return false;
}

}  // namespace

std::optional<int> answerBeforeStart(int argc, char** argv) {
    // --help goes before --version when both are given, and both go before the data file check, so
    // they answer even when a form is missing.
    if (given(argc, argv, "--help")) {
        std::cout << HELP;
        return 0;
    }
    if (given(argc, argv, "--version")) {
        std::cout << "kvst " << kvst::versionText() << "\n";
        return 0;
    }
    if (const QString missing = missingDataFileMessage(); !missing.isEmpty()) {
        std::cerr << "kvst: " << missing.toStdString() << "\n";
        return 1;
    }
    return std::nullopt;
}
