#pragma once
// One IP address: the master unit there and every unit on its databus ring. Owns at most one
// WEBAPI and one IPAPI client and hides the choice between them: every operation walks the
// protocols in this communicator's own order, skips protocols that may not touch the register,
// falls through to the next on failure or time-out, and moves a protocol that keeps failing one
// place back. Used by one thread at a time (every manager gives an address a single worker).
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hlapi/communication/hardware_id.h"
#include "hlapi/communication/keep_open.h"
#include "hlapi/config_provider.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/value.h"

namespace hlapi {

class WEBAPIProtocol;
class IPAPIProtocol;

// What a communicator operation gives: a value (read map, write result, unit list, true),
// false (an unknown mnemonic or a value refused before any protocol was asked), or no value
// (no protocol delivered). The WEBAPI "TIMEOUT" marker never leaves a communicator.
struct CommResult {
    enum class Kind { NoValue, False, Ok };
    Kind kind = Kind::NoValue;
    Value value;

    bool ok() const { return kind == Kind::Ok; }
    bool isFalse() const { return kind == Kind::False; }
    bool noValue() const { return kind == Kind::NoValue; }

    static CommResult none() { return {}; }
    static CommResult refused() { return {Kind::False, false}; }
    static CommResult of(Value v) { return {Kind::Ok, std::move(v)}; }
};

// A client of the communicator, or none.
using ProtocolClient = std::variant<std::monostate, WEBAPIProtocol*, IPAPIProtocol*>;

class Communicator {
public:
    // connection_params null: no clients at all (devices restored from the cache). An empty
    // protocol_order takes DEFAULT_PROTOCOL_ORDER. config may be null (library defaults).
    // A client that cannot even be made (an invalid IPAPI key or address) throws.
    Communicator(const ConfigProvider* config, std::string ip, Value connection_params = Value(),
                 std::vector<std::string> protocol_order = {});
    ~Communicator();
    Communicator(const Communicator&) = delete;
    Communicator& operator=(const Communicator&) = delete;

    const ConfigProvider* config;
    std::string ip;
    // The map form of the parameters (ConnectionParams), read at each set-up of the clients;
    // devices update the credentials.
    Value connection_params;
    std::vector<std::string> protocol_order;
    std::map<std::string, int> consecutiveFails;

    ProtocolClient getProtocol(const std::string& name) const;
    WEBAPIProtocol* webapi() const { return webapi_.get(); }
    IPAPIProtocol* ipapi() const { return ipapi_.get(); }
    void setProtocolOrder(std::vector<std::string> order) { protocol_order = std::move(order); }
    void protocolOrderDownShift(const std::string& protocol);

    // kind is "single" (name = mnemonic) or "group" (name = group name).
    CommResult read(const std::string& name, const std::string& kind, int unit,
                    const RegisterOverrides* overrides = nullptr);
    // value: the register's value (single) or the value map (group).
    CommResult write(const std::string& name, const std::string& kind, int unit, const Value& value,
                     const RegisterOverrides* overrides = nullptr);
    // The ring: "gateway" first for a gateway, unit addresses as numbers, and hardware id texts
    // for units that must be given an address. Whichever protocol answers the scan, an address
    // with an IPAPI client is asked whether it is a gateway (only IPAPI can tell). listening,
    // when given, is called (on this thread) when the IPAPI broadcast went out and the scan does
    // nothing but wait for answers.
    CommResult scan(const std::function<void()>& listening = {});
    // Why the last scan() gave no unit list, per protocol tried ("no answer", "NAK", "HTTP 500";
    // "WEBAPI: HTTP 500; IPAPI: no answer" when both were tried); empty after a scan that gave
    // one, and when no client was there to try.
    const std::string& scanFailure() const { return scanFailure_; }
    bool isGateway();
    CommResult setUnitAddress(const std::string& hwid, int addr);
    CommResult setUnitAddress(const HardwareId& hwid, int addr);
    CommResult rebootUnits(const std::vector<int>& units);
    bool hasProtocol() const;
    std::vector<std::string> whichProtocols() const;
    // (protocol, reason) for every wanted protocol whose client did not connect at the last
    // set-up, in set-up order (WEBAPI, then IPAPI); the reasons are the clients' own.
    const std::vector<std::pair<std::string, std::string>>& setupFailures() const { return setupFailures_; }
    // Drops clients that were disabled (WEBAPI after "ERR_AUTH") and reports that nothing is left.
    CommResult noCommunicators(const std::string& action, const Value& data);

    // While the hold lives, the IPAPI client keeps the connections of its register operations
    // open for the next one (KeepOpen); a hold of a communicator without IPAPI holds nothing.
    // For a run of reads by the one thread that uses this communicator.
    KeepOpen keepConnections() { return KeepOpen(ipapi_.get()); }

    // Drops both clients and sets them up again from connection_params (after a restart of the
    // units, or when the settings were reloaded). The order stays; the counters start again.
    void reinitProtocols();

    // Whether protocol may read / write the register (scope texts; writes also need an access).
    static bool mayRead(const Register& reg, const std::string& protocol);
    static bool mayWrite(const Register& reg, const std::string& protocol);
    // The unit list from scan answers (address, hardware id) in the order received.
    static Value addScannedUnits(Value list, const std::vector<std::pair<long, std::string>>& answers);

    // What one protocol made of one attempt, whichever client answered.
    enum class Attempt { Ok, Timeout, Failed };
    struct AttemptResult {
        Attempt kind = Attempt::Failed;
        Value value;
    };

private:
    // Logs and counts the outcome of an attempt; true when it is the walk's result.
    bool settle(const std::string& protocol, const AttemptResult& attempt, bool logFail);
    void setupProtocols();
    // Whether the protocol has a client (connected or not); hasProtocol() asks for a connected one.
    bool hasClient(const std::string& protocol) const;
    void countFailure(const std::string& protocol);
    void countSuccess(const std::string& protocol) { consecutiveFails[protocol] = 0; }
    int downshiftTries() const;
    double scanTimeout() const;
    // The library setting scan_early_end (default on): the ring scan may end once the master's
    // count of units has answered.
    bool scanEarlyEnd() const;
    // honruf of the master's own unit, or no value when it cannot be read or is 0.
    std::optional<size_t> unitsFoundByLastScan();
    // One protocol's scan: the unit list, or why there is none.
    struct ScanAttempt {
        std::optional<Value> list;
        std::string failure;
    };
    // gateway: set to the answer of the gateway check, which the IPAPI scan makes first.
    ScanAttempt scanIpapi(double timeout, std::optional<bool>& gateway,
                          const std::function<void()>& listening);
    ScanAttempt scanWebapi(double timeout);
    // isGateway() with its log lines.
    bool checkGateway();

    std::unique_ptr<WEBAPIProtocol> webapi_;
    std::unique_ptr<IPAPIProtocol> ipapi_;
    std::vector<std::pair<std::string, std::string>> setupFailures_;
    std::string scanFailure_;
};

}  // namespace hlapi
