#include "hlapi/communication/webapi_protocol.h"

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "hlapi/clock.h"
#include "hlapi/communication/device_http.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "hlapi/ordered_json.h"
#include "hlapi/text.h"

namespace hlapi {

namespace {

// A failed exchange in the words of the front ends: the system's reason for a failed
// connection (refused, unreachable), "timed out", else libcurl's own text.
std::string exchangeFailureText(CURL* curl, CURLcode rc) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return "timed out";
    long osErrno = 0;
    // The system error is asked for only when connecting failed, since that is the case it
    // explains. If there is none, libcurl's own text is used.
    if (rc == CURLE_COULDNT_CONNECT && curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK &&
        osErrno != 0) {
        if (osErrno == ECONNREFUSED) return "connection refused";
        std::string text = std::strerror(static_cast<int>(osErrno));
        // Lower case to match the fixed texts above: "No route to host" becomes "no route to
        // host".
        if (!text.empty()) text[0] = asciiLower(text[0]);
        return text;
    }
    return curl_easy_strerror(rc);
}

// Both the boot time and the later uptime come from this clock; their difference means something
// only while they share it.
int64_t localSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Channels of a register on WEBAPI: extension registers carry both layers as channels 1 to 54.
unsigned channelCount(const Register& reg) {
    return reg.Repeats == 27 ? 54u : reg.Repeats;
}

// Undoes form escaping: "a%2Bb+c" gives "a+b c". A percent sign without two hex digits after it
// stays as it is, so "100%" is unchanged. The result may hold arbitrary bytes, which is why
// formDecode repairs it to valid UTF-8.
std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2])) {
            out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string unitText(std::optional<int> unit) {
    return unit ? std::to_string(*unit) : std::string("None");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Token

std::string token_raw(uint32_t uptime, uint32_t userid, const std::string& username,
                      const std::string& password) {
    // Unsigned arithmetic, so a large uptime wraps modulo 2^32 instead of overflowing. User ids 0
    // to 7 fill the low three bits: uptime 1000 and id 2 give 8002, or 00001f42 in the token.
    const uint32_t message = uptime * 8u + userid;
    // Most significant byte first on any host, in the same order as the hex digits at the head of
    // the token.
    const unsigned char msg[4] = {
        static_cast<unsigned char>(message >> 24), static_cast<unsigned char>(message >> 16),
        static_cast<unsigned char>(message >> 8), static_cast<unsigned char>(message)};
    const std::string key = username + ":" + password;

    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLen = 0;
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    // A writable array because the OpenSSL parameter takes a non-const pointer; the size 0 below
    // makes it measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_END};
    // The chain stops at the first step that fails, including a missing ctx. Nothing throws before
    // the two frees below, which accept null, so both objects are released on failure as well.
    const bool done =
        ctx &&
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
        EVP_MAC_update(ctx, msg, sizeof msg) == 1 && EVP_MAC_final(ctx, mac, &macLen, sizeof mac) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(hmac);
    if (!done) throw std::runtime_error("HMAC-SHA256 is not available from OpenSSL");

    // Eight hex digits and the terminating zero.
    char head[9];
    std::snprintf(head, sizeof head, "%08x", message);
    // The message travels in clear, followed by just the first 4 of the 32 MAC bytes.
    return std::string(head) + hexText(mac, 4);
}

// Stores the boot moment rather than the uptime, so the uptime keeps counting without another
// handshake. Uptime 500 at local second 10000 gives boottime 9500; 30 seconds later uptime()
// returns 10030 - 9500 = 530.
WebApiSync::WebApiSync(int64_t deviceUptime, uint32_t userid_, std::string username_, Secret password_)
    : userid(userid_),
      username(std::move(username_)),
      password(std::move(password_)),
      boottime(localSeconds() - deviceUptime) {}

int64_t WebApiSync::uptime() const {
    return localSeconds() - boottime;
}

// Computed afresh on each call, because the uptime inside it moves on every second.
std::string WebApiSync::token() const {
    return token_raw(static_cast<uint32_t>(uptime()), userid, username, password.reveal());
}

// Used by _request_internal when a reply has no result field of its own; a status not listed here
// counts as ERR_INTERNAL.
const std::map<long, std::string> HTTPSTATUS_MAP = {
    {200, "OK"},           {401, "ERR_AUTH"},     {403, "ERR_FORBIDDEN"},
    {404, "ERR_NOTFOUND"}, {422, "ERR_REJECTED"}, {500, "ERR_INTERNAL"},
};

// ---------------------------------------------------------------------------------------------
// Form encoding

std::string formValueText(const Value& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    // Must come before the signed test, which is true for unsigned values too and would turn those
    // above the int64_t maximum negative.
    if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
    if (value.is_number_float()) {
        // The shortest digits that read back as the same number; fixed notation for exponents
        // -4 to 15, scientific beyond, and always a decimal point or exponent (12.0, not 12).
        const double d = value.get<double>();
        char buf[64];
        // The scientific form is made first to learn the exponent: 12.0 gives "1.2e+01", exponent
        // 1, so the fixed form "12" is taken and becomes "12.0". 0.00001 gives "1e-05" and stays
        // scientific.
        auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string s(buf, sci.ptr);
        const size_t e = s.find('e');
        const int exponent = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
        if (exponent >= -4 && exponent < 16) {
            auto fx = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
            s.assign(buf, fx.ptr);
            if (s.find('.') == std::string::npos) s += ".0";
        }
        return s;
    }
    // Null is sent as an empty value; arrays and objects fall through and are sent as JSON text.
    if (value.is_null()) return "";
    return value.dump();
}

std::string formEncode(const Value& fields) {
    auto escape = [](const std::string& s) {
        std::string out;
        // Read as unsigned char because std::isalnum is undefined for negative values, which the
        // bytes of non-ASCII letters may be in a plain char.
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                appendPercentEscape(out, c);
            }
        }
        return out;
    };
    std::string body;
    for (const auto& [name, value] : fields.items()) {
        // Each pair adds at least "=", so body is empty only before the first one and the
        // separator never leads.
        if (!body.empty()) body.push_back('&');
        body += escape(name) + "=" + escape(formValueText(value));
    }
    return body;
}

std::optional<Value> formDecode(const std::string& body) {
    // Tests the body before unescaping. A body that fails gives no value, and _request_internal
    // then goes by the HTTP status.
    if (!isValidUtf8(body)) return std::nullopt;
    std::vector<std::pair<std::string, Value>> fields;
    size_t start = 0;
    // With start equal to the size there is one more round with an empty pair, which is skipped;
    // then start passes the size and the loop ends. This also covers an empty body and a trailing
    // "&".
    while (start <= body.size()) {
        size_t end = body.find_first_of("&;", start);
        if (end == std::string::npos) end = body.size();
        const std::string_view pair(body.data() + start, end - start);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            // Without "=" eq is npos, so the whole piece is the name and the value is empty.
            // Unescaping can produce bytes that are no UTF-8, such as %FF, hence the repair after
            // it.
            std::string name = toValidUtf8(percentDecode(pair.substr(0, eq)));
            std::string value =
                eq == std::string::npos ? "" : toValidUtf8(percentDecode(pair.substr(eq + 1)));
            fields.emplace_back(std::move(name), std::move(value));
        }
        start = end + 1;
    }
    // A reply may hold any number of fields: no search of the map per field.
    return Helper::orderedMap(std::move(fields));
}

// ---------------------------------------------------------------------------------------------
// Client

WEBAPIProtocol::WEBAPIProtocol(const ConfigProvider* config, std::string ip_, const Value& connection_params)
    : WEBAPIProtocol(config, std::move(ip_), ConnectionParams::read(connection_params)) {}

// Settings are read first and the connection parameters override the rest, so the handshake at the
// end sees the final port and credentials. A failed handshake does not throw; it leaves conn false
// and the reason in failure.
WEBAPIProtocol::WEBAPIProtocol(const ConfigProvider* config, std::string ip_,
                               const ConnectionParams& connection_params)
    : ip(std::move(ip_)) {
    if (config) {
        timeout = config->getReal("webapi_timeout", timeout);
        // An older settings store may not know the key yet: then the system trust store serves.
        try {
            caBundle = config->getText(WEBAPI_CA_BUNDLE_KEY, "");
        } catch (const std::invalid_argument&) {
            caBundle.clear();
        }
    }
    if (connection_params.webapi_port) port = *connection_params.webapi_port;
    if (connection_params.webapi_user) username = *connection_params.webapi_user;
    if (connection_params.webapi_pass) password = *connection_params.webapi_pass;
    _resync();
}

// The object owns the curl handle, which is kept as an untyped pointer.
WEBAPIProtocol::~WEBAPIProtocol() {
    if (session_) curl_easy_cleanup(static_cast<CURL*>(session_));
}

// Replaces the handle, which also drops its open connections and options. If curl_easy_init fails,
// session_ is null when the exception leaves, so the destructor does not free the old handle
// twice.
void WEBAPIProtocol::newSession() {
    device_http::globalInit();
    if (session_) curl_easy_cleanup(static_cast<CURL*>(session_));
    session_ = curl_easy_init();
    if (!session_) throw std::runtime_error("Could not create an HTTP session for " + ip);
}

void WEBAPIProtocol::_resync() {
    // Without sync the handshake request carries no Authorization header, as there is no user id
    // or uptime yet to make a token from.
    sync.reset();
    // Needed before the request: _request_internal refuses to send while conn is false, which is
    // the usual state when a lost session is set up again.
    conn = true;
    newSession();
    const auto started = std::chrono::steady_clock::now();
    WebApiResult r =
        _request_internal("POST", "/userid", Value{{"user", username}}, std::nullopt, std::nullopt);
    failure.clear();
    // A completed exchange may still carry an error status, so both are tested. The branches below
    // give each kind of failure its own text.
    if (r.ok() && r.reply.status == 200) {
        sync = _syncFromHandshake(r.reply.data, username, password);
        if (sync) {
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            char text[64];
            std::snprintf(text, sizeof text, "%.3f", took);
            logger().debug("WEBAPI handshake with " + ip + " took " + text + " s");
            conn = true;
            return;
        }
        failure = "no userid in the answer to /userid";
    } else if (r.ok()) {
        failure = "HTTP status " + std::to_string(r.reply.status) + " to /userid";
    } else {
        // exchangeFailure_ was filled by _request_internal when curl reported an error.
        failure = exchangeFailure_.empty() ? "no answer" : exchangeFailure_;
    }
    logger().debug("WEBAPI handshake with " + ip + " failed: " + failure);
    conn = false;
}

// Builds the sync object from the handshake fields. Both must be present and parse as numbers;
// otherwise there is no value and _resync reports a missing userid.
std::optional<WebApiSync> WEBAPIProtocol::_syncFromHandshake(const Value& data, const std::string& user,
                                                             const Secret& pass) {
    if (!data.contains("userid") || !data.contains("time")) return std::nullopt;
    const auto userid = RegisterHelper::parseDecimalInteger(formValueText(data["userid"]));
    const auto uptime = RegisterHelper::parseDecimalNumber(formValueText(data["time"]));
    // The token carries the uptime in a 32-bit message: a device that reports a time outside
    // that range (negative, or beyond what any clock holds) cannot be given a valid token.
    if (!userid || *userid < 0 || *userid > 0xFFFFFFFF || !uptime || *uptime < 0 || *uptime >= 4294967296.0)
        return std::nullopt;
    // The cast drops the fraction of a second: a time of 5321.7 counts as 5321.
    return WebApiSync(static_cast<int64_t>(*uptime), static_cast<uint32_t>(*userid), user, pass);
}

// The slash is added before the unit prefix so that the two join properly: "register/X" for unit 3
// becomes "/databus/3/register/X". An empty path becomes "/".
std::string WEBAPIProtocol::_requestPath(const std::string& path, std::optional<int> unit) {
    std::string out = path.empty() || path.front() != '/' ? "/" + path : path;
    if (unit) out = "/databus/" + std::to_string(*unit) + out;
    return out;
}

std::string WEBAPIProtocol::_urlFor(const std::string& ip, int port, const std::string& path) {
    std::string host = ip;
    if (host.find(':') != std::string::npos && !(host.front() == '[' && host.back() == ']'))
        host = "[" + host + "]";
    // The port alone decides the scheme: 443 means https, any other port plain http.
    if (port == 443) return "https://" + host + path;
    return "http://" + host + ":" + std::to_string(port) + path;
}

// Runs one exchange. The result is none when conn is false, timeout for any curl error and not
// only an expired time, and otherwise the reply whatever its HTTP status. Callers therefore have
// to look at reply.result as well.
WebApiResult WEBAPIProtocol::_request_internal(const std::string& method, const std::string& path,
                                               const Value& fields, std::optional<int> unit,
                                               std::optional<double> timeoutOverride) {
    if (!conn) return WebApiResult::none();
    const std::string url = _url(_requestPath(path, unit));

    CURL* curl = static_cast<CURL*>(session_);
    curl_slist* headers = nullptr;
    if (sync) headers = curl_slist_append(headers, ("Authorization: mPDU-auth-v1 " + sync->token()).c_str());
    // The body is small: no "Expect: 100-continue" round trip.
    headers = curl_slist_append(headers, "Expect:");
    const bool post = method == "POST";
    // Declared outside the branch so that the text outlives curl_easy_perform.
    std::string body;
    if (post) {
        headers = curl_slist_append(headers, "Content-type: application/x-www-form-urlencoded");
        body = formEncode(fields);
    }

    std::string received;
    // Zeroed so that the log line below can tell whether libcurl wrote a detailed message.
    char errorText[CURL_ERROR_SIZE] = {0};
    device_http::setRequestOptions(curl, url, timeoutOverride.value_or(timeout), caBundle, headers,
                                   &received);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    if (post) {
        device_http::setPostBody(curl, body);
    } else {
        // The handle is reused, so GET is set explicitly; otherwise the method of an earlier POST
        // could remain.
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(curl);
    // The handle outlives this call, but the header list is freed next and errorText is on the
    // stack. Both are detached so that no later request uses a dead pointer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        exchangeFailure_ = exchangeFailureText(curl, rc);
        logger().debug("WEBAPI " + method + " " + url + " failed: " +
                       (errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc))));
        return WebApiResult::timeout();
    }

    WebApiReply reply;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    const char* contentType = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
    // The string from curl belongs to the handle, so it is copied, and it is null when the reply
    // has no such header. The comparison below is exact: with any other type the body is not
    // decoded.
    const std::string type = contentType ? std::string(trimBlanks(contentType)) : std::string();
    if (type == "text/plain" || type == "application/x-www-form-urlencoded") {
        if (auto data = formDecode(received)) reply.data = std::move(*data);
    }
    if (reply.data.contains("result")) {
        reply.result = reply.data["result"].get<std::string>();
        // Taken out so that data holds just the device's fields; readGroup relies on this when it
        // tests for an empty reply.
        reply.data.erase("result");
    } else {
        auto it = HTTPSTATUS_MAP.find(reply.status);
        reply.result = it != HTTPSTATUS_MAP.end() ? it->second : "ERR_INTERNAL";
    }
    // Reached by a result field as well as by status 401. Clearing conn stops further requests
    // with credentials the device has refused.
    if (reply.result == "ERR_AUTH") {
        logger().debug("Invalid auth");
        invalidCredentials = true;
        conn = false;
    }
    return WebApiResult::of(std::move(reply));
}

// ---------------------------------------------------------------------------------------------
// Registers

std::string WEBAPIProtocol::_prepRegUrl(const Register& reg) {
    std::string path = "/register/" + reg.Mnemonic;
    // A single-channel register is addressed by name alone; others add their channel count, so 27
    // repeats ask for "/register/X/54".
    if (reg.Repeats > 1) path += "/" + std::to_string(channelCount(reg));
    return path;
}

// Turns the text of one field into a Value of the register's type. Numbers that do not parse are
// logged and give null, while undecodable text gives the string "DECODE_ERR".
Value WEBAPIProtocol::_deserialize(const Register& reg, const std::string& text) {
    Value out;
    std::string error;
    switch (reg.Type) {
        case RegisterType::ASCII: {
            // Everything from the first zero byte on is dropped; without one, find returns npos
            // and the whole text is kept.
            auto shown = removeControlChars(text.substr(0, text.find('\0')));
            return shown ? Value(std::move(*shown)) : Value("DECODE_ERR");
        }
        case RegisterType::IPV4:
        case RegisterType::IPV6:
            return text;
        case RegisterType::FD:
            if (auto d = RegisterHelper::parseDecimalNumber(text)) return *d;
            error = "not a decimal number";
            break;
        case RegisterType::INT:
            // Six bytes mean a MAC address, which is text; lower case matches what decodeMac
            // produces.
            if (reg.RegisterLength == 6) return asciiLower(text);
            if (auto n = RegisterHelper::parseDecimalInteger(text)) return *n;
            error = "not an integer";
            break;
    }
    // The text may hold any bytes; the log shows the ones that are no UTF-8 as U+FFFD instead of
    // failing on them.
    logger().debug("Parsing of register " + reg.Mnemonic + " failed! (WEBAPIProtocol) Data: " +
                   redactValue(reg.Mnemonic, text).dump(-1, ' ', false, Value::error_handler_t::replace) +
                   " Error: " + error);
    return out;
}

// Gives one entry per requested register: a single value for a field named exactly like it, an
// array for numbered channels, and null when the reply has neither.
Value WEBAPIProtocol::_dictChannelSort(const Value& data, const std::vector<Register>& registers) {
    // mnemonic -> channel -> field; a field whose last "_" piece is no channel number is not a
    // channel of anything and is left out, the other fields still count. Fields are reached
    // through these maps, never by a search of the reply (which may hold many fields).
    std::map<std::string, std::map<unsigned long, const Value*>, std::less<>> channels;
    // Creates an empty entry for each wanted register, so that fields of other registers are
    // recognised and skipped below.
    for (const auto& reg : registers) channels[reg.Mnemonic];
    // The maps hold pointers and views into data and copy nothing, so data has to outlive them.
    std::map<std::string_view, const Value*> plain;
    for (const auto& [name, value] : data.items()) {
        if (channels.count(name)) {
            plain[name] = &value;
            continue;
        }
        // The first underscore ends the mnemonic and the last one starts the channel, so "X_a_3"
        // is channel 3 of X. Names equal to a mnemonic were taken above, which protects mnemonics
        // that contain an underscore.
        const size_t first = name.find('_');
        if (first == std::string::npos) continue;
        auto it = channels.find(std::string_view(name).substr(0, first));
        if (it == channels.end()) continue;
        const std::string_view last = std::string_view(name).substr(name.rfind('_') + 1);
        unsigned long channel = 0;
        auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), channel);
        if (last.empty() || ec != std::errc() || end != last.data() + last.size()) continue;
        it->second[channel] = &value;
    }
    Value out = Value::object();
    for (const auto& reg : registers) {
        if (auto field = plain.find(reg.Mnemonic); field != plain.end()) {
            out[reg.Mnemonic] = _deserialize(reg, formValueText(*field->second));
            continue;
        }
        const auto& found = channels[reg.Mnemonic];
        if (found.empty()) {
            out[reg.Mnemonic] = nullptr;
            continue;
        }
        Value seq = Value::array();
        // The map is ordered by number, so channel 10 follows 2 whatever the order in the reply. A
        // channel missing from the reply leaves no gap: 1 and 3 give an array of two.
        for (const auto& [channel, field] : found) seq.push_back(_deserialize(reg, formValueText(*field)));
        out[reg.Mnemonic] = std::move(seq);
    }
    return out;
}

// Returns an object with the mnemonic as its key, not the bare value. A timeout is passed on as
// such; a reply other than OK becomes none.
WebApiResult WEBAPIProtocol::readRegister(const Register& reg, std::optional<int> unit) {
    WebApiResult r = _request_internal("GET", _prepRegUrl(reg), Value::object(), unit, std::nullopt);
    if (r.timedOut()) return r;
    if (r.noValue() || r.reply.result != "OK") return WebApiResult::none();
    Value out = _dictChannelSort(r.reply.data, {reg});
    // A reply that names neither the register nor any of its channels holds nothing to read.
    if (out[reg.Mnemonic].is_null()) return WebApiResult::none();
    return WebApiResult::of(std::move(out));
}

// Lists the POST requests for a write as pairs of path and fields. Several channels need one
// request each, with fields X_1, X_2 and so on.
std::vector<std::pair<std::string, Value>> WEBAPIProtocol::_writePlan(const Register& reg,
                                                                      const Value& value) {
    if (reg.Repeats <= 1) return {{"/register/" + reg.Mnemonic, Value{{reg.Mnemonic, value}}}};
    const unsigned n = channelCount(reg);
    // An empty plan tells writeRegister that the value does not fit the register. Surplus array
    // elements are ignored.
    if (!value.is_array() || value.size() < n) return {};
    std::vector<std::pair<std::string, Value>> plan;
    for (unsigned i = 1; i <= n; ++i) {
        const std::string field = reg.Mnemonic + "_" + std::to_string(i);
        plan.push_back({"/register/" + field, Value{{field, value[i - 1]}}});
    }
    return plan;
}

WebApiResult WEBAPIProtocol::writeRegister(const Register& reg, std::optional<int> unit, const Value& value) {
    const auto plan = _writePlan(reg, value);
    if (plan.empty()) {
        logger().debug("WEBAPI write of " + reg.Mnemonic + " on " + ip + " unit " + unitText(unit) +
                       " needs " + std::to_string(channelCount(reg)) + " values");
        return WebApiResult::of(false);
    }
    WebApiResult last;
    for (const auto& [path, fields] : plan) {
        last = _request_internal("POST", path, fields, unit, std::nullopt);
        // An exchange that brings no reply ends the write. Channels already sent are not rolled
        // back.
        if (!last.ok()) break;
    }
    if (last.timedOut()) return last;
    return WebApiResult::of(last.ok() && last.reply.result == "OK");
}

// Fetches several registers with one request. Unlike in readRegister, a register absent from a
// non-empty reply shows up as null in the result.
WebApiResult WEBAPIProtocol::readGroup(const std::vector<Register>& registers, const std::string& group,
                                       std::optional<int> unit) {
    WebApiResult r = _request_internal("GET", "/group/" + group, Value::object(), unit, std::nullopt);
    if (r.timedOut()) return r;
    if (r.noValue() || r.reply.result != "OK" || r.reply.data.empty()) return WebApiResult::none();
    return WebApiResult::of(_dictChannelSort(r.reply.data, registers));
}

Value WEBAPIProtocol::writeGroup(const std::vector<Register>& registers, const std::string& /*group*/,
                                 std::optional<int> unit, const Value& values, Value status) {
    for (const auto& reg : registers) {
        // Only registers marked true are written; the others keep their status entry. Afterwards a
        // written one holds true, false or "TIMEOUT".
        if (!status.contains(reg.Mnemonic) || status[reg.Mnemonic] != true) continue;
        // A register without a value is passed as null, which _writePlan refuses for multi-channel
        // registers.
        WebApiResult r = writeRegister(reg, unit, values.value(reg.Mnemonic, Value()));
        status[reg.Mnemonic] = r.timedOut() ? Value("TIMEOUT") : r.value;
    }
    return status;
}

WebApiResult WEBAPIProtocol::sendRaw(const std::string& path, const std::string& method,
                                     std::optional<int> unit, const Value& fields,
                                     std::optional<double> timeoutOverride) {
    WebApiResult r = _request_internal(method, path, fields, unit, timeoutOverride);
    if (r.timedOut()) return r;
    if (r.noValue()) return r;
    if (r.reply.result == "OK") return r;
    if (path.find("address") != std::string::npos && r.reply.result == "ERR_REJECTED") {
        logger().debug("WEBAPI unit address change response is ERR_REJECTED, assuming OK.");
        return r;
    }
    // No value, with the refusal kept for callers that say why.
    r.kind = WebApiResult::Kind::NoValue;
    return r;
}

// The position in entries decides the account: index 0 is user id 1, and at most five are handled.
// Skipped entries add nothing to the results, so with only the first and third set there are two
// results, not three.
std::vector<bool> WEBAPIProtocol::updateCredentials(const std::vector<CredentialEntry>& entries) {
    // Noted before the loop because _resync below replaces or clears sync. Without a session, -1
    // matches no account.
    const int64_t ownId = sync ? static_cast<int64_t>(sync->userid) : -1;
    std::vector<bool> results;
    for (size_t position = 0; position < entries.size() && position < 5; ++position) {
        if (!entries[position]) continue;
        std::string name = entries[position]->first;
        std::optional<std::string> pass = entries[position]->second;
        if (isNoneText(name)) continue;
        // Disabling an account means saving it with an empty name; dropping the password keeps the
        // chpasswd field out of the request.
        if (name == "DISABLED") {
            name.clear();
            pass.reset();
        }
        Value fields = {{"userid", static_cast<int>(position + 1)}, {"username", name}};
        const bool changePassword = !name.empty() && pass && !isNoneText(*pass) && !pass->empty();
        if (changePassword) {
            fields["chpasswd"] = 1;
            fields["password"] = *pass;
        }
        WebApiResult r = sendRaw("/save/user", "POST", std::nullopt, fields);
        const bool ok = r.ok() && r.reply.result == "OK";
        results.push_back(ok);
        // The device numbers its accounts from 1, as the userid field does.
        if (ok && ownId == static_cast<int64_t>(position + 1)) {
            // Changing the account in use would leave this client signing with old credentials.
            // The new ones must be stored before _resync, which reads them for the handshake. If
            // that handshake fails, conn is false and the remaining entries report false.
            username = name;
            if (changePassword) password = *pass;
            _resync();
        }
    }
    return results;
}

}  // namespace hlapi
