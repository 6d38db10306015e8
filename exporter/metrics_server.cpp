/*
 * Answers the HTTP requests of kvst-exporter. The constructor builds a plain or a TLS server from
 * the web configuration and registers the handlers, bind() takes the address, and serve() then
 * blocks until stop(). A request first passes the check for a user; /metrics then fetches one
 * snapshot from the source and streams its text, followed by an age metric made for that request.
 * The handlers hold a pointer to the MetricsServer and run on the library's threads, so the object
 * has to outlive serve().
 */
#include "exporter/metrics_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>

#include "hlapi/clock.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"

namespace kvst::exporter {

namespace {

constexpr const char* EXPOSITION_TYPE = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* REALM = "Basic realm=\"kvst-exporter\"";

constexpr const char* INDEX_PAGE = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>kvst-exporter</title></head>
<body>
<h1>kvst-exporter</h1>
<p>Measurements of the Varmolen units behind this exporter's targets, for Prometheus.</p>
<ul>
<li><a href="/metrics">/metrics</a>: the last complete poll, in the Prometheus text format</li>
</ul>
</body>
</html>
)";

std::string lastSslError() {
    // Takes the oldest entry off this thread's OpenSSL error queue; 0 means that the queue was
    // empty.
    const unsigned long code = ERR_get_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The TLS context of the web configuration: TLS 1.2 or newer, the certificate chain and key,
// and the client CA when clients must show a certificate. Throws naming the file at fault.
void setupTls(SSL_CTX& ctx, const WebConfig& web) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, web.certFile.c_str()) != 1)
        throw std::runtime_error(web.certFile + ": not a usable PEM certificate (" + lastSslError() + ")");
    if (SSL_CTX_use_PrivateKey_file(&ctx, web.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error(web.keyFile + ": not a usable PEM private key (" + lastSslError() + ")");
    if (SSL_CTX_check_private_key(&ctx) != 1)
        throw std::runtime_error(web.keyFile + ": the key does not belong to the certificate " +
                                 web.certFile);
    if (!web.clientCaFile.empty()) {
        if (SSL_CTX_load_verify_locations(&ctx, web.clientCaFile.c_str(), nullptr) != 1)
            throw std::runtime_error(web.clientCaFile + ": not a usable PEM CA certificate (" +
                                     lastSslError() + ")");
        // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one through; the
        // second flag makes the handshake fail for it.
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
}

std::unique_ptr<httplib::Server> makeServer(const WebConfig& web) {
    if (!web.tls()) return std::make_unique<httplib::Server>();
    std::string fault;
    // The constructor runs this callback before it returns, so capturing by reference holds. An
    // exception becomes a text and false, because the server reports a failed setup through
    // is_valid().
    auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
        try {
            setupTls(ctx, web);
            return true;
        } catch (const std::exception& e) {
            fault = e.what();
            return false;
        }
    });
    if (!server->is_valid()) throw std::runtime_error(fault.empty() ? "TLS could not be set up" : fault);
    return server;
}

// The user and password of a "Basic" Authorization header; false when there is none.
bool basicCredentials(const std::string& header, std::string& user, std::string& password) {
    constexpr std::string_view prefix = "Basic ";
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string encoded = header.substr(prefix.size());
    // Base64 comes in groups of four characters that give three bytes each; the limit keeps the
    // buffer to 3072 bytes at most.
    if (encoded.size() % 4 != 0 || encoded.size() > 4096) return false;
    std::string decoded(encoded.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(encoded.data()),
                                  static_cast<int>(encoded.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts the padding as bytes of zero.
    const size_t padding =
        std::count(encoded.end() - std::min<size_t>(2, encoded.size()), encoded.end(), '=');
    // "dTpwdw==" decodes to 6 bytes, of which 2 are padding: 4 remain, "u:pw".
    decoded.resize(static_cast<size_t>(n) - padding);
    // The first colon divides the two, so a password may hold colons but a user name cannot.
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

}  // namespace

// A colon in the host tells an IPv6 address, which gets its brackets back: host ::1 and port 9784
// give [::1]:9784, a form that parseListenAddress() takes again.
std::string ListenAddress::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ListenAddress> parseListenAddress(const std::string& text, std::string* fault) {
    // The last colon splits off the port: "[::1]:9784" gives the host "[::1]", then "::1", and
    // ":9784" gives an empty host, which becomes 0.0.0.0.
    const auto colon = text.rfind(':');
    ListenAddress out;
    bool ok = colon != std::string::npos;
    if (ok) {
        std::string host = text.substr(0, colon);
        const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
        if (bracketed) host = host.substr(1, host.size() - 2);
        // An IPv6 address only in brackets: "::1:80" could be read two ways.
        ok = bracketed == (host.find(':') != std::string::npos);
        out.host = host.empty() ? "0.0.0.0" : host;
        const auto port = hlapi::RegisterHelper::parseDecimalInteger(text.substr(colon + 1));
        // The digit test stands beside the range test so that a sign or a space is refused
        // whatever the integer parser takes.
        ok = ok && port && *port >= 0 && *port <= 65535 && hlapi::Helper::parseIP(out.host).has_value() &&
             text.substr(colon + 1).find_first_not_of("0123456789") == std::string::npos;
        if (ok) out.port = static_cast<int>(*port);
    }
    if (!ok) {
        if (fault)
            *fault = "--listen " + text +
                     " is not ADDRESS:PORT (an IPv4 address, an IPv6 address in brackets, "
                     "or nothing for every address, and a port of 0 to 65535)";
        return std::nullopt;
    }
    return out;
}

// web_ is declared before server_, so makeServer() reads the configuration already moved into the
// member, not the emptied argument.
MetricsServer::MetricsServer(WebConfig web, SnapshotSource source)
    : web_(std::move(web)), source_(std::move(source)), server_(makeServer(web_)) {
    routes();
}

MetricsServer::~MetricsServer() {
    stop();
}

std::string MetricsServer::ageText(const Snapshot& snapshot) {
    // The lower bound keeps the age from going negative if the clock is set back. Taken at 100 and
    // asked for at 112.5, a snapshot is 12.5 seconds old.
    const double age = snapshot.poll == 0 ? 0 : std::max(0.0, hlapi::sysclock().now() - snapshot.takenAt);
    return serialize({ageFamily(age)});
}

void MetricsServer::routes() {
    // Runs before the routing, so the index page asks for a user as well. Unhandled lets the
    // request go on to its route, Handled ends it with the 401. Without configured users every
    // request passes.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (web_.users.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string user, password;
        if (basicCredentials(req.get_header_value("Authorization"), user, password) &&
            checkBasicAuth(web_, user, password))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 401;
        res.set_header("WWW-Authenticate", REALM);
        res.set_content("Unauthorized\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        // The snapshot's text goes out from the snapshot itself, held until it is sent, never
        // copied: at thousands of units it is tens of MiB, and scrapers come at once.
        SnapshotPtr snapshot = source_();
        // The age is fixed as text here, because the total size is announced before the first byte
        // goes out and must not change between the provider's calls.
        auto age = std::make_shared<const std::string>(ageText(*snapshot));
        const size_t size = snapshot->text.size() + age->size();
        res.set_content_provider(
            size, EXPOSITION_TYPE,
            [snapshot = std::move(snapshot), age](size_t offset, size_t length, httplib::DataSink& sink) {
                // One call writes from one of the two texts and never across their border. With a
                // snapshot of 1000 bytes and an age of 150, offset 900 writes at most 100 bytes;
                // the library then asks again at offset 1000, which is byte 0 of the age.
                const std::string& text = offset < snapshot->text.size() ? snapshot->text : *age;
                const size_t at = offset < snapshot->text.size() ? offset : offset - snapshot->text.size();
                return sink.write(text.data() + at, std::min(length, text.size() - at));
            });
    });
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(INDEX_PAGE, "text/html; charset=utf-8");
    });
}

bool MetricsServer::bind(const ListenAddress& address, std::string* fault) {
    if (address.port == 0) {
        port_ = server_->bind_to_any_port(address.host);
        if (port_ > 0) return true;
    } else if (server_->bind_to_port(address.host, address.port)) {
        port_ = address.port;
        return true;
    }
    if (fault)
        *fault = "cannot listen on " + address.text() +
                 ": the port is in use, or the address is not one of this machine's";
    return false;
}

void MetricsServer::serve() {
    server_->listen_after_bind();
}

void MetricsServer::stop() {
    if (server_) server_->stop();
}

}  // namespace kvst::exporter
