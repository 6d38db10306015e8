#pragma once
// The result document of a run: "status" "ok" with "data", or "fail" with "message", then the
// units that could not be identified and the units to renumber (null when the run ended before
// or outside identification).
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

// What identification found beside the devices: "address#unit" texts and "key#hardware id" texts.
struct UnitLists {
    std::vector<std::string> unknown;
    std::vector<std::string> renumber;
};

// uid -> {"device": {"type", "ip", "unit"}, "data": ...}, in the map's order.
hlapi::Value resultMapValue(const hlapi::ResultMap& results);

hlapi::Value failureDocument(const std::string& message,
                             const std::optional<UnitLists>& lists = std::nullopt);

// notWritable: the refusals of a workbook write, listed under "not_writable" after "data".
hlapi::Value successDocument(const hlapi::ResultMap& results, const UnitLists& lists,
                             const std::optional<hlapi::ValidatedScheme>& refusals = std::nullopt);

}  // namespace kvst::cli
