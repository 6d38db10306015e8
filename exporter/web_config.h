#pragma once
// The web configuration file of kvst-exporter, in the form Prometheus's exporters share, so
// that the port can be opened beyond this machine safely:
//
//   tls_server_config:
//     cert_file: server.crt          # PEM certificate (chain) of the server
//     key_file: server.key           # its PEM private key
//     client_auth_type: RequireAndVerifyClientCert   # optional, with client_ca_file
//     client_ca_file: clients.crt
//   basic_auth_users:
//     prometheus: $2y$10$...         # bcrypt hashes only, never a password
//
// Relative paths are taken from the file's folder. Unknown keys are refused rather than
// ignored: a misspelt "basic_auth_users" must not leave the port open. Stateless; any thread.
#include <map>
#include <optional>
#include <string>

namespace kvst::exporter {

struct WebConfig {
    std::string certFile;  // empty: plain HTTP
    std::string keyFile;
    std::string clientCaFile;                  // set: clients must show a certificate this CA signed
    std::map<std::string, std::string> users;  // user -> bcrypt hash; empty: no authentication

    bool tls() const { return !certFile.empty(); }
};

// Reads and checks the file (a YAML mapping as above; every hash a bcrypt hash of the form
// $2a$, $2b$ or $2y$, cost, 53 characters of salt and hash). No value when it cannot be read or
// is not of that form; fault then names the file and the key at fault, never a hash.
std::optional<WebConfig> loadWebConfig(const std::string& path, std::string* fault);

// Whether the hash has the bcrypt form that loadWebConfig accepts.
bool isBcryptHash(const std::string& hash);

// Whether user and password match the configuration's users. The password is hashed even for
// an unknown user, so that the answer takes as long either way.
bool checkBasicAuth(const WebConfig& config, const std::string& user, const std::string& password);

}  // namespace kvst::exporter
