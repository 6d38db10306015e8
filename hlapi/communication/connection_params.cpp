/*
 * Converts between the JSON map of a target's connection parameters and its typed form. Reading
 * runs two separate passes over the same map: a strict one that only reports the first entry
 * breaking the rules, and a tolerant one that takes each entry it can use and treats the rest as
 * absent. A fault therefore never stops the reading, and the caller decides what to do with it.
 * Writing goes through to_json, which the stream operator relies on too.
 */
#include "hlapi/communication/connection_params.h"

#include <algorithm>
#include <ostream>

#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/kvdm/register_helper.h"

namespace hlapi {

namespace {

using P = ConnectionParams;

std::optional<std::string> textParam(const Value& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// More tolerant than firstFault: the text "8080" gives 8080 here but is a fault there. The range 1
// to 65535 is checked only there.
std::optional<int> portParam(const Value& map) {
    const auto it = map.find(P::WEBAPI_PORT);
    if (it == map.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int>();
    if (it->is_string())
        if (auto n = RegisterHelper::parseDecimalInteger(it->get_ref<const std::string&>()))
            return static_cast<int>(*n);
    return std::nullopt;
}

std::vector<std::string> protocolNames(const Value& map) {
    const auto it = map.find(P::DONT_USE);
    if (it == map.end()) return {};
    if (it->is_string()) return {it->get<std::string>()};
    // Elements that are not texts are skipped, so ["IPAPI", 5] gives just "IPAPI".
    std::vector<std::string> out;
    if (it->is_array())
        for (const Value& name : *it)
            if (name.is_string()) out.push_back(name.get<std::string>());
    return out;
}

// The first parameter a targets file may not hold (see read()).
std::optional<ParamFault> firstFault(const Value& map) {
    if (!map.is_object()) return ParamFault{"", "a JSON object"};
    // Gives a pointer into the map, or null for a missing key and for a JSON null alike, so that
    // each check below can start with the pointer test.
    auto given = [&](const char* key) {
        const auto it = map.find(key);
        return it != map.end() && !it->is_null() ? &*it : nullptr;
    };
    // This type check has to come before the key length check at the end, because get_ref throws
    // on a value that is not a text.
    for (const char* key : {P::WEBAPI_USER, P::WEBAPI_PASS, P::IPAPI_KEY})
        if (const Value* v = given(key); v && !v->is_string()) return ParamFault{key, "a text"};
    // The integer test comes first since get would throw on a text. A number such as 443.0 is a
    // float to the JSON library and counts as a fault.
    if (const Value* v = given(P::WEBAPI_PORT);
        v && (!v->is_number_integer() || v->get<long long>() < 1 || v->get<long long>() > 65535))
        return ParamFault{P::WEBAPI_PORT, "a port number from 1 to 65535"};
    if (const Value* v = given(P::DONT_USE)) {
        bool ok = v->is_array();
        // Once false, ok stays false. An empty array passes, while a single name outside an array
        // does not, although protocolNames takes it.
        if (ok)
            for (const auto& p : *v) ok = ok && p.is_string() && (p == "IPAPI" || p == "WEBAPI");
        if (!ok) return ParamFault{P::DONT_USE, "an array of the protocol names \"IPAPI\" and \"WEBAPI\""};
    }
    if (const Value* v = given(P::IPAPI_KEY);
        v && !IPAPIProtocol::isValidKey(v->get_ref<const std::string&>()))
        return ParamFault{P::IPAPI_KEY, std::to_string(IPAPIProtocol::KEY_LENGTH) +
                                            " characters long (it has " +
                                            std::to_string(v->get_ref<const std::string&>().size()) + ")"};
    return std::nullopt;
}

}  // namespace

std::string ParamFault::text() const {
    if (key.empty()) return "its connection parameters are not " + expected;
    return "\"" + key + "\" is not " + expected;
}

ConnectionParams ConnectionParams::read(const Value& map, std::optional<ParamFault>* fault) {
    // Assigned even without a fault, which clears whatever an earlier call left in the caller's
    // variable.
    if (fault) *fault = firstFault(map);
    ConnectionParams params;
    if (!map.is_object()) return params;
    params.webapi_user = textParam(map, WEBAPI_USER);
    if (auto pass = textParam(map, WEBAPI_PASS)) params.webapi_pass = Secret(std::move(*pass));
    params.webapi_port = portParam(map);
    if (auto key = textParam(map, IPAPI_KEY)) params.ipapi_key = Secret(std::move(*key));
    params.dontUse = protocolNames(map);
    return params;
}

// The comparison is exact, including case: "ipapi" in the list does not exclude "IPAPI".
bool ConnectionParams::uses(std::string_view protocol) const {
    return std::find(dontUse.begin(), dontUse.end(), protocol) == dontUse.end();
}

void to_json(Value& json, const ConnectionParams& params) {
    // Starting from a new object drops anything the caller's value held before.
    json = Value::object();
    if (params.webapi_user) json[P::WEBAPI_USER] = *params.webapi_user;
    if (params.webapi_pass) json[P::WEBAPI_PASS] = *params.webapi_pass;
    if (params.webapi_port) json[P::WEBAPI_PORT] = *params.webapi_port;
    if (params.ipapi_key) json[P::IPAPI_KEY] = *params.ipapi_key;
    // Written even when empty, unlike the optional parameters above.
    json[P::DONT_USE] = params.dontUse;
}

std::ostream& operator<<(std::ostream& out, const ConnectionParams& params) {
    return out << Value(params).dump();
}

}  // namespace hlapi
