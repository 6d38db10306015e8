#include "cli/operations/renumbering_run.h"

namespace kvst::cli {

RenumberingOutcome runRenumbering(Fleet& fleet, std::vector<hlapi::RenumberEntry> entries,
                                  const hlapi::ResultMap& scheme) {
    auto tracker = hlapi::createProgressManager(&fleet.config(), "UnitRenumbering", "run", "done", "abort",
                                                "error", true);
    tracker->setTarget(5 * hlapi::UnitRenumbering::PROGRESS_STEP);
    hlapi::UnitRenumbering::Callbacks callbacks;
    callbacks.updateProgress = [&](int step) { tracker->addProgress(step); };
    hlapi::UnitRenumbering procedure(std::move(entries), scheme, fleet.manager(), fleet.targets(),
                                     std::move(callbacks));
    tracker->startThread([&] {
        // The tracker ends however the procedure ends (an early end makes fewer steps).
        struct Finish {
            hlapi::ProgressManager& t;
            ~Finish() { t.forceFinish(); }
        } finish{*tracker};
        procedure.run();
    });
    fleet.console().showPercentage(*tracker, {"Renumbering", {}, [&] { procedure.abort(); }});
    return {procedure.error(), procedure.result()};
}

}  // namespace kvst::cli
