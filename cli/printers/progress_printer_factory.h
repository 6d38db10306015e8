#pragma once
// The progress printer of a style (progress_printer.h): the one place that knows every printer.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "cli/progress_printer.h"

namespace kvst::cli {

// out: where the printer writes (standard error). info: how the Lines printer emits its
// progress lines (through the log, as every information line).
std::unique_ptr<ProgressPrinter> makeProgressPrinter(ProgressStyle style, std::FILE* out,
                                                     std::function<void(const std::string&)> info);

}  // namespace kvst::cli
