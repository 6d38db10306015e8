#pragma once
// The connection parameters of one target: what a targets file, the command line's defaults
// and the scan dialog give for an address, and what a communicator hands its two clients.
// Their map form (a JSON object with the keys below) is what travels: the targets map, a
// communicator's `connection_params`. read() is the one reading of that map. The WEBAPI password
// and the IPAPI key are Secrets, so that the typed parameters cannot show them when logged or
// serialised. A plain value type; no locks.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hlapi/secret.h"
#include "hlapi/value.h"

namespace hlapi {

// A parameter that is not what a targets file must hold: its key (empty for the map itself)
// and what it must be.
struct ParamFault {
    std::string key;
    std::string expected;

    // "\"webapi_port\" is not a port number from 1 to 65535"; for the map itself "its connection
    // parameters are not a JSON object".
    std::string text() const;
};

class ConnectionParams {
public:
    // The keys of the map form, as the targets file and the scan dialog write them.
    static constexpr const char* WEBAPI_USER = "webapi_user";
    static constexpr const char* WEBAPI_PASS = "webapi_pass";
    static constexpr const char* WEBAPI_PORT = "webapi_port";
    static constexpr const char* IPAPI_KEY = "ipapi_key";
    static constexpr const char* DONT_USE = "dontUse";

    std::optional<std::string> webapi_user;
    std::optional<Secret> webapi_pass;
    std::optional<int> webapi_port;
    std::optional<Secret> ipapi_key;
    // Protocol names ("IPAPI", "WEBAPI") the target is not to be reached by.
    std::vector<std::string> dontUse;

    ConnectionParams() = default;

    // The parameters of a map, as the clients take them: each key that has its type (texts; a
    // port as an integer or a decimal text; dontUse as an array of names or one name), every
    // other key as if absent; a value that is no map gives no parameters. `fault`, when given,
    // receives the first parameter a targets file may not hold, in this order: the map itself
    // (a JSON object), webapi_user, webapi_pass and ipapi_key (a text), webapi_port (a port
    // number from 1 to 65535), dontUse (an array of "IPAPI" and "WEBAPI"), the length of
    // ipapi_key; null counts as absent. Nothing when every parameter may stay.
    static ConnectionParams read(const Value& map, std::optional<ParamFault>* fault = nullptr);

    // Whether the protocol is not in dontUse.
    bool uses(std::string_view protocol) const;
};

// The map form with "***" for each secret that is set; absent parameters are left out.
void to_json(Value& json, const ConnectionParams& params);
// The same, as one line of JSON.
std::ostream& operator<<(std::ostream& out, const ConnectionParams& params);

}  // namespace hlapi
