// --apply FILE: configuration as code. The desired state's selectors are matched to the
// identified units, the wanted registers are read in one bulk read, and the plan says per unit
// what would change. Without --yes nothing is written and the exit status tells "in the
// desired state" (0) from "changes pending" (EXIT_CHANGES_PENDING). With --yes exactly the
// registers that differ are written (grouped per unit by the bulk writer), read back and
// compared; unit addresses move last, through the renumbering procedure.
#include <set>

#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/operations/apply_document.h"
#include "cli/operations/apply_plan.h"
#include "cli/operations/apply_report.h"
#include "cli/operations/apply_selection.h"
#include "cli/operations/operation.h"
#include "cli/operations/renumbering_run.h"
#include "cli/result_document.h"
#include "hlapi/helper.h"
#include "hlapi/managers/multi_read_write.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

constexpr const char* COULD_NOT_PARSE = "Could not parse input";
constexpr const char* LOGIN = "login";

// A bulk run shown as one phase; false when it was interrupted or ended badly.
enum class RunEnd { Done, Interrupted, Failed };

RunEnd watch(const Console& console, hlapi::MultiReadWrite& bulk, const std::string& phase) {
    console.showPercentage(*bulk.progress, {phase, {}, [&] { bulk.progress->abort(); }});
    if (InterruptHandler::requested()) return RunEnd::Interrupted;
    if (bulk.progress->isAborted() || bulk.progress->isError()) return RunEnd::Failed;
    return RunEnd::Done;
}

// The status of one register's write: its own, or that of the login it went out in.
std::optional<bool> writeStatus(const Value& statuses, const std::string& mnemonic) {
    for (const std::string& name : {mnemonic, std::string(LOGIN)}) {
        if (name == LOGIN && mnemonic != "usname" && mnemonic != "uspswd") continue;
        auto it = statuses.find(name);
        if (it != statuses.end()) return *it == true;
    }
    return std::nullopt;
}

class Apply : public Operation {
public:
    using Operation::Operation;

    int check() override {
        if (options.xlsxOut)
            return invalid("Invalid Read/Write input: --xlsx goes with -r, not with --apply");
        auto load = loadDesiredState(*options.apply);
        if (!load.state) return invalid(std::string(COULD_NOT_PARSE) + ": " + load.fault);
        state_ = std::move(*load.state);
        return EXIT_OK;
    }

    int run(Fleet& fleet) override {
        const Selection selection = selectUnits(state_, fleet.devices());
        if (selection.fault) return invalid(std::string(COULD_NOT_PARSE) + ": " + *selection.fault);
        std::vector<hlapi::DevicePtr> devices;
        for (const auto& u : selection.units) devices.push_back(u.device);

        console.info("Reading the current values of " + std::to_string(devices.size()) + " units");
        hlapi::MultiReadWrite reader(fleet.config(), devices);
        reader.startReadAll(planReadList(selection));
        const RunEnd read = watch(console, reader, "Reading");
        if (read == RunEnd::Interrupted) return interrupted(fleet);
        if (read == RunEnd::Failed) return failed();
        plan_ = makePlan(selection, reader.result().value_or(hlapi::ResultMap{}), fleet.manager());

        if (!options.yes || !plan_.pending()) return printPlan(fleet);
        return apply(fleet);
    }

private:
    int failed() const {
        printDocument(failureDocument(MULTI_READ_WRITE_FAILED), options.pretty);
        return EXIT_FAIL;
    }

    // The plan alone: 0 in the wanted state, EXIT_CHANGES_PENDING when writes would mend it,
    // EXIT_PARTIAL when something the writes cannot mend stands in the way.
    int printPlan(const Fleet& fleet) const {
        const UnitLists lists = fleet.lists();
        const bool blocked = plan_.blocked() || !lists.unreachable.empty();
        if (options.yes) {
            // Nothing to write: the run is an apply that found every unit as wanted.
            printDocument(operationDocument("apply", planValue(plan_, &outcomes_), lists), options.pretty);
            return blocked ? EXIT_PARTIAL : EXIT_OK;
        }
        if (plan_.pending()) console.info("Nothing was written: --yes applies the plan");
        printDocument(planDocument("apply", planValue(plan_), lists), options.pretty);
        return blocked ? EXIT_PARTIAL : plan_.pending() ? EXIT_CHANGES_PENDING : EXIT_OK;
    }

    int apply(Fleet& fleet) {
        hlapi::DataMap data;
        std::vector<hlapi::DevicePtr> writing;
        for (const auto& unit : plan_.units)
            if (!unit.writes.empty()) {
                data[unit.uid] = unit.writes;
                writing.push_back(unit.device);
            }
        hlapi::ResultMap statuses;
        if (!data.empty()) {
            console.info("Writing " + std::to_string(data.size()) + " units");
            hlapi::MultiReadWrite writer(fleet.config(), writing);
            writer.startWriteAll(data);
            const RunEnd end = watch(console, writer, "Writing");
            statuses = writer.result().value_or(hlapi::ResultMap{});
            if (end != RunEnd::Done) {
                noteWrites(statuses, end == RunEnd::Interrupted);
                return end == RunEnd::Interrupted ? interruptedApply(fleet) : failed();
            }
            if (verify(fleet, statuses) == RunEnd::Interrupted) return interruptedApply(fleet);
        }
        renumber(fleet);
        // A stop during the renumbering: the units it confirmed are where it left them.
        if (renumberingError_ == std::optional<std::string>(hlapi::UnitRenumbering::ABORT_ERROR))
            return interrupted(fleet, planValue(plan_, &outcomes_));
        const UnitLists lists = fleet.lists();
        Value doc = operationDocument("apply", planValue(plan_, &outcomes_), lists);
        if (renumberingError_) doc["renumbering_error"] = *renumberingError_;
        printDocument(doc, options.pretty);
        const bool whole =
            allInWantedState(plan_, outcomes_) && !plan_.blocked() && lists.unreachable.empty();
        return whole ? EXIT_OK : EXIT_PARTIAL;
    }

    // The outcome of every write before its read-back: failed, or written and not verified.
    void noteWrites(const hlapi::ResultMap& statuses, bool interrupted) {
        for (const auto& unit : plan_.units) {
            const auto entry = statuses.find(unit.uid);
            for (const auto& r : unit.registers) {
                if ((r.need != Need::Change && r.need != Need::WriteOnly) || r.mnemonic == "idaddr") continue;
                const auto status =
                    entry == statuses.end() ? std::nullopt : writeStatus(entry->second.data, r.mnemonic);
                outcomes_[unit.uid][r.mnemonic] = !status   ? (interrupted ? NOT_WRITTEN : WRITE_FAILED)
                                                  : *status ? WRITTEN_UNVERIFIED
                                                            : WRITE_FAILED;
            }
        }
    }

    // Reads back what was written, in one bulk read, and compares it with the wanted values.
    RunEnd verify(Fleet& fleet, const hlapi::ResultMap& statuses) {
        noteWrites(statuses, false);
        std::vector<hlapi::DevicePtr> devices;
        std::set<std::string> names;
        for (const auto& unit : plan_.units) {
            bool any = false;
            for (const auto& r : unit.registers)
                if (outcomes_[unit.uid][r.mnemonic] == WRITTEN_UNVERIFIED && r.reg->Read != "-") {
                    names.insert(r.mnemonic);
                    any = true;
                }
            if (any) devices.push_back(unit.device);
        }
        hlapi::MultiReadWrite reader(fleet.config(), devices);
        reader.startReadAll(hlapi::Helper::sortMnemonics({names.begin(), names.end()}));
        const RunEnd end = watch(console, reader, "Verifying");
        const auto readBack = reader.result().value_or(hlapi::ResultMap{});
        for (const auto& unit : plan_.units) {
            const auto entry = readBack.find(unit.uid);
            for (const auto& r : unit.registers) {
                std::string& outcome = outcomes_[unit.uid][r.mnemonic];
                if (outcome != WRITTEN_UNVERIFIED) continue;
                if (r.reg->Read == "-") {
                    outcome = WRITTEN_BLIND;
                    continue;
                }
                Value value;
                if (entry != readBack.end() && entry->second.data.contains(r.mnemonic))
                    value = comparable(*r.reg, entry->second.data.at(r.mnemonic));
                if (value.is_null()) {
                    if (end == RunEnd::Done) outcome = WRITTEN_UNREAD;
                    continue;
                }
                outcome = holdsWanted(r.wanted, value) ? WRITTEN_VERIFIED : WRITTEN_DIFFERS;
            }
        }
        return end;
    }

    // Unit address changes go through the renumbering procedure, after every other write (the
    // procedure loads the device set anew).
    void renumber(Fleet& fleet) {
        std::vector<hlapi::RenumberEntry> entries;
        hlapi::ResultMap scheme;
        for (const auto& unit : plan_.units) {
            if (!unit.newAddress) continue;
            const int current = *unit.device->unitAddress();
            entries.push_back({current, *unit.newAddress, Value(unit.hardwareId), current, {}});
            scheme[unit.uid] = hlapi::DeviceEntry{nullptr, Value::object()};
        }
        if (entries.empty()) return;
        if (InterruptHandler::requested()) {
            for (const auto& unit : plan_.units)
                if (unit.newAddress) outcomes_[unit.uid]["idaddr"] = NOT_WRITTEN;
            return;
        }
        console.info("Renumbering " + std::to_string(entries.size()) + " units");
        const auto outcome = runRenumbering(fleet, std::move(entries), scheme);
        renumberingError_ = outcome.error;
        for (const auto& unit : plan_.units) {
            if (!unit.newAddress) continue;
            const auto it = outcome.result.find(unit.uid);
            const bool confirmed = it != outcome.result.end() && it->second.data.value("idaddr", false);
            outcomes_[unit.uid]["idaddr"] = confirmed ? WRITTEN_VERIFIED : NOT_CONFIRMED;
        }
    }

    int interruptedApply(const Fleet& fleet) {
        for (const auto& unit : plan_.units)
            if (unit.newAddress) outcomes_[unit.uid]["idaddr"] = NOT_WRITTEN;
        return interrupted(fleet, planValue(plan_, &outcomes_));
    }

    DesiredState state_;
    Plan plan_;
    Outcomes outcomes_;
    std::optional<std::string> renumberingError_;
};

}  // namespace

std::unique_ptr<Operation> makeApply(const Options& options, const Console& console) {
    return std::make_unique<Apply>(options, console);
}

}  // namespace kvst::cli
