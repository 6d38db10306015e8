#pragma once
// The samples of a Prometheus text exposition, for tests that read what an exporter serves:
// "name{labels}" -> value, one entry per sample line (comments skipped). Header-only.
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace kvst::testing {

inline std::map<std::string, double> exposedSamples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// The value of the one sample whose name and labels begin with prefix and which holds every
// fragment (such as phase="1"); no value when none does.
inline std::optional<double> exposedValue(const std::map<std::string, double>& samples,
                                          const std::string& prefix, const std::string& fragment = "") {
    for (auto it = samples.lower_bound(prefix); it != samples.end() && it->first.rfind(prefix, 0) == 0; ++it)
        if (fragment.empty() || it->first.find(fragment) != std::string::npos) return it->second;
    return std::nullopt;
}

}  // namespace kvst::testing
