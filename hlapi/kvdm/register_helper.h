#pragma once
// Stateless rules over the register table: lookups, type names, account and key checks, and the
// two routines every write passes through (formatData converts raw input, checkWriteInput decides
// whether a value may be written). Safe to call from any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hlapi/kvdm/registers.h"

namespace hlapi {

// Same alias as hlapi/value.h; the forward declaration keeps json.hpp out of this header.
using Value = nlohmann::ordered_json;

namespace RegisterHelper {

// The one reading of numbers typed or sent as text, used by every conversion of the system:
// a decimal integer, optionally signed and surrounded by blanks (no value beyond 64 bits), and a
// decimal number in ordinary or exponent notation (no words such as "inf", no hexadecimal).
std::optional<int64_t> parseDecimalInteger(std::string_view text);
std::optional<double> parseDecimalNumber(std::string_view text);

// "INT", "ASCII", "FD", "IPV4" or "IPV6"; no value for anything else.
std::optional<std::string> return_type_as_text(RegisterType t);

// The register's Name, or no value when the mnemonic is unknown.
std::optional<std::string> register_name_comparison(std::string_view mnemonic);

// Largest unsigned value of an integer register element of the given byte length (0 for lengths
// other than 1 to 4).
uint64_t intSizeToMax(unsigned lengthBytes);

// The table record of a mnemonic (exact, case-sensitive match); nullptr = no value.
const Register* registerLookup(std::string_view mnemonic);

// Records of the given mnemonics in table order; unknown ones dropped, repeated ones given once.
std::vector<const Register*> mnemonicsToRegisters(const std::vector<std::string>& mnemonics);

// Table rows of a group, ascending start; empty for an unknown group.
std::vector<const Register*> groupRegisters(std::string_view group);

// True when the address (integer or text) converts to an integer from 0 to 65535.
bool isValidUnitAddress(const Value& address);

// False when the user name or the password is longer than 16 characters.
bool validateUserPass(const std::string& user, const std::string& password);

// The key itself when it is exactly 16 characters long and reads as a decimal integer (optional
// sign and surrounding blanks, as everywhere integers are read); otherwise no value.
std::optional<std::string> validateIPAPIKey(const std::string& key);

// Whether the account role (or no account at all) may write the register.
bool writableByUser(const Register& reg, const std::optional<std::string>& account);

struct CheckResult {
    bool ok = true;
    std::string message;
    explicit operator bool() const { return ok; }
};

// ok, or one of "invalid repeat length", "wrong data type", "invalid data length",
// "invalid register length". When overrides hold the mnemonic, the override record is checked.
CheckResult checkWriteInput(const Register& reg, const Value& value,
                            const RegisterOverrides* overrides = nullptr);

// The raw value converted to the register's type, or null when it cannot be.
Value formatData(const Register& reg, const Value& raw);

// True when the scope text is "ALL" or names the protocol; case-insensitive.
bool scopeAllows(std::string_view scope, std::string_view protocol);

}  // namespace RegisterHelper
}  // namespace hlapi
