#pragma once
// The options of kvst-exporter, parsed and checked into the settings of a run. Secrets are not
// options: they come from the targets file or the environment only.
#include <optional>
#include <string>
#include <vector>

#include "exporter/metrics_server.h"
#include "exporter/poller.h"

namespace kvst::exporter {

struct ExporterOptions {
    std::string targets;    // -t FILE (required)
    ListenAddress listen;   // --listen ADDRESS:PORT, DEFAULT_LISTEN when not given
    PollSettings poll;      // --registers LIST, --interval SECONDS, --identify-interval SECONDS
    std::string webConfig;  // --web-config FILE, empty when not given
    bool debug = false;     // --debug: the library's debug lines too
    bool help = false;      // --help
    bool version = false;   // --version
};

// No value for an unknown option, a missing or malformed argument or a missing -t; fault then
// says which (naming the option and the text given).
std::optional<ExporterOptions> parseExporterOptions(int argc, char** argv, std::string* fault);

// The text of --help.
std::string exporterUsage();

}  // namespace kvst::exporter
