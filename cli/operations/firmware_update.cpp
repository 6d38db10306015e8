// --firmware latest|FILE [--no-broadcast]: the plan first (firmware_plan.h); with --yes the
// update manager runs it, every transfer's status line goes to standard error whenever it
// changes, and the final status lines are the document's "data", followed by the units that
// cannot take their image ("not_updatable", with the reasons). Ctrl-C aborts every transfer
// through the manager's abort: an updater stops before the verification and the restart, so no
// unit restarts onto a partial image.
//
// A chosen file is checked before any traffic: its size (an empty file, or more blocks than an
// update can carry, refused without reading it), then its bytes against the checksum and CRC of
// its name. A transfer counts as done only when every unit it was to update reports the new
// version after the restart; anything less, and units that cannot take their image, make the
// run partial (exit 3). Units already at their target alone are no failure.
#include <filesystem>
#include <map>

#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/operations/firmware_plan.h"
#include "cli/operations/operation.h"
#include "cli/result_document.h"
#include "hlapi/data_folders.h"
#include "hlapi/managers/firmware_image.h"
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
    for (const auto& [label, line] : lines) {
        Value entry = Value::object(
            {{"version", line.version}, {"status", line.status}, {"percentage", line.percentage}});
        if (!line.detail.empty()) entry["reason"] = line.detail;
        if (!line.units.empty()) {
            Value units = Value::object();
            for (const auto& unit : line.units)
                units[unit.uid] = unit.version ? Value(*unit.version) : Value();
            entry["units"] = std::move(units);
        }
        out[label] = std::move(entry);
    }
    return out;
}

// The document of a run with "not_updatable" after "data".
Value updateDocument(const Value& data, const FirmwarePlan& plan, const UnitLists& lists) {
    Value doc = operationDocument("firmware", data, lists);
    Value ordered = Value::object();
    for (auto& [key, value] : doc.items()) {
        ordered[key] = value;
        if (key == "data") ordered["not_updatable"] = notUpdatableValue(plan);
    }
    return ordered;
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
        if (auto fault = hlapi::checkFirmwareImage(*options.firmware))
            return invalid("Invalid arguments: --firmware " + *fault);
        return EXIT_OK;
    }

    int run(Fleet& fleet) override {
        const FirmwarePlan plan = planFirmware(fleet, file_, options.noBroadcast);
        if (anyIncompatible(plan)) console.info(INCOMPATIBLE_ADVICE);
        for (const auto& [uid, reason] : plan.notUpdatable) console.info(uid + " is not updated: " + reason);
        const UnitLists lists = fleet.lists();
        if (!options.yes) {
            console.info("Nothing was sent: --yes carries the plan out");
            return finish(planDocument("firmware", planValue(plan), lists), lists, false, options.pretty);
        }
        if (stopRequested()) return interrupted(fleet);

        hlapi::FirmwareUpdateManager updates(fleet.config());
        if (!updates.startFirmwareUpgrade(plan.transfers)) {
            // Units that are current already are no failure; units that cannot take an image are.
            console.info(plan.notUpdatable.empty() ? "Nothing to update: every unit is at its target version"
                                                   : "Nothing could be updated");
            return finish(updateDocument(Value::object(), plan, lists), lists, !plan.notUpdatable.empty(),
                          options.pretty);
        }
        StatusWatch watch(console, updates);
        console.showPercentage(*updates.progress,
                               {"Updating firmware", [&] { watch(); }, [&] { updates.abortAll(); }});
        if (InterruptHandler::requested()) {
            // Every updater has stopped once the abort's own work is over.
            updates.waitForAbort();
            watch();
            return interrupted(fleet, statusValue(updates.progressMap()));
        }
        const auto lines = updates.progressMap();
        bool allSucceeded = true;
        for (const auto& [label, line] : lines) {
            allSucceeded = allSucceeded && succeeded(line.status);
            if (!succeeded(line.status))
                console.error(label + ": " + line.status + (line.detail.empty() ? "" : ": " + line.detail));
        }
        return finish(updateDocument(statusValue(lines), plan, lists), lists,
                      !allSucceeded || !plan.notUpdatable.empty(), options.pretty);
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
