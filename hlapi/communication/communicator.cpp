/*
 * Carries out reads, writes, ring scans, addressing and reboots over two interchangeable
 * protocols. An operation walks protocol_order, skips or counts protocols without a client, turns
 * the client's reply into an AttemptResult or ScanAttempt and stops at the first success. Failures
 * are counted per protocol in consecutiveFails, and too many in a row move that protocol back in
 * protocol_order, which later operations then follow. When no protocol succeeds, noCommunicators()
 * drops clients that lost their connection and returns an empty result; only reinitProtocols()
 * builds them again.
 */
#include "hlapi/communication/communicator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <unordered_map>

#include "hlapi/communication/connection_params.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "hlapi/ordered_json.h"
#include "hlapi/text.h"

namespace hlapi {

using Attempt = Communicator::Attempt;
using AttemptResult = Communicator::AttemptResult;

namespace {

constexpr const char* WEBAPI = "WEBAPI";
constexpr const char* IPAPI = "IPAPI";
constexpr unsigned GATEWAY_FIRMWARE = 18263;  // 0x4757, "GW"
// The three defaults apply when there is no ConfigProvider; otherwise they are passed to it along
// with the key.
constexpr int DEFAULT_DOWNSHIFT_TRIES = 5;
constexpr double DEFAULT_SCAN_TIMEOUT = 12;
constexpr int DEFAULT_SCAN_EARLY_END = 1;

// A time-out is kept apart from other failures because settle() does not count it towards a change
// of the protocol order.
AttemptResult fromWeb(const WebApiResult& r) {
    if (r.timedOut()) return {Attempt::Timeout, Value()};
    if (r.noValue()) return {Attempt::Failed, Value()};
    return {Attempt::Ok, r.value};
}

AttemptResult fromIp(const IPAPIResult& r) {
    if (r.isFailed()) return {Attempt::Failed, Value()};
    return {Attempt::Ok, r.value};
}

// The record a unit uses: the device kind's replacement when it has one, else the table row.
const Register* recordFor(const std::string& mnemonic, const RegisterOverrides* overrides) {
    if (overrides) {
        auto it = overrides->find(mnemonic);
        if (it != overrides->end()) return &it->second;
    }
    return RegisterHelper::registerLookup(mnemonic);
}

// The group's rows with the kind's replacements, in start order.
std::vector<Register> groupRecords(const std::string& group, const RegisterOverrides* overrides) {
    std::vector<Register> rows;
    for (const Register* row : RegisterHelper::groupRegisters(group))
        rows.push_back(*recordFor(row->Mnemonic, overrides));
    // A replacement may start elsewhere than the row it stands for: with rows at 10, 20 and 30 and
    // the first replaced by one at 25, the order becomes 20, 25, 30. Rows with equal starts keep
    // the group's order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Register& a, const Register& b) { return a.RegisterStart < b.RegisterStart; });
    return rows;
}

// A hardware id reaches a URL path; anything but its digits and dashes is escaped so that a
// strange id from a scan reply cannot change which resource is asked.
std::string pathSegment(const std::string& text) {
    std::string out;
    // The bytes are taken as unsigned char because std::isalnum is undefined for negative values,
    // which plain char may hold above 0x7F.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            appendPercentEscape(out, c);
        }
    }
    return out;
}

// The integer text of a reply field; fields reached through an index of the reply.
std::optional<long> integerField(const std::unordered_map<std::string_view, const Value*>& fields,
                                 const std::string& name) {
    const auto it = fields.find(name);
    if (it == fields.end() || !it->second->is_string()) return std::nullopt;
    const std::string& text = it->second->get_ref<const std::string&>();
    try {
        size_t used = 0;
        const long v = std::stol(text, &used);
        // std::stol stops quietly at the first character that is no digit: "12a" gives 12 with
        // used at 2 of 3, and is refused here. An empty text or a number too large for long throws
        // instead and ends in the same empty result.
        if (used != text.size()) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Seconds as the settings hold them: 12, or 2.5.
std::string secondsText(double s) {
    return s == std::floor(s) ? std::to_string(static_cast<long long>(s)) : Value(s).dump();
}

std::string redactedText(const Value& v) {
    return redactSecrets(v).dump();
}

}  // namespace

Communicator::Communicator(const ConfigProvider* config_, std::string ip_, Value connection_params_,
                           std::vector<std::string> protocol_order_)
    : config(config_),
      ip(std::move(ip_)),
      connection_params(std::move(connection_params_)),
      protocol_order(protocol_order_.empty() ? ConfigProvider::DEFAULT_PROTOCOL_ORDER
                                             : std::move(protocol_order_)) {
    consecutiveFails = {{IPAPI, 0}, {WEBAPI, 0}};
    // With null parameters no client is made, and a read or write falls straight through to
    // noCommunicators().
    if (!connection_params.is_null()) setupProtocols();
}

// Defined here, where both protocol classes are complete types, as the unique_ptr members need
// that to delete them.
Communicator::~Communicator() = default;

// A protocol gets a client only if protocol_order lists it and the connection parameters use it.
// The failure counts start again at 0, but protocol_order stays as earlier downshifts left it.
void Communicator::setupProtocols() {
    consecutiveFails = {{IPAPI, 0}, {WEBAPI, 0}};
    logger().debug("Setting up protocols for " + ip);
    const ConnectionParams params = ConnectionParams::read(connection_params);
    auto wanted = [&](const std::string& name) {
        return std::find(protocol_order.begin(), protocol_order.end(), name) != protocol_order.end() &&
               params.uses(name);
    };
    setupFailures_.clear();
    if (wanted(WEBAPI)) {
        webapi_ = std::make_unique<WEBAPIProtocol>(config, ip, params);
        // A client without a connection is not kept, so hasClient() is false for it; its reason
        // survives in setupFailures_.
        if (!webapi_->conn) {
            setupFailures_.emplace_back(WEBAPI, webapi_->failure);
            webapi_.reset();
        }
    }
    if (wanted(IPAPI)) {
        ipapi_ = std::make_unique<IPAPIProtocol>(config, ip, params);
        if (!ipapi_->conn) {
            setupFailures_.emplace_back(IPAPI, ipapi_->failure);
            ipapi_.reset();
        }
    }
}

// The old clients are destroyed before new ones are built, so pointers handed out by getProtocol()
// are invalid after this call.
void Communicator::reinitProtocols() {
    webapi_.reset();
    ipapi_.reset();
    if (!connection_params.is_null()) setupProtocols();
}

// The pointer in the result is borrowed: this object keeps ownership, and reinitProtocols() or
// noCommunicators() may destroy the client. std::monostate stands for an unknown name or a
// protocol without a client.
ProtocolClient Communicator::getProtocol(const std::string& name) const {
    if (name == WEBAPI && webapi_) return webapi_.get();
    if (name == IPAPI && ipapi_) return ipapi_.get();
    return std::monostate{};
}

bool Communicator::hasClient(const std::string& protocol) const {
    return (protocol == WEBAPI && webapi_) || (protocol == IPAPI && ipapi_);
}

int Communicator::downshiftTries() const {
    return config ? config->getInt("downshift_tries", DEFAULT_DOWNSHIFT_TRIES) : DEFAULT_DOWNSHIFT_TRIES;
}

double Communicator::scanTimeout() const {
    return config ? config->getReal("scan_timeout", DEFAULT_SCAN_TIMEOUT) : DEFAULT_SCAN_TIMEOUT;
}

bool Communicator::scanEarlyEnd() const {
    try {
        return (config ? config->getInt("scan_early_end", DEFAULT_SCAN_EARLY_END) : DEFAULT_SCAN_EARLY_END) !=
               0;
    } catch (const std::exception&) {
        return DEFAULT_SCAN_EARLY_END != 0;  // a store that does not know the key
    }
}

// Moves the protocol back by one place only. A protocol that is last or not listed stays where it
// is, so with a single protocol this does nothing.
void Communicator::protocolOrderDownShift(const std::string& protocol) {
    auto it = std::find(protocol_order.begin(), protocol_order.end(), protocol);
    if (it == protocol_order.end() || it + 1 == protocol_order.end()) return;
    std::iter_swap(it, it + 1);
    logger().debug("Decreasing " + protocol + " priority in protocol order for " + ip);
}

void Communicator::countFailure(const std::string& protocol) {
    // The comparison is strict: with 5 tries the sixth failure in a row causes the shift. The
    // shift does not clear the count.
    if (++consecutiveFails[protocol] > downshiftTries()) protocolOrderDownShift(protocol);
}

bool Communicator::mayRead(const Register& reg, const std::string& protocol) {
    return RegisterHelper::scopeAllows(reg.Read, protocol);
}

// A register can name the protocol in its Write scope and still be barred by a WriteAccess of "-",
// so both are asked.
bool Communicator::mayWrite(const Register& reg, const std::string& protocol) {
    return RegisterHelper::scopeAllows(reg.Write, protocol) && reg.WriteAccess != "-";
}

// Stricter than hasClient(): a client object can still exist after its connection is gone, and
// then it does not count here.
bool Communicator::hasProtocol() const {
    return (webapi_ && webapi_->conn) || (ipapi_ && ipapi_->conn);
}

// The names come in a fixed order, WEBAPI first, which says nothing about the current priority in
// protocol_order.
std::vector<std::string> Communicator::whichProtocols() const {
    std::vector<std::string> names;
    if (webapi_ && webapi_->conn) names.push_back(WEBAPI);
    if (ipapi_ && ipapi_->conn) names.push_back(IPAPI);
    return names;
}

// The common end of an operation that no protocol could carry out. Clients whose connection has
// gone are removed here, so that later calls skip them. The empty result differs from
// CommResult::refused(), which read() and write() use when the request itself is unacceptable.
CommResult Communicator::noCommunicators(const std::string& action, const Value& data) {
    for (const auto& protocol : protocol_order) {
        const bool disabled = (protocol == WEBAPI && webapi_ && !webapi_->conn) ||
                              (protocol == IPAPI && ipapi_ && !ipapi_->conn);
        if (!disabled) continue;
        logger().debug("-> Disabled protocol " + protocol + " for " + ip);
        if (protocol == WEBAPI) webapi_.reset();
        if (protocol == IPAPI) ipapi_.reset();
    }
    logger().debug("-> No protocols available for " + action + " @ " + ip + " data = " + redactedText(data));
    return CommResult::none();
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

bool Communicator::settle(const std::string& protocol, const AttemptResult& attempt, bool logFail) {
    // True tells the caller to stop and return the value, false to go on with the next protocol. A
    // time-out leaves the failure count alone, while Failed raises it and may reorder
    // protocol_order.
    switch (attempt.kind) {
        case Attempt::Ok:
            // The text of a whole group is made only for a log that shows it.
            if (logger().isEnabledFor(LogLevel::Debug))
                logger().debug("-> Success, result = " + redactedText(attempt.value));
            countSuccess(protocol);
            return true;
        case Attempt::Timeout:
            logger().debug("TIMEOUT, trying next protocol");
            return false;
        case Attempt::Failed:
            if (logFail) logger().debug("-> Fail, trying next protocol");
            countFailure(protocol);
            return false;
    }
    return false;
}

// An unknown mnemonic is refused at once, because all protocols share one register table and the
// next could not know it either. A register that this protocol may not read only passes the turn
// on. Any kind other than "single" is treated as a group.
CommResult Communicator::read(const std::string& name, const std::string& kind, int unit,
                              const RegisterOverrides* overrides) {
    // Iterates over a copy because settle() can reorder protocol_order. With {IPAPI, WEBAPI}, a
    // downshift of IPAPI during the first round would put it second, and the loop would try it
    // again and miss WEBAPI.
    const auto order = protocol_order;
    // The IPAPI calls take 16-bit unit addresses, so unit has to lie within 0 to 65535; 65536
    // would become 0.
    const auto u = static_cast<uint16_t>(unit);
    for (const auto& protocol : order) {
        if (!hasClient(protocol)) continue;
        logger().debug("Read " + kind + " " + name + " @ " + ip + " unit " + std::to_string(unit) + " with " +
                       protocol);
        AttemptResult attempt;
        if (kind == "single") {
            const Register* reg = recordFor(name, overrides);
            if (!reg) {
                logger().debug("-> Invalid Mnemonic");
                return CommResult::refused();
            }
            if (!mayRead(*reg, protocol)) {
                logger().debug("-> Not readable by " + protocol + " not in " + reg->Read);
            } else if (protocol == WEBAPI) {
                attempt = fromWeb(webapi_->readRegister(*reg, unit));
            } else {
                attempt = fromIp(ipapi_->readRegister(*reg, u));
            }
        } else {
            std::vector<Register> rows = groupRecords(name, overrides);
            // The rows are built anew for each protocol since the permissions differ. A group read
            // succeeds with the readable rows alone, so the result can lack members of the group.
            std::erase_if(rows, [&](const Register& r) { return !mayRead(r, protocol); });
            if (rows.empty()) {
                logger().debug("-> Group " + name + " not readable by " + protocol);
            } else if (protocol == WEBAPI) {
                attempt = fromWeb(webapi_->readGroup(rows, name, unit));
            } else {
                attempt = fromIp(ipapi_->readGroup(rows, name, u));
            }
        }
        if (settle(protocol, attempt, true)) return CommResult::of(std::move(attempt.value));
    }
    return noCommunicators("read", Value{{"name", name}, {"type", kind}, {"unit", unit}});
}

// A single register goes from protocol to protocol until one accepts it. A group is checked row by
// row, and a row that is not permitted, has no value or fails its check is marked false in status
// without stopping the others.
CommResult Communicator::write(const std::string& name, const std::string& kind, int unit, const Value& value,
                               const RegisterOverrides* overrides) {
    const auto order = protocol_order;
    const auto u = static_cast<uint16_t>(unit);
    // Made once, before any logging, so that the log and the final message show redacted data
    // only. A single value carries no name of its own, hence the mnemonic is passed along.
    const Value shownData = kind == "single" ? redactValue(name, value) : redactSecrets(value);
    for (const auto& protocol : order) {
        if (!hasClient(protocol)) continue;
        logger().debug("Write " + kind + " " + name + " @ " + ip + " unit " + std::to_string(unit) +
                       " data: " + shownData.dump() + " with " + protocol);
        AttemptResult attempt;
        if (kind == "single") {
            const Register* reg = recordFor(name, overrides);
            if (!reg) {
                logger().debug("-> Invalid mnemonic");
                return CommResult::refused();
            }
            if (!mayWrite(*reg, protocol)) {
                logger().debug("-> Not writable by " + protocol + " not in " + reg->Write);
            } else {
                // The check depends on the register and the value, not on the protocol, so a
                // failure refuses the whole write instead of trying the next one.
                const auto check = RegisterHelper::checkWriteInput(*reg, value);
                if (!check) {
                    logger().debug("-> " + check.message);
                    return CommResult::refused();
                }
                attempt = protocol == WEBAPI ? fromWeb(webapi_->writeRegister(*reg, unit, value))
                                             : fromIp(ipapi_->writeRegister(*reg, u, value));
                // A reply can arrive in good order and still say false. It is turned into Failed
                // so that settle() counts it and the next protocol gets its turn.
                if (attempt.kind == Attempt::Ok && attempt.value == false) {
                    logger().debug("-> Write fail");
                    attempt.kind = Attempt::Failed;
                }
            }
        } else {
            const std::vector<Register> rows = groupRecords(name, overrides);
            Value status = Value::object();
            for (const auto& row : rows) {
                if (!mayWrite(row, protocol)) {
                    status[row.Mnemonic] = false;
                } else if (!value.is_object() || !value.contains(row.Mnemonic)) {
                    // Nothing given for it: it is not written rather than written empty.
                    logger().debug("-> No value for " + row.Mnemonic);
                    status[row.Mnemonic] = false;
                } else {
                    const auto check = RegisterHelper::checkWriteInput(row, value[row.Mnemonic]);
                    if (!check) logger().debug("-> " + check.message);
                    status[row.Mnemonic] = check.ok;
                }
            }
            if (protocol == WEBAPI) {
                // The attempt is Ok whatever the rows' outcome, so no other protocol is tried
                // after this; callers have to look into the returned value.
                attempt = {Attempt::Ok, webapi_->writeGroup(rows, name, unit, value, status)};
            } else {
                ipapi_->write_group(rows, name, u, value);  // not provided by IPAPI: throws
            }
        }
        if (settle(protocol, attempt, false)) return CommResult::of(std::move(attempt.value));
    }
    return noCommunicators("write",
                           Value{{"name", name}, {"type", kind}, {"unit", unit}, {"data", shownData}});
}

// ---------------------------------------------------------------------------------------------
// The ring

Value Communicator::addScannedUnits(Value list, const std::vector<std::pair<long, std::string>>& answers) {
    // Address -> the numbered entry holding it and the hardware id of the answer it came from,
    // so that a shared address can be replaced by the id of the unit that first claimed it. An
    // index, not a search of the list: a scan reply may name thousands of units.
    std::unordered_map<long, std::pair<size_t, std::string>> numbered;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].is_number_integer())
            numbered.emplace(list[i].get<long>(), std::make_pair(i, std::string()));
    // Answers (1, A), (2, B), (2, C) first give [1, 2]. C then finds address 2 taken, so entry 1
    // becomes B and C is appended: [1, B, C]. An address that two units share can reach neither
    // alone, so both appear by hardware id.
    for (const auto& [address, hwid] : answers) {
        // Units at address 0 are listed by hardware id at once and never enter the index, so
        // several of them do not clash.
        if (address == 0) {
            list.push_back(hwid);
            continue;
        }
        if (auto it = numbered.find(address); it != numbered.end()) {
            list[it->second.first] = it->second.second;
            numbered.erase(it);
            list.push_back(hwid);
        } else {
            // list.size() is the position that the push_back below will fill, so the two steps
            // cannot change places.
            numbered.emplace(address, std::make_pair(list.size(), hwid));
            list.push_back(address);
        }
    }
    return list;
}

bool Communicator::checkGateway() {
    logger().debug("Checking if " + ip + " is a gateway...");
    const bool gateway = isGateway();
    if (gateway) logger().debug(ip + " is a gateway.");
    return gateway;
}

Communicator::ScanAttempt Communicator::scanIpapi(double timeout, std::optional<bool>& gateway,
                                                  const std::function<void()>& listening) {
    logger().debug("Scanning " + ip + " using IPAPI (t=" + secondsText(timeout) + ")");
    // Handed back to scan() even when the broadcast finds nothing, so that a following WEBAPI scan
    // need not ask again.
    gateway = checkGateway();
    // Read before the broadcast, since it is the previous scan's count that tells how many answers
    // to expect. Without a value the broadcast waits for the full silence.
    const std::optional<size_t> expected = scanEarlyEnd() ? unitsFoundByLastScan() : std::nullopt;
    Frame frame;
    frame.set(FieldKind::COMMAND, CMD_BRSCAN);
    frame.Fields = ScanFields;
    std::vector<Frame> answers;
    try {
        auto scope = ipapi_->enter();
        answers = ipapi_->broadcast_frame(frame, timeout, expected, listening);
    } catch (...) {
        logger().warning("Failed to broadcast frame.");
        // The exception passes through scan() as well: it is not counted as a failure, and no
        // further protocol is tried.
        throw;
    }
    std::string raw;
    std::vector<std::pair<long, std::string>> units;
    bool refused = false;
    for (const auto& answer : answers) {
        raw += (raw.empty() ? "" : ", ") + answer.toString();
        refused = refused || answer.isNakReply();
        // A refusal or a frame without an address or id says nothing about a unit.
        const auto address = answer.get(FieldKind::UNITADDRESS);
        const auto hwid = answer.hardwareId();
        if (answer.isAck() && address && hwid) units.emplace_back(static_cast<long>(*address), *hwid);
    }
    // Refusals come from two sources, the NAK frames among the answers and the protocol's own
    // counter. Either one turns the reported reason into "NAK".
    refused = refused || ipapi_->broadcastRefusals() > 0;
    if (answers.empty()) return {std::nullopt, refused ? "NAK" : "no answer"};
    logger().debug("Raw scan result for " + ip + " (IPAPI): " + raw);
    logger().debug("Got " + std::to_string(answers.size()) + " response frames");
    // Every unit, the master included, answers a scan with its address: answers without one
    // (a refusal) name no ring at all.
    if (units.empty()) return {std::nullopt, refused ? "NAK" : "no unit in the answers"};
    return {addScannedUnits(Value::array(), units), ""};
}

std::optional<size_t> Communicator::unitsFoundByLastScan() {
    const IPAPIResult r = ipapi_->readRegister(*RegisterHelper::registerLookup("honruf"), 0);
    // A failed read or a reply without honruf gives null, which fails the integer test below just
    // as a text would.
    const Value count = r.isOk() && r.value.is_object() ? r.value.value("honruf", Value()) : Value();
    // No count, or none yet (a master is on its own ring, so 0 means it has not scanned): the
    // scan waits for the silence.
    if (!count.is_number_integer() || count.get<long>() <= 0) {
        logger().debug("Units found by the last ring scan of " + ip + " unknown: waiting for silence");
        return std::nullopt;
    }
    logger().debug("Last ring scan of " + ip + " found " + count.dump() + " units");
    return count.get<size_t>();
}

namespace {

// Why a WEBAPI ring scan request gave no reply to read.
std::string webScanFailure(const WebApiResult& r) {
    // The order matters: status 0 means that no HTTP reply came, so it must be caught before the
    // test against 200 would report it as "HTTP 0". What remains is a 200 whose own result text
    // gives the reason.
    if (r.timedOut() || r.reply.status == 0) return "no answer";
    if (r.reply.status != 200) return "HTTP " + std::to_string(r.reply.status);
    return r.reply.result;
}

// The failures of the protocols a scan tried, for scanFailure().
std::string scanFailureText(const std::vector<std::pair<std::string, std::string>>& failures) {
    // A lone failure is given without its protocol. Two are joined, as in "IPAPI: no answer;
    // WEBAPI: HTTP 503", and none gives an empty text.
    if (failures.size() == 1) return failures.front().second;
    std::string text;
    for (const auto& [protocol, reason] : failures)
        text += (text.empty() ? "" : "; ") + protocol + ": " + reason;
    return text;
}

}  // namespace

// Takes the reply whole or not at all: scan_total announces the units, numbered from 1, and a
// single missing address or id fails the attempt, so that a shortened ring is not mistaken for the
// real one. A total of 0 is a success with an empty list.
Communicator::ScanAttempt Communicator::scanWebapi(double timeout) {
    logger().debug("Scanning " + ip + " using WEBAPI (t=" + secondsText(timeout) + ")");
    const WebApiResult r = webapi_->sendRaw("/scan", "POST", std::nullopt, Value::object(), timeout);
    if (!r.ok()) return {std::nullopt, webScanFailure(r)};
    // The reply may name thousands of units: its fields are looked up through an index.
    const auto data = Helper::memberIndex(r.reply.data);
    // data holds views and pointers into r.reply.data, so r has to stay alive and unchanged while
    // the fields are looked up.
    const auto total = integerField(data, "scan_total");
    if (!total || *total < 0) {
        logger().debug("WEBAPI scan reply of " + ip + " has no scan_total");
        return {std::nullopt, "no scan_total in the reply"};
    }
    std::vector<std::pair<long, std::string>> units;
    for (long i = 1; i <= *total; ++i) {
        const auto address = integerField(data, "scan_addr_" + std::to_string(i));
        const auto hwid = data.find("scan_hwid_" + std::to_string(i));
        if (!address || hwid == data.end()) {
            logger().debug("WEBAPI scan reply of " + ip + " lacks unit " + std::to_string(i));
            return {std::nullopt, "unit " + std::to_string(i) + " missing in the reply"};
        }
        units.emplace_back(*address, formValueText(*hwid->second));
    }
    return {addScannedUnits(Value::array(), units), ""};
}

// The first protocol that yields a list wins; the lists of two protocols are not merged. The
// listening callback reaches the IPAPI scan only, so a caller cannot count on it being called.
CommResult Communicator::scan(const std::function<void()>& listening) {
    const double timeout = scanTimeout();
    const auto order = protocol_order;
    // Cleared first, so that a reason left by an earlier scan does not outlive a successful one.
    scanFailure_.clear();
    std::vector<std::pair<std::string, std::string>> failures;
    // Empty until someone has asked. It carries the answer from an IPAPI attempt over to a later
    // protocol, which saves a second register read.
    std::optional<bool> gateway;
    for (const auto& protocol : order) {
        ScanAttempt attempt;
        if (protocol == IPAPI && ipapi_) {
            attempt = scanIpapi(timeout, gateway, listening);
        } else if (protocol == WEBAPI && webapi_) {
            attempt = scanWebapi(timeout);
        } else {
            // Unlike in read() and write(), a listed protocol without a client counts as a failure
            // here, so after enough scans it moves behind one that works. It adds no reason to
            // failures.
            countFailure(protocol);
            continue;
        }
        if (attempt.list) {
            countSuccess(protocol);
            // A gateway that also serves the WEBAPI answers the scan there with its ring alone.
            if (!gateway) gateway = ipapi_ && checkGateway();
            // The marker goes in front, so the list of a gateway reads "gateway" first and then
            // its units.
            if (*gateway) attempt.list->insert(attempt.list->begin(), "gateway");
            return CommResult::of(std::move(*attempt.list));
        }
        failures.emplace_back(protocol, attempt.failure);
        countFailure(protocol);
    }
    scanFailure_ = scanFailureText(failures);
    return noCommunicators("scan", Value::object());
}

// Only IPAPI is asked, by reading idfwvs at unit 0. Without an IPAPI client or a usable reply the
// answer is false, so false can also mean that nobody answered.
bool Communicator::isGateway() {
    const auto order = protocol_order;
    for (const auto& protocol : order) {
        if (protocol != IPAPI || !ipapi_) continue;
        const IPAPIResult r = ipapi_->readRegister(*RegisterHelper::registerLookup("idfwvs"), 0);
        if (r.isOk() && r.value.is_object() && r.value.contains("idfwvs")) {
            const Value& v = r.value["idfwvs"];
            return v.is_number_integer() && v.get<long>() == GATEWAY_FIRMWARE;
        }
        logger().debug(ip + " is not a gateway (no answer to idfwvs at unit 0)");
    }
    return false;
}

CommResult Communicator::setUnitAddress(const HardwareId& hwid, int addr) {
    return setUnitAddress(hwid.text(), addr);
}

// With an IPAPI client the call ends there and reports success whatever the unit said; WEBAPI gets
// its turn only if it comes earlier in the order or IPAPI has no client. Over WEBAPI the reply
// decides, and a bad one moves on to the next protocol.
CommResult Communicator::setUnitAddress(const std::string& hwid, int addr) {
    const auto order = protocol_order;
    for (const auto& protocol : order) {
        if (protocol == IPAPI && ipapi_) {
            logger().debug("setUnitAddress using IPAPI " + hwid + " " + std::to_string(addr));
            ipapi_->setUnitAddress(hwid, static_cast<uint16_t>(addr));  // true or false: done either way
            countSuccess(protocol);
            return CommResult::of(true);
        }
        if (protocol == WEBAPI && webapi_) {
            logger().debug("setUnitAddress using WEBAPI " + hwid + " " + std::to_string(addr) + " ");
            const WebApiResult r = webapi_->sendRaw("/address/" + pathSegment(hwid), "POST", std::nullopt,
                                                    Value{{"idaddr", addr}});
            if (r.ok()) {
                countSuccess(protocol);
                return CommResult::of(true);
            }
        }
        // Reached after a failed WEBAPI request and also for a listed protocol without a client;
        // both count towards a downshift.
        countFailure(protocol);
    }
    return noCommunicators("setUnitAddress", Value{{"hwid", hwid}, {"addr", addr}});
}

CommResult Communicator::rebootUnits(const std::vector<int>& units) {
    const Register& rsboot = *RegisterHelper::registerLookup("rsboot");
    // No copy of the order is needed, as nothing in this loop counts failures and so nothing
    // reorders it. The first protocol with a client handles all units, and true means that the
    // requests were made, not that the units restarted; an empty list gives true as well.
    for (const auto& protocol : protocol_order) {
        if (!hasClient(protocol)) continue;
        // The units restart one after the other; a unit that did not acknowledge may still have
        // restarted, so the individual answers do not decide anything.
        for (int unit : units) {
            if (protocol == WEBAPI)
                webapi_->writeRegister(rsboot, unit, 1);
            else
                ipapi_->writeRegister(rsboot, static_cast<uint16_t>(unit), 1);
        }
        return CommResult::of(true);
    }
    return noCommunicators("rebootUnits", Value(units));
}

}  // namespace hlapi
