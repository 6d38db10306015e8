// --reboot: every identified unit restarted, ring by ring, then every connection set up again.
//
// A rebooting master cuts its ring off, so the units of each address are handed to the reboot
// manager from the far end of the ring back to the master: the master goes last, once every unit
// behind it was told. The manager's own order around a ring break applies on top: the ring
// status is read first (horist and hobrin of each ring's master or gateway, as the ring graph
// reads them), since identification leaves it unset. Gateways cannot be restarted from here and
// are passed over.
#include <algorithm>

#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/operations/operation.h"
#include "cli/result_document.h"
#include "hlapi/devices/ring_status.h"
#include "hlapi/managers/reset_manager.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

class Reboot : public Operation {
public:
    using Operation::Operation;

    int run(Fleet& fleet) override {
        hlapi::readRingStatuses(fleet.devices());
        auto groups = hlapi::bundleDevicesByCommunicator(fleet.ringUnits());
        std::vector<hlapi::DevicePtr> order;
        Value plan = Value::object();
        for (auto& group : groups) {
            std::reverse(group.begin(), group.end());
            order.insert(order.end(), group.begin(), group.end());
            plan[group.front()->ip] = Value::object({{"units", hlapi::ResetManager::rebootUnitOrder(group)}});
        }
        const UnitLists lists = fleet.lists();
        if (!options.yes) {
            console.info("Nothing was restarted: --yes carries the plan out");
            return finish(planDocument("reboot", plan, lists), lists, false, options.pretty);
        }

        if (stopRequested()) return interrupted(fleet, plan);
        hlapi::ResetManager reboot(fleet.config(), order);
        reboot.startReboot(true);
        console.showPercentage(*reboot.progress, {"Rebooting", {}, [&] { reboot.abort(); }});
        if (InterruptHandler::requested() || reboot.isAborted()) return interrupted(fleet, plan);

        bool allBack = true;
        for (const auto& group : groups) {
            // The connections were set up anew after the wait: a master that answers is back.
            const bool back = group.front()->isOnline();
            allBack = allBack && back;
            plan[group.front()->ip]["reconnected"] = back;
            if (!back) console.error(group.front()->ip + " did not answer after the reboot");
        }
        return finish(operationDocument("reboot", plan, lists), lists, !allBack, options.pretty);
    }
};

}  // namespace

std::unique_ptr<Operation> makeReboot(const Options& options, const Console& console) {
    return std::make_unique<Reboot>(options, console);
}

}  // namespace kvst::cli
