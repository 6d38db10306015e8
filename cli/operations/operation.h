#pragma once
// One operation of kvst-cli on the identified units. The dispatcher (command_line.cpp) makes the
// operation the options ask for, lets it check its own inputs before anything is sent, runs the
// scan and the identification, and hands it the fleet. Operations that change devices print
// their plan as the document unless --yes was given.
#include <memory>

#include "cli/console.h"
#include "cli/fleet.h"
#include "cli/options.h"

namespace kvst::cli {

class Operation {
public:
    Operation(const Options& options, const Console& console) : options(options), console(console) {}
    virtual ~Operation() = default;

    // Checks the operation's own inputs before any traffic; EXIT_OK, or EXIT_INVALID after the
    // reason was logged.
    virtual int check() { return 0; }
    // Whether units that must be renumbered first stop the run before the operation.
    virtual bool needsNumberedUnits() const { return true; }
    // Runs on the identified fleet, prints the document and gives the exit status.
    virtual int run(Fleet& fleet) = 0;

protected:
    // Logs the refusal of an input and gives EXIT_INVALID.
    int invalid(const std::string& line) const;
    // Whether a stop (Ctrl-C, SIGTERM, SIGHUP) came before the operation changed anything, for
    // instance while its plan was made: the operation then does not start.
    static bool stopRequested();
    // Prints the interrupted document (with what was done so far) and gives EXIT_INTERRUPTED.
    int interrupted(const Fleet& fleet, const std::optional<hlapi::Value>& data = std::nullopt) const;

    const Options& options;
    const Console& console;
};

// -r, -w and --from-xlsx.
std::unique_ptr<Operation> makeReadWrite(const Options& options, const Console& console);
std::unique_ptr<Operation> makeReboot(const Options& options, const Console& console);
std::unique_ptr<Operation> makeLocate(const Options& options, const Console& console);
std::unique_ptr<Operation> makeFirmwareUpdate(const Options& options, const Console& console);
std::unique_ptr<Operation> makeRenumber(const Options& options, const Console& console);
std::unique_ptr<Operation> makeApply(const Options& options, const Console& console);

}  // namespace kvst::cli
