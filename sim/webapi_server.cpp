#include "sim/webapi_server.h"

#include <httplib.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hlapi/clock.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "sim/certificate.h"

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
            uint64_t n = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return nullptr;
            return n;
        }
        case hlapi::RegisterType::FD: {
            double d = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
            if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return nullptr;
            return d;
        }
        default:
            return text;
    }
}

// Role rank of the accounts: userid 1 super ... 5 viewer. The viewer writes nothing.
bool roleMayWrite(const std::string& access, unsigned userid) {
    if (access == "user") return userid <= 4;
    if (access == "power") return userid <= 3;
    if (access == "admin") return userid <= 2;
    return false;
}

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> fields;
};

Reply result(int status, const std::string& code) {
    return {status, {{"result", code}}};
}

// Fields of one register: "m" for one element, "m_1".."m_n" for repeated registers.
void addRegisterFields(const UnitState& unit, const Register& reg, unsigned channels,
                       std::vector<std::pair<std::string, std::string>>& out) {
    if (reg.valueCount() == 1) {
        out.emplace_back(reg.Mnemonic, valueText(unit.element(reg, 0)));
        return;
    }
    for (unsigned i = 0; i < channels && i < reg.valueCount(); ++i)
        out.emplace_back(reg.Mnemonic + "_" + std::to_string(i + 1), valueText(unit.element(reg, i)));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("HTTPS certificate file " + path + " cannot be read");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += urlEncode(name) + "=" + urlEncode(value);
    }
    return out;
}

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

std::string WebapiServer::expectedToken(uint32_t uptime, unsigned userid, const std::string& user,
                                        const std::string& password) {
    uint32_t message = uptime * 8 + userid;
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

WebapiServer::WebapiServer(Master& master) : master_(master) {}

WebapiServer::~WebapiServer() {
    stop();
}

uint16_t WebapiServer::start(uint16_t port) {
    const MasterSpec& scenario = master_.scenario();
    std::string where = scenario.address + ":" + std::to_string(port);
    if (scenario.https.enabled) {
        if (!scenario.https.certFile.empty()) {
            certPem_ = readFile(scenario.https.certFile);
            readFile(scenario.https.keyFile);
            server_ = std::make_unique<httplib::SSLServer>(scenario.https.certFile.c_str(),
                                                           scenario.https.keyFile.c_str());
        } else {
            PemPair pem = makeSelfSignedCertificate(scenario.address);
            certPem_ = pem.certificate;
            if (!scenario.https.certOut.empty()) {
                std::ofstream out(scenario.https.certOut);
                out << certPem_;
                if (!out)
                    throw std::runtime_error("cannot write the certificate to " + scenario.https.certOut);
            }
            BIO* cb = BIO_new_mem_buf(pem.certificate.data(), static_cast<int>(pem.certificate.size()));
            BIO* kb = BIO_new_mem_buf(pem.privateKey.data(), static_cast<int>(pem.privateKey.size()));
            X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
            EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
            server_ = std::make_unique<httplib::SSLServer>(cert, key);
            X509_free(cert);
            EVP_PKEY_free(key);
            BIO_free(cb);
            BIO_free(kb);
        }
        if (!server_->is_valid())
            throw std::runtime_error("HTTPS on " + where + ": the certificate or key is not usable");
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    int bound = port == 0 ? server_->bind_to_any_port(scenario.address)
                          : (server_->bind_to_port(scenario.address, port) ? port : -1);
    if (bound <= 0) throw std::runtime_error("WEBAPI cannot listen on " + where);
    listenerDone_ = false;
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listenerDone_ = true;
    });
    // The HTTP library ignores a stop() that comes before its listener has marked itself
    // running, and then accept() never returns: start() returns only once it runs.
    while (!server_->is_running() && !listenerDone_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hlapi::logger().info("sim " + scenario.name + ": WEBAPI (" + (scenario.https.enabled ? "HTTPS" : "HTTP") +
                         ") listening on " + scenario.address + ":" + std::to_string(bound));
    return static_cast<uint16_t>(bound);
}

void WebapiServer::stop() {
    if (!server_) return;
    stopping_ = true;
    // Repeated until the listener has left, so that no stop can be lost to its start.
    while (thread_.joinable() && !listenerDone_) {
        server_->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::optional<unsigned> WebapiServer::checkToken(const std::string& header) const {
    const std::string scheme = "mPDU-auth-v1 ";
    if (header.rfind(scheme, 0) != 0) return std::nullopt;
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
    int64_t drift = static_cast<int64_t>(uptime) - static_cast<int64_t>(master_.uptime());
    if (drift > TOKEN_WINDOW_S || drift < -TOKEN_WINDOW_S) return std::nullopt;
    if (expectedToken(uptime, userid, account->name, account->password) != token) return std::nullopt;
    return userid;
}

void WebapiServer::handle(const httplib::Request& req, httplib::Response& res) {
    ReceivedWebRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.host = req.get_header_value("Host");
    rec.authorization = req.get_header_value("Authorization");
    rec.contentType = req.get_header_value("Content-Type");
    rec.body = req.body;
    if (req.method == "POST") rec.fields = formDecode(req.body);
    const std::string& name = master_.scenario().name;

    WebapiFaults faults = master_.takeWebapiFaults(req.path);
    if (faults.latency > 0 && !hlapi::sysclock().sleepUnless(faults.latency, stopping_)) {
        res.status = 503;
        return;
    }
    bool handshake = req.path == "/userid";
    Reply reply;
    if (faults.status != 0 && (!handshake || faults.includeUserid)) {
        reply = {faults.status, {}};
    } else if (master_.hostRestarting()) {
        reply = {503, {}};
    } else if (handshake) {
        auto it = rec.fields.find("user");
        auto userid = it == rec.fields.end() ? std::nullopt : master_.useridOf(it->second);
        if (req.method != "POST" || !userid)
            reply = {401, {}};
        else
            reply = {200, {{"userid", std::to_string(*userid)}, {"time", std::to_string(master_.uptime())}}};
    } else if (auto userid = checkToken(rec.authorization); !userid) {
        reply = {401, {}};
    } else {
        rec.tokenOk = true;
        reply = {404, {{"result", "ERR_NOTFOUND"}}};
        std::string path = req.path;
        UnitState* unit = &master_.hostUnit();
        if (path.rfind("/databus/", 0) == 0) {
            size_t slash = path.find('/', 9);
            std::string number = path.substr(9, slash == std::string::npos ? std::string::npos : slash - 9);
            unsigned a = 0;
            auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), a);
            unit = (ec == std::errc() && p == number.data() + number.size() && !number.empty() && a <= 65535)
                       ? master_.unitForAddress(static_cast<uint16_t>(a))
                       : nullptr;
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
        if (unit && master_.restarting(*unit)) {
            reply = {503, {}};
        } else if (unit) {
            auto piece = [&](size_t prefixLength) { return path.substr(prefixLength); };
            if (path.rfind("/register/", 0) == 0) {
                std::string rest = piece(10);
                std::string channels;
                if (size_t s = rest.find('/'); s != std::string::npos) {
                    channels = rest.substr(s + 1);
                    rest = rest.substr(0, s);
                }
                std::string mnemonic = rest;
                std::optional<unsigned> channel;
                if (size_t u = rest.find('_'); u != std::string::npos) {
                    mnemonic = rest.substr(0, u);
                    unsigned c = 0;
                    auto [p, ec] = std::from_chars(rest.data() + u + 1, rest.data() + rest.size(), c);
                    if (ec == std::errc() && p == rest.data() + rest.size())
                        channel = c;
                    else
                        mnemonic.clear();
                }
                const Register* table = registerLookup(mnemonic);
                if (table && unit->isGateway() && mnemonic != "idfwvs") table = nullptr;
                if (!table) {
                    // unknown register: 404 stays
                } else if (const Register& reg = master_.effectiveRegister(*unit, *table);
                           req.method == "GET") {
                    if (!scopeAllows(reg.Read, "WEBAPI")) {
                        reply = result(403, "ERR_FORBIDDEN");
                    } else {
                        unsigned count = reg.valueCount();
                        if (!channels.empty()) {
                            unsigned c = 0;
                            auto [p, ec] =
                                std::from_chars(channels.data(), channels.data() + channels.size(), c);
                            if (ec == std::errc() && p == channels.data() + channels.size()) count = c;
                        }
                        reply = {200, {}};
                        if (channel && reg.valueCount() > 1) {
                            if (*channel >= 1 && *channel <= reg.valueCount())
                                reply.fields.emplace_back(rest, valueText(unit->element(reg, *channel - 1)));
                            else
                                reply = result(404, "ERR_NOTFOUND");
                        } else {
                            addRegisterFields(*unit, reg, count, reply.fields);
                        }
                    }
                } else if (!scopeAllows(reg.Write, "WEBAPI") || !roleMayWrite(reg.WriteAccess, *userid)) {
                    reply = result(403, "ERR_FORBIDDEN");
                } else {
                    auto field = rec.fields.find(rest);
                    unsigned index = channel.value_or(1) - 1;
                    hlapi::Value v =
                        field == rec.fields.end() ? hlapi::Value() : parseElement(reg, field->second);
                    if ((channel && reg.valueCount() == 1) || (!channel && reg.valueCount() > 1) ||
                        v.is_null() || !unit->setElement(reg, index, v).empty()) {
                        reply = result(422, "ERR_REJECTED");
                    } else {
                        master_.registerWritten(*unit, reg);
                        reply = result(200, "OK");
                    }
                }
            } else if (path.rfind("/group/", 0) == 0 && req.method == "GET" && !unit->isGateway()) {
                auto regs = hlapi::RegisterHelper::groupRegisters(piece(7));
                Reply r{200, {}};
                for (const Register* table : regs) {
                    const Register& reg = master_.effectiveRegister(*unit, *table);
                    if (scopeAllows(reg.Read, "WEBAPI"))
                        addRegisterFields(*unit, reg, reg.valueCount(), r.fields);
                }
                if (!r.fields.empty()) reply = r;
            } else if (path == "/scan" && req.method == "POST") {
                reply = {200, {{"scan_total", std::to_string(master_.unitCount())}}};
                for (size_t i = 0; i < master_.unitCount(); ++i) {
                    reply.fields.emplace_back("scan_addr_" + std::to_string(i + 1),
                                              std::to_string(master_.unit(i).address()));
                    reply.fields.emplace_back("scan_hwid_" + std::to_string(i + 1),
                                              master_.unit(i).hardwareId());
                }
            } else if (path.rfind("/address/", 0) == 0 && req.method == "POST") {
                auto field = rec.fields.find("idaddr");
                unsigned a = 0;
                bool ok = field != rec.fields.end();
                if (ok) {
                    const std::string& t = field->second;
                    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), a);
                    ok = !t.empty() && ec == std::errc() && p == t.data() + t.size() && a <= 65535;
                }
                if (!roleMayWrite("admin", *userid))
                    reply = result(403, "ERR_FORBIDDEN");
                else if (!ok)
                    reply = result(422, "ERR_REJECTED");
                else if (master_.setAddressByHardwareId(piece(9), static_cast<uint16_t>(a)))
                    reply = result(200, "OK");
            } else if (path == "/save/user" && req.method == "POST") {
                auto get = [&](const char* f) {
                    auto it = rec.fields.find(f);
                    return it == rec.fields.end() ? std::optional<std::string>() : it->second;
                };
                unsigned target = 0;
                if (auto t = get("userid")) std::from_chars(t->data(), t->data() + t->size(), target);
                auto newName = get("username");
                std::optional<std::string> pw;
                if (get("chpasswd").value_or("") == "1") pw = get("password").value_or("");
                if (target < 1 || target > 5 || !newName || newName->size() > 16 || (pw && pw->size() > 16))
                    reply = result(422, "ERR_REJECTED");
                else if (*userid > 2 && *userid != target)
                    reply = result(403, "ERR_FORBIDDEN");
                else {
                    master_.setAccount(target, *newName, pw);
                    reply = result(200, "OK");
                }
            }
        }
    }
    rec.status = reply.status;
    res.status = reply.status;
    std::string body = formEncode(reply.fields);
    res.set_content(body, faults.contentType.empty() ? FORM : faults.contentType.c_str());
    master_.recordWebRequest(rec);
    if (!hlapi::logger().isEnabledFor(hlapi::LogLevel::Info)) return;
    std::string shown;
    for (const auto& [field, value] : reply.fields) {
        // Replies may carry the IPAPI key (iarc4k); the log never shows it.
        std::string mnemonic = field.substr(0, field.find('_'));
        shown += " " + field + "=" + (hlapi::isSecretName(mnemonic) ? hlapi::REDACTED : value.substr(0, 40));
        if (shown.size() > 160) {
            shown += " ...";
            break;
        }
    }
    hlapi::logger().info("sim " + name + ": WEBAPI " + req.method + " " + req.path + " -> " +
                         std::to_string(reply.status) + shown);
}

}  // namespace kvst::sim
