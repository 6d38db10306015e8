// --firmware latest|FILE [--no-broadcast]: the plan first (firmware_plan.h); with --yes the
// update manager runs it, every transfer's status line goes to standard error whenever it
// changes, and the final status lines are the document's "data". Ctrl-C aborts every transfer
// through the manager's abort: an updater stops before the verification and the restart, so no
// unit restarts onto a partial image.
//
// A transfer that fails in its block stage is never counted, so the manager's tracker would run
// for ever: once every address task has been worked off the run is ended (without marking the
// lines "Aborted") and the failed transfers keep their status lines.
#include <algorithm>
#include <filesystem>
#include <map>

#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/operations/firmware_plan.h"
#include "cli/operations/operation.h"
#include "cli/result_document.h"
#include "hlapi/data_folders.h"
#include "hlapi/managers/firmware_update_manager.h"
#include "hlapi/managers/firmware_updater.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

constexpr const char* INCOMPATIBLE_ADVICE =
    "Some of the devices must be updated to firmware version 258 first. Gateways or Classics cannot be "
    "updated.";

bool succeeded(const std::string& status) {
    return status == hlapi::FirmwareUpdater::STATUS_SUCCESS || status == hlapi::FirmwareUpdater::STATUS_DONE;
}

Value statusValue(const hlapi::FirmwareProgressMap& lines) {
    Value out = Value::object();
    for (const auto& [label, line] : lines)
        out[label] = Value::object(
            {{"version", line.version}, {"status", line.status}, {"percentage", line.percentage}});
    return out;
}

// Shows every status line that changed since the last look.
class StatusWatch {
public:
    StatusWatch(const Console& console, const hlapi::FirmwareUpdateManager& updates)
        : console_(console), updates_(updates) {}

    void operator()() {
        for (const auto& [label, line] : updates_.progressMap()) {
            auto& last = shown_[label];
            if (last == line) continue;
            last = line;
            console_.transfer({label.substr(0, label.find('@')), line.version, line.status, line.percentage});
        }
    }

private:
    const Console& console_;
    const hlapi::FirmwareUpdateManager& updates_;
    std::map<std::string, hlapi::FirmwareProgressLine> shown_;
};

class FirmwareUpdate : public Operation {
public:
    using Operation::Operation;

    int check() override {
        if (*options.firmware == "latest") return packagedImagesFound();
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*options.firmware, ec))
            return invalid("Invalid arguments: --firmware " + *options.firmware + " is not a readable file");
        file_ = hlapi::parseFirmwareFile(*options.firmware);
        if (!file_)
            return invalid(
                "Invalid arguments: --firmware " + *options.firmware +
                " is not named as a firmware image (KVFW-0270-000AE015-EED2-230213PL3205_PL3205.bin)");
        return EXIT_OK;
    }

    int run(Fleet& fleet) override {
        const FirmwarePlan plan = planFirmware(fleet, file_, options.noBroadcast);
        if (anyIncompatible(plan)) console.info(INCOMPATIBLE_ADVICE);
        const UnitLists lists = fleet.lists();
        if (!options.yes) {
            console.info("Nothing was sent: --yes carries the plan out");
            return finish(planDocument("firmware", planValue(plan), lists), lists, false, options.pretty);
        }

        hlapi::FirmwareUpdateManager updates(fleet.config());
        if (!updates.startFirmwareUpgrade(plan.transfers)) {
            console.info("Nothing to update");
            return finish(operationDocument("firmware", Value::object(), lists), lists, false,
                          options.pretty);
        }
        size_t tasks = 0;  // one per address with something to send
        for (const auto& [address, interface] : plan.transfers)
            tasks += std::any_of(interface.devices.begin(), interface.devices.end(),
                                 [](const auto& entry) { return entry.device != nullptr; });
        StatusWatch watch(console, updates);
        auto poll = [&] {
            watch();
            if (updates.isProgressRunning() && updates.queue().doneCount() >= tasks) {
                console.error("Every address was worked off, but not every transfer completed");
                updates.abortAllThreads();
            }
        };
        console.showPercentage(*updates.progress, {"Updating firmware", poll, [&] { updates.abortAll(); }});
        if (InterruptHandler::requested()) {
            // Every updater has stopped once the abort's own work is over.
            updates.waitForAbort();
            watch();
            return interrupted(fleet, statusValue(updates.progressMap()));
        }
        const auto lines = updates.progressMap();
        bool allSucceeded = true;
        for (const auto& [label, line] : lines) allSucceeded = allSucceeded && succeeded(line.status);
        return finish(operationDocument("firmware", statusValue(lines), lists), lists, !allSucceeded,
                      options.pretty);
    }

private:
    // "latest" chooses among the packaged images: without any there is nothing to choose from,
    // and the user is told where they were looked for.
    int packagedImagesFound() {
        const auto packaged = hlapi::get_packaged_firmware_binaries();
        if (!packaged.classic.empty() || !packaged.hybrid.empty()) return EXIT_OK;
        return invalid(
            "Invalid arguments: --firmware latest: no packaged firmware image; looked for "
            "the folder firmware in " +
            hlapi::dataFoldersSearched());
    }

    std::optional<hlapi::FirmwareDescriptor> file_;
};

}  // namespace

std::unique_ptr<Operation> makeFirmwareUpdate(const Options& options, const Console& console) {
    return std::make_unique<FirmwareUpdate>(options, console);
}

}  // namespace kvst::cli
