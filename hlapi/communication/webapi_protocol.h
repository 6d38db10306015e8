#pragma once
// The client of WEBAPI, the HTTP interface of the networked master units. One object per IP
// address, owned by that address's communicator. Every request carries a token derived from the
// account and the device's uptime; units further down the databus ring are reached through the
// "/databus/<unit>" prefix. Requests and replies are form-encoded.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlapi/communication/connection_params.h"
#include "hlapi/config_provider.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/value.h"

namespace hlapi {

// A completed exchange: the reply's fields (name -> text), its result code and HTTP status.
struct WebApiReply {
    Value data = Value::object();
    std::string result;
    long status = 0;
};

// What every operation of the WEBAPI layer gives: a value, the "TIMEOUT" marker (the exchange
// itself failed), or no value (client disabled, device refused, nothing usable in the reply).
struct WebApiResult {
    enum class Kind { NoValue, Timeout, Ok };
    Kind kind = Kind::NoValue;
    // readRegister / readGroup: the map mnemonic -> value; writeRegister: true or false.
    Value value;
    // _request_internal / sendRaw: the reply triple (sendRaw keeps a refused reply beside no
    // value, so that a caller can say what the device answered).
    WebApiReply reply;

    bool ok() const { return kind == Kind::Ok; }
    bool timedOut() const { return kind == Kind::Timeout; }
    bool noValue() const { return kind == Kind::NoValue; }

    static WebApiResult none() { return {}; }
    static WebApiResult timeout() { return {Kind::Timeout, Value(), {}}; }
    static WebApiResult of(Value v) { return {Kind::Ok, std::move(v), {}}; }
    static WebApiResult of(WebApiReply r) { return {Kind::Ok, Value(), std::move(r)}; }
};

// The token state of a session: the device's boot time on the local clock, fixed at the handshake.
struct WebApiSync {
    uint32_t userid = 0;
    std::string username;
    Secret password;       // revealed only as the token's HMAC key
    int64_t boottime = 0;  // local time (whole seconds) minus the uptime the device reported

    WebApiSync(int64_t deviceUptime, uint32_t userid, std::string username, Secret password);
    int64_t uptime() const;
    // A fresh token for the current uptime.
    std::string token() const;
};

// 8 hex digits of (uptime * 8 + userid) followed by the first 8 hex digits of its HMAC-SHA256
// under "username:password".
std::string token_raw(uint32_t uptime, uint32_t userid, const std::string& username,
                      const std::string& password);

// Result codes of the HTTP statuses, for replies without a "result" field.
extern const std::map<long, std::string> HTTPSTATUS_MAP;

// Writes a form field value: integers in decimal, reals in shortest round-trip form (12.5, 12.0),
// texts as they are.
std::string formValueText(const Value& value);
// "a=1&b=x+y": application/x-www-form-urlencoded.
std::string formEncode(const Value& fields);
// Name=value pairs separated by "&" or ";", blank values kept, the last of a repeated name wins
// (in the name's first place). Time proportional to the body, however many fields it holds. No
// value when the body is not UTF-8.
std::optional<Value> formDecode(const std::string& body);

// The configuration key naming a CA bundle file for HTTPS; empty = the system's trust store.
inline constexpr const char* WEBAPI_CA_BUNDLE_KEY = "webapi_ca_bundle";

// One entry of updateCredentials: absent, or (name, password or absent).
using CredentialEntry = std::optional<std::pair<std::string, std::optional<std::string>>>;

class WEBAPIProtocol {
public:
    // Takes webapi_port, webapi_user and webapi_pass from the parameters and performs the
    // handshake; `conn` tells whether it succeeded. config may be null (defaults).
    WEBAPIProtocol(const ConfigProvider* config, std::string ip, const ConnectionParams& connection_params);
    // The same with the parameters in their map form (ConnectionParams::read).
    WEBAPIProtocol(const ConfigProvider* config, std::string ip, const Value& connection_params);
    ~WEBAPIProtocol();
    WEBAPIProtocol(const WEBAPIProtocol&) = delete;
    WEBAPIProtocol& operator=(const WEBAPIProtocol&) = delete;

    std::string ip;
    int port = 80;
    std::string username;
    Secret password;
    double timeout = 5;  // seconds per request (nominal: scaled by the library clock)
    bool conn = false;
    // Why the last handshake failed, as the front ends report it: "connection refused",
    // "timed out", "HTTP status 401 to /userid" and the like; empty after a good handshake.
    std::string failure;
    bool invalidCredentials = false;
    std::optional<WebApiSync> sync;
    std::string caBundle;  // CA bundle file for HTTPS, empty = system trust store

    WebApiResult readRegister(const Register& reg, std::optional<int> unit);
    WebApiResult writeRegister(const Register& reg, std::optional<int> unit, const Value& value);
    WebApiResult readGroup(const std::vector<Register>& registers, const std::string& group,
                           std::optional<int> unit);
    // Writes every register whose status entry is true and stores the outcome (true, false or
    // "TIMEOUT") there; false entries stay false.
    Value writeGroup(const std::vector<Register>& registers, const std::string& group,
                     std::optional<int> unit, const Value& values, Value status);
    std::vector<bool> updateCredentials(const std::vector<CredentialEntry>& entries);
    WebApiResult sendRaw(const std::string& path, const std::string& method = "GET",
                         std::optional<int> unit = std::nullopt, const Value& fields = Value::object(),
                         std::optional<double> timeoutOverride = std::nullopt);

    // The handshake on "/userid".
    void _resync();
    // The token state from the fields of a handshake reply (`userid`, `time`), or none when
    // either is missing or not a number the token can carry.
    static std::optional<WebApiSync> _syncFromHandshake(const Value& data, const std::string& user,
                                                        const Secret& pass);
    // One exchange; the reply triple, "TIMEOUT", or no value while `conn` is false.
    WebApiResult _request_internal(const std::string& method, const std::string& path, const Value& fields,
                                   std::optional<int> unit, std::optional<double> timeoutOverride);
    // The URL of a path (the unit prefix already applied).
    std::string _url(const std::string& path) const { return _urlFor(ip, port, path); }
    // "https://host/path" on port 443, "http://host:port/path" otherwise; IPv6 hosts in brackets.
    static std::string _urlFor(const std::string& ip, int port, const std::string& path);
    // The path with a leading "/" and, when a unit is given, the "/databus/<unit>" prefix.
    static std::string _requestPath(const std::string& path, std::optional<int> unit);
    // The POSTs that write a register: (path, form fields) per request; empty when a repeated
    // register is given too few values.
    static std::vector<std::pair<std::string, Value>> _writePlan(const Register& reg, const Value& value);

    // "/register/<mnemonic>", with "/<channels>" for repeated registers.
    static std::string _prepRegUrl(const Register& reg);
    // Values of the requested registers from fields named mnemonic or mnemonic_channel; each
    // field is visited once (a reply may hold many thousands).
    static Value _dictChannelSort(const Value& data, const std::vector<Register>& registers);
    // One field's text as a value of the register's type; null when it cannot be read.
    static Value _deserialize(const Register& reg, const std::string& text);

private:
    void* session_ = nullptr;  // the libcurl easy handle (connection reuse)
    // What made the last exchange fail before any reply (refused, timed out ...).
    std::string exchangeFailure_;
    void newSession();
};

}  // namespace hlapi
