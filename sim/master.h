#pragma once
// One simulated master unit: its place on the network (loopback address, IPAPI port and key,
// WEBAPI port, accounts), its ring of units (or, for a databus gateway, the gateway and the ring
// behind it), the fault switches, and the log of everything it received.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/answer_hold.h"
#include "sim/faults.h"
#include "sim/scenario.h"
#include "sim/unit_state.h"

namespace kvst::sim {

// One IPAPI message as the master received it.
struct ReceivedFrame {
    size_t connection = 0;    // number of the TCP connection it came on (from 1, per master)
    Bytes message;            // the message: magic, length, enciphered block
    bool envelopeOk = false;  // the key prefix and the checksum were right
    Bytes frame;              // the deciphered frame bytes (empty when the envelope failed)
    bool frameOk = false;     // start byte 0x02, a known command, fields complete, end byte 0x03
    bool crcOk = false;       // the frame's CRC matched its bytes
    uint8_t command = 0;
    std::optional<uint16_t> unit;         // absent for set-address and broadcasts
    std::optional<uint16_t> transaction;  // absent for set-address and broadcasts
    std::optional<uint16_t> start;
    std::optional<uint16_t> length;
    Bytes data;
    std::string hardwareId;              // set-address frames: "a-b-c"
    std::optional<uint16_t> newAddress;  // set-address frames
};

// One WEBAPI request as the master received it.
struct ReceivedWebRequest {
    std::string method;                         // "GET" or "POST"
    std::string path;                           // as sent, "/databus/3/register/stomcm/54"
    std::map<std::string, std::string> fields;  // the form fields of a POST
    std::string host;                           // the Host header ("[::1]:8080")
    std::string body;                           // the raw request body
    std::string authorization;                  // the Authorization header, empty when absent
    std::string contentType;                    // the request's Content-Type header
    bool tokenOk = false;                       // the token was accepted
    int status = 0;                             // the HTTP status answered
};

class Master {
public:
    Master(const MasterSpec& scenario, size_t index);
    ~Master();
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    const MasterSpec& scenario() const { return spec_; }
    const std::string& address() const { return spec_.address; }
    // The IPAPI key the master holds now (iarc4k of the master unit, which WEBAPI may change).
    std::string key() const;
    bool hasIpapi() const { return spec_.ipapiPort.has_value(); }
    bool hasWebapi() const { return spec_.webapiPort.has_value(); }
    bool https() const { return spec_.https.enabled; }
    // Bound ports; 0 while the simulator does not serve the master (or when the protocol is off).
    uint16_t ipapiPort() const { return ipapiBound_.load(); }
    uint16_t webapiPort() const { return webapiBound_.load(); }
    // "http://127.0.0.11:8080" or "https://127.0.0.11:443" (IPv6 in brackets).
    std::string webapiBaseUrl() const;
    // PEM text of the certificate the HTTPS server uses (empty without HTTPS or when not served).
    std::string certificatePem() const;

    // The gateway at unit 0, or nullptr for a master that heads its ring itself.
    UnitState* gateway() const { return gateway_.get(); }
    // Units in ring order; for an ordinary master the first is the master unit itself.
    size_t unitCount() const { return units_.size(); }
    UnitState& unit(size_t ringIndex) const { return *units_.at(ringIndex); }
    // The units cabled into the ring now, in ring order (unit() counts the others too).
    std::vector<UnitState*> ringUnits() const;
    // Cables a unit of the scenario that was off the ring in (as a unit added to a running
    // ring): it answers from now on and the host registers count it.
    void joinRing(size_t ringIndex);
    // The unit that answers unit address a: 0 is the master's own unit (the gateway, or the first
    // unit of the ring); otherwise the first unit in ring order with that address. nullptr = none.
    UnitState* unitForAddress(uint16_t address) const;
    UnitState* unitByHardwareId(const std::string& hardwareId) const;
    // Refreshes the host registers of the master unit (honruf, hounad, hohid1..3) from the ring.
    void refreshHostRegisters();
    // The stale-count switch: honruf then counts n units fewer than the ring holds.
    void setUnitsAddedAfterScan(unsigned n);
    // Sets the address of the unit with that hardware id; false when no unit has it.
    bool setAddressByHardwareId(const std::string& hardwareId, uint16_t address);
    // hocmrn / hocmrz: renumber the whole ring from `first`, or only the units at address 0.
    void renumberRing(uint16_t first, bool zerosOnly);

    // Device behaviour shared by both protocols.
    // Bytes of a read, or no value when the unit refuses it (NAK): a gateway answers only the
    // registers it serves (gatewayServes), each read within one of them; identifier starts
    // (31000 to 32999) must name one register exactly.
    std::optional<Bytes> readBytes(const UnitState& unit, int layer, uint16_t start, uint16_t length) const;
    // The registers a gateway answers: idfwvs, its ring status (horist, hobrin) and every
    // register its scenario gives it ("gateway": {"registers": ...}).
    bool gatewayServes(const std::string& mnemonic) const;
    // Stores written bytes and runs what the written registers trigger (restart, renumbering,
    // firmware reception). With checkScope, a register whose write scope excludes IPAPI refuses
    // the write. Returns the refusal text, empty on success.
    std::string writeBytes(UnitState& unit, int layer, uint16_t start, const Bytes& data, bool checkScope);
    // What a register write triggers, whichever protocol wrote it.
    void registerWritten(UnitState& unit, const hlapi::Register& reg);
    // The register record as this unit's kind sees it (power meters override stomct, stimct).
    const hlapi::Register& effectiveRegister(const UnitState& unit, const hlapi::Register& reg) const;
    bool restarting(const UnitState& unit) const;
    // iaenab of the master unit: with 0 the IPAPI port drops every connection.
    bool ipapiEnabled() const;
    bool hostRestarting() const { return restarting(hostUnit()); }
    UnitState& hostUnit() const;

    Faults faults() const;
    void setFaults(const Faults& faults);
    // While held, the answers to a ring scan wait before they are sent (each connection that
    // received a scan waits on its own) until the hold is released or the master stops: a test
    // can then see every scan a client has in flight at once.
    void holdScanReplies(bool held) { scanRepliesHeld_ = held; }
    bool scanRepliesHeld() const { return scanRepliesHeld_; }
    // Takes one exchange off the fault budgets; returns the faults that apply to this exchange.
    IpapiFaults takeIpapiFaults();
    // An IPAPI answer a test holds back until it has seen what it waits for (answer_hold.h).
    AnswerHold& answerHold() { return answerHold_; }
    WebapiFaults takeWebapiFaults(const std::string& path);

    std::vector<ReceivedFrame> receivedFrames() const;
    std::vector<ReceivedWebRequest> receivedWebRequests() const;
    size_t connectionCount() const;  // IPAPI connections accepted so far
    size_t openConnections() const;  // of those, the ones this side has not shut down yet
    // Requests received so far, recorded or not (IPAPI messages, WEBAPI requests).
    struct Exchanges {
        size_t ipapi = 0;
        size_t webapi = 0;
    };
    Exchanges exchanges() const;
    void clearReceived();
    // Whether requests are kept for receivedFrames() / receivedWebRequests() (default on; the
    // kvst-sim program turns it off, so that a long run does not grow without end).
    void setRecording(bool on);

    // Used by the servers.
    void recordFrame(ReceivedFrame frame);
    void recordWebRequest(ReceivedWebRequest request);
    size_t noteConnection();
    void noteConnectionEnded();
    // Used by the simulator once its servers for this master listen, and with zeros and an
    // empty text once they stopped.
    void setServed(uint16_t ipapiPort, uint16_t webapiPort, std::string certificatePem);

    // Accounts (users group of the master unit): role position 0..4 -> name, password.
    struct Account {
        std::string name;
        std::string password;
    };
    std::optional<Account> account(unsigned userid) const;  // userid 1..5
    std::optional<unsigned> useridOf(const std::string& name) const;
    void setAccount(unsigned userid, const std::string& name, const std::optional<std::string>& pw);
    // Whole seconds since the master's (simulated) boot.
    uint32_t uptime() const;

private:
    void applyUnitSpec(UnitState& unit, const UnitSpec& scenario);
    // Whether [start, end) of a layer lies inside one register the gateway serves.
    bool gatewayServesSpan(int layer, uint16_t start, uint32_t end) const;
    double restartDeadline() const;
    // The same for one unit, which the never_back_from_restart fault may keep away for ever.
    double restartDeadline(const UnitState& unit) const;

    MasterSpec spec_;
    size_t index_;
    std::unique_ptr<UnitState> gateway_;
    std::vector<std::unique_ptr<UnitState>> units_;
    mutable std::mutex mutex_;
    Faults faults_;
    AnswerHold answerHold_;
    std::vector<ReceivedFrame> frames_;
    std::vector<ReceivedWebRequest> webRequests_;
    size_t connections_ = 0;
    size_t connectionsEnded_ = 0;
    Exchanges exchanges_;
    bool recording_ = true;
    std::atomic<unsigned> unitsAddedAfterScan_{0};
    std::atomic<bool> scanRepliesHeld_{false};
    double bootReal_ = 0;  // steady seconds at which uptime was spec_.uptime
    std::atomic<uint16_t> ipapiBound_{0};
    std::atomic<uint16_t> webapiBound_{0};
    std::string certificatePem_;  // guarded by mutex_
};

}  // namespace kvst::sim
