#include "cli/operations/operation.h"

#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/result_document.h"

namespace kvst::cli {

int Operation::invalid(const std::string& line) const {
    console.error(line);
    return EXIT_INVALID;
}

bool Operation::stopRequested() {
    return InterruptHandler::requested();
}

int Operation::interrupted(const Fleet& fleet, const std::optional<hlapi::Value>& data) const {
    printDocument(failureDocument(INTERRUPTED, fleet.lists(), data), options.pretty);
    return EXIT_INTERRUPTED;
}

}  // namespace kvst::cli
