#pragma once
// Connection parameters for targets that name none: the WEBAPI user and port from the options,
// the secrets from the environment (hlapi/connection_defaults.h).
#include <optional>
#include <string>

#include "cli/options.h"
#include "hlapi/connection_defaults.h"

namespace kvst::cli {

// The defaults of this run. No value for a port that is not 1 to 65535 or a key that is not 16
// characters; fault then names the option or the variable (never its value).
std::optional<hlapi::ConnectionDefaults> connectionDefaults(const Options& options, std::string* fault);

}  // namespace kvst::cli
