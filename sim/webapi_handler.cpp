#include "sim/webapi_handler.h"

#include <openssl/hmac.h>

#include <charconv>
#include <cstdio>

#include "hlapi/clock.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "hlapi/text.h"

namespace kvst::sim {

namespace {

using hlapi::Register;
using hlapi::RegisterHelper::registerLookup;
using hlapi::RegisterHelper::scopeAllows;

constexpr const char* FORM = "application/x-www-form-urlencoded";
// How far the uptime inside a token may be from the device's own (clocks tick apart).
constexpr int64_t TOKEN_WINDOW_S = 10;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A percent sign without two hex digits after it is kept as plain text, so "100%" decodes to
// itself, while "%41" becomes "A".
std::string urlDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string urlEncode(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a byte above 127 in a signed char would be negative, giving a bad
    // index into digits and undefined behaviour in isalnum. The byte 0xC3 comes out as "%C3".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// A whole decimal number of the text and nothing else, or no value.
template <typename T>
std::optional<T> wholeNumber(const std::string& text) {
    T n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return n;
}

// Floats are written in the shortest form that reads back to the same number, whatever the locale.
// Null, such as an element that does not decode, becomes empty text, so its field is still present
// in the reply.
std::string valueText(const hlapi::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
        return std::string(buf, r.ptr);
    }
    if (v.is_number()) return v.dump();
    return "";
}

// A form field's text as a register element; null when it does not parse for the type.
hlapi::Value parseElement(const Register& reg, const std::string& text) {
    switch (reg.Type) {
        case hlapi::RegisterType::INT: {
            if (reg.RegisterLength == 6) {
                std::string lower;
                for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return lower;
            }
            auto n = wholeNumber<uint64_t>(text);
            return n ? hlapi::Value(*n) : hlapi::Value();
        }
        case hlapi::RegisterType::FD: {
            double d = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
            if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return nullptr;
            return d;
        }
        default:
            // A unit keeps its texts as UTF-8 and refuses other bytes.
            return hlapi::isValidUtf8(text) ? hlapi::Value(text) : hlapi::Value();
    }
}

// Role rank of the accounts: userid 1 super ... 5 viewer. The viewer writes nothing.
bool roleMayWrite(const std::string& access, unsigned userid) {
    if (access == "user") return userid <= 4;
    if (access == "power") return userid <= 3;
    if (access == "admin") return userid <= 2;
    return false;
}

// A reply with a result code in its body, for requests that were understood and then accepted or
// refused; bare() gives one with no fields, to be filled in or sent empty.
WebapiReply result(int status, const std::string& code) {
    return {status, {{"result", code}}, FORM};
}

WebapiReply bare(int status) {
    return {status, {}, FORM};
}

WebapiReply notFound() {
    return result(404, "ERR_NOTFOUND");
}

// Fields of one register: "m" for one element, "m_1".."m_n" for repeated registers.
void addRegisterFields(const UnitState& unit, const Register& reg, unsigned channels, FormFields& out) {
    // The suffix follows the register's size, not the number of channels asked for: a repeated
    // register limited to one channel still yields "m_1".
    if (reg.valueCount() == 1) {
        out.emplace_back(reg.Mnemonic, valueText(unit.element(reg, 0)));
        return;
    }
    for (unsigned i = 0; i < channels && i < reg.valueCount(); ++i)
        out.emplace_back(reg.Mnemonic + "_" + std::to_string(i + 1), valueText(unit.element(reg, i)));
}

std::optional<std::string> field(const ReceivedWebRequest& request, const char* name) {
    auto it = request.fields.find(name);
    return it == request.fields.end() ? std::nullopt : std::optional<std::string>(it->second);
}

bool startsWith(const std::string& text, const char* prefix) {
    // With 0 as the search position, rfind can match only at the very beginning and does not scan
    // the rest of the text.
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::string formEncode(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += urlEncode(name) + "=" + urlEncode(value);
    }
    return out;
}

// Pairs are split before they are decoded, so an encoded "%26" stays part of its value instead of
// ending it. Empty pairs are skipped, a name without "=" gets an empty value, and the last of
// several equal names wins.
std::map<std::string, std::string> formDecode(const std::string& body) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t end = body.find_first_of("&;", pos);
        std::string pair = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            out[urlDecode(pair.substr(0, eq))] =
                eq == std::string::npos ? "" : urlDecode(pair.substr(eq + 1));
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

WebapiHandler::WebapiHandler(Master& master) : master_(master) {}

// Builds 16 lowercase hex digits: 8 for the message and 8 for the first four bytes of its
// HMAC-SHA256, keyed with "user:password". The message packs the uptime above a 3-bit userid:
// uptime 1000 and userid 2 give 8002, so the token begins "00001f42".
std::string WebapiHandler::expectedToken(uint32_t uptime, unsigned userid, const std::string& user,
                                         const std::string& password) {
    uint32_t message = uptime * 8 + userid;
    // The bytes are signed highest first, the same order in which the message is printed, whatever
    // the byte order of the host.
    unsigned char bytes[4] = {static_cast<unsigned char>(message >> 24),
                              static_cast<unsigned char>(message >> 16),
                              static_cast<unsigned char>(message >> 8), static_cast<unsigned char>(message)};
    std::string key = user + ":" + password;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes, sizeof bytes, mac, &macLength);
    char out[17];
    std::snprintf(out, sizeof out, "%08x%02x%02x%02x%02x", message, mac[0], mac[1], mac[2], mac[3]);
    return out;
}

// Takes the uptime and userid out of the token's first half, then rebuilds the whole token from
// that account's credentials and compares. It gives the userid on success and no value for any
// failure, so the caller answers them all alike.
std::optional<unsigned> WebapiHandler::checkToken(const std::string& header) const {
    const std::string scheme = "mPDU-auth-v1 ";
    if (!startsWith(header, scheme.c_str())) return std::nullopt;
    std::string token = header.substr(scheme.size());
    if (token.size() != 16) return std::nullopt;
    uint32_t message = 0;
    for (int i = 0; i < 8; ++i) {
        int h = hexValue(token[i]);
        if (h < 0) return std::nullopt;
        message = message * 16 + static_cast<uint32_t>(h);
    }
    unsigned userid = message & 7;
    uint32_t uptime = message >> 3;
    auto account = master_.account(userid);
    if (!account) return std::nullopt;
    // Signed 64-bit arithmetic lets the difference go below zero. With the device at 1000, uptimes
    // from 990 to 1010 are accepted, both ends included.
    int64_t drift = static_cast<int64_t>(uptime) - static_cast<int64_t>(master_.uptime());
    if (drift > TOKEN_WINDOW_S || drift < -TOKEN_WINDOW_S) return std::nullopt;
    // Compares text, and expectedToken() writes lowercase, so a token with uppercase hex digits is
    // refused although hexValue() reads it.
    if (expectedToken(uptime, userid, account->name, account->password) != token) return std::nullopt;
    return userid;
}

// The order of the branches decides which answer wins: faults come before the restart check, and
// that before any authentication. The request is taken by value because the decoded fields, the
// token result and the status are added to it on the way to the record.
WebapiReply WebapiHandler::respond(ReceivedWebRequest request, const std::atomic<bool>& stopping) {
    if (request.method == "POST") request.fields = formDecode(request.body);
    WebapiFaults faults = master_.takeWebapiFaults(request.path);
    bool handshakeRequest = request.path == "/userid";
    WebapiReply reply;
    // The delay happens inside this condition. When it runs its full time the chain goes on, so a
    // latency fault can be combined with a status fault or a normal answer; when it is cut short
    // the reply is 503.
    if (faults.latency > 0 && !hlapi::sysclock().sleepUnless(faults.latency, stopping)) {
        reply = bare(503);
    } else if (faults.status != 0 && (!handshakeRequest || faults.includeUserid)) {
        reply = bare(faults.status);
    } else if (master_.hostRestarting()) {
        reply = bare(503);
    } else if (handshakeRequest) {
        // Served without a token, because its reply supplies the userid and uptime from which a
        // client builds one.
        reply = handshake(request);
    } else if (auto userid = checkToken(request.authorization); !userid) {
        reply = bare(401);
    } else {
        request.tokenOk = true;
        reply = route(request, *userid);
    }
    // Applied after the reply is chosen, so a content type fault also changes error replies.
    if (!faults.contentType.empty()) reply.contentType = faults.contentType;
    request.status = reply.status;
    log(request, reply);
    // Logging must come before the record, which moves the request away.
    master_.recordWebRequest(std::move(request));
    return reply;
}

// An unknown user, a missing user field and a method other than POST all get the same 401. The
// time returned is the uptime against which checkToken() measures drift.
WebapiReply WebapiHandler::handshake(const ReceivedWebRequest& request) const {
    auto user = field(request, "user");
    auto userid = user ? master_.useridOf(*user) : std::nullopt;
    if (request.method != "POST" || !userid) return bare(401);
    return {200, {{"userid", std::to_string(*userid)}, {"time", std::to_string(master_.uptime())}}, FORM};
}

WebapiReply WebapiHandler::route(const ReceivedWebRequest& request, unsigned userid) {
    std::string path = request.path;
    UnitState* unit = &master_.hostUnit();
    // Only register and group requests are bridged to a unit; the handshake, the ring scan, the
    // address change and the account change are the master's own and carry no prefix.
    bool bridged = startsWith(path, "/databus/");
    if (bridged) {
        // The prefix is 9 characters long. For "/databus/12/register/m" the slash is found at 11,
        // the address is "12" and the path left is "/register/m". With nothing after the address
        // the path becomes "/", which matches no handler and ends in 404.
        size_t slash = path.find('/', 9);
        auto a =
            wholeNumber<unsigned>(path.substr(9, slash == std::string::npos ? std::string::npos : slash - 9));
        unit = a && *a <= 65535 ? master_.unitForAddress(static_cast<uint16_t>(*a)) : nullptr;
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    // Covers an address that is not a number, is above 65535 or belongs to no unit. It must come
    // before the restart check, which dereferences the pointer.
    if (!unit) return notFound();
    if (master_.restarting(*unit)) return bare(503);
    bool get = request.method == "GET", post = request.method == "POST";
    if (startsWith(path, "/register/")) return registerRequest(*unit, request, path.substr(10), userid);
    if (startsWith(path, "/group/") && get && !unit->isGateway()) return groupRead(*unit, path.substr(7));
    // Everything below changes or scans the master's own ring, so a bridged path stops here, as
    // does any method but POST.
    if (bridged || !post) return notFound();
    if (path == "/scan") return scan();
    if (startsWith(path, "/address/")) return addressChange(request, path.substr(9), userid);
    if (path == "/save/user") return saveUser(request, userid);
    return notFound();
}

// Splits the path and finds the register for both reads and writes. For "m_3/5" the name is "m_3",
// the mnemonic "m", the channel 3 and the channels text "5". The full name is kept because it is
// also the field name in the reply or the form.
WebapiReply WebapiHandler::registerRequest(UnitState& unit, const ReceivedWebRequest& request,
                                           const std::string& rest, unsigned userid) {
    // "<mnemonic>[_<channel>][/<channels>]"
    std::string name = rest, channels;
    if (size_t s = rest.find('/'); s != std::string::npos) {
        channels = rest.substr(s + 1);
        name = rest.substr(0, s);
    }
    std::string mnemonic = name;
    std::optional<unsigned> channel;
    if (size_t u = name.find('_'); u != std::string::npos) {
        mnemonic = name.substr(0, u);
        channel = wholeNumber<unsigned>(name.substr(u + 1));
        // Without this, a suffix that is no number would be dropped and the request treated as one
        // for the whole register.
        if (!channel) mnemonic.clear();
    }
    const Register* table = registerLookup(mnemonic);
    if (!table || (unit.isGateway() && !master_.gatewayServes(mnemonic))) return notFound();
    // From here on, element counts and access rights come from the register as it applies to this
    // unit, not straight from the table.
    const Register& reg = master_.effectiveRegister(unit, *table);
    if (request.method == "GET") return registerRead(unit, reg, name, channel, channels);
    // A gateway is never written.
    if (unit.isGateway()) return result(403, "ERR_FORBIDDEN");
    return registerWrite(unit, reg, request, name, channel, userid);
}

WebapiReply WebapiHandler::registerRead(const UnitState& unit, const Register& reg, const std::string& name,
                                        std::optional<unsigned> channel, const std::string& channels) const {
    if (!scopeAllows(reg.Read, "WEBAPI")) return result(403, "ERR_FORBIDDEN");
    WebapiReply reply = bare(200);
    if (channel && reg.valueCount() > 1) {
        // Channels count from 1 and elements from 0, so "m_3" reads element 2. Zero must be
        // refused before the subtraction, which would wrap.
        if (*channel < 1 || *channel > reg.valueCount()) return notFound();
        reply.fields.emplace_back(name, valueText(unit.element(reg, *channel - 1)));
        return reply;
    }
    // Without a usable number after the slash, all elements are returned. A number that is too
    // large does no harm, as addRegisterFields() stops at the register's own count.
    unsigned count =
        channels.empty() ? reg.valueCount() : wholeNumber<unsigned>(channels).value_or(reg.valueCount());
    addRegisterFields(unit, reg, count, reply.fields);
    return reply;
}

// Rights are checked before the form, so a role that may not write gets 403 even when the value is
// bad too.
WebapiReply WebapiHandler::registerWrite(UnitState& unit, const Register& reg,
                                         const ReceivedWebRequest& request, const std::string& name,
                                         std::optional<unsigned> channel, unsigned userid) {
    if (!scopeAllows(reg.Write, "WEBAPI") || !roleMayWrite(reg.WriteAccess, userid))
        return result(403, "ERR_FORBIDDEN");
    // A repeated register is written one channel at a time ("m_3"), a single one without.
    if (channel.has_value() != (reg.valueCount() > 1) || (channel && *channel < 1))
        return result(422, "ERR_REJECTED");
    // The form field must carry the same name as the path, channel included: a write to "m_3"
    // looks for "m_3", not "m".
    auto text = field(request, name.c_str());
    hlapi::Value v = text ? parseElement(reg, *text) : hlapi::Value();
    // A missing field and text that does not parse both arrive here as null. A channel above the
    // register's count is caught by setElement(), whose message is reduced to the 422 code.
    if (v.is_null() || !unit.setElement(reg, channel.value_or(1) - 1, v).empty())
        return result(422, "ERR_REJECTED");
    // Reached only once the value is stored, so the master is not told of refused writes.
    master_.registerWritten(unit, reg);
    return result(200, "OK");
}

// Registers that WEBAPI may not read are left out rather than failing the request. If that leaves
// no field at all, the reply is 404, the same as for a group without registers.
WebapiReply WebapiHandler::groupRead(const UnitState& unit, const std::string& group) const {
    WebapiReply reply = bare(200);
    for (const Register* table : hlapi::RegisterHelper::groupRegisters(group)) {
        const Register& reg = master_.effectiveRegister(unit, *table);
        if (scopeAllows(reg.Read, "WEBAPI")) addRegisterFields(unit, reg, reg.valueCount(), reply.fields);
    }
    return reply.fields.empty() ? notFound() : reply;
}

WebapiReply WebapiHandler::scan() const {
    WebapiReply reply = bare(200);
    const auto ring = master_.ringUnits();
    reply.fields.emplace_back("scan_total", std::to_string(ring.size()));
    for (size_t i = 0; i < ring.size(); ++i) {
        reply.fields.emplace_back("scan_addr_" + std::to_string(i + 1), std::to_string(ring[i]->address()));
        reply.fields.emplace_back("scan_hwid_" + std::to_string(i + 1), ring[i]->hardwareId());
    }
    return reply;
}

WebapiReply WebapiHandler::addressChange(const ReceivedWebRequest& request, const std::string& hardwareId,
                                         unsigned userid) {
    // Anything but a whole number up to 65535 reads as 65536, which no unit address is.
    const unsigned a = wholeNumber<unsigned>(field(request, "idaddr").value_or("")).value_or(65536);
    // The role is checked before the number, so a caller without the right gets 403 whatever
    // address was sent. The range check then makes the cast to 16 bits lossless.
    if (!roleMayWrite("admin", userid)) return result(403, "ERR_FORBIDDEN");
    if (a > 65535) return result(422, "ERR_REJECTED");
    if (!master_.setAddressByHardwareId(hardwareId, static_cast<uint16_t>(a))) return notFound();
    return result(200, "OK");
}

WebapiReply WebapiHandler::saveUser(const ReceivedWebRequest& request, unsigned userid) {
    // A missing or malformed userid becomes 0, which the range check below refuses.
    unsigned target = wholeNumber<unsigned>(field(request, "userid").value_or("")).value_or(0);
    auto newName = field(request, "username");
    std::optional<std::string> pw;
    // Keeps two cases apart for setAccount(): no value when no password change was asked for, and
    // an empty password when one was asked for without a password field.
    if (field(request, "chpasswd").value_or("") == "1") pw = field(request, "password").value_or("");
    if (target < 1 || target > 5 || !newName || newName->size() > 16 || (pw && pw->size() > 16))
        return result(422, "ERR_REJECTED");
    // Super and admin change any entry, the other roles their own.
    if (userid > 2 && userid != target) return result(403, "ERR_FORBIDDEN");
    master_.setAccount(target, *newName, pw);
    return result(200, "OK");
}

void WebapiHandler::log(const ReceivedWebRequest& request, const WebapiReply& reply) const {
    // Leaves before any text is built, so nothing is formatted when Info is off. Of the request
    // only the method and path are logged, not its form fields or authorization header.
    if (!hlapi::logger().isEnabledFor(hlapi::LogLevel::Info)) return;
    std::string shown;
    for (const auto& [name, value] : reply.fields) {
        // Replies may carry the IPAPI key (iarc4k); the log never shows it.
        std::string mnemonic = name.substr(0, name.find('_'));
        shown += " " + name + "=" + (hlapi::isSecretName(mnemonic) ? hlapi::REDACTED : value.substr(0, 40));
        if (shown.size() > 160) {
            shown += " ...";
            break;
        }
    }
    hlapi::logger().info("sim " + master_.scenario().name + ": WEBAPI " + request.method + " " +
                         request.path + " -> " + std::to_string(reply.status) + shown);
}

}  // namespace kvst::sim
