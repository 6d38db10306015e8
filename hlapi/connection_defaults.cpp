/*
 * Fills in connection parameters from the process environment. environmentDefaults() gathers what
 * the variables give, and withDefaults() merges such a set into one target's map, where a value
 * the target already has wins. applyDefaults() does the same for a whole list of targets, in
 * place.
 */
#include "hlapi/connection_defaults.h"

#include <cstdlib>

#include "hlapi/communication/connection_params.h"
#include "hlapi/communication/ipapi_protocol.h"

namespace hlapi {

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

void fillIfUnset(Value& params, const char* key, const Value& value) {
    if (!params.contains(key) || params[key].is_null()) params[key] = value;
}

}  // namespace

std::optional<ConnectionDefaults> environmentDefaults(std::string* fault) {
    ConnectionDefaults d;
    d.ipapi_key = environment(IPAPI_KEY_VARIABLE);
    // An unset key passes; a key of 15 characters, say, yields no defaults at all, so the password
    // is not even read.
    if (d.ipapi_key && d.ipapi_key->size() != IPAPIProtocol::KEY_LENGTH) {
        if (fault)
            *fault = std::string(IPAPI_KEY_VARIABLE) + " is not an IPAPI key of " +
                     std::to_string(IPAPIProtocol::KEY_LENGTH) + " characters";
        return std::nullopt;
    }
    d.webapi_pass = environment(WEBAPI_PASS_VARIABLE);
    return d;
}

Value withDefaults(Value params, const ConnectionDefaults& defaults) {
    // A target without a map (null, for instance) starts from an empty one, as filling by key
    // needs an object.
    if (!params.is_object()) params = Value::object();
    using P = ConnectionParams;
    // The map form carries the secrets on to the clients.
    if (defaults.webapi_user) fillIfUnset(params, P::WEBAPI_USER, *defaults.webapi_user);
    if (defaults.webapi_pass) fillIfUnset(params, P::WEBAPI_PASS, defaults.webapi_pass->reveal());
    if (defaults.webapi_port) fillIfUnset(params, P::WEBAPI_PORT, *defaults.webapi_port);
    if (defaults.ipapi_key) fillIfUnset(params, P::IPAPI_KEY, defaults.ipapi_key->reveal());
    return params;
}

void applyDefaults(Helper::Targets& targets, const ConnectionDefaults& defaults) {
    for (auto& [key, params] : targets) params = withDefaults(std::move(params), defaults);
}

}  // namespace hlapi
