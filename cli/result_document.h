#pragma once
// The result document of a run: "status" "ok" with "data", "plan" with the plan of an
// operation that was not confirmed, or "fail" with "message"; then the units that could not be
// identified, the units to renumber and the targets where no protocol answered (all three null
// when the run ended before or outside identification).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlapi/managers/multi_read_write.h"
#include "hlapi/result_map.h"
#include "hlapi/value.h"

namespace kvst::cli {

inline constexpr const char* SCAN_FAILED = "An error occured while network scanning.";
inline constexpr const char* IDENTIFICATION_FAILED = "An error occured during device identification.";
inline constexpr const char* RENUMBER_NEEDED =
    "Some devices could not be identified or need to be renumbered.";
inline constexpr const char* MULTI_READ_WRITE_FAILED = "An error occured in MultiReadWrite.";
inline constexpr const char* INTERRUPTED = "Interrupted: the operation was stopped before its end.";

// What identification found beside the devices: "address#unit" texts, "key#hardware id" texts,
// and (target key, reason) of the targets and scanned ranges where no protocol answered.
struct UnitLists {
    std::vector<std::string> unknown;
    std::vector<std::string> renumber;
    std::vector<std::pair<std::string, std::string>> unreachable;
};

// uid -> {"device": {"type", "ip", "unit"}, "data": ...}, in the map's order.
hlapi::Value resultMapValue(const hlapi::ResultMap& results);

// data, when given, follows "message" (what an interrupted operation had done so far).
hlapi::Value failureDocument(const std::string& message, const std::optional<UnitLists>& lists = std::nullopt,
                             const std::optional<hlapi::Value>& data = std::nullopt);

// notWritable: the refusals of a workbook write, listed under "not_writable" after "data".
hlapi::Value successDocument(const hlapi::ResultMap& results, const UnitLists& lists,
                             const std::optional<hlapi::ValidatedScheme>& refusals = std::nullopt);

// {"status": "ok", "operation": name, "data": data, lists}.
hlapi::Value operationDocument(const std::string& operation, const hlapi::Value& data,
                               const UnitLists& lists);
// {"status": "plan", "operation": name, "plan": plan, lists}: nothing was changed.
hlapi::Value planDocument(const std::string& operation, const hlapi::Value& plan, const UnitLists& lists);

// Whether every write status of the results is true (texts such as "no access" and false are not).
bool allWritesSucceeded(const hlapi::ResultMap& results);

// The document alone on standard output.
void printDocument(const hlapi::Value& doc, bool pretty);
// Prints the document and gives the exit status of an "ok" or "plan" document: EXIT_PARTIAL when
// partial or when a target is unreachable, else EXIT_OK.
int finish(const hlapi::Value& doc, const UnitLists& lists, bool partial, bool pretty);

}  // namespace kvst::cli
