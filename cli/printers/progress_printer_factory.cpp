#include "cli/printers/progress_printer_factory.h"

#include "cli/printers/json_printer.h"
#include "cli/printers/line_printer.h"
#include "cli/printers/terminal_printer.h"

namespace kvst::cli {

std::unique_ptr<ProgressPrinter> makeProgressPrinter(ProgressStyle style, std::FILE* out,
                                                     std::function<void(const std::string&)> info) {
    switch (style) {
        case ProgressStyle::Terminal:
            return std::make_unique<TerminalPrinter>(out);
        case ProgressStyle::Json:
            return std::make_unique<JsonPrinter>(out);
        case ProgressStyle::Lines:
            break;
    }
    return std::make_unique<LinePrinter>(out, std::move(info));
}

}  // namespace kvst::cli
