/*
 * Talks to one databus master over TCP: it builds request frames, sends them in enciphered
 * messages, reads the replies and turns their data into register values. The lower-level
 * operations need an open socket and let most failures through as exceptions; the operations for
 * the communicator borrow or open a connection around them and turn outcomes into results.
 * Requests and replies are paired only by order on the stream, so a flag marks a reply still owed,
 * and a kept connection with that flag set is closed rather than used again. Time limits nest, and
 * an inner one can only shorten an outer one.
 */
#include "hlapi/communication/ipapi_protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "hlapi/clock.h"
#include "hlapi/communication/broadcast_end.h"
#include "hlapi/communication/hardware_id.h"
#include "hlapi/communication/value_codec.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/library/rc4.h"
#include "hlapi/log.h"

namespace hlapi {

// Errors of a shutdown that mean the connection had already ended; close_socket() takes them as
// success.
const std::array<int, 2> IPAPIProtocol::CONNECTION_CLOSED_ERRORS = {ENOTCONN, ESHUTDOWN};

namespace {

// No message is longer than its header and a 16-bit block; more noise than that before the
// magic is not a reply.
constexpr size_t kMaxNoiseBeforeMagic = 6 + 65535;
// A broadcast is answered by at most one short frame per ring unit.
constexpr size_t kMaxBroadcastBytes = 1 << 20;

// IPv4 or IPv6 by the address text alone (no name lookups).
std::optional<AddressFamily> addressFamily(const std::string& text) {
    auto kind = Helper::parseIP(text);
    if (!kind) return std::nullopt;
    return *kind == "IPv6" ? AddressFamily::IPv6 : AddressFamily::IPv4;
}

double configReal(const ConfigProvider* config, const char* key, double fallback) {
    try {
        // A missing configuration and a setting that cannot be read as a number both end in the
        // fallback, so a bad entry does not stop the construction.
        return config ? config->getReal(key, fallback) : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

// A text goes into the frame as it is: packing the frame checks it.
std::string hardwareIdText(const Value& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_array())
        if (const auto numbers = HardwareId::fromValue(id)) return numbers->text();
    throw std::invalid_argument("Invalid hardware id " + id.dump());
}

}  // namespace

// ---- Connection for one operation ----

class IPAPIProtocol::ReuseOrOpen {
public:
    // Borrows a connection that is already open, or opens one for this operation. If opening
    // throws, the destructor does not run, but open_socket() has by then closed the old socket and
    // cleared the flags.
    explicit ReuseOrOpen(IPAPIProtocol& protocol) : protocol_(protocol) {
        // A kept connection that the master closed, or on which bytes wait that nobody asked
        // for, cannot carry this request.
        if (protocol_.kept_ && !protocol_.socket_.idle()) protocol_.closeQuietly();
        opened_ = !protocol_.isOpen();
        if (!opened_) return;
        protocol_.open_socket();
        // Has to follow open_socket(), which resets kept_. With a holder registered, the new
        // connection outlives this object and serves the next operation too.
        protocol_.kept_ = protocol_.holds_ > 0;
    }
    // A kept connection survives unless a reply is still owed, which the next request would take
    // for its own, or the last holder has gone. An unkept one is closed only if this object opened
    // it; otherwise it belongs to a caller such as Scope.
    ~ReuseOrOpen() {
        if (protocol_.kept_) {
            if (protocol_.awaitingReply_ || protocol_.holds_ == 0) protocol_.closeQuietly();
        } else if (opened_) {
            protocol_.closeQuietly();
        }
    }
    ReuseOrOpen(const ReuseOrOpen&) = delete;
    ReuseOrOpen& operator=(const ReuseOrOpen&) = delete;

private:
    IPAPIProtocol& protocol_;
    bool opened_ = false;
};

// Puts one absolute end time on a whole series of socket calls and restores the earlier one when
// it goes out of scope, also after an exception.
class IPAPIProtocol::TransferDeadline {
public:
    // realSeconds <= 0: no limit of its own.
    TransferDeadline(TcpSocket& socket, double realSeconds) : socket_(socket), previous_(socket.deadline()) {
        if (realSeconds <= 0) return;
        const auto limit =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<TcpSocket::Deadline::duration>(
                                                   std::chrono::duration<double>(realSeconds));
        // The earlier of the two ends wins: with 2 seconds left on an outer limit, an inner limit
        // of 5 seconds changes nothing.
        socket_.setDeadline(previous_ && *previous_ < limit ? *previous_ : limit);
    }
    ~TransferDeadline() { socket_.setDeadline(previous_); }
    TransferDeadline(const TransferDeadline&) = delete;
    TransferDeadline& operator=(const TransferDeadline&) = delete;

private:
    TcpSocket& socket_;
    std::optional<TcpSocket::Deadline> previous_;
};

// Replaces a connection that may already be open, since open_socket() closes it first. Operations
// inside the scope find the socket open and leave it so; the destructor closes it.
IPAPIProtocol::Scope::Scope(IPAPIProtocol& protocol) : protocol_(protocol) {
    protocol_.open_socket();
}

IPAPIProtocol::Scope::~Scope() {
    protocol_.closeQuietly();
}

// ---- Construction and session ----

IPAPIProtocol::IPAPIProtocol(const ConfigProvider* config, const std::string& address,
                             const Value& connection_params)
    : IPAPIProtocol(config, address, ConnectionParams::read(connection_params)) {}

IPAPIProtocol::IPAPIProtocol(const ConfigProvider* config, const std::string& address,
                             const ConnectionParams& connection_params)
    : ip(address) {
    // Values outside 1 to 65535, such as 0 or 70000, give the default port; a fraction within the
    // range is cut off by the cast.
    double configuredPort = configReal(config, "ipapi_port", DEFAULT_PORT);
    port = (configuredPort >= 1 && configuredPort <= 65535) ? static_cast<uint16_t>(configuredPort)
                                                            : DEFAULT_PORT;
    timeout = configReal(config, "ipapi_timeout", DEFAULT_TIMEOUT);
    yield_time = configReal(config, "ipapi_yield", DEFAULT_YIELD);
    if (connection_params.ipapi_key) key = *connection_params.ipapi_key;

    // Key and address are checked before any traffic, and these two throw. Failures of the
    // connection further down are recorded in failure instead, so the object exists even when the
    // device cannot be reached.
    if (key.size() != KEY_LENGTH) {
        logger().warning("Invalid RC4 key for " + ip);
        throw std::invalid_argument("Invalid  RC4 key for " + ip);
    }
    auto family = addressFamily(ip);
    if (!family) {
        logger().warning("Invalid IP Address " + ip);
        throw std::invalid_argument("Invalid IP Address " + ip);
    }
    family_ = *family;

    // The session test: one read of the firmware version of the master's own unit.
    const Register* idfwvs = RegisterHelper::registerLookup("idfwvs");
    try {
        open_socket();
        auto result = read_register(*idfwvs, 0);
        close_socket();
        conn = result.has_value() && result->contains("idfwvs");
        // read_frame() sets unreadableReply_ when a whole message came but its prefix or checksum
        // did not fit after deciphering. That separates a wrong key from a reply that simply
        // brought no value.
        if (!conn) failure = unreadableReply_ ? "wrong key" : "no answer to the session test";
    } catch (const SocketTimeout& e) {
        failure = "timed out";
        logger().warning("Connection timed out: " + ip + ".");
        logger().debug(std::string("Session test of ") + ip + ": " + e.what());
    } catch (const SocketError& e) {
        failure = e.code() == ECONNREFUSED ? "connection refused" : e.what();
        logger().warning("Could not establish connection: " + ip + ".");
        logger().debug(std::string("Session test of ") + ip + ": " + e.what());
    } catch (const std::runtime_error& e) {
        // A reply that is not IPAPI at all: the device does not speak the protocol.
        failure = std::string("not an IPAPI answer (") + e.what() + ")";
        logger().warning("Could not establish connection: " + ip + ".");
        logger().debug(std::string("Session test of ") + ip + ": " + e.what());
    }
    if (!failure.empty()) logger().debug("IPAPI session test of " + ip + " failed: " + failure);
    // An exception above skips close_socket(), so the socket may still be open here. After a test
    // that ran through, this finds it closed already.
    closeQuietly();
}

IPAPIProtocol::~IPAPIProtocol() {
    closeQuietly();
}

void IPAPIProtocol::releaseConnections() noexcept {
    // The count stops at zero, so a surplus release does no harm. Only a kept connection is closed
    // here; one opened by a Scope has kept_ false and stays open.
    if (holds_ > 0) --holds_;
    if (holds_ == 0 && kept_) closeQuietly();
}

void IPAPIProtocol::open_socket() {
    // The old connection goes first, so a failed connect leaves a closed socket with both flags
    // cleared, not a stale connection that looks usable.
    socket_.close();
    kept_ = false;
    awaitingReply_ = false;
    // Set up in a local object and moved in only when complete. Configured times are nominal
    // seconds, which sysclock().real() converts for the socket.
    TcpSocket fresh = TcpSocket::connect(family_, ip, port, sysclock().real(CONNECT_TIMEOUT));
    fresh.setTimeout(sysclock().real(timeout));
    socket_ = std::move(fresh);
}

bool IPAPIProtocol::isClosedError(int code) const {
    return std::find(CONNECTION_CLOSED_ERRORS.begin(), CONNECTION_CLOSED_ERRORS.end(), code) !=
           CONNECTION_CLOSED_ERRORS.end();
}

void IPAPIProtocol::close_socket() {
    // Cleared before the early return, so the flags are right even if the socket was closed by
    // other means.
    kept_ = false;
    awaitingReply_ = false;
    if (!socket_.isOpen()) return;
    try {
        socket_.shutdown();
    } catch (const SocketError& e) {
        if (!isClosedError(e.code())) {
            // Closed before the error is passed on; otherwise the caller would be left with a
            // half-ended connection.
            socket_.close();
            throw;
        }
    }
    socket_.close();
    logger().debug("Shut down socket for " + ip);
}

void IPAPIProtocol::closeQuietly() noexcept {
    // Destructors call this, and an exception leaving a destructor would end the process. Hence
    // errors of the shutdown are only logged, and the socket is closed again below whatever
    // happened.
    try {
        close_socket();
    } catch (const std::exception& e) {
        logger().debug(std::string("Closing the connection to ") + ip + ": " + e.what());
    }
    socket_.close();
    kept_ = false;
    awaitingReply_ = false;
}

// ---- Raw transfer ----

Bytes IPAPIProtocol::read_raw(size_t n) {
    if (!socket_.isOpen()) throw SocketError("Cannot read because socket is not open.", ENOTCONN);
    // One limit for all n bytes together. The socket's own time-out applies to each receive call,
    // so a peer sending a byte at a time could otherwise stretch the read without end.
    TransferDeadline deadline(socket_, socket_.timeout());
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
        size_t k = 0;
        try {
            k = socket_.receive(out.data() + got, n - got);
        } catch (const SocketTimeout&) {
            logger().warning("Connection to " + ip + " timed out in read_raw");
            throw;
        } catch (const SocketError&) {
            logger().warning("Connection fail in read_raw, ip " + ip);
            throw;
        }
        // On TCP a receive of zero bytes means that the peer has closed its side. The bytes read
        // so far are dropped: the caller gets either all n bytes or an exception.
        if (k == 0) {
            logger().warning("Socket closed unexpectedly (" + ip + ").");
            throw SocketError("Socket closed unexpectedly.", ECONNRESET);
        }
        got += k;
    }
    return out;
}

size_t IPAPIProtocol::write_raw(const Bytes& bytes) {
    if (!socket_.isOpen()) throw SocketError("Cannot write because socket is not open.", ENOTCONN);
    TransferDeadline deadline(socket_, socket_.timeout());
    size_t sent = 0;
    // A send may take only part of the bytes, so the rest is offered again from the position
    // reached. On return the count equals bytes.size(); an empty message sends nothing and gives
    // 0.
    while (sent < bytes.size()) {
        size_t k = 0;
        try {
            k = socket_.send(bytes.data() + sent, bytes.size() - sent);
        } catch (const SocketTimeout&) {
            throw;
        } catch (const SocketError&) {
            logger().warning("Connection fail in write_raw, ip " + ip + ".");
            throw;
        }
        if (k == 0) {
            logger().warning("Socket closed unexpectedly (" + ip + ").");
            throw SocketError("Socket closed unexpectedly.", ECONNRESET);
        }
        sent += k;
    }
    return sent;
}

// ---- Envelope ----

const IpapiKey& IPAPIProtocol::sessionKey() const {
    // `key` is public and may be replaced between calls: scheduled again only then.
    if (!keySchedule_ || key != keySchedule_->text()) keySchedule_.emplace(key.reveal());
    return *keySchedule_;
}

Bytes IPAPIProtocol::build_message(const Bytes& frameBytes) const {
    return buildIpapiMessage(sessionKey(), frameBytes);
}

std::optional<Bytes> IPAPIProtocol::parse_message(const Bytes& bytes) const {
    return parseIpapiMessage(sessionKey(), bytes);
}

std::pair<std::optional<size_t>, std::optional<uint16_t>> IPAPIProtocol::get_payload_length_from_header(
    const Bytes& bytes) const {
    auto at = findIpapiMagic(bytes);
    // Position and length come together or not at all, so a caller need test only one. The length
    // is big-endian: bytes 01 02 after the magic mean a block of 258 bytes.
    if (!at || bytes.size() < *at + _KVBUS_HEADER_LEN_BYTES) return {std::nullopt, std::nullopt};
    return {*at, static_cast<uint16_t>((bytes[*at + 4] << 8) | bytes[*at + 5])};
}

// ---- Frames ----

void IPAPIProtocol::sendMessage(Frame& frame) {
    Bytes packed = MessageFramer::PackFrame(frame);
    Bytes message = build_message(packed);
    // Set after packing and before writing. A frame that cannot be packed leaves the connection
    // usable, while a write that fails halfway marks it as out of step, so that ReuseOrOpen closes
    // it if it is kept.
    awaitingReply_ = true;
    write_raw(message);
}

bool IPAPIProtocol::write_frame(Frame& frame) {
    sendMessage(frame);
    return true;
}

std::optional<Frame> IPAPIProtocol::read_frame() {
    if (!socket_.isOpen()) throw SocketError("Cannot read because socket is not open.", ENOTCONN);
    // The whole reply, header search included, within one time-out.
    TransferDeadline deadline(socket_, socket_.timeout());
    Bytes buffer;
    size_t dropped = 0;
    std::optional<size_t> at;
    std::optional<uint16_t> n;
    while (true) {
        // Reading in header-sized pieces copes with noise before the magic. With three noise
        // bytes, the first six end in "KAP"; those three are kept, and the next six bring "I", the
        // length and three block bytes. The shortest valid block is 8 bytes, so this search cannot
        // run into a following message.
        Bytes chunk = read_raw(_KVBUS_HEADER_LEN_BYTES);
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        std::tie(at, n) = get_payload_length_from_header(buffer);
        if (n) break;
        // Keep memory bounded on a stream of noise: only a magic that has begun matters.
        auto magic = findIpapiMagic(buffer);
        // A complete magic whose length bytes are still to come is kept from its first byte.
        // Without one, the last three bytes stay, as they may be the start of a magic cut by the
        // read.
        size_t keepFrom =
            magic ? *magic
                  : (buffer.size() > IPAPI_MAGIC.size() - 1 ? buffer.size() - (IPAPI_MAGIC.size() - 1) : 0);
        dropped += keepFrom;
        buffer.erase(buffer.begin(), buffer.begin() + keepFrom);
        if (dropped > kMaxNoiseBeforeMagic) throw IPAPIError("Invalid KVBUS message");
    }
    // parse_message() expects the magic at the very front. Block bytes that came with the header
    // are then counted, so only the remainder is read.
    buffer.erase(buffer.begin(), buffer.begin() + *at);
    const size_t have = buffer.size() - _KVBUS_HEADER_LEN_BYTES;
    if (*n > have) {
        Bytes rest = read_raw(*n - have);
        buffer.insert(buffer.end(), rest.begin(), rest.end());
    }
    // The whole message is in: the next request's reply cannot be mistaken for this one.
    awaitingReply_ = false;
    auto frameBytes = parse_message(buffer);
    // No value here means a wrong key or damaged bytes. The message was read to its end, so the
    // connection itself is still in step.
    if (!frameBytes) {
        unreadableReply_ = true;
        return std::nullopt;
    }
    return MessageFramer::UnpackFrame(*frameBytes);
}

bool IPAPIProtocol::isAckMessage(const Bytes& message) const {
    // Three cases count as no ACK: a block that does not decipher, a message that is incomplete or
    // malformed, and a frame that cannot be unpacked. The last two arrive as exceptions.
    try {
        auto frameBytes = parse_message(message);
        return frameBytes && MessageFramer::UnpackFrame(*frameBytes).isAck();
    } catch (const std::runtime_error&) {
        return false;  // counted by nobody; broadcast_frame decides what becomes of it
    }
}

namespace {

// Nominal seconds as whole milliseconds, for the log.
std::string millisText(double seconds) {
    // Rounds to the nearest: 0.0256 seconds becomes "26 ms".
    return std::to_string(std::lround(seconds * 1000)) + " ms";
}

}  // namespace

Bytes IPAPIProtocol::receiveUntilSilence(double seconds, std::optional<size_t> expectedAnswers,
                                         double sentAt) {
    socket_.setTimeout(sysclock().real(seconds));
    // The silence time starts anew with each chunk, so a steady stream could go on for very long.
    // This caps the whole collection at a fixed multiple of it, and must follow setTimeout(),
    // whose value it reads.
    TransferDeadline span(socket_, socket_.timeout() * BROADCAST_SPAN_FACTOR);
    BroadcastEnd end(
        expectedAnswers, seconds, [this](const Bytes& m) { return isAckMessage(m); }, sentAt);
    Bytes buffer;
    uint8_t chunk[4096];
    // Checked before each receive, so the last chunk may carry the buffer up to 4095 bytes past
    // the limit.
    while (buffer.size() < kMaxBroadcastBytes) {
        // BroadcastEnd decides how much longer to listen from the answers so far; zero or less
        // means done. Its answer becomes the time-out of the next receive.
        const double wait = end.waitFor(sysclock().now());
        if (wait <= 0) break;
        socket_.setTimeout(sysclock().real(wait));
        size_t k = 0;
        try {
            k = socket_.receive(chunk, sizeof chunk);
        } catch (const SocketTimeout&) {
            // Silence is the normal end of a broadcast, not an error, so what has been collected
            // is returned.
            break;
        }
        if (k == 0) {
            logger().warning("Socket closed unexpectedly (" + ip + ").");
            throw SocketError("Socket closed unexpectedly.", ECONNRESET);
        }
        buffer.insert(buffer.end(), chunk, chunk + k);
        // Gets the whole buffer and not just the new chunk, because one answer may be spread over
        // several receives.
        end.received(buffer, sysclock().now());
    }
    if (end.countReached())
        logger().debug("Broadcast to " + ip + " ended early: the " + std::to_string(end.answers()) +
                       " answers the master counted came (first after " + millisText(end.firstAnswerDelay()) +
                       ", largest gap " + millisText(end.largestGap()) + ", grace " +
                       millisText(end.grace()) + ")");
    return buffer;
}

std::vector<Frame> IPAPIProtocol::broadcast_frame(Frame& frame, double seconds,
                                                  std::optional<size_t> expectedAnswers,
                                                  const std::function<void()>& listening) {
    if (!socket_.isOpen()) throw SocketError("Cannot write because socket is not open.", ENOTCONN);
    // Puts the usual time-out back on every way out, exceptions included, as the broadcast sets
    // its own shorter or longer waits on the shared socket.
    struct Restore {
        IPAPIProtocol& p;
        ~Restore() { p.socket_.setTimeout(sysclock().real(p.timeout)); }
    } restore{*this};
    socket_.setTimeout(sysclock().real(seconds));
    // Taken before sending, so the measured delay of the first answer includes the time the send
    // took.
    const double sentAt = sysclock().now();
    sendMessage(frame);
    if (listening) listening();
    // awaitingReply_ stays set after this: late answers may still arrive, and ReuseOrOpen will
    // therefore close a kept connection instead of using it for the next request.
    Bytes buffer = receiveUntilSilence(seconds, expectedAnswers, sentAt);

    std::vector<Frame> frames;
    broadcastRefusals_ = 0;
    for (auto at = findIpapiMagic(buffer); at;) {
        // Each piece runs from one magic to the next or to the end of the buffer. Noise behind a
        // message does no harm, since the parser uses only the length given in the header.
        auto next = findIpapiMagic(buffer, *at + IPAPI_MAGIC.size());
        Bytes piece(buffer.begin() + *at, next ? buffer.begin() + *next : buffer.end());
        at = next;
        // Declared outside the try block so that the FrameError handler can still look at the
        // deciphered bytes.
        std::optional<Bytes> frameBytes;
        try {
            frameBytes = parse_message(piece);
            if (frameBytes) frames.push_back(MessageFramer::UnpackFrame(*frameBytes));
        } catch (const IPAPIError&) {
            // not a message: skipped like one under another key
        } catch (const FrameError& e) {
            // One unit's odd answer must not lose the answers of the others.
            logger().warning("Skipping a broadcast answer from " + ip +
                             " that cannot be unpacked: " + e.what());
            // A refusal without a field list for its command cannot be unpacked, yet its start
            // byte tells what it is. Only these are counted here; a refusal that does unpack is
            // returned among the frames.
            if (frameBytes && !frameBytes->empty() && isNak(frameBytes->front())) ++broadcastRefusals_;
        }
    }
    return frames;
}

// ---- Frame building and value layout ----

Frame IPAPIProtocol::compose_frame(const std::string& action, uint16_t start, uint16_t length,
                                   std::optional<uint16_t> unit, int layer, const Bytes& data) const {
    // The layer indexes the two-element command tables below, so anything but 0 and 1 has to be
    // stopped here.
    if (layer != 0 && layer != 1) throw std::invalid_argument("Invalid layer " + std::to_string(layer));
    Frame frame;
    if (action == "read") {
        frame.Fields = ReadRegisterFields;
        frame.set(FieldKind::COMMAND, CMD_READ[layer]);
    } else if (action == "write") {
        frame.Fields = WriteRegisterFields;
        frame.set(FieldKind::COMMAND, CMD_WRITE[layer]);
        frame.setData(data);
    } else if (action == "broadcast") {
        frame.Fields = BroadcastWriteRegisterFields;
        frame.set(FieldKind::COMMAND, CMD_BRWRITE[0]);
        frame.setData(data);
    } else {
        throw std::invalid_argument("Unknown frame action '" + action + "'");
    }
    // A broadcast goes to no single unit. For the other actions a missing unit leaves the field
    // unset, and packing then writes nothing for it.
    if (unit && action != "broadcast") frame.set(FieldKind::UNITADDRESS, *unit);
    frame.set(FieldKind::REGISTERSTART, start);
    // For a write this must equal the size of the data; PackFrame() throws std::invalid_argument
    // if they differ.
    frame.set(FieldKind::REGISTERLENGTH, length);
    return frame;
}

Bytes IPAPIProtocol::_serialize(const Register& reg, const Value& value) const {
    auto bytes = encodeElement(reg.Type, reg.RegisterLength, value);
    if (!bytes)
        throw DatatypeError("Datatype error " + reg.Mnemonic + ": " +
                            redactValue(reg.Mnemonic, value).dump());
    return *bytes;
}

Value IPAPIProtocol::_deserialize(const Register& reg, const uint8_t* data, size_t size) const {
    auto value = decodeElement(reg.Type, reg.RegisterLength, data, size);
    if (!value)
        throw DatatypeError("Register " + reg.Mnemonic + " needs " + std::to_string(reg.RegisterLength) +
                            " bytes per element, reply holds " + std::to_string(size));
    return *value;
}

Value IPAPIProtocol::_parse_repeats(const Register& reg, const uint8_t* data, size_t size) const {
    Value elements = Value::array();
    // With 4-byte elements, 10 bytes are cut into 4, 4 and 2, and _deserialize() throws if the
    // decoder gives no value for the short one. RegisterLength must be above zero, since the loop
    // advances by it.
    for (size_t offset = 0; offset < size; offset += reg.RegisterLength)
        elements.push_back(
            _deserialize(reg, data + offset, std::min<size_t>(reg.RegisterLength, size - offset)));
    return elements;
}

Value IPAPIProtocol::_parse_registers(const std::vector<Register>& registers, const Bytes& data) const {
    Value result = Value::object();
    if (registers.empty()) return result;
    // The first register must have the lowest start, because offsets are unsigned differences from
    // it. read_group() sorts for this reason. With a base of 100, a register at 102 begins at byte
    // 2 of the data.
    const size_t base = registers.front().RegisterStart;
    for (const Register& reg : registers) {
        const size_t offset = reg.RegisterStart - base;
        const size_t span = size_t(reg.RegisterLength) * reg.Repeats;
        // A short reply is cut down to what it holds, and the pointer is held within the data. A
        // repeated register wholly beyond the end becomes an empty array.
        const size_t available = offset < data.size() ? std::min(span, data.size() - offset) : 0;
        const uint8_t* at = data.data() + std::min(offset, data.size());
        result[reg.Mnemonic] =
            reg.Repeats == 1 ? _deserialize(reg, at, available) : _parse_repeats(reg, at, available);
    }
    return result;
}

std::array<Bytes, 2> IPAPIProtocol::_compose_registers(const std::vector<Register>& registers,
                                                       const std::vector<Value>& values) const {
    // Index 0 holds the bytes of the base layer, index 1 those of the extension layer. The
    // registers must be in rising order of their starts, as the bytes are only ever appended.
    std::array<Bytes, 2> layers;
    if (registers.empty()) return layers;
    if (values.size() != registers.size()) throw DatatypeError("One value per register expected");
    const size_t base = registers.front().RegisterStart;
    for (size_t i = 0; i < registers.size(); ++i) {
        const Register& reg = registers[i];
        const Value& value = values[i];
        const size_t offset = reg.RegisterStart - base;
        // Gaps between registers are filled with zeros: after two bytes at 100, a register at 104
        // has offset 4, so two zero bytes come in between.
        if (layers[0].size() < offset) layers[0].resize(offset, 0);
        if (reg.Extension && layers[1].size() < offset) layers[1].resize(offset, 0);
        if (!value.is_array()) {
            Bytes bytes = _serialize(reg, value);
            layers[0].insert(layers[0].end(), bytes.begin(), bytes.end());
            continue;
        }
        // More elements than the register holds would be written over the registers after it.
        if (value.size() > reg.valueCount())
            throw DatatypeError("Datatype error " + reg.Mnemonic + ": " + std::to_string(value.size()) +
                                " elements for a register of " + std::to_string(reg.valueCount()));
        for (size_t j = 0; j < value.size(); ++j) {
            Bytes bytes = _serialize(reg, value[j]);
            // The first Repeats elements belong to the base layer and the others to the extension.
            // With Repeats 3 and six values, 0 to 2 go to layer 0 and 3 to 5 to layer 1.
            Bytes& layer = (reg.Extension && j >= reg.Repeats) ? layers[1] : layers[0];
            layer.insert(layer.end(), bytes.begin(), bytes.end());
        }
    }
    return layers;
}

// ---- Register operations, lower level ----

std::optional<Frame> IPAPIProtocol::read_core(uint16_t unit, uint16_t start, uint16_t length, int layer) {
    Frame frame = compose_frame("read", start, length, unit, layer);
    // Logged before packing, so the transaction id and the CRC still show as empty.
    logger().info("IPAPI: write_frame: " + frame.toString());
    write_frame(frame);
    auto reply = read_frame();
    // A refusal and an undecipherable reply look the same to the caller; a time-out or a lost
    // connection comes as an exception instead.
    if (!reply || reply->isNakReply()) return std::nullopt;
    return reply;
}

std::optional<Value> IPAPIProtocol::read_register(const Register& reg, uint16_t unit) {
    const int layers = reg.Extension ? 2 : 1;
    const size_t total = size_t(reg.RegisterLength) * reg.Repeats;
    std::vector<Frame> replies;
    for (int layer = 0; layer < layers; ++layer) {
        std::vector<std::pair<size_t, size_t>> requests;  // (start, length)
        if (total <= KVBUS_MAX_PAYLOAD) {
            requests.emplace_back(reg.RegisterStart, total);
        } else {
            // Too long for one reply, so the read is split on an element boundary. If the limit
            // were 250, then 75 elements of 4 bytes make 300: the excess of 50 is rounded up to
            // 52, and the second request takes the remaining 248.
            const size_t excess = total - KVBUS_MAX_PAYLOAD;
            const size_t first = (excess + reg.RegisterLength - 1) / reg.RegisterLength * reg.RegisterLength;
            requests.emplace_back(reg.RegisterStart, first);
            requests.emplace_back(reg.RegisterStart + first, total - first);
        }
        for (auto [start, length] : requests) {
            auto reply = read_core(unit, static_cast<uint16_t>(start), static_cast<uint16_t>(length), layer);
            // One missing part fails the whole read; a partial value is not returned.
            if (!reply) return std::nullopt;
            replies.push_back(std::move(*reply));
        }
    }
    Value values = Value::array();
    for (const Frame& reply : replies) {
        logger().info("IPAPI: recv:\n " + reply.toString());
        const Bytes& data = reply.data();
        // Replies are in request order, layer 0 before layer 1, so appending restores the element
        // order. Each can be decoded alone, since no element is split between two requests.
        for (Value& v : _parse_repeats(reg, data.data(), data.size())) values.push_back(std::move(v));
    }
    Value result = Value::object();
    // A single element is given as a plain value, several as an array.
    result[reg.Mnemonic] = values.size() == 1 ? values[0] : values;
    return result;
}

namespace {
// Writes the layers one after the other and stops at the first refusal. The base layer has then
// already been written if only the extension was refused.
bool sendWriteLayers(IPAPIProtocol& p, const Register& reg, uint16_t unit,
                     const std::array<Bytes, 2>& layers) {
    for (int layer = 0; layer < (reg.Extension ? 2 : 1); ++layer) {
        Frame frame = p.compose_frame("write", reg.RegisterStart, static_cast<uint16_t>(layers[layer].size()),
                                      unit, layer, layers[layer]);
        logger().info("IPAPI: write_frame: " + frame.toString());
        p.write_frame(frame);
        auto reply = p.read_frame();
        if (!reply || reply->isNakReply()) return false;
    }
    return true;
}

std::array<Bytes, 2> composeOrWarn(const IPAPIProtocol& p, const Register& reg, const Value& value) {
    try {
        return p._compose_registers({reg}, {value});
    } catch (const DatatypeError&) {
        logger().warning("Datatype error " + reg.Mnemonic + ": " + redactValue(reg.Mnemonic, value).dump());
        throw;
    }
}
}  // namespace

// Needs an open connection and throws on failure; writeRegister() is the form that connects and
// reports a result.
bool IPAPIProtocol::write_register(const Register& reg, uint16_t unit, const Value& value) {
    return sendWriteLayers(*this, reg, unit, composeOrWarn(*this, reg, value));
}

std::optional<Value> IPAPIProtocol::read_group(const std::string& group_name, uint16_t unit) {
    std::vector<Register> registers;
    for (const Register* reg : RegisterHelper::groupRegisters(group_name)) registers.push_back(*reg);
    if (registers.empty()) {
        logger().debug("No registers found which belong to the " + group_name + " group");
        return std::nullopt;
    }
    // _parse_registers() measures offsets from the first register, and the span below relies on
    // the last one having the highest start.
    std::sort(registers.begin(), registers.end(),
              [](const Register& a, const Register& b) { return a.RegisterStart < b.RegisterStart; });
    const size_t start = registers.front().RegisterStart;
    // The span includes any gaps. From a first start of 100 to a last register at 110 with three
    // elements of 2 bytes, the end is 116 and 16 bytes are requested.
    const size_t end =
        registers.back().RegisterStart + size_t(registers.back().RegisterLength) * registers.back().Repeats;
    const bool extension =
        std::any_of(registers.begin(), registers.end(), [](const Register& r) { return r.Extension; });

    Value result;
    for (int layer = 0; layer < (extension ? 2 : 1); ++layer) {
        Frame frame = compose_frame("read", static_cast<uint16_t>(start), static_cast<uint16_t>(end - start),
                                    unit, layer);
        logger().info("IPAPI: write_frame: " + frame.toString());
        std::optional<Frame> reply;
        try {
            write_frame(frame);
            reply = read_frame();
        } catch (const SocketTimeout&) {
            logger().warning("Timeout occured while reading group " + group_name + " on " + ip);
            return std::nullopt;
        } catch (const SocketError&) {
            logger().warning("Error occured while reading group " + group_name + " on " + ip);
            return std::nullopt;
        }
        if (!reply || reply->isNakReply()) {
            logger().debug("Response is empty or NAK received");
            return std::nullopt;
        }
        Value parsed = _parse_registers(registers, reply->data());
        if (layer == 0) {
            result = std::move(parsed);
            continue;
        }
        // The second reply covers the same span, but only registers with an extension take values
        // from it. Their elements go behind those of layer 0, matching the split made by
        // _compose_registers().
        for (const Register& reg : registers)
            if (reg.Extension)
                for (const Value& element : parsed[reg.Mnemonic]) result[reg.Mnemonic].push_back(element);
    }
    return result;
}

void IPAPIProtocol::write_group(const std::vector<Register>&, const std::string& group, uint16_t,
                                const Value&) {
    throw std::logic_error("Writing the group " + group + " is not implemented for IPAPI");
}

// ---- Register operations for the communicator ----

IPAPIResult IPAPIProtocol::readRegister(const Register& reg, uint16_t unit) {
    try {
        // Inside the try block, so a refused connection is reported like any other failure. The
        // connection has been given back before the handler runs.
        ReuseOrOpen connection(*this);
        auto result = read_register(reg, unit);
        return result ? IPAPIResult::ok(std::move(*result)) : IPAPIResult::failed();
    } catch (const std::exception& e) {
        logger().warning("Error occured reading " + reg.Mnemonic + " of " + ip + " unit " +
                         std::to_string(unit) + ": " + e.what());
        return IPAPIResult::failed();
    }
}

IPAPIResult IPAPIProtocol::writeRegister(const Register& reg, uint16_t unit, const Value& value) {
    try {
        // Encoded before connecting, so that a value the register cannot carry costs no traffic.
        auto layers = composeOrWarn(*this, reg, value);
        ReuseOrOpen connection(*this);
        // The result tells the two cases apart: refused means that a reply was a NAK or
        // undecipherable, failed that an exception cut the operation short.
        return sendWriteLayers(*this, reg, unit, layers) ? IPAPIResult::ok(true) : IPAPIResult::refused();
    } catch (const std::exception& e) {
        logger().warning("Error occured writing " + reg.Mnemonic + " of " + ip + " unit " +
                         std::to_string(unit) + ": " + e.what());
        return IPAPIResult::failed();
    }
}

IPAPIResult IPAPIProtocol::readGroup(const std::vector<Register>&, const std::string& group, uint16_t unit) {
    try {
        ReuseOrOpen connection(*this);
        // The registers are looked up again by the group name; the list passed in is not used.
        auto result = read_group(group, unit);
        return result ? IPAPIResult::ok(std::move(*result)) : IPAPIResult::failed();
    } catch (const std::exception& e) {
        logger().warning("Error occured reading group " + group + " of " + ip + " unit " +
                         std::to_string(unit) + ": " + e.what());
        return IPAPIResult::failed();
    }
}

IPAPIResult IPAPIProtocol::setUnitAddress(const Value& hardwareId, uint16_t address) {
    Frame frame;
    frame.set(FieldKind::COMMAND, CMD_SETADDRESS);
    frame.Fields = SetAddressFields;
    // A malformed text is noticed only when write_frame() packs the frame. The
    // std::invalid_argument it throws is not caught below and reaches the caller.
    frame.setHardwareId(hardwareIdText(hardwareId));
    frame.set(FieldKind::UNITADDRESS, address);

    std::optional<Frame> reply;
    {
        ReuseOrOpen connection(*this);  // a refused connection propagates
        try {
            logger().info("IPAPI: write_frame: " + frame.toString());
            write_frame(frame);
            reply = read_frame();
        } catch (const SocketTimeout&) {
            // Units may take the new address without answering under the old one.
            return IPAPIResult::ok(true);
        } catch (const SocketError&) {
            // Passed on, so that a lost connection is not taken for an unreadable answer by the
            // handler below and reported as a refusal.
            throw;
        } catch (const std::runtime_error& e) {
            // An answer that is no readable frame counts like a missing one.
            logger().debug(std::string("Set address reply from ") + ip + ": " + e.what());
        }
    }
    // Reached with no reply after an undecipherable message or an answer that could not be read,
    // both of which count as refused, unlike the time-out above.
    if (!reply || reply->isNakReply()) {
        logger().debug("KVBUS error");
        return IPAPIResult::refused();
    }
    return IPAPIResult::ok(true);
}

}  // namespace hlapi
