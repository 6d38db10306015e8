// --renumber: the units listed in "renumber_devices" get new unit addresses, proposed as the
// renumbering dialog proposes them (one counter per ring, starting above the highest address
// among the ring's identified units), and moved there by the renumbering procedure (temporary
// addresses first, every step checked by a full reload). The document names each unit by its
// old entry ("key#hardware id") and gives the uid it holds now.
//
// Ctrl-C stops the procedure before the next unit is moved or checked: units moved so far stay
// where they are, the device set is loaded once more, and the interrupted document tells for
// every unit the address it holds now.
#include <algorithm>
#include <map>

#include "cli/exit_status.h"
#include "cli/operations/operation.h"
#include "cli/operations/renumbering_run.h"
#include "cli/result_document.h"
#include "hlapi/managers/unit_renumbering.h"
#include "hlapi/uid.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

struct Proposal {
    std::string entry;  // "key#hardware id", as in "renumber_devices"
    std::string ring;   // the address of the unit's ring
    std::string hardwareId;
    int address = 0;  // the proposed unit address
};

std::vector<Proposal> proposals(Fleet& fleet) {
    std::map<std::string, int> next;  // ring -> the last address given out
    for (const auto& d : fleet.devices())
        if (d && d->unitAddress()) next[d->ip] = std::max(next[d->ip], *d->unitAddress());
    std::vector<Proposal> out;
    const auto result = fleet.manager().result();
    if (!result) return out;
    for (const auto& [key, hwid] : result->unitsToRenumber) {
        const auto parts = hlapi::Helper::parseUid(key);
        const std::string ring = parts ? parts->address : key;
        out.push_back({key + "#" + hwid, ring, hwid, ++next[ring]});
    }
    return out;
}

// The address the unit with that hardware id holds among the identified units now.
std::optional<int> addressNow(const Fleet& fleet, const std::string& hardwareId) {
    for (const auto& d : fleet.devices()) {
        auto id = d->read("idchip", "single", true, true);
        if (id && hlapi::UnitRenumbering::hardwareIdText(*id) == hardwareId) return d->unitAddress();
    }
    return std::nullopt;
}

class Renumber : public Operation {
public:
    using Operation::Operation;

    bool needsNumberedUnits() const override { return false; }

    int run(Fleet& fleet) override {
        const auto proposed = proposals(fleet);
        Value plan = Value::object();
        for (const auto& p : proposed)
            plan[p.entry] = Value::object(
                {{"hardware_id", p.hardwareId}, {"new", hlapi::Helper::formatUid(p.ring, p.address)}});
        if (!options.yes || proposed.empty()) {
            if (!options.yes) console.info("Nothing was renumbered: --yes carries the plan out");
            const UnitLists lists = fleet.lists();
            return finish(options.yes ? operationDocument("renumber", plan, lists)
                                      : planDocument("renumber", plan, lists),
                          lists, false, options.pretty);
        }

        if (stopRequested()) return interrupted(fleet, plan);
        const auto error = renumber(fleet, proposed);
        bool allMoved = !error;
        for (const auto& p : proposed) {
            const auto now = addressNow(fleet, p.hardwareId);
            const bool moved = now == p.address;
            allMoved = allMoved && moved;
            plan[p.entry]["new"] = now ? Value(hlapi::Helper::formatUid(p.ring, *now)) : Value();
            plan[p.entry]["confirmed"] = moved;
        }
        if (error) console.error("Renumbering: " + *error);
        if (error == std::optional<std::string>(hlapi::UnitRenumbering::ABORT_ERROR))
            return interrupted(fleet, plan);
        const UnitLists lists = fleet.lists();
        return finish(operationDocument("renumber", plan, lists), lists, !allMoved, options.pretty);
    }

private:
    // Runs the procedure; its error, if any.
    std::optional<std::string> renumber(Fleet& fleet, const std::vector<Proposal>& proposed) const {
        std::vector<hlapi::RenumberEntry> entries;
        for (const auto& p : proposed) {
            hlapi::RenumberEntry e;
            // The ring scan gave no usable address for these units: where they are now is unknown.
            e.UnitAddress = 0;
            e.NewUnitAddress = p.address;
            e.HWaddr = p.hardwareId;
            e.OriginalAddr = 0;
            e.Ring = p.ring;
            entries.push_back(std::move(e));
        }
        return runRenumbering(fleet, std::move(entries), hlapi::ResultMap{}).error;
    }
};

}  // namespace

std::unique_ptr<Operation> makeRenumber(const Options& options, const Console& console) {
    return std::make_unique<Renumber>(options, console);
}

}  // namespace kvst::cli
