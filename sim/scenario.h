#pragma once
// The scenario of a simulated site: masters, their rings of units, accounts and faults, read from
// JSON. The format is described in sim/README.md.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hlapi/value.h"
#include "sim/faults.h"

namespace kvst::sim {

// A scenario that cannot be used; the message names the file and field at fault.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UnitSpec {
    std::string kind = "mpdu";  // "zpdu", "mpdu", "mpdu_g3", "mtrb", "mtrbe", "mtra"
    uint16_t address = 0;
    std::array<uint16_t, 3> hardwareId{};
    hlapi::Value registers = hlapi::Value::object();  // mnemonic -> value, applied last
    bool onRing = true;           // false: cabled later (Master::joinRing), silent until then
    bool acceptAnyImage = false;  // takes firmware images without checking them
};

struct HttpsSpec {
    bool enabled = false;
    std::string certFile;  // PEM; empty: a self-signed certificate is generated at start
    std::string keyFile;
    std::string certOut;  // where to write the generated certificate (optional)
};

struct AccountSpec {
    unsigned userid = 0;  // 1 super, 2 admin, 3 power, 4 user, 5 viewer
    std::string name;
    std::string password;
};

struct MasterSpec {
    std::string name;  // for logs; defaults to the address
    std::string address = "127.0.0.1";
    std::optional<uint16_t> ipapiPort = 7783;  // no value: no IPAPI; 0: ephemeral
    std::string key;                           // the 16-character IPAPI key (required when IPAPI is on)
    std::optional<uint16_t> webapiPort;        // no value: no WEBAPI; 0: ephemeral
    HttpsSpec https;
    std::vector<AccountSpec> accounts;
    uint32_t uptime = 1000;       // seconds reported at start
    double restartSeconds = 2.0;  // nominal seconds a unit is away after rsboot
    // honruf counts this many units fewer than the ring holds, as if they had joined it after
    // the master's last ring scan (a stale count).
    unsigned unitsAddedAfterScan = 0;
    bool gateway = false;
    hlapi::Value gatewayRegisters = hlapi::Value::object();
    Faults faults;
    std::vector<UnitSpec> units;
};

struct Scenario {
    std::string source = "scenario";  // file name or "scenario", for messages
    std::vector<MasterSpec> masters;
};

// source names the document in error messages.
Scenario parseScenario(const hlapi::Value& document, const std::string& source = "scenario");
Scenario loadScenarioFile(const std::filesystem::path& path);

// "a-b-c" -> three numbers; no value for anything else.
std::optional<std::array<uint16_t, 3>> parseHardwareId(const std::string& text);
std::string hardwareIdText(const std::array<uint16_t, 3>& id);

}  // namespace kvst::sim
