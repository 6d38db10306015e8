#pragma once
// The IPAPI client of one master unit: the TCP session, the messages it sends and reads in the
// envelope of hlapi/communication/ipapi_envelope.h, and the register operations on the units of
// the master's ring.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hlapi/communication/connection_params.h"
#include "hlapi/communication/frame.h"
#include "hlapi/communication/ipapi_envelope.h"
#include "hlapi/communication/tcp_socket.h"
#include "hlapi/config_provider.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/value.h"

namespace hlapi {

// What a register operation gives the communicator: a value (the read map, or true for an
// acknowledged write or address change), a refusal (false), or nothing because the exchange
// failed.
struct IPAPIResult {
    enum class Kind { Ok, Refused, Failed };
    Kind kind = Kind::Failed;
    Value value;  // Ok: the map or true; Refused: false; Failed: null

    static IPAPIResult ok(Value v) { return {Kind::Ok, std::move(v)}; }
    static IPAPIResult refused() { return {Kind::Refused, false}; }
    static IPAPIResult failed() { return {Kind::Failed, nullptr}; }
    bool isOk() const { return kind == Kind::Ok; }
    bool isRefused() const { return kind == Kind::Refused; }
    bool isFailed() const { return kind == Kind::Failed; }
};

// A value that the register's type cannot carry.
class DatatypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IPAPIProtocol {
public:
    static constexpr uint16_t DEFAULT_PORT = 7783;
    static constexpr double DEFAULT_TIMEOUT = 5;
    static constexpr double DEFAULT_YIELD = 0.1;
    static constexpr double CONNECT_TIMEOUT = 5;  // whatever `timeout` says
    // A broadcast collects answers until its time-out passes in silence, and for no longer than
    // this many time-outs in all: a peer that keeps sending never holds it open for ever.
    static constexpr double BROADCAST_SPAN_FACTOR = 3;
    static constexpr size_t _MAX_READ_SIZE = 512;
    static constexpr size_t KVBUS_ACK_OFFSET = 13;
    static constexpr size_t KVBUS_MAX_PAYLOAD = _MAX_READ_SIZE - KVBUS_ACK_OFFSET;
    static constexpr size_t _KVBUS_HEADER_LEN_BYTES = IPAPI_HEADER_LENGTH;
    static constexpr const char* MAGIC = "KAPI";
    // An IPAPI key is exactly this many characters, each one byte of the RC4 key.
    static constexpr size_t KEY_LENGTH = 16;
    static bool isValidKey(std::string_view key) { return key.size() == KEY_LENGTH; }
    // Shutdown errors that only mean the peer is already gone.
    static const std::array<int, 2> CONNECTION_CLOSED_ERRORS;

    // Reads ipapi_port, ipapi_timeout and ipapi_yield from config (defaults without one) and the
    // key from the parameters' ipapi_key, checks key and address (std::invalid_argument
    // "Invalid  RC4 key for <ip>" / "Invalid IP Address <ip>"), then tests the session by
    // reading idfwvs of unit 0: `conn` tells whether the device answered.
    IPAPIProtocol(const ConfigProvider* config, const std::string& ip,
                  const ConnectionParams& connection_params);
    // The same with the parameters in their map form (ConnectionParams::read).
    IPAPIProtocol(const ConfigProvider* config, const std::string& ip, const Value& connection_params);
    ~IPAPIProtocol();
    IPAPIProtocol(const IPAPIProtocol&) = delete;
    IPAPIProtocol& operator=(const IPAPIProtocol&) = delete;

    std::string ip;
    uint16_t port = DEFAULT_PORT;
    // Nominal seconds for each whole reply (read_frame, read_raw) and each whole send
    // (write_raw), however the peer spreads its bytes; applies to connections opened afterwards.
    double timeout = DEFAULT_TIMEOUT;
    double yield_time = DEFAULT_YIELD;  // pause value handed over by the device manager (kept only)
    Secret key;                         // revealed only to encipher and decipher messages
    bool conn = false;
    // Why the session test failed, as the front ends report it: "connection refused",
    // "timed out", "wrong key" (a reply arrived that this key cannot read) and the like; empty
    // when the test passed. Never changed afterwards.
    std::string failure;

    AddressFamily family() const { return family_; }

    // ---- Session ----

    // Opens a new connection (replacing any previous one); failures propagate, no socket kept.
    void open_socket();
    // Shuts down and closes the current connection, if any. Shutdown errors other than
    // "not connected" propagate; the socket is closed and forgotten in every case.
    void close_socket();
    bool isOpen() const { return socket_.isOpen(); }

    // Holds of KeepOpen (keep_open.h): while at least one lives, the register operations keep the
    // connection they open. releaseConnections() of the last hold closes a kept connection.
    void holdConnections() { ++holds_; }
    void releaseConnections() noexcept;

    // Scoped use: a connection opened on entry and closed on every exit.
    class Scope {
    public:
        explicit Scope(IPAPIProtocol& protocol);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        IPAPIProtocol& protocol_;
    };
    Scope enter() { return Scope(*this); }

    bool write_frame(Frame& frame);
    std::optional<Frame> read_frame();
    // Sends the frame and collects answers until `timeout` seconds pass without data, or at the
    // latest BROADCAST_SPAN_FACTOR times `timeout` after sending. With expectedAnswers (the
    // master's count of its ring), it stops earlier once that many answers came and a short
    // grace passed without another (BroadcastEnd). listening, when given, is called once the
    // frame went out and nothing but answers is awaited (on this thread).
    std::vector<Frame> broadcast_frame(Frame& frame, double timeout,
                                       std::optional<size_t> expectedAnswers = std::nullopt,
                                       const std::function<void()>& listening = {});
    // Answers of the last broadcast that were refusals (NAK) without the fields of a reply, and
    // so are not among its frames.
    size_t broadcastRefusals() const { return broadcastRefusals_; }
    Bytes read_raw(size_t n);
    size_t write_raw(const Bytes& bytes);

    // The whole message (magic, length, enciphered block) for a packed frame.
    Bytes build_message(const Bytes& frameBytes) const;
    // The frame bytes of a complete message, or no value when the key prefix or the checksum
    // is wrong. Throws IPAPIError "Invalid KVBUS message" (no magic), "Invalid message length"
    // (N below 8) or "Incomplete KVBUS message" (fewer than N bytes after the header).
    std::optional<Bytes> parse_message(const Bytes& bytes) const;
    // Position of the magic and the block length behind it; two empty values while either is
    // not yet in the buffer.
    std::pair<std::optional<size_t>, std::optional<uint16_t>> get_payload_length_from_header(
        const Bytes& bytes) const;

    // ---- Register operations (open and close their own connection when none is open) ----

    IPAPIResult readRegister(const Register& reg, uint16_t unit);
    IPAPIResult writeRegister(const Register& reg, uint16_t unit, const Value& value);
    // Reads the whole group by name; the list handed in plays no part.
    IPAPIResult readGroup(const std::vector<Register>& registers, const std::string& group, uint16_t unit);
    // hardwareId: "a-b-c" or [a, b, c]. Ok(true) or Refused(false); connection failures propagate.
    IPAPIResult setUnitAddress(const Value& hardwareId, uint16_t address);

    // ---- Lower level: need an open connection, failures propagate ----

    std::optional<Value> read_register(const Register& reg, uint16_t unit);
    std::optional<Frame> read_core(uint16_t unit, uint16_t start, uint16_t length, int layer);
    bool write_register(const Register& reg, uint16_t unit, const Value& value);
    std::optional<Value> read_group(const std::string& group_name, uint16_t unit);
    [[noreturn]] void write_group(const std::vector<Register>& registers, const std::string& group,
                                  uint16_t unit, const Value& values);
    // action: "read", "write" or "broadcast".
    Frame compose_frame(const std::string& action, uint16_t start, uint16_t length,
                        std::optional<uint16_t> unit, int layer, const Bytes& data = {}) const;

    // Layer 0 and layer 1 bytes of the registers (address order) for the values (one per
    // register), the gaps between registers filled with zeros. Throws DatatypeError.
    std::array<Bytes, 2> _compose_registers(const std::vector<Register>& registers,
                                            const std::vector<Value>& values) const;
    // Map of mnemonic -> value from a block starting at the first register's start. Throws
    // DatatypeError when an element has too few bytes.
    Value _parse_registers(const std::vector<Register>& registers, const Bytes& data) const;
    Value _parse_repeats(const Register& reg, const uint8_t* data, size_t size) const;
    Bytes _serialize(const Register& reg, const Value& value) const;
    Value _deserialize(const Register& reg, const uint8_t* data, size_t size) const;

private:
    // For one register operation: the connection already open (a Scope's, or one kept under a
    // hold), or else one opened for the operation and closed again at its end unless a hold
    // keeps it. Scope, by contrast, always opens its own.
    class ReuseOrOpen;
    // Bounds the socket's sends and receives to the connection's time-out from now (or an
    // earlier deadline already set) for the span of one transfer.
    class TransferDeadline;

    void closeQuietly() noexcept;
    void sendMessage(Frame& frame);
    Bytes receiveUntilSilence(double seconds, std::optional<size_t> expectedAnswers, double sentAt);
    // Whether a complete message is an acknowledgement under this session's key.
    bool isAckMessage(const Bytes& message) const;
    bool isClosedError(int code) const;

    // The schedule of `key`, made again only when `key` changed.
    const IpapiKey& sessionKey() const;

    AddressFamily family_ = AddressFamily::IPv4;
    TcpSocket socket_;
    // Set when a message arrived whose block this key cannot read (prefix or checksum wrong).
    bool unreadableReply_ = false;
    int holds_ = 0;  // KeepOpen holds alive
    // The open connection was opened by a register operation under a hold, and stays open.
    bool kept_ = false;
    // A request went out on the open connection and its whole reply has not been read: the
    // connection is out of step (a reply may still arrive) and must not carry another request.
    bool awaitingReply_ = false;
    size_t broadcastRefusals_ = 0;
    mutable std::optional<IpapiKey> keySchedule_;
};

}  // namespace hlapi
