#pragma once
// Scenarios of kvst-sim as the library tests, the application tests and the benchmarks build
// them (the format of sim/README.md), and the connection parameters that reach a master of a
// running simulator. One builder, so that the scenario format and the parameter names are
// written down once for every test. Header-only; no test framework needed.
#include <string>
#include <utility>

#include "hlapi/communication/connection_params.h"
#include "hlapi/value.h"
#include "sim/master.h"

namespace kvst::testing::scenario {

// One unit of a ring. An empty hardware id leaves the simulator's own ("M-P-1"); the registers
// are applied last.
inline hlapi::Value unit(const std::string& kind, int address, const std::string& hardwareId = "",
                         hlapi::Value registers = hlapi::Value::object()) {
    hlapi::Value u = {{"kind", kind}, {"address", address}};
    if (!hardwareId.empty()) u["hardware_id"] = hardwareId;
    u["registers"] = std::move(registers);
    return u;
}

// One master, member by member; converts to its scenario object. Without a call of ipapi() or
// webapi() the simulator's defaults hold (IPAPI on 7783, no WEBAPI).
class Master {
public:
    // units: the ring in ring order (null: the simulator's one mPDU).
    explicit Master(const std::string& address, hlapi::Value units = nullptr) {
        value_["address"] = address;
        if (!units.is_null()) value_["units"] = std::move(units);
    }
    // IPAPI under key on port (0: ephemeral; null: no IPAPI, and then no key).
    Master& ipapi(const std::string& key, hlapi::Value port = 0) {
        value_["ipapi_port"] = port;
        if (!port.is_null()) value_["key"] = key;
        return *this;
    }
    Master& withoutIpapi() {
        value_["ipapi_port"] = nullptr;
        return *this;
    }
    // WEBAPI on port (0: ephemeral) with one account (userid 1 super, 2 admin ... 5 viewer);
    // call account() for more.
    Master& webapi(const std::string& user, const std::string& password, int userid = 2, int port = 0) {
        value_["webapi_port"] = port;
        return account(userid, user, password);
    }
    Master& account(int userid, const std::string& user, const std::string& password) {
        value_["accounts"].push_back({{"userid", userid}, {"user", user}, {"password", password}});
        return *this;
    }
    // A databus gateway: unit 0 is the gateway, the units its ring.
    Master& gateway() {
        value_["gateway"] = true;
        return *this;
    }
    // Any other member: "restart_seconds", "latency", "faults", "count" ...
    Master& with(const std::string& member, hlapi::Value value) {
        value_[member] = std::move(value);
        return *this;
    }

    operator hlapi::Value() const { return value_; }

private:
    hlapi::Value value_ = hlapi::Value::object();
};

// The connection parameters that reach a master of a running simulator: the IPAPI key where it
// speaks IPAPI, its WEBAPI port and the account where it serves WEBAPI; dontUse names the
// protocol it does not speak.
inline hlapi::Value params(const kvst::sim::Master& master, const std::string& key, const std::string& user,
                           const std::string& password) {
    using P = hlapi::ConnectionParams;
    hlapi::Value p = {{P::DONT_USE, hlapi::Value::array()}};
    if (master.hasIpapi()) {
        p[P::IPAPI_KEY] = key;
    } else {
        p[P::DONT_USE].push_back("IPAPI");
    }
    if (master.hasWebapi()) {
        p[P::WEBAPI_PORT] = master.webapiPort();
        p[P::WEBAPI_USER] = user;
        p[P::WEBAPI_PASS] = password;
    } else {
        p[P::DONT_USE].push_back("WEBAPI");
    }
    return p;
}

}  // namespace kvst::testing::scenario
