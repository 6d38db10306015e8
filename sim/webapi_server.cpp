/*
 * Puts one simulated master's WEBAPI on a network socket. start() picks TLS or plain HTTP from the
 * scenario, binds, and runs the blocking accept loop on a thread of its own. Each GET or POST then
 * passes through handle(), which copies it into a ReceivedWebRequest and turns the handler's reply
 * into an HTTP response. stop() and the listening thread meet through two atomics: stopping_ cuts
 * short waits inside requests, and listenerDone_ tells that the accept loop has ended.
 */
#include "sim/webapi_server.h"

#include <httplib.h>
#include <openssl/pem.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hlapi/file_replacement.h"
#include "hlapi/log.h"
#include "sim/certificate.h"

namespace kvst::sim {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("HTTPS certificate file " + path + " cannot be read");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

WebapiServer::WebapiServer(Master& master) : master_(master), handler_(master) {}

WebapiServer::~WebapiServer() {
    stop();
}

uint16_t WebapiServer::start(uint16_t port) {
    const MasterSpec& scenario = master_.scenario();
    std::string where = scenario.address + ":" + std::to_string(port);
    if (scenario.https.enabled) {
        if (!scenario.https.certFile.empty()) {
            certPem_ = readFile(scenario.https.certFile);
            // The text is discarded: the read only makes an unreadable key file fail with its own
            // path in the message, ahead of the general check below.
            readFile(scenario.https.keyFile);
            server_ = std::make_unique<httplib::SSLServer>(scenario.https.certFile.c_str(),
                                                           scenario.https.keyFile.c_str());
        } else {
            PemPair pem = makeSelfSignedCertificate(scenario.address);
            certPem_ = pem.certificate;
            if (!scenario.https.certOut.empty()) {
                // Replaced whole, as every file of the tree is written: a client that reads it
                // while a restarted simulator writes it sees the old certificate or the new one.
                std::string failure;
                if (!hlapi::replaceFile(scenario.https.certOut, certPem_, &failure))
                    throw std::runtime_error("cannot write the certificate: " + failure);
            }
            // The memory BIOs read straight from the strings in pem without copying them, so pem
            // has to stay alive until both are freed.
            BIO* cb = BIO_new_mem_buf(pem.certificate.data(), static_cast<int>(pem.certificate.size()));
            BIO* kb = BIO_new_mem_buf(pem.privateKey.data(), static_cast<int>(pem.privateKey.size()));
            X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
            EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
            server_ = std::make_unique<httplib::SSLServer>(cert, key);
            // The TLS context holds its own references to certificate and key, so the local ones
            // are released here.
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
    // Port 0 lets the system choose a free port. bind_to_port gives only true or false, mapped
    // here to the port or -1, so one test for bound <= 0 covers both ways.
    int bound = port == 0 ? server_->bind_to_any_port(scenario.address)
                          : (server_->bind_to_port(scenario.address, port) ? port : -1);
    if (bound <= 0) throw std::runtime_error("WEBAPI cannot listen on " + where);
    // Cleared before the thread exists: it starts out true, and left so it would end the wait
    // below at once and make stop() skip its loop.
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
    // Set before the join, since a request still waiting out a latency fault would otherwise hold
    // up the listener's end.
    stopping_ = true;
    // Repeated until the listener has left, so that no stop can be lost to its start.
    while (thread_.joinable() && !listenerDone_) {
        server_->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Joined even if the listener ended by itself, because destroying a joinable std::thread
    // terminates the process.
    if (thread_.joinable()) thread_.join();
    // With the pointer empty, a second stop(), such as the destructor's, returns at once.
    server_.reset();
}

void WebapiServer::handle(const httplib::Request& req, httplib::Response& res) {
    ReceivedWebRequest request;
    request.method = req.method;
    request.path = req.path;
    request.host = req.get_header_value("Host");
    request.authorization = req.get_header_value("Authorization");
    request.contentType = req.get_header_value("Content-Type");
    request.body = req.body;
    WebapiReply reply = handler_.respond(std::move(request), stopping_);
    res.status = reply.status;
    res.set_content(formEncode(reply.fields), reply.contentType.c_str());
}

}  // namespace kvst::sim
