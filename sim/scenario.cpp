/*
 * Turns a JSON document into a Scenario, checking it on the way. loadScenarioFile() reads and
 * parses the text, then parseScenario() hands each entry of "masters" to a Reader, which first
 * expands "count" into copies and then builds one MasterSpec per copy, with its units, accounts
 * and faults nested inside. The Reader carries a path such as masters[0].units[2] down through its
 * calls, so that a message can point at the field. The first problem a check finds throws
 * ScenarioError and ends the reading, so no half-built Scenario is returned. Port clashes are
 * looked for last, since they need the finished list of masters.
 */
#include "sim/scenario.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "hlapi/kvdm/register_helper.h"

namespace kvst::sim {

namespace {

// The kinds unit() accepts. Its default, "mpdu", has to stay in this set, because the default goes
// through the same check as a given kind.
const std::set<std::string> KINDS = {"zpdu", "mpdu", "mpdu_g3", "mtrb", "mtrbe", "mtra"};
// Kept as an int so that std::to_string() puts 10000000 in the message, without decimals.
constexpr int MAX_SECONDS = 10000000;

// Holds nothing but the source name for messages, so the methods are const and one Reader serves a
// whole document. Each method takes the path of the object it reads as "where" and adds the field
// name when it fails.
class Reader {
public:
    Reader(std::string source) : source_(std::move(source)) {}

    // Messages read "source: where: what", for example "scenario: masters[0].key: ...". As it
    // never returns, callers go on after a failed check without a return of their own.
    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw ScenarioError(source_ + ": " + where + ": " + what);
    }

    // Refuses unknown fields so that a misspelt one is reported instead of silently leaving its
    // default in force. A new field must be added to the caller's list as well as to the code that
    // reads it.
    void checkKeys(const hlapi::Value& object, const std::string& where,
                   const std::set<std::string>& known) const {
        for (auto it = object.begin(); it != object.end(); ++it)
            if (!known.count(it.key())) fail(where, "unknown field \"" + it.key() + "\"");
    }

    // Gives no value both for a missing field and for null, and leaves the default to the caller,
    // mostly through value_or(). Both bounds are inclusive. Callers choose them to fit the target
    // type, such as 0 to 65535 for a uint16_t, so that their casts lose nothing.
    std::optional<int64_t> integer(const hlapi::Value& object, const std::string& field,
                                   const std::string& where, int64_t lo, int64_t hi) const {
        if (!object.contains(field) || object[field].is_null()) return std::nullopt;
        const auto& v = object[field];
        // A number with a fraction part, even 5.0, is not an integer here and is refused rather
        // than rounded.
        if (!v.is_number_integer()) fail(where + "." + field, "must be an integer");
        int64_t n = v.get<int64_t>();
        if (n < lo || n > hi)
            fail(where + "." + field,
                 std::to_string(n) + " is outside " + std::to_string(lo) + " to " + std::to_string(hi));
        return n;
    }

    // Nominal seconds, at most 10 000 000 (four months): "for ever" to any run, and within what
    // the clock's waits can count (a far longer wait overflows them).
    double seconds(const hlapi::Value& object, const std::string& field, const std::string& where,
                   double fallback) const {
        // Only a missing field takes the fallback. Null is refused as not being a number, unlike
        // in integer(); boolean() and text() are strict in the same way.
        if (!object.contains(field)) return fallback;
        const auto& v = object[field];
        // The type test must come first: it keeps get<double>() from running on a value that is
        // not a number.
        if (!v.is_number() || v.get<double>() < 0 || v.get<double>() > MAX_SECONDS)
            fail(where + "." + field, "must be a number of seconds from 0 to " + std::to_string(MAX_SECONDS));
        return v.get<double>();
    }

    bool boolean(const hlapi::Value& object, const std::string& field, const std::string& where,
                 bool fallback) const {
        if (!object.contains(field)) return fallback;
        if (!object[field].is_boolean()) fail(where + "." + field, "must be true or false");
        return object[field].get<bool>();
    }

    // An empty text is accepted and returned like any other, so a caller that needs content checks
    // the length itself, as master() does for the key and the account names.
    std::string text(const hlapi::Value& object, const std::string& field, const std::string& where,
                     const std::string& fallback) const {
        if (!object.contains(field)) return fallback;
        if (!object[field].is_string()) fail(where + "." + field, "must be a text");
        return object[field].get<std::string>();
    }

    // Checks the mnemonics only. The values are copied into the spec as they stand, so whether one
    // fits its register is not decided here.
    void registers(const hlapi::Value& object, const std::string& where) const {
        if (!object.is_object()) fail(where, "must be an object of mnemonic -> value");
        for (auto it = object.begin(); it != object.end(); ++it)
            if (!hlapi::RegisterHelper::registerLookup(it.key()))
                fail(where, "unknown register \"" + it.key() + "\"");
    }

    IpapiFaults ipapiFaults(const hlapi::Value& o, const std::string& where) const {
        checkKeys(o, where,
                  {"no_reply",
                   "close_mid_message",
                   "nak_everything",
                   "no_reply_to_set_address",
                   "wrong_key",
                   "wrong_key_value",
                   "garbage_before_magic",
                   "garbage_bytes",
                   "split_magic",
                   "truncated_frame",
                   "short_length",
                   "over_length",
                   "nak_broadcast_scan",
                   "garbage_reply",
                   "no_scan_reply",
                   "latency",
                   "skip",
                   "remaining",
                   "close_at_firmware_block",
                   "silent_from_firmware_block",
                   "nak_firmware_blocks",
                   "never_back_from_restart",
                   "max_read_length"});
        // Starts with the defaults of IpapiFaults. The two text fields below pass their own
        // current value as the fallback, which keeps those defaults in one place.
        IpapiFaults f;
        f.noReply = boolean(o, "no_reply", where, false);
        f.closeMidMessage = boolean(o, "close_mid_message", where, false);
        f.nakEverything = boolean(o, "nak_everything", where, false);
        f.noReplyToSetAddress = boolean(o, "no_reply_to_set_address", where, false);
        f.wrongKey = boolean(o, "wrong_key", where, false);
        f.wrongKeyValue = text(o, "wrong_key_value", where, f.wrongKeyValue);
        // The same length that master() demands of a real key. The test also runs on the default,
        // so a default of another length would make each "ipapi" object fail.
        if (f.wrongKeyValue.size() != 16) fail(where + ".wrong_key_value", "must be 16 characters");
        f.garbageBeforeMagic = boolean(o, "garbage_before_magic", where, false);
        f.garbageBytes = text(o, "garbage_bytes", where, f.garbageBytes);
        f.splitMagic = boolean(o, "split_magic", where, false);
        f.truncatedFrame = boolean(o, "truncated_frame", where, false);
        f.shortLength = boolean(o, "short_length", where, false);
        f.overLength = boolean(o, "over_length", where, false);
        f.nakBroadcastScan = boolean(o, "nak_broadcast_scan", where, false);
        f.garbageReply = boolean(o, "garbage_reply", where, false);
        f.noScanReply = boolean(o, "no_scan_reply", where, false);
        f.latency = seconds(o, "latency", where, 0.0);
        // -1 is the result for a missing field and also the lowest number accepted, which keeps 0
        // usable as a block number of its own.
        f.closeAtFirmwareBlock =
            static_cast<int>(integer(o, "close_at_firmware_block", where, -1, 65535).value_or(-1));
        f.silentFromFirmwareBlock =
            static_cast<int>(integer(o, "silent_from_firmware_block", where, -1, 65535).value_or(-1));
        f.nakFirmwareBlocks = boolean(o, "nak_firmware_blocks", where, false);
        // The upper bound 1 << 30 is 1073741824, below the largest 32-bit int, so the casts here
        // and for "skip" and "remaining" keep the number intact.
        f.neverBackFromRestart =
            static_cast<unsigned>(integer(o, "never_back_from_restart", where, 0, 1 << 30).value_or(0));
        f.maxReadLength = static_cast<unsigned>(integer(o, "max_read_length", where, 0, 65535).value_or(0));
        f.skip = static_cast<int>(integer(o, "skip", where, 0, 1 << 30).value_or(0));
        f.remaining = static_cast<int>(integer(o, "remaining", where, -1, 1 << 30).value_or(-1));
        return f;
    }

    WebapiFaults webapiFaults(const hlapi::Value& o, const std::string& where) const {
        checkKeys(
            o, where,
            {"status", "include_userid", "latency", "content_type", "path_contains", "skip", "remaining"});
        WebapiFaults f;
        // 0 is what a missing status gives, and it may also be written out. The range is checked
        // as a whole, so numbers from 1 to 99 pass too.
        f.status = static_cast<int>(integer(o, "status", where, 0, 599).value_or(0));
        f.includeUserid = boolean(o, "include_userid", where, false);
        f.latency = seconds(o, "latency", where, 0.0);
        f.contentType = text(o, "content_type", where, "");
        f.pathContains = text(o, "path_contains", where, "");
        f.skip = static_cast<int>(integer(o, "skip", where, 0, 1 << 30).value_or(0));
        f.remaining = static_cast<int>(integer(o, "remaining", where, -1, 1 << 30).value_or(-1));
        return f;
    }

    // masterIndex and position count from 0 after "count" has been expanded, and serve to make up
    // the address and hardware id an entry leaves out. Position 0 is the master unit of the ring.
    UnitSpec unit(const hlapi::Value& o, const std::string& where, size_t masterIndex,
                  size_t position) const {
        if (!o.is_object()) fail(where, "must be an object");
        checkKeys(o, where,
                  {"kind", "address", "hardware_id", "firmware", "registers", "count", "on_ring",
                   "accept_any_image"});
        UnitSpec u;
        u.kind = text(o, "kind", where, "mpdu");
        if (!KINDS.count(u.kind)) fail(where + ".kind", "unknown kind \"" + u.kind + "\"");
        // Without an address a unit gets its position plus one, so a ring of three plain entries
        // is numbered 1, 2, 3.
        u.address = static_cast<uint16_t>(
            integer(o, "address", where, 0, 65535).value_or(static_cast<int64_t>(position + 1)));
        if (o.contains("hardware_id")) {
            auto id = parseHardwareId(text(o, "hardware_id", where, ""));
            if (!id) fail(where + ".hardware_id", "must be three numbers 0 to 65535 joined by \"-\"");
            u.hardwareId = *id;
        } else {
            // Builds an id from the two places: the third unit of the second master becomes 2-3-1.
            // Copies made by "count" get different ids this way, because each has its own
            // position.
            u.hardwareId = {static_cast<uint16_t>(masterIndex + 1), static_cast<uint16_t>(position + 1), 1};
        }
        if (o.contains("registers")) {
            registers(o["registers"], where + ".registers");
            u.registers = o["registers"];
        }
        // Must follow the "registers" block, which replaces the whole object. Set in this order,
        // "firmware" wins over an "idfwvs" given there.
        if (auto fw = integer(o, "firmware", where, 0, 65535)) u.registers["idfwvs"] = *fw;
        if (o.contains("on_ring")) {
            if (!o["on_ring"].is_boolean()) fail(where + ".on_ring", "must be true or false");
            // The position is that after expansion, so an entry with a count that opens the ring
            // and says false fails on its first copy.
            if (position == 0 && !o["on_ring"].get<bool>())
                fail(where + ".on_ring", "the master unit is on its ring");
            u.onRing = o["on_ring"].get<bool>();
        }
        u.acceptAnyImage = boolean(o, "accept_any_image", where, false);
        return u;
    }

    // Reads the fields in an order that later checks rely on: the address before the name, the
    // ports before "key" and "https", "faults" before "latency". The index is the place among the
    // expanded masters and is used only to make up hardware ids for units.
    MasterSpec master(const hlapi::Value& o, const std::string& where, size_t index) const {
        if (!o.is_object()) fail(where, "must be an object");
        checkKeys(
            o, where,
            {"name", "address", "ipapi_port", "key", "webapi_port", "https", "accounts", "uptime", "count",
             "restart_seconds", "latency", "gateway", "faults", "units", "units_added_after_scan"});
        MasterSpec m;
        if (!o.contains("address")) fail(where, "field \"address\" is required");
        m.address = text(o, "address", where, "");
        // Sixteen bytes hold an IPv6 address, the larger of the two forms tried. The bytes are not
        // used afterwards; only the verdict counts. inet_pton() does no name lookup, so a host
        // name such as "localhost" is refused.
        unsigned char buf[16];
        if (inet_pton(AF_INET, m.address.c_str(), buf) != 1 &&
            inet_pton(AF_INET6, m.address.c_str(), buf) != 1)
            fail(where + ".address", "\"" + m.address + "\" is not an IP address");
        m.name = text(o, "name", where, m.address);
        // Null has to be told from a missing field here, and integer() gives no value for both.
        // Null switches IPAPI off, a missing field means 7783, and 0 is kept as a request for an
        // ephemeral port.
        if (o.contains("ipapi_port") && o["ipapi_port"].is_null())
            m.ipapiPort.reset();
        else
            m.ipapiPort = static_cast<uint16_t>(integer(o, "ipapi_port", where, 0, 65535).value_or(7783));
        m.key = text(o, "key", where, "");
        // The key matters only with an IPAPI port; without one, any text passes, the empty one
        // included.
        if (m.ipapiPort && m.key.size() != 16)
            fail(where + ".key", "an IPAPI key of exactly 16 characters is required");
        // Here a missing field and null mean the same: no WEBAPI.
        if (auto p = integer(o, "webapi_port", where, 0, 65535)) m.webapiPort = static_cast<uint16_t>(*p);
        if (o.contains("https")) {
            const auto& h = o["https"];
            if (h.is_boolean()) {
                m.https.enabled = h.get<bool>();
            } else if (h.is_object()) {
                checkKeys(h, where + ".https", {"cert", "key", "cert_out"});
                // An object switches HTTPS on by itself, even an empty one.
                m.https.enabled = true;
                m.https.certFile = text(h, "cert", where + ".https", "");
                m.https.keyFile = text(h, "key", where + ".https", "");
                m.https.certOut = text(h, "cert_out", where + ".https", "");
                // Comparing the two empty() results is true when exactly one of the files is
                // named. Both or neither is fine.
                if (m.https.certFile.empty() != m.https.keyFile.empty())
                    fail(where + ".https", "\"cert\" and \"key\" go together");
            } else {
                fail(where + ".https", "must be true, false or an object");
            }
            if (m.https.enabled && !m.webapiPort) fail(where + ".https", "needs a webapi_port");
        }
        if (o.contains("accounts")) {
            if (!o["accounts"].is_array()) fail(where + ".accounts", "must be an array");
            std::set<unsigned> seen;
            for (size_t i = 0; i < o["accounts"].size(); ++i) {
                const auto& a = o["accounts"][i];
                std::string w = where + ".accounts[" + std::to_string(i) + "]";
                if (!a.is_object()) fail(w, "must be an object");
                checkKeys(a, w, {"userid", "user", "password"});
                AccountSpec acc;
                // The range starts at 1, so 0 is left to mean that the field was missing or null,
                // which the next line reports.
                acc.userid = static_cast<unsigned>(integer(a, "userid", w, 1, 5).value_or(0));
                if (!acc.userid) fail(w, "field \"userid\" (1 to 5) is required");
                // insert() gives false in its second part when the number is already in the set,
                // so each userid occurs at most once per master.
                if (!seen.insert(acc.userid).second) fail(w, "userid given twice");
                acc.name = text(a, "user", w, "");
                acc.password = text(a, "password", w, "");
                // The name may not be empty but the password may. Lengths count bytes, so a letter
                // outside ASCII takes more than one of the 16.
                if (acc.name.empty() || acc.name.size() > 16 || acc.password.size() > 16)
                    fail(w, "user (1 to 16 characters) and password (up to 16) are required");
                m.accounts.push_back(acc);
            }
        }
        // 1 << 28 is 268435456 seconds, about eight and a half years.
        m.uptime = static_cast<uint32_t>(integer(o, "uptime", where, 0, 1 << 28).value_or(1000));
        m.restartSeconds = seconds(o, "restart_seconds", where, 2.0);
        m.unitsAddedAfterScan =
            static_cast<unsigned>(integer(o, "units_added_after_scan", where, 0, 255).value_or(0));
        if (o.contains("faults")) {
            const auto& f = o["faults"];
            if (!f.is_object()) fail(where + ".faults", "must be an object");
            checkKeys(f, where + ".faults", {"ipapi", "webapi"});
            if (f.contains("ipapi")) m.faults.ipapi = ipapiFaults(f["ipapi"], where + ".faults.ipapi");
            if (f.contains("webapi")) m.faults.webapi = webapiFaults(f["webapi"], where + ".faults.webapi");
        }
        // Overrides the latency inside faults.ipapi and leaves the WEBAPI one alone. It has to
        // come after the "faults" block, which assigns faults.ipapi as a whole and would wipe it
        // out.
        if (o.contains("latency")) m.faults.ipapi.latency = seconds(o, "latency", where, 0.0);
        // Either true or an object makes the master a gateway. This is settled before the units
        // because a gateway without units stays without them, while another master is given one.
        if (o.contains("gateway")) {
            const auto& g = o["gateway"];
            if (g.is_boolean()) {
                m.gateway = g.get<bool>();
            } else if (g.is_object()) {
                checkKeys(g, where + ".gateway", {"registers"});
                m.gateway = true;
                if (g.contains("registers")) {
                    registers(g["registers"], where + ".gateway.registers");
                    m.gatewayRegisters = g["registers"];
                }
            } else {
                fail(where + ".gateway", "must be true, false or an object");
            }
        }
        if (o.contains("units")) {
            if (!o["units"].is_array()) fail(where + ".units", "must be an array");
            // Limits the entries before expansion, which keeps the work bounded: 255 entries of at
            // most 255 copies. The total is checked again after the loop, where two entries with a
            // count of 200 pass here but fail with 400 units.
            if (o["units"].size() > 255) fail(where + ".units", "a ring holds at most 255 units");
            for (size_t i = 0; i < o["units"].size(); ++i) {
                std::string w = where + ".units[" + std::to_string(i) + "]";
                // The size of the list so far is the position of the next unit, so positions run
                // on across entries: after one with a count of 3, the next entry starts at 3.
                // Messages name the entry as written, the same for each of its copies.
                for (const auto& copy : expand(o["units"][i], w, 255))
                    m.units.push_back(unit(copy, w, index, m.units.size()));
            }
            if (m.units.size() > 255) fail(where + ".units", "a ring holds at most 255 units");
        }
        // A master is a unit itself: without units it is a ring of one.
        if (m.units.empty() && !m.gateway)
            m.units.push_back(unit(hlapi::Value::object(), where + ".units", index, 0));
        return m;
    }

    // An entry with "count": N stands for N entries: addresses (the unit address, or the last
    // part of a master's IPv4 address) and the last number of a hardware id count up, names get
    // "-1", "-2" ... appended.
    std::vector<hlapi::Value> expand(const hlapi::Value& o, const std::string& where, int64_t most) const {
        // Something that is not an object is passed on untouched, for unit() or master() to refuse
        // with their own message.
        if (!o.is_object() || !o.contains("count")) return {o};
        int64_t n = integer(o, "count", where, 1, most).value_or(1);
        std::vector<hlapi::Value> out;
        for (int64_t k = 0; k < n; ++k) {
            // Each copy starts from the original entry, so k is the full distance from the written
            // values and not a step from the copy before.
            hlapi::Value copy = o;
            copy.erase("count");
            // A unit address outside 1 to 65535 stays as it is, for the field check to refuse.
            if (copy.contains("address") && copy["address"].is_number_integer() && copy["address"] >= 1 &&
                copy["address"] <= 65535)
                copy["address"] = copy["address"].get<int64_t>() + k;
            // The first copy keeps its address as written. An IPv6 master with a count of 1
            // therefore works, and only a second copy fails.
            if (copy.contains("address") && copy["address"].is_string() && k > 0) {
                std::string a = copy["address"].get<std::string>();
                size_t dot = a.rfind('.');
                unsigned last = 0;
                // A colon marks IPv6, which is not counted up even if it ends in a dotted part.
                bool counts = dot != std::string::npos && a.find(':') == std::string::npos;
                if (counts) {
                    auto [p, ec] = std::from_chars(a.data() + dot + 1, a.data() + a.size(), last);
                    counts = ec == std::errc() && p == a.data() + a.size() && last + k <= 254;
                }
                if (!counts) fail(where + ".count", "cannot count up from address \"" + a + "\"");
                copy["address"] = a.substr(0, dot + 1) + std::to_string(last + k);
            }
            if (copy.contains("hardware_id") && copy["hardware_id"].is_string()) {
                auto id = parseHardwareId(copy["hardware_id"].get<std::string>());
                // The sum is tested before it is narrowed to 16 bits, where it would wrap to 0.
                // With 1-1-65534 and a count of 3, the last copy would need 65536 and is refused.
                if (!id || id->at(2) + k > 65535) fail(where + ".hardware_id", "cannot count up from it");
                (*id)[2] = static_cast<uint16_t>((*id)[2] + k);
                copy["hardware_id"] = hardwareIdText(*id);
            }
            if (copy.contains("name") && copy["name"].is_string())
                copy["name"] = copy["name"].get<std::string>() + "-" + std::to_string(k + 1);
            out.push_back(copy);
        }
        return out;
    }

private:
    std::string source_;
};

}  // namespace

// Cuts the text at the dashes from left to right. For "1-20-300" the parts start at 0, 2 and 5,
// and the last one runs to the end of the text.
std::optional<std::array<uint16_t, 3>> parseHardwareId(const std::string& text) {
    std::array<uint16_t, 3> id{};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = text.find('-', pos);
        // The first two parts must be followed by a dash and the third must not. "1-2" fails at
        // the second part, "1-2-3-4" at the third.
        if ((i < 2) != (end != std::string::npos)) return std::nullopt;
        std::string part = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        unsigned value = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars() takes no blanks and, for an unsigned, no sign. It must also use up the
        // part, so "1--3", "1-2x-3" and "1-70000-3" give no value. Leading zeros are accepted.
        if (part.empty() || ec != std::errc() || p != part.data() + part.size() || value > 65535)
            return std::nullopt;
        id[i] = static_cast<uint16_t>(value);
        // After the last part end is npos and this wraps to 0, which does no harm as pos is not
        // read again.
        pos = end + 1;
    }
    return id;
}

// The reverse of parseHardwareId(), without padding, so an id read as "01-2-3" is written as
// "1-2-3".
std::string hardwareIdText(const std::array<uint16_t, 3>& id) {
    return std::to_string(id[0]) + "-" + std::to_string(id[1]) + "-" + std::to_string(id[2]);
}

Scenario parseScenario(const hlapi::Value& document, const std::string& source) {
    Reader r(source);
    if (!document.is_object()) r.fail("top level", "must be an object with \"masters\"");
    // "comment" is allowed so that a document can carry a note; its content is not read.
    r.checkKeys(document, "top level", {"masters", "comment"});
    if (!document.contains("masters") || !document["masters"].is_array())
        r.fail("top level", "field \"masters\" (an array) is required");
    Scenario s;
    s.source = source;
    for (size_t i = 0; i < document["masters"].size(); ++i) {
        std::string where = "masters[" + std::to_string(i) + "]";
        // One entry gives at most 254 masters, the highest last address part that expand() counts
        // to. The master index is taken from the finished list, not from i, so that it differs
        // between copies.
        for (const auto& copy : r.expand(document["masters"][i], where, 254))
            s.masters.push_back(r.master(copy, where, s.masters.size()));
    }
    // The address and port pairs taken so far, over both services, so a master whose IPAPI and
    // WEBAPI ports are equal is caught as well. Port 0 is left out, since each such listener gets
    // a port of its own. Addresses are compared as text, and i counts the masters after expansion.
    std::set<std::pair<std::string, uint16_t>> ports;
    for (size_t i = 0; i < s.masters.size(); ++i) {
        const auto& m = s.masters[i];
        for (auto port : {m.ipapiPort, m.webapiPort})
            if (port && *port != 0 && !ports.insert({m.address, *port}).second)
                r.fail("masters[" + std::to_string(i) + "]",
                       "port " + std::to_string(*port) + " on " + m.address + " is used twice");
    }
    return s;
}

Scenario loadScenarioFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw ScenarioError(path.string() + ": cannot be opened");
    std::stringstream text;
    text << in.rdbuf();
    hlapi::Value doc;
    // Covers the parsing alone. A ScenarioError from parseScenario() already names the file and
    // field, and must not be reported as invalid JSON.
    try {
        doc = hlapi::Value::parse(text.str());
    } catch (const std::exception& e) {
        throw ScenarioError(path.string() + ": not valid JSON: " + e.what());
    }
    return parseScenario(doc, path.string());
}

}  // namespace kvst::sim
