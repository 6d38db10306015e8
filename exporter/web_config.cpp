/*
 * Turns a YAML file into a checked WebConfig and later tests user names and passwords against it.
 * loadWebConfig() loads the text with libyaml, then hands each known top-level section to
 * readTls() or readUsers(), which fill one WebConfig between them. The first fault ends the work,
 * and the caller gets a message instead of a half-filled configuration. checkBasicAuth() relies on
 * hashes that passed isBcryptHash(), because it uses the stored hash itself as the setting for
 * crypt_r.
 */
#include "exporter/web_config.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <vector>

namespace kvst::exporter {

namespace fs = std::filesystem;

namespace {

// A hash for unknown users, of a random password and cost 10 like the hashes users make, so
// that checking it takes as long as checking theirs.
const std::string& unknownUserHash() {
    // The lambda runs once, at the first unknown user; concurrent first callers wait until it is
    // done.
    static const std::string hash = [] {
        const char* salt = crypt_gensalt("$2y$", 10, nullptr, 0);
        crypt_data data{};
        // The fresh salt doubles as the password, which saves drawing a second random text.
        // crypt_r reports failure with null or with a text that starts with "*", and neither may
        // be kept as a hash.
        const char* made = salt ? crypt_r(salt, salt, &data) : nullptr;
        return std::string(made && made[0] != '*' ? made : "");
    }();
    return hash;
}

// Owns a libyaml document. The destructor frees it only after a successful load, since doc is
// uninitialised before that. A copy would free the same nodes twice, so it is passed by reference.
struct Document {
    yaml_document_t doc;
    bool loaded = false;
    ~Document() {
        if (loaded) yaml_document_delete(&doc);
    }
};

// The YAML file as a document; fault names the file and the line of a syntax error.
bool parseYaml(const std::string& path, Document& out, std::string& fault) {
    // The parser reads from this handle while it loads, so the handle has to stay open until the
    // parser is done.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        fault = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_file(&parser, file.get());
    const bool ok = yaml_parser_load(&parser, &out.doc) != 0;
    if (ok) {
        out.loaded = true;
    } else {
        fault = path + ": not valid YAML (" + (parser.problem ? parser.problem : "unknown problem") +
                " at line " + std::to_string(parser.problem_mark.line + 1) + ")";
    }
    yaml_parser_delete(&parser);
    return ok;
}

std::string scalar(const yaml_node_t* node) {
    return std::string(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
}

// The key -> value node pairs of a mapping node.
std::vector<std::pair<std::string, yaml_node_t*>> members(yaml_document_t& doc, yaml_node_t* node) {
    // The node pointers lead into doc and are valid only while it lives. A key written twice
    // yields two pairs, in file order.
    std::vector<std::pair<std::string, yaml_node_t*>> out;
    for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
        yaml_node_t* key = yaml_document_get_node(&doc, pair->key);
        yaml_node_t* value = yaml_document_get_node(&doc, pair->value);
        if (key && key->type == YAML_SCALAR_NODE) out.emplace_back(scalar(key), value);
    }
    return out;
}

bool isMapping(const yaml_node_t* node) {
    return node && node->type == YAML_MAPPING_NODE;
}

bool isScalar(const yaml_node_t* node) {
    return node && node->type == YAML_SCALAR_NODE;
}

// With /etc/kvst/web.yml, server.crt becomes /etc/kvst/server.crt, while /srv/a.crt stays as it
// is. A bare web.yml has an empty parent folder, which leaves the name relative to the working
// directory.
std::string relativeTo(const std::string& configPath, const std::string& file) {
    const fs::path p(file);
    return p.is_absolute() ? file : (fs::path(configPath).parent_path() / p).string();
}

bool readTls(yaml_document_t& doc, yaml_node_t* node, const std::string& path, WebConfig& out,
             std::string& fault) {
    if (!isMapping(node)) {
        fault = path + ": \"tls_server_config\" is not a mapping";
        return false;
    }
    // Needed only for the checks below; afterwards a non-empty clientCaFile alone says that client
    // certificates are demanded.
    std::string clientAuth;
    for (const auto& [key, value] : members(doc, node)) {
        const std::string where = path + ": \"tls_server_config\": \"" + key + "\"";
        if (!isScalar(value)) {
            fault = where + " is not a text";
            return false;
        }
        if (key == "cert_file")
            out.certFile = relativeTo(path, scalar(value));
        else if (key == "key_file")
            out.keyFile = relativeTo(path, scalar(value));
        else if (key == "client_ca_file")
            out.clientCaFile = relativeTo(path, scalar(value));
        else if (key == "client_auth_type")
            clientAuth = scalar(value);
        else {
            fault =
                where +
                " is not a key kvst-exporter knows (cert_file, key_file, client_auth_type, client_ca_file)";
            return false;
        }
    }
    // True when exactly one of the two is set. With neither, the check passes and the
    // configuration stays at plain HTTP.
    if (out.certFile.empty() != out.keyFile.empty()) {
        fault = path + ": \"tls_server_config\" needs both \"cert_file\" and \"key_file\"";
        return false;
    }
    if (!clientAuth.empty() && clientAuth != "NoClientCert" && clientAuth != "RequireAndVerifyClientCert") {
        fault = path + ": \"tls_server_config\": \"client_auth_type\" " + clientAuth +
                " is not NoClientCert or RequireAndVerifyClientCert";
        return false;
    }
    // Both sides must agree: RequireAndVerifyClientCert without a CA file is a fault, and so is a
    // CA file with NoClientCert or with no type at all.
    if ((clientAuth == "RequireAndVerifyClientCert") != !out.clientCaFile.empty()) {
        fault = path +
                ": \"tls_server_config\": \"client_auth_type\" RequireAndVerifyClientCert and "
                "\"client_ca_file\" go together";
        return false;
    }
    return true;
}

bool readUsers(yaml_document_t& doc, yaml_node_t* node, const std::string& path, WebConfig& out,
               std::string& fault) {
    if (!isMapping(node)) {
        fault = path + ": \"basic_auth_users\" is not a mapping of user names to bcrypt hashes";
        return false;
    }
    for (const auto& [user, value] : members(doc, node)) {
        // The hash itself is never shown: it is what an attacker would try passwords against.
        if (!isScalar(value) || !isBcryptHash(scalar(value))) {
            fault = path + ": \"basic_auth_users\": the hash of user \"" + user +
                    "\" is not a bcrypt hash ($2y$, a cost of 04 to 31, \"$\", 53 characters)";
            return false;
        }
        // Basic authentication sends "user:password" and splits it at the first colon, so a name
        // holding one could never be matched.
        if (user.empty() || user.find(':') != std::string::npos) {
            fault = path + ": \"basic_auth_users\": the user name \"" + user + "\" is empty or holds \":\"";
            return false;
        }
        out.users[user] = scalar(value);
    }
    return true;
}

}  // namespace

bool isBcryptHash(const std::string& hash) {
    // Compiled once, as building a regex is costly. It fixes 7 characters of prefix such as
    // "$2y$10$" and 53 more; crypt_checksalt then confirms that the linked crypt library accepts
    // the method and cost.
    static const std::regex form(R"(^\$2[aby]\$(0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53}$)");
    return std::regex_match(hash, form) && crypt_checksalt(hash.c_str()) == CRYPT_SALT_OK;
}

std::optional<WebConfig> loadWebConfig(const std::string& path, std::string* fault) {
    std::string problem;
    Document doc;
    WebConfig out;
    if (!parseYaml(path, doc, problem)) {
        if (fault) *fault = problem;
        return std::nullopt;
    }
    yaml_node_t* root = yaml_document_get_root_node(&doc.doc);
    // An empty file has no root node: neither branch applies, and the default WebConfig is
    // returned, without TLS and without users.
    if (root && !isMapping(root)) problem = path + ": not a YAML mapping";
    if (isMapping(root)) {
        for (const auto& [key, value] : members(doc.doc, root)) {
            // A branch that gives false has also set problem, the last one through a comma
            // expression; the test after the loop looks at problem alone.
            const bool ok = key == "tls_server_config" ? readTls(doc.doc, value, path, out, problem)
                            : key == "basic_auth_users"
                                ? readUsers(doc.doc, value, path, out, problem)
                                : (problem = path + ": \"" + key +
                                             "\" is not a key kvst-exporter knows (tls_server_config, "
                                             "basic_auth_users)",
                                   false);
            if (!ok) break;
        }
    }
    if (!problem.empty()) {
        if (fault) *fault = problem;
        return std::nullopt;
    }
    return out;
}

bool checkBasicAuth(const WebConfig& config, const std::string& user, const std::string& password) {
    auto it = config.users.find(user);
    const std::string& hash = it == config.users.end() ? unknownUserHash() : it->second;
    crypt_data data{};
    const char* result = crypt_r(password.c_str(), hash.c_str(), &data);
    // The lengths are compared first so that CRYPTO_memcmp stays within result. It reads all bytes
    // wherever the first difference lies, so its duration does not tell how much matched.
    const bool match = result && result[0] != '*' && std::strlen(result) == hash.size() &&
                       CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
    // The user is judged only after the hashing, and a match with unknownUserHash() must not let
    // anyone in.
    return match && it != config.users.end();
}

}  // namespace kvst::exporter
