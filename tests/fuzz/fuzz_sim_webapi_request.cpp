// Fuzz target for what the simulator's WEBAPI side receives from a client: method, path,
// Authorization header and form body, handled by WebapiHandler against a fresh master (a ring of
// several kinds, or a gateway) for every input, so that each input runs alone. The first byte:
// bit 0 POST (else GET), bit 1 the gateway master, bits 2 to 4 the account whose valid token
// goes with the request (0: the Authorization text of the input itself). The rest: path, body
// and Authorization text separated by NUL bytes. Every reply must carry one of the statuses the
// device gives; its form fields must survive form encoding.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hlapi/log.h"
#include "sim/master.h"
#include "sim/scenario.h"
#include "sim/webapi_handler.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

kvst::sim::Scenario site;

const char* SITE = R"({"masters": [
  {"address": "127.0.0.1", "ipapi_port": null, "webapi_port": 0,
   "accounts": [{"userid": 1, "user": "super", "password": "s"}, {"userid": 2, "user": "admin", "password": "a"},
                {"userid": 3, "user": "power", "password": "p"}, {"userid": 4, "user": "user", "password": "u"},
                {"userid": 5, "user": "viewer", "password": "v"}],
   "units": [{"kind": "mpdu_g3", "address": 1, "hardware_id": "1-2-3"}, {"kind": "zpdu", "address": 2},
             {"kind": "mtrb", "address": 3}, {"kind": "mtra", "address": 0, "hardware_id": "4-5-6"},
             {"kind": "mtrbe", "address": 3}]},
  {"address": "::1", "ipapi_port": null, "webapi_port": 0,
   "accounts": [{"userid": 2, "user": "admin", "password": "a"}],
   "gateway": {"registers": {"horist": 0, "hobrin": 1, "stdvnm": "gw"}},
   "units": [{"kind": "mpdu"}]}]})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hlapi::Logger::root().setLevel(hlapi::LogLevel::Critical);
    site = kvst::sim::parseScenario(hlapi::Value::parse(SITE), "fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const size_t which = (flags >> 1) & 1;
    kvst::sim::Master master(site.masters[which], which);
    kvst::sim::WebapiHandler handler(master);

    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t pos = 0;
    kvst::sim::ReceivedWebRequest request;
    request.method = flags & 1 ? "POST" : "GET";
    request.path = kvst::fuzz::nextPiece(rest, pos);
    request.body = kvst::fuzz::nextPiece(rest, pos);
    request.authorization = kvst::fuzz::nextPiece(rest, pos);
    request.contentType = "application/x-www-form-urlencoded";
    if (const unsigned userid = (flags >> 2) & 7; userid != 0) {
        if (auto account = master.account(userid))
            request.authorization =
                "mPDU-auth-v1 " + kvst::sim::WebapiHandler::expectedToken(master.uptime(), userid,
                                                                          account->name, account->password);
    }
    std::atomic<bool> stopping{false};
    const kvst::sim::WebapiReply reply = handler.respond(request, stopping);
    switch (reply.status) {
        case 200:
        case 401:
        case 403:
        case 404:
        case 422:
        case 503:
            break;
        default:
            __builtin_trap();
    }
    const auto decoded = kvst::sim::formDecode(kvst::sim::formEncode(reply.fields));
    for (const auto& [name, value] : reply.fields) {
        auto it = decoded.find(name);
        if (it == decoded.end()) __builtin_trap();
    }
    return 0;
}
