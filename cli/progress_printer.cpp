#include "cli/progress_printer.h"

#include <cmath>

namespace kvst::cli {

std::optional<ProgressStyle> progressStyle(const std::optional<std::string>& option, bool stderrIsTerminal) {
    if (!option || *option == "auto")
        return stderrIsTerminal ? ProgressStyle::Terminal : ProgressStyle::Lines;
    if (*option == "lines") return ProgressStyle::Lines;
    if (*option == "json") return ProgressStyle::Json;
    return std::nullopt;
}

std::string transferLine(const TransferStatus& status) {
    return status.device + "@" + std::to_string(status.version) + ": " + status.status + " " +
           std::to_string(status.percentage) + "%";
}

// After 40% with an unchanged status, 50% is held back (a step of 10) and 51% is shown. A fall to
// 5% is held back too, and 100% passes once.
bool TransferThrottle::shows(const TransferStatus& status) {
    const auto it = shown_.find(status.device);
    if (it != shown_.end() && it->second.first == status.status) {
        const int last = it->second.second;
        if (status.percentage == last || (status.percentage - last <= 10 && status.percentage < 100))
            return false;
    }
    // Stored only when shown, so small steps add up: 45% then 51% are both measured from 40%.
    shown_[status.device] = {status.status, status.percentage};
    return true;
}

std::string elapsedText(double seconds) {
    // Fractions are dropped and negative times count as 0. Minutes are not carried into hours:
    // 3600 s gives "60:00".
    const long whole = seconds > 0 ? static_cast<long>(std::floor(seconds)) : 0;
    const long minutes = whole / 60, rest = whole % 60;
    return std::to_string(minutes) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

}  // namespace kvst::cli
