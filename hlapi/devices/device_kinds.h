#pragma once
// The seven device kinds. They differ in their type string, their own protocol order, the access
// rule by firmware version and, for the power meters MTRB and MTRA, the two current-transformer
// ratio records (written over IPAPI only). A Gateway is never written and answers only the
// registers that describe its ring.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hlapi/devices/abstract_device.h"

namespace hlapi {

// The arguments every kind's constructor takes, as for AbstractDevice.
#define HLAPI_DEVICE_KIND_CTOR(Kind)                                                              \
    Kind(const ConfigProvider* config, std::string ip, std::optional<int> unit = std::nullopt,    \
         Value connection_params = nullptr, std::shared_ptr<Communicator> communicator = nullptr, \
         std::optional<std::vector<std::string>> protocol_order = std::nullopt)

class zPDU : public AbstractDevice {
public:
    HLAPI_DEVICE_KIND_CTOR(zPDU);
};

class mPDU : public AbstractDevice {
public:
    HLAPI_DEVICE_KIND_CTOR(mPDU);
};

class mPDU_G3 : public AbstractDevice {
public:
    HLAPI_DEVICE_KIND_CTOR(mPDU_G3);
};

class MTRB : public AbstractDevice {
public:
    HLAPI_DEVICE_KIND_CTOR(MTRB);
};

class MTRBe : public AbstractDevice {
public:
    HLAPI_DEVICE_KIND_CTOR(MTRBe);
};

class MTRA : public AbstractDevice {
public:
    HLAPI_DEVICE_KIND_CTOR(MTRA);
};

// Unit address 0 and uid address "#0", whatever unit is given.
class Gateway : public AbstractDevice {
public:
    HLAPI_DEVICE_KIND_CTOR(Gateway);

    // Single reads only, answered from the "gateway" cache whatever its age; group reads give
    // no value.
    std::optional<Value> read(const std::string& name, const std::string& readType = "single",
                              bool cache = true, bool extract = false) override;
    // Always false: a gateway is never written.
    std::optional<Value> write(const std::string& name, const std::string& writeType,
                               const Value& value) override;
};

#undef HLAPI_DEVICE_KIND_CTOR

// The seven type strings in the order of the kinds above.
const std::vector<std::string>& deviceTypeStrings();

// A device of the kind named by its type string ("zpdu" ... "gateway"); nullptr for any other
// text. Arguments as for AbstractDevice.
std::shared_ptr<AbstractDevice> createDeviceOfType(const std::string& type, const ConfigProvider* config,
                                                   std::string ip, std::optional<int> unit,
                                                   std::shared_ptr<Communicator> communicator,
                                                   std::optional<std::vector<std::string>> protocol_order,
                                                   Value connection_params = nullptr);

// The kind decision of identification. idkvdt and idfwvs from the identification group; the
// configuration group only matters (and is only needed) for idkvdt 0 below firmware 200.
struct KindDecision {
    enum class Outcome { Kind, NeedConfiguration, NoConfiguration, InvalidType };
    Outcome outcome = Outcome::InvalidType;
    std::string type;  // the type string when outcome is Kind
};
// identification: the group map (idkvdt, idfwvs); configuration: the group map, or null when
// it has not been read (NeedConfiguration) or could not be read (pass configurationRead true).
KindDecision decideKind(const Value& identification, const Value& configuration = nullptr,
                        bool configurationRead = false);

}  // namespace hlapi
