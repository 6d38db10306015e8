// --locate on|off: every identified unit flashes its display backlight (stblsu 1), or stops.
// Gateways have no such register and are passed over.
#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/operations/operation.h"
#include "cli/result_document.h"
#include "hlapi/managers/multi_read_write.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

constexpr const char* LOCATE_REGISTER = "stblsu";

class Locate : public Operation {
public:
    using Operation::Operation;

    int check() override {
        if (*options.locate != "on" && *options.locate != "off")
            return invalid("Invalid arguments: --locate takes on or off, not " + *options.locate);
        return EXIT_OK;
    }

    int run(Fleet& fleet) override {
        const auto units = fleet.ringUnits();
        const Value write = Value::object({{LOCATE_REGISTER, *options.locate == "on" ? 1 : 0}});
        hlapi::DataMap data;
        hlapi::ResultMap plan;
        for (const auto& d : units)
            if (auto uid = d->getUid()) {
                data[*uid] = write;
                plan[*uid] = hlapi::DeviceEntry{d, write};
            }
        const UnitLists lists = fleet.lists();
        if (!options.yes) {
            console.info("Nothing was written: --yes carries the plan out");
            return finish(planDocument("locate", resultMapValue(plan), lists), lists, false, options.pretty);
        }

        if (stopRequested()) return interrupted(fleet);
        hlapi::MultiReadWrite bulk(fleet.config(), units);
        bulk.startWriteAll(data);
        console.showPercentage(*bulk.progress, {"Locating", {}, [&] { bulk.progress->abort(); }});
        if (InterruptHandler::requested()) return interrupted(fleet);
        if (bulk.progress->isAborted() || bulk.progress->isError()) {
            printDocument(failureDocument(MULTI_READ_WRITE_FAILED), options.pretty);
            return EXIT_FAIL;
        }
        const auto results = hlapi::MultiReadWrite::ordered(bulk.takeResult().value_or(hlapi::ResultMap{}));
        return finish(operationDocument("locate", resultMapValue(results), lists), lists,
                      !allWritesSucceeded(results), options.pretty);
    }
};

}  // namespace

std::unique_ptr<Operation> makeLocate(const Options& options, const Console& console) {
    return std::make_unique<Locate>(options, console);
}

}  // namespace kvst::cli
