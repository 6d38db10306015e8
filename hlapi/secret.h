#pragma once
// A secret text: a WEBAPI password or an IPAPI key. Its log form (operator<<) and its JSON form
// are "***", whatever it holds, so that no structure holding one can show it by being logged or
// serialised; there is no conversion to text. The text itself is reached only by reveal(),
// called where the secret is used: the RC4 key of the IPAPI envelope, the key of the WEBAPI
// token's HMAC, the parameter map handed on to the clients. A plain value type; no locks.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "hlapi/value.h"

namespace hlapi {

class Secret {
public:
    Secret() = default;
    // Taking a text in shows nothing, so these convert implicitly.
    Secret(std::string text) : text_(std::move(text)) {}
    Secret(const char* text) : text_(text) {}

    // The text, for the one place that uses it.
    const std::string& reveal() const { return text_; }
    bool empty() const { return text_.empty(); }
    std::size_t size() const { return text_.size(); }

    // Comparing tells whether two secrets are the same without showing either.
    friend bool operator==(const Secret& a, const Secret& b) { return a.text_ == b.text_; }
    friend bool operator==(const Secret& a, const std::string& b) { return a.text_ == b; }
    friend bool operator==(const Secret& a, std::string_view b) { return a.text_ == b; }
    friend bool operator==(const Secret& a, const char* b) { return a.text_ == b; }

private:
    std::string text_;
};

// REDACTED ("***"), as log lines show every secret.
std::ostream& operator<<(std::ostream& out, const Secret& secret);
// REDACTED (nlohmann's conversion, so that a Secret inside a vector, a map or a structure's JSON
// form is "***" too).
void to_json(Value& json, const Secret& secret);

}  // namespace hlapi
