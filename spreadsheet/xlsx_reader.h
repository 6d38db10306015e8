#pragma once
// Reads the active worksheet of an XLSX workbook: follows the package and workbook
// relationships (relative and absolute targets), resolves shared strings (plain and rich runs)
// and reads cells of every type (s, inlineStr, str, n, b, e, d). Each part is bounded by its
// unpacked size before it is parsed, and a sheet by the formats' row and column limits.
#include <optional>
#include <string>

#include "spreadsheet/sheet.h"

namespace kvst::spreadsheet {

// The active sheet, or nothing with a message naming the part at fault in *error.
std::optional<Sheet> readActiveSheet(const std::string& path, std::string* error = nullptr);

}  // namespace kvst::spreadsheet
