#pragma once
// Connection parameters for targets that name none. The secrets (the IPAPI key and the WEBAPI
// password) come from the environment (KVST_IPAPI_KEY, KVST_WEBAPI_PASS), never from
// arguments, which every user of the machine can see; a front end adds what its options give.
// A targets file without secrets, as kvst-cli --discover prints it, works with them.
#include <optional>
#include <string>

#include "hlapi/helper.h"
#include "hlapi/secret.h"
#include "hlapi/value.h"

namespace hlapi {

inline constexpr const char* IPAPI_KEY_VARIABLE = "KVST_IPAPI_KEY";
inline constexpr const char* WEBAPI_PASS_VARIABLE = "KVST_WEBAPI_PASS";

struct ConnectionDefaults {
    std::optional<std::string> webapi_user;
    std::optional<int> webapi_port;
    std::optional<Secret> ipapi_key;
    std::optional<Secret> webapi_pass;
};

// The secrets of the environment (an empty variable counts as unset). No value for a key that
// is not 16 characters; fault then names the variable (never its value).
std::optional<ConnectionDefaults> environmentDefaults(std::string* fault);

// The parameters with every key they leave out (absent or null) taken from the defaults.
Value withDefaults(Value params, const ConnectionDefaults& defaults);
void applyDefaults(Helper::Targets& targets, const ConnectionDefaults& defaults);

}  // namespace hlapi
