#pragma once
// Connection parameters for targets that name none: the WEBAPI user and port from the options,
// the IPAPI key and the WEBAPI password from the environment (KVST_IPAPI_KEY,
// KVST_WEBAPI_PASS), since arguments can be seen by every user of the machine. A targets file
// without secrets, as --discover prints it, works with them.
#include <optional>
#include <string>

#include "cli/options.h"
#include "hlapi/helper.h"
#include "hlapi/secret.h"
#include "hlapi/value.h"

namespace kvst::cli {

inline constexpr const char* IPAPI_KEY_VARIABLE = "KVST_IPAPI_KEY";
inline constexpr const char* WEBAPI_PASS_VARIABLE = "KVST_WEBAPI_PASS";

struct ConnectionDefaults {
    std::optional<std::string> webapi_user;
    std::optional<int> webapi_port;
    std::optional<hlapi::Secret> ipapi_key;
    std::optional<hlapi::Secret> webapi_pass;
};

// The defaults of this run. No value for a port that is not 1 to 65535 or a key that is not 16
// characters; fault then names the option or the variable (never its value).
std::optional<ConnectionDefaults> connectionDefaults(const Options& options, std::string* fault);

// The parameters with every key they leave out (absent or null) taken from the defaults.
hlapi::Value withDefaults(hlapi::Value params, const ConnectionDefaults& defaults);
void applyDefaults(hlapi::Helper::Targets& targets, const ConnectionDefaults& defaults);

}  // namespace kvst::cli
