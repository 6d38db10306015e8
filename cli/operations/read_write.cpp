// -r, -w and --from-xlsx: a bulk read or write of every identified unit.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "cli/exit_status.h"
#include "cli/inputs.h"
#include "cli/interrupt.h"
#include "cli/operations/operation.h"
#include "cli/result_document.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/text.h"
#include "spreadsheet/device_manager_directory.h"
#include "spreadsheet/xlsx_file.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

constexpr const char* INVALID_ARGUMENTS = "Invalid arguments";
constexpr const char* INVALID_READ_WRITE = "Invalid Read/Write input";
constexpr const char* COULD_NOT_PARSE = "Could not parse input";

class ReadWrite : public Operation {
public:
    using Operation::Operation;

    int check() override {
        if (options.xlsxOut && !options.read)
            return invalid(std::string(INVALID_READ_WRITE) + ": --xlsx goes with -r");
        // The list is lower-cased first, so "IDFWVS,stdvnm" asks for idfwvs and stdvnm. The write
        // input below is passed on as typed, since lower-casing would also change values such as
        // "Rack 1".
        if (options.read) readList_ = parseReadInput(hlapi::asciiLower(*options.read));
        if (options.write) {
            std::string fault;
            auto map = parseWriteInput(*options.write, &fault);
            if (!map) return invalid(std::string(COULD_NOT_PARSE) + ": " + fault);
            writeMap_ = std::move(*map);
        }
        if (options.fromXlsx) {
            // Read and checked once, before any traffic; the rows are matched to units afterwards.
            auto imported = kvst::spreadsheet::XLSXFile().importFile(*options.fromXlsx);
            // An import without a scheme has failed, and its message then carries the reason.
            if (!imported.scheme)
                return invalid(std::string(COULD_NOT_PARSE) + ": " + *options.fromXlsx + ": " +
                               imported.message);
            workbook_ = std::move(imported);
        }
        if (options.xlsxOut) {
            // A bare name such as out.xlsx has an empty parent path, which would not pass as a
            // directory. Made absolute first, its parent is the working directory.
            const auto folder = std::filesystem::absolute(*options.xlsxOut).parent_path();
            std::error_code ec;
            // With the error code argument a failing lookup gives false instead of throwing, so it
            // ends in the same refusal as a missing folder.
            if (!std::filesystem::is_directory(folder, ec))
                return invalid(std::string(INVALID_ARGUMENTS) + ": the folder of --xlsx " + *options.xlsxOut +
                               " does not exist");
        }
        return EXIT_OK;
    }

    int run(Fleet& fleet) override {
        const auto devices = fleet.devices();
        std::optional<hlapi::ValidatedScheme> refusals;
        hlapi::DataMap data;
        if (workbook_) {
            kvst::spreadsheet::DeviceManagerDirectory directory(fleet.manager());
            kvst::spreadsheet::XLSXFile(&directory).attachDevices(*workbook_);
            refusals = hlapi::MultiReadWrite::validateWrite(*workbook_->scheme, fleet.manager());
            for (const auto& [uid, entry] : *refusals)
                if (entry.device && !entry.data.empty())
                    data[entry.device->getUid().value_or(uid)] = entry.data;
        } else if (options.write) {
            for (const auto& d : devices)
                if (auto uid = d->getUid()) data[*uid] = writeMap_;
        }

        if (stopRequested()) return interrupted(fleet);
        console.info("Executing...");
        hlapi::MultiReadWrite bulk(fleet.config(), devices);
        const bool writing = options.fromXlsx || options.write;
        if (writing)
            bulk.startWriteAll(data);
        else
            bulk.startReadAll(readList_);
        console.showPercentage(*bulk.progress,
                               {writing ? "Writing" : "Reading", {}, [&] { bulk.progress->abort(); }});
        if (InterruptHandler::requested()) return interrupted(fleet);
        if (bulk.progress->isAborted() || bulk.progress->isError()) {
            printDocument(failureDocument(MULTI_READ_WRITE_FAILED), options.pretty);
            return EXIT_FAIL;
        }
        const auto results = hlapi::MultiReadWrite::ordered(bulk.takeResult().value_or(hlapi::ResultMap{}));
        const UnitLists lists = fleet.lists();
        const int status = finish(successDocument(results, lists, refusals), lists,
                                  writing && !allWritesSucceeded(results), options.pretty);
        if (options.xlsxOut && !kvst::spreadsheet::XLSXFile().exportFile(*options.xlsxOut, results)) {
            console.error("Could not write the workbook " + *options.xlsxOut);
            return EXIT_FAIL;
        }
        if (options.xlsxOut) console.info("Workbook written to " + *options.xlsxOut);
        return status;
    }

private:
    // Filled by check() for -r and otherwise left empty.
    std::vector<std::string> readList_;
    Value writeMap_;
    std::optional<kvst::spreadsheet::ImportResult> workbook_;  // --from-xlsx, read and checked
};

}  // namespace

std::unique_ptr<Operation> makeReadWrite(const Options& options, const Console& console) {
    return std::make_unique<ReadWrite>(options, console);
}

}  // namespace kvst::cli
