#pragma once
// The WEBAPI of one simulated master without the HTTP server around it: a request (method, path,
// the headers that matter, body) in, a reply (status, form fields) out. It answers the "/userid"
// handshake, checks tokens, and serves register, group, scan, address and account requests from
// the same unit state as IPAPI; units of the ring are reached through the "/databus/N" prefix,
// which only register and group requests carry. It applies the master's WEBAPI fault switches and
// records every request with the master.
//
// Threads: respond() may run on several server threads at once; the master and its units lock
// themselves, the handler keeps no state of its own.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/master.h"

namespace kvst::sim {

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct WebapiReply {
    int status = 200;
    FormFields fields;        // form-encoded into the body; empty for a bare status
    std::string contentType;  // "application/x-www-form-urlencoded" unless a fault replaces it
};

class WebapiHandler {
public:
    explicit WebapiHandler(Master& master);

    // The reply to one request. request carries method, path, host, authorization, contentType
    // and body; the handler fills in its form fields, tokenOk and status and records it with the
    // master. A latency fault waits on the hlapi clock; when `stopping` turns true during that
    // wait, the reply is 503.
    WebapiReply respond(ReceivedWebRequest request, const std::atomic<bool>& stopping);

    // The token the device expects: 8 hex digits of uptime * 8 + userid, then the first 8 hex
    // digits of HMAC-SHA256 over those four bytes (big-endian) keyed with "user:password".
    static std::string expectedToken(uint32_t uptime, unsigned userid, const std::string& user,
                                     const std::string& password);

private:
    // The userid a valid Authorization header belongs to, or no value.
    std::optional<unsigned> checkToken(const std::string& header) const;
    WebapiReply handshake(const ReceivedWebRequest& request) const;
    // Every request after the token check: the "/databus/N" prefix picks the unit.
    WebapiReply route(const ReceivedWebRequest& request, unsigned userid);
    WebapiReply registerRequest(UnitState& unit, const ReceivedWebRequest& request, const std::string& rest,
                                unsigned userid);
    WebapiReply registerRead(const UnitState& unit, const hlapi::Register& reg, const std::string& field,
                             std::optional<unsigned> channel, const std::string& channels) const;
    WebapiReply registerWrite(UnitState& unit, const hlapi::Register& reg, const ReceivedWebRequest& request,
                              const std::string& field, std::optional<unsigned> channel, unsigned userid);
    WebapiReply groupRead(const UnitState& unit, const std::string& group) const;
    WebapiReply scan() const;
    WebapiReply addressChange(const ReceivedWebRequest& request, const std::string& hardwareId,
                              unsigned userid);
    WebapiReply saveUser(const ReceivedWebRequest& request, unsigned userid);
    void log(const ReceivedWebRequest& request, const WebapiReply& reply) const;

    Master& master_;
};

// Form encoding of the replies and decoding of request bodies (the last of repeated names wins).
std::string formEncode(const FormFields& fields);
std::map<std::string, std::string> formDecode(const std::string& body);

}  // namespace kvst::sim
