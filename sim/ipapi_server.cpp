/*
 * Runs a TCP listener whose accept thread gives each connection a thread of its own. That thread
 * cuts request messages out of the byte stream, deciphers and records them, takes a copy of the
 * master's fault switches, lets the ring work out the reply frames and sends them, spoiled where a
 * switch asks for it. Faults that decide what is answered act while the reply is worked out,
 * faults on the bytes act while it is sent. The connection list and its descriptors are shared
 * between the threads under one mutex, while a stop flag and a wake pipe end the loops. A thread
 * only marks its connection as done; joining it is left to the accept loop or to the stop.
 */
#include "sim/ipapi_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "hlapi/clock.h"
#include "hlapi/log.h"
#include "sim/ipapi_codec.h"

namespace kvst::sim {

namespace {

// Longest read that is answered: a request for exactly 4096 bytes passes, one for 4097 gets a NAK.
constexpr uint16_t MAX_READ_LENGTH = 4096;

// Bytes as spaced hex pairs for the log, 0x4B giving "4B". At most max bytes are shown: 48 bytes
// give 143 characters, and a 49th only adds " ...".
std::string hex(const Bytes& b, size_t max = 48) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < b.size() && i < max; ++i) {
        if (i) out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    if (b.size() > max) out += " ...";
    return out;
}

// Builds the refusal of a request by echoing what identifies it: hardware id and new address for
// SETADDRESS, unit and transaction for the rest. Missing fields become 0, so it also works for a
// message that could not be deciphered; with command 0 the frame carries READ and five zero bytes
// in the middle.
Bytes nakFor(const ReceivedFrame& r) {
    using namespace ipapi;
    Bytes mid;
    if (r.command == SETADDRESS) {
        auto id = parseHardwareId(r.hardwareId).value_or(std::array<uint16_t, 3>{});
        mid = hardwareIdBytes(id);
        putU16(mid, r.newAddress.value_or(0));
    } else {
        putU16(mid, r.unit.value_or(0));
        putU16(mid, r.transaction.value_or(0));
    }
    mid.push_back(0);  // reserved
    return frame(NAK, r.command ? r.command : READ, mid);
}

}  // namespace

IpapiServer::IpapiServer(Master& master) : master_(master) {}

// The threads hold a pointer to this object, so they must be joined before its members go.
IpapiServer::~IpapiServer() {
    stop();
}

// Port 0 lets the system choose a free port, which is why the result is read back from the socket
// instead of taken from the argument.
uint16_t IpapiServer::start(uint16_t port) {
    const std::string& address = master_.address();
    bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr);
        len = sizeof(sockaddr_in6);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &sa->sin_addr);
        len = sizeof(sockaddr_in);
    }
    std::string where = address + ":" + std::to_string(port);
    listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("IPAPI socket for " + where + ": " + std::strerror(errno));
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 64) != 0) {
        // The text is taken before close(), which may change errno.
        std::string err = std::strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        throw std::runtime_error("IPAPI cannot listen on " + where + ": " + err);
    }
    len = sizeof ss;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("IPAPI wake pipe: " + std::string(std::strerror(errno)));
    // Cleared before the thread starts, because the accept loop ends as soon as it sees the flag
    // set.
    stopping_ = false;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    hlapi::logger().info("sim " + master_.scenario().name + ": IPAPI listening on " + address + ":" +
                         std::to_string(port_));
    return port_;
}

// The order matters: the accept thread is joined first so that no connection can be added, then
// the sockets are shut down to wake threads blocked in recv or send, then those threads are
// joined, and the pipe they poll is closed last. A second call, or one without a listener, returns
// at once.
void IpapiServer::stop() {
    if (listenFd_ < 0) return;
    stopping_ = true;
    char c = 1;
    // Nobody reads this byte, so the pipe stays readable and wakes every thread that polls it, not
    // just the first.
    [[maybe_unused]] auto w = ::write(wakePipe_[1], &c, 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        // The lock keeps abort() from closing a descriptor between the test and the shutdown.
        std::lock_guard lock(connectionsMutex_);
        for (auto& c : connections_)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    reap(true);
    ::close(listenFd_);
    listenFd_ = -1;
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    wakePipe_[0] = wakePipe_[1] = -1;
}

// Joins and closes the connections that are done, or all of them when stopping.
void IpapiServer::reap(bool all) {
    // Entries are moved out under the lock and joined without it: a thread that is ending takes
    // the same mutex, so joining under the lock would deadlock. Moving the unique_ptr leaves the
    // Connection at its address, which its thread still uses.
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->thread.joinable()) c->thread.join();
        if (c->fd >= 0) ::close(c->fd);
    }
}

void IpapiServer::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // The timeout makes the loop come round at least every 200 ms, so ended connections are
        // reaped even when no new one arrives.
        int n = ::poll(fds, 2, 200);
        reap(false);
        if (n <= 0 || stopping_) continue;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Without Nagle's delay small replies leave at once, and the first piece of a split magic
        // is not kept back to be joined with the second.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!master_.ipapiEnabled()) {
            // IPAPI switched off (iaenab 0): the connection is taken and dropped at once.
            ::close(fd);
            continue;
        }
        // Recorded with every frame of this connection, so that frames can be told apart by
        // connection. Connections dropped above get no number.
        size_t number = master_.noteConnection();
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        Connection* raw = conn.get();
        // Held until the thread object is stored: the new thread needs this mutex to mark itself
        // done, so it cannot appear finished before there is something to join.
        std::lock_guard lock(connectionsMutex_);
        connections_.push_back(std::move(conn));
        raw->thread = std::thread([this, raw, number] {
            try {
                serve(*raw, number);
            } catch (const std::exception& e) {
                hlapi::logger().error("sim " + master_.scenario().name +
                                      ": IPAPI connection failed: " + e.what());
            }
            // Let the peer see the end at once; the descriptor is closed when the thread is reaped.
            {
                std::lock_guard lock(connectionsMutex_);
                if (raw->fd >= 0) ::shutdown(raw->fd, SHUT_RDWR);
                raw->done = true;
            }
            master_.noteConnectionEnded();
        });
    }
}

// send() may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed peer into an error return, where SIGPIPE would end the process.
bool IpapiServer::sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool IpapiServer::sendReplies(int fd, const std::vector<Bytes>& replyFrames, const IpapiFaults& f) {
    // The key fault is not in this list because the burst below can apply it by itself. With a
    // byte-level fault each reply is sent separately, so closeMidMessage cuts the first message
    // and the others are never sent.
    const bool byteFaults = f.garbageReply || f.truncatedFrame || f.shortLength || f.overLength ||
                            f.garbageBeforeMagic || f.splitMagic || f.closeMidMessage;
    if (byteFaults || replyFrames.size() < 2) {
        for (const auto& r : replyFrames)
            if (!sendReply(fd, r, f)) return false;
        return true;
    }
    // The answers of many units to one broadcast leave together, as one burst.
    Bytes all;
    for (const auto& r : replyFrames) {
        const Bytes message = ipapi::buildMessage(f.wrongKey ? f.wrongKeyValue : master_.key(), r);
        all.insert(all.end(), message.begin(), message.end());
    }
    return sendAll(fd, all.data(), all.size());
}

// Applies the faults from the inside out: frame, envelope, noise in front, then the way of
// sending. The length bytes are patched at fixed offsets 4 and 5, so this must happen before noise
// moves the message.
bool IpapiServer::sendReply(int fd, const Bytes& replyFrame, const IpapiFaults& f) {
    if (f.garbageReply) {
        return sendAll(fd, reinterpret_cast<const uint8_t*>(f.garbageBytes.data()), f.garbageBytes.size());
    }
    Bytes frameBytes = replyFrame;
    // Cut before the envelope is built, so key prefix and checksum still fit and only the frame is
    // bad.
    if (f.truncatedFrame && frameBytes.size() > 4) frameBytes.resize(4);
    Bytes message = ipapi::buildMessage(f.wrongKey ? f.wrongKeyValue : master_.key(), frameBytes);
    if (f.shortLength) {
        // Six bytes of magic and length, then six bytes of block, so the length field agrees with
        // what is sent.
        message.resize(6 + 6);
        message[4] = 0;
        message[5] = 6;
    } else if (f.overLength) {
        // A message of 30 bytes has a block of 24, so the field says 88 (0x00 0x58) and the
        // receiver waits for 64 bytes that never come.
        size_t n = message.size() - 6 + 64;
        message[4] = static_cast<uint8_t>(n >> 8);
        message[5] = static_cast<uint8_t>(n & 0xFF);
    }
    size_t prefix = 0;
    if (f.garbageBeforeMagic) {
        message.insert(message.begin(), f.garbageBytes.begin(), f.garbageBytes.end());
        prefix = f.garbageBytes.size();
    }
    if (f.splitMagic) {
        // Noise so that "KA" ends one 6-byte piece of the stream and "PI" starts the next.
        size_t pad = (4 + 6 - prefix % 6) % 6;
        message.insert(message.begin(), pad, 0xEE);
    }
    if (f.closeMidMessage) {
        // Half of everything, noise included; the false result makes the caller close, whether or
        // not the send worked.
        sendAll(fd, message.data(), message.size() / 2);
        return false;
    }
    if (f.splitMagic) {
        static constexpr char MAGIC[] = "KAPI";
        // Searched for, since garbage and pad have moved it; the cut then falls two bytes in,
        // between "KA" and "PI".
        auto at = std::search(message.begin(), message.end(), MAGIC, MAGIC + 4) - message.begin();
        if (!sendAll(fd, message.data(), at + 2)) return false;
        // A real pause, so that the two pieces travel as separate TCP segments.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sendAll(fd, message.data() + at + 2, message.size() - at - 2);
    }
    return sendAll(fd, message.data(), message.size());
}

// True for addressed and broadcast blocks of the exact length. Callers read the block index from
// the first two data bytes only after this test; the CRC is not part of it.
bool IpapiServer::isFirmwareBlock(const ReceivedFrame& r) {
    return r.frameOk && (r.command == ipapi::WRITE || r.command == ipapi::BRWRITE) &&
           r.start == FIRMWARE_BLOCK_START && r.data.size() == FIRMWARE_BLOCK_LENGTH;
}

void IpapiServer::abort(Connection& connection) {
    // A reset rather than an orderly close: the peer's next sends fail at once.
    std::lock_guard lock(connectionsMutex_);
    // Linger switched on with a time of zero makes close() discard unsent data and send a reset.
    linger hard{1, 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(connection.fd);
    // Marks the descriptor as gone, so that neither the end of the thread, stop() nor reap()
    // touches a number the system may have given to another socket.
    connection.fd = -1;
}

// Serves one connection until the peer closes, a send fails, a fault ends it or the server stops.
// Requests are answered strictly one after another, so a held or delayed answer also delays those
// behind it.
void IpapiServer::serve(Connection& connection, size_t number) {
    ipapi::MessageAssembler assembler;
    const std::string& name = master_.scenario().name;
    uint8_t buf[4096];
    while (!stopping_) {
        pollfd fds[2] = {{connection.fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, 500);
        if (n < 0 && errno != EINTR) return;
        // On a wake-up by the pipe alone the loop goes back to test stopping_. POLLHUP and POLLERR
        // go on to recv(), which then reports the end of the connection.
        if (n <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::recv(connection.fd, buf, sizeof buf, 0);
        if (got <= 0) return;
        assembler.feed(buf, static_cast<size_t>(got));
        // One recv() may bring several messages or just a part of one; the assembler keeps the
        // rest for the next round.
        while (auto message = assembler.next()) {
            ReceivedFrame rec;
            rec.connection = number;
            rec.message = *message;
            // The block starts after 4 bytes of magic and 2 of length.
            auto plain = ipapi::openBlock(master_.key(), Bytes(message->begin() + 6, message->end()));
            if (plain) {
                rec.envelopeOk = true;
                rec.frame = *plain;
                ipapi::parseRequest(rec.frame, rec);
            }
            master_.recordFrame(rec);
            // Taken once per message, also for one that failed to decipher, because the fault
            // window counts requests received.
            IpapiFaults faults = master_.takeIpapiFaults();
            // The index is little-endian: data bytes 0x2C 0x01 mean block 300. Testing this before
            // answer() is what keeps the block from being stored.
            if (faults.closeAtFirmwareBlock >= 0 && isFirmwareBlock(rec) &&
                (rec.data[0] | (rec.data[1] << 8)) == faults.closeAtFirmwareBlock) {
                hlapi::logger().info("sim " + name + ": connection reset at firmware block " +
                                     std::to_string(faults.closeAtFirmwareBlock));
                abort(connection);
                return;
            }
            // The hold comes before the latency, so a released answer still waits its nominal
            // delay. Both give up when the server stops.
            if (!master_.answerHold().awaitRelease(rec, stopping_)) return;
            if (faults.latency > 0 && !hlapi::sysclock().sleepUnless(faults.latency, stopping_)) return;
            if (isFirmwareBlock(rec) && rec.envelopeOk && rec.crcOk) {
                const int index = rec.data[0] | (rec.data[1] << 8);
                // Leaving here skips answer(), so the block is neither stored nor acknowledged,
                // and silence wins over the NAK switch below.
                if (faults.silentFromFirmwareBlock >= 0 && index >= faults.silentFromFirmwareBlock) continue;
                if (faults.nakFirmwareBlocks) {
                    if (rec.command == ipapi::WRITE && !sendReply(connection.fd, nakFor(rec), faults)) return;
                    continue;
                }
            }
            std::vector<Bytes> replies;
            // Asked beforehand so that the hex text is not built for a message nobody logs.
            bool logging = hlapi::logger().isEnabledFor(hlapi::LogLevel::Info);
            if (!rec.envelopeOk) {
                // Under another key the client cannot read this; it sees a failed envelope.
                replies.push_back(nakFor(rec));
                if (logging)
                    hlapi::logger().info("sim " + name + ": IPAPI message fails the key or checksum test: " +
                                         hex(rec.message));
            } else {
                replies = answer(rec, faults);
                if (logging)
                    hlapi::logger().info("sim " + name + ": IPAPI " + hex(rec.frame) + " -> " +
                                         std::to_string(replies.size()) + " frame(s)" +
                                         (replies.empty() ? "" : " " + hex(replies.front())));
            }
            // Tested after answer(), so a write has taken effect and only its reply is missing. It
            // also skips closeAfterReply, which keeps the connection open.
            if (faults.noReply) continue;
            while (rec.command == ipapi::BRSCAN && master_.scanRepliesHeld() && !stopping_)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!sendReplies(connection.fd, replies, faults)) return;
            if (faults.closeAfterReply) return;
        }
    }
}

// Common part of the two broadcasts that units answer: the unit's address first, then whatever
// payload returns for that unit. The result is empty when every unit is restarting.
std::vector<Bytes> IpapiServer::everyUnitAnswers(uint8_t command,
                                                 const std::function<Bytes(const UnitState&)>& payload) {
    // One ACK per unit, in ring order; a unit in the middle of a restart stays silent.
    std::vector<Bytes> out;
    for (UnitState* ringUnit : master_.ringUnits()) {
        UnitState& u = *ringUnit;
        if (master_.restarting(u)) continue;
        Bytes mid;
        ipapi::putU16(mid, u.address());
        Bytes rest = payload(u);
        mid.insert(mid.end(), rest.begin(), rest.end());
        out.push_back(ipapi::frame(ipapi::ACK, command, mid));
    }
    return out;
}

// Decides the reply and carries out the request on the ring. An empty result means silence, which
// a client sees as a timeout, unlike a NAK.
std::vector<Bytes> IpapiServer::answer(const ReceivedFrame& r, const IpapiFaults& f) {
    using namespace ipapi;
    // Comes before the restart test, so a damaged frame is refused even while the host restarts.
    // The fields dereferenced further down rely on frameOk.
    if (!r.frameOk || !r.crcOk) return {nakFor(r)};
    if (master_.hostRestarting()) return {};
    switch (r.command) {
        case BRSCAN:
            if (f.noScanReply) return {};
            if (f.nakBroadcastScan) return {frame(NAK, BRSCAN, {})};
            return everyUnitAnswers(
                BRSCAN, [](const UnitState& u) { return hardwareIdBytes(u.hardwareIdNumbers()); });
        case BRSTATUS:
            return everyUnitAnswers(BRSTATUS, [](const UnitState& u) {
                Bytes status = u.bytes(0, 300, 1);  // ssstat, then five bytes the system ignores
                status.resize(6, 0);
                return status;
            });
        case BRWRITE:
        case BRWRITE_EXT:
            // Broadcast writes get no answer, so the result of writeBytes is not looked at and one
            // unit's refusal does not stop the others.
            for (UnitState* ringUnit : master_.ringUnits()) {
                UnitState& u = *ringUnit;
                if (!master_.restarting(u))
                    master_.writeBytes(u, r.command == BRWRITE_EXT ? 1 : 0, *r.start, r.data, false);
            }
            return {};
        case DISPLAYON:
        case DISPLAYOFF:
            return {};
        case SETADDRESS: {
            // Refused before the change, so the address stays as it was; noReplyToSetAddress is
            // tested after it, so there the address is new although no answer comes.
            if (f.nakEverything) return {nakFor(r)};
            if (!master_.setAddressByHardwareId(r.hardwareId, *r.newAddress)) return {nakFor(r)};
            if (f.noReplyToSetAddress) return {};
            Bytes mid = hardwareIdBytes(*parseHardwareId(r.hardwareId));
            putU16(mid, *r.newAddress);
            return {frame(ACK, SETADDRESS, mid)};
        }
        default:
            break;
    }
    // Addressed reads and writes.
    UnitState* unit = master_.unitForAddress(*r.unit);
    // An address nobody has gets a NAK, while a restarting unit stays silent, even with
    // nakEverything on.
    if (!unit) return {nakFor(r)};
    if (master_.restarting(*unit)) return {};
    if (f.nakEverything) return {nakFor(r)};
    int layer = (r.command == READ_EXT || r.command == WRITE_EXT) ? 1 : 0;
    Bytes mid;
    putU16(mid, *r.unit);
    putU16(mid, *r.transaction);
    if (r.command == READ || r.command == READ_EXT) {
        // The reply must fit the 16-bit length of a message; no unit answers more than this.
        if (*r.length > MAX_READ_LENGTH || (f.maxReadLength != 0 && *r.length > f.maxReadLength))
            return {nakFor(r)};
        // No value means the range cannot be read, which becomes a NAK. Otherwise the reply
        // repeats start and length ahead of the data.
        auto data = master_.readBytes(*unit, layer, *r.start, *r.length);
        if (!data) return {nakFor(r)};
        putU16(mid, *r.start);
        putU16(mid, *r.length);
        mid.insert(mid.end(), data->begin(), data->end());
        return {frame(ACK, r.command, mid)};
    }
    // The result is the reason of a refusal as text; empty means the write was accepted. The
    // silent cases below come after it, so their data has already been handed to the unit.
    auto refusal = master_.writeBytes(*unit, layer, *r.start, r.data, true);
    if (!refusal.empty()) {
        hlapi::logger().info("sim " + master_.scenario().name + ": write refused: " + refusal);
        return {nakFor(r)};
    }
    bool firmwareBlock = *r.start == FIRMWARE_BLOCK_START || *r.start == FIRMWARE_HEADER_START;
    // The header is never answered; a zPDU does not acknowledge firmware blocks either.
    if (*r.start == FIRMWARE_HEADER_START || (firmwareBlock && unit->kind() == "zpdu")) return {};
    return {frame(ACK, r.command, mid)};
}

}  // namespace kvst::sim
