/*
 * Sets up the device kinds, answers reads on a gateway and works out which kind a unit is. The
 * kinds other than Gateway add only data to AbstractDevice: a type string, a protocol order, an
 * access rule and possibly an override table, while Gateway also replaces read and write.
 * decideKind turns a unit's identification values into a type string, and createDeviceOfType turns
 * such a string into an object. The strings must therefore agree between decideKind,
 * deviceTypeStrings and the comparisons in createDeviceOfType.
 */
#include "hlapi/devices/device_kinds.h"

#include "hlapi/communication/communicator.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"

namespace hlapi {

namespace {

const std::vector<std::string> IPAPI_ONLY = {"IPAPI"};
const std::vector<std::string> WEBAPI_FIRST = {"WEBAPI", "IPAPI"};
// Firmware versions from this one on belong to the hybrid generation.
constexpr long HYBRID_FROM = 200;

}  // namespace

// setKind runs in the constructor body, after the base constructor has finished, so while the base
// is being built the device still has type "abstract" and AccessRule::None.
#define HLAPI_DEVICE_KIND_DEFINE(Kind, order, rule, overrides)                                               \
    Kind::Kind(const ConfigProvider* config, std::string ip, std::optional<int> unit,                        \
               Value connection_params, std::shared_ptr<Communicator> communicator,                          \
               std::optional<std::vector<std::string>> protocol_order)                                       \
        : AbstractDevice(config, std::move(ip), unit, std::move(connection_params), std::move(communicator), \
                         std::move(protocol_order)) {                                                        \
        setKind(Helper::deviceToType(#Kind), order, rule, overrides);                                        \
    }

// The override table is kept as a pointer, so it has to outlive the devices that use it.
HLAPI_DEVICE_KIND_DEFINE(zPDU, IPAPI_ONLY, AccessRule::Classic, nullptr)
HLAPI_DEVICE_KIND_DEFINE(mPDU, WEBAPI_FIRST, AccessRule::Hybrid, nullptr)
HLAPI_DEVICE_KIND_DEFINE(mPDU_G3, WEBAPI_FIRST, AccessRule::Hybrid, nullptr)
HLAPI_DEVICE_KIND_DEFINE(MTRB, IPAPI_ONLY, AccessRule::Classic, &powerMeterRegisterOverrides())
HLAPI_DEVICE_KIND_DEFINE(MTRBe, WEBAPI_FIRST, AccessRule::Hybrid, nullptr)
HLAPI_DEVICE_KIND_DEFINE(MTRA, WEBAPI_FIRST, AccessRule::Hybrid, &powerMeterRegisterOverrides())

#undef HLAPI_DEVICE_KIND_DEFINE

Gateway::Gateway(const ConfigProvider* config, std::string ip, std::optional<int>, Value connection_params,
                 std::shared_ptr<Communicator> communicator,
                 std::optional<std::vector<std::string>> protocol_order)
    : AbstractDevice(config, std::move(ip), 0, std::move(connection_params), std::move(communicator),
                     std::move(protocol_order)) {
    setKind(Helper::deviceToType("Gateway"), IPAPI_ONLY, AccessRule::Gateway);
}

// The cache flag is ignored: passing false still returns a stored value and does not force a new
// read.
std::optional<Value> Gateway::read(const std::string& name, const std::string& readType, bool, bool extract) {
    if (readType != "single") return std::nullopt;
    const Register* reg = RegisterHelper::registerLookup(name);
    if (!reg) {
        logger().debug("Invalid register: " + name);
        return std::nullopt;
    }
    // Checked before the cache, so a refused register gives no value even if one is stored.
    if (!canReadRegister(*reg)) {
        logger().debug("Device " + devType() + " at " + uid().value_or("None") +
                       " is not allowed to access register " + name);
        return std::nullopt;
    }
    // The ring registers of a gateway are kept whatever their age.
    if (auto cached = gatewayCached(name)) return extract ? *cached : Value{{name, *cached}};
    // For example, an answer {"horist": 3} stores 3 and returns the map, or the bare 3 with
    // extract. The next read then finds 3 in the cache and makes no call.
    CommResult r = communicator->read(name, "single", unitForCalls(), &deviceSpecificRegisterOverrides());
    if (!r.ok() || r.value.is_null()) return std::nullopt;
    if (r.value.is_object()) {
        auto it = r.value.find(name);
        // A null is not stored, so the next read asks the unit again. An answer that is not a map
        // is not stored either.
        if (it != r.value.end() && !it->is_null()) storeGatewayValue(name, *it);
        if (extract && it != r.value.end()) return *it;
    }
    return extract ? Helper::extract(r.value) : r.value;
}

// The base method is not called, so the special writes such as "idaddr" are refused too.
std::optional<Value> Gateway::write(const std::string&, const std::string&, const Value&) {
    return Value(false);
}

const std::vector<std::string>& deviceTypeStrings() {
    static const std::vector<std::string> types = {"zpdu",  "mpdu", "mpdu_g3", "mtrb",
                                                   "mtrbe", "mtra", "gateway"};
    return types;
}

std::shared_ptr<AbstractDevice> createDeviceOfType(const std::string& type, const ConfigProvider* config,
                                                   std::string ip, std::optional<int> unit,
                                                   std::shared_ptr<Communicator> communicator,
                                                   std::optional<std::vector<std::string>> protocol_order,
                                                   Value connection_params) {
    // The null pointer only carries the type and is never dereferenced. The arguments are captured
    // by reference and moved from, so make may run only once per call; each branch below returns
    // at once.
    auto make = [&](auto* kind) -> std::shared_ptr<AbstractDevice> {
        using Kind = std::remove_pointer_t<decltype(kind)>;
        return std::make_shared<Kind>(config, std::move(ip), unit, std::move(connection_params),
                                      std::move(communicator), std::move(protocol_order));
    };
    // The comparison is exact: "zPDU" matches no branch and gives nullptr.
    if (type == "zpdu") return make(static_cast<zPDU*>(nullptr));
    if (type == "mpdu") return make(static_cast<mPDU*>(nullptr));
    if (type == "mpdu_g3") return make(static_cast<mPDU_G3*>(nullptr));
    if (type == "mtrb") return make(static_cast<MTRB*>(nullptr));
    if (type == "mtrbe") return make(static_cast<MTRBe*>(nullptr));
    if (type == "mtra") return make(static_cast<MTRA*>(nullptr));
    if (type == "gateway") return make(static_cast<Gateway*>(nullptr));
    return nullptr;
}

// Meant to be called first with the identification alone. On NeedConfiguration the caller reads
// the configuration group and calls again with configurationRead true; if that read failed, the
// null map gives NoConfiguration instead of a second request.
KindDecision decideKind(const Value& identification, const Value& configuration, bool configurationRead) {
    using Outcome = KindDecision::Outcome;
    // A missing key and a value that is not an integer, such as the text "200", both count as no
    // value.
    const auto integer = [](const Value& map, const char* key) -> std::optional<long> {
        if (!map.is_object()) return std::nullopt;
        auto it = map.find(key);
        if (it == map.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<long>();
    };
    const auto type = integer(identification, "idkvdt");
    const auto firmware = integer(identification, "idfwvs");
    if (!type) return {Outcome::InvalidType, {}};
    switch (*type) {
        case 0:
            if (!firmware) return {Outcome::InvalidType, {}};
            // Firmware 200 gives "mpdu" here, while 199 goes on to the configuration.
            if (*firmware >= HYBRID_FROM) return {Outcome::Kind, "mpdu"};
            if (!configurationRead) return {Outcome::NeedConfiguration, {}};
            if (!configuration.is_object()) return {Outcome::NoConfiguration, {}};
            // A missing value equals neither number, so an incomplete configuration ends as
            // "zpdu".
            if (integer(configuration, "cfnrph") == 0 && integer(configuration, "cfnrno") == 27)
                return {Outcome::Kind, "mtrb"};
            return {Outcome::Kind, "zpdu"};
        case 1:
            if (!firmware) return {Outcome::InvalidType, {}};
            return {Outcome::Kind, *firmware >= HYBRID_FROM ? "mtra" : "mtrb"};
        case 2:
            // Types 2 and 3 are decided without the firmware, so a missing idfwvs does not matter
            // for them.
            return {Outcome::Kind, "mpdu_g3"};
        case 3:
            return {Outcome::Kind, "mtrbe"};
        default:
            return {Outcome::InvalidType, {}};
    }
}

}  // namespace hlapi
