#include "cli/connection_defaults.h"

#include "hlapi/kvdm/register_helper.h"

namespace kvst::cli {

std::optional<hlapi::ConnectionDefaults> connectionDefaults(const Options& options, std::string* fault) {
    auto d = hlapi::environmentDefaults(fault);
    if (!d) return std::nullopt;
    d->webapi_user = options.webapiUser;
    if (options.webapiPort) {
        const auto port = hlapi::RegisterHelper::parseDecimalInteger(*options.webapiPort);
        if (!port || *port < 1 || *port > 65535) {
            if (fault)
                *fault = "--webapi-port " + *options.webapiPort + " is not a port number from 1 to 65535";
            return std::nullopt;
        }
        d->webapi_port = static_cast<int>(*port);
    }
    return d;
}

}  // namespace kvst::cli
