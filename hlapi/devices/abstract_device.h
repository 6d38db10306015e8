#pragma once
// One unit on a databus ring (a PDU, a power meter or a gateway), reached through the IP address
// of its ring's networked master. Holds the unit's address and name, the address's shared
// communicator, a register cache per group, and its place in the ring; reads with the cache,
// writes with cache invalidation, and carries the special writes that change the unit address,
// the WEBAPI logins and the IPAPI key. The seven device kinds (device_kinds.h) differ only in
// which registers the unit may access and in their register overrides.
//
// Threads: a device is used by one worker at a time within an operation, but the GUI thread may
// read cached values meanwhile. The cache and the fields that change after construction are
// guarded by one lock per device; communicator calls are made outside it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hlapi/config_provider.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/value.h"

namespace hlapi {

class Communicator;

// Which registers a kind may access, by the register's Added field and the unit's firmware.
enum class AccessRule {
    None,     // a device of no kind (the identification probe): every access granted
    Classic,  // zPDU, MTRB: nothing above firmware 200, nothing that only WEBAPI reads
    Hybrid,   // mPDU, mPDU_G3, MTRBe, MTRA: nothing newer than the unit's firmware
    Gateway,  // Gateway: idfwvs, horist and hobrin only
};

class AbstractDevice {
public:
    // Group under which a gateway keeps its cache: a plain map mnemonic -> value, no time stamps.
    static constexpr const char* GATEWAY_CACHE = "gateway";
    // The group whose cached entry never expires.
    static constexpr const char* IDENTIFICATION_GROUP = "identification";

    // config may be null (library defaults). With a unit, sets the unit address and uid. No
    // protocol_order takes a copy of DEFAULT_PROTOCOL_ORDER; no communicator makes a new one for
    // ip with connection_params (null params: a communicator without protocols). Creating the
    // communicator connects its protocols, and throws for an invalid IPAPI key or address.
    AbstractDevice(const ConfigProvider* config, std::string ip, std::optional<int> unit = std::nullopt,
                   Value connection_params = nullptr, std::shared_ptr<Communicator> communicator = nullptr,
                   std::optional<std::vector<std::string>> protocol_order = std::nullopt);
    virtual ~AbstractDevice();
    AbstractDevice(const AbstractDevice&) = delete;
    AbstractDevice& operator=(const AbstractDevice&) = delete;

    // ---- Fixed at construction ----
    const ConfigProvider* const hlapi;
    const std::string ip;
    // The protocol order the communicator was created with.
    const std::vector<std::string> order;
    const std::shared_ptr<Communicator> communicator;
    // The kind's type string ("zpdu" ... "gateway"); "abstract" for a device of no kind.
    const std::string& devType() const { return devType_; }
    // The kind's own protocol order (informational; the communicator keeps its own).
    const std::vector<std::string>& defaultOrder() const { return defaultOrder_; }
    // The kind's override table, shared by all devices of the kind (empty for most kinds).
    const RegisterOverrides& deviceSpecificRegisterOverrides() const { return *overrides_; }
    AccessRule accessRule() const { return accessRule_; }

    // ---- Changing fields (locked) ----
    std::optional<int> unitAddress() const;
    // The unit's name: the address without ":" characters, "#", the unit address.
    std::optional<std::string> uid() const;
    // The address as given, "#", the unit address; no value while the unit address is unset.
    std::optional<std::string> getUid() const;
    double cacheExpire() const;  // seconds; -1 = cached values never expire
    void setCacheExpire(double seconds);
    std::optional<bool> firstInRing() const;
    void setFirstInRing(std::optional<bool> first);
    std::optional<int> ringIndex() const;
    void setRingIndex(std::optional<int> index);
    // -1 closed ring, n >= 0 open ring broken at device index n, -2 unknown or no ring.
    std::optional<int> ring_status() const;
    void setRingStatus(std::optional<int> status);

    // The register cache: group -> [time stamp (wall-clock seconds), group map], and for a
    // gateway "gateway" -> map. A copy, as it stands now.
    Value data() const;
    // Replaces the cache with a deep copy of cache (a map; anything else empties it).
    void setData(const Value& cache);
    // Stores a group map with the current time (the device manager's identification entry).
    void storeGroup(const std::string& group, const Value& groupMap);

    // {"type": type string, "ip": address, "unit": unit address}.
    Value to_json() const;

    // Sets each field that is given; a given cache is deep-copied.
    void load(std::optional<std::optional<bool>> firstInRing = std::nullopt,
              std::optional<std::optional<int>> ring_status = std::nullopt,
              std::optional<Value> cache = std::nullopt);

    // ---- Registers ----
    // readType "group" (name = group) answers the group map; "single" (name = mnemonic) answers
    // {mnemonic: value}, or the bare value with extract. No value when nothing could be read.
    virtual std::optional<Value> read(const std::string& name, const std::string& readType = "single",
                                      bool cache = true, bool extract = false);
    // Removes one mnemonic from its cached group; the group keeps its time stamp.
    void clearFromCache(const std::string& mnemonic);
    void clearAllCache();
    // writeType "single" or "group". Answers true, false, a per-register status map (group), or
    // no value when no protocol is connected, the value is null, or no protocol succeeded.
    // "idaddr", "login" (sequence of [user, password] pairs) and "irc4k" are special writes.
    virtual std::optional<Value> write(const std::string& name, const std::string& writeType,
                                       const Value& value);

    // The communicator has at least one connected protocol.
    bool isOnline() const;
    // value: a unit address 0 to 65535 (integer or text). Moves the unit by its hardware id.
    bool setUnitAddress(const Value& value);
    // pairs: one [user name, password] per account (super, admin, power, user, viewer); null or
    // the text "None" in a field stands for no value there.
    bool setCredentials(const Value& pairs);
    // Writes iarc4k and, on success, makes the IPAPI client use the new key. Throws
    // std::invalid_argument("Expected a hex string of length 16.") for an invalid key.
    std::optional<Value> setRC4Key(const std::string& key);

    // ethmod is 0, 5, 13 or 21.
    bool isHybridMaster();
    // A WEBAPI-capable kind or gateway that answered first in its ring scan.
    bool assumeRingMaster() const;
    // assumeRingMaster(), or ethmod is 7 or 39.
    bool isRingMaster();
    // Override applied, then the kind's access rule.
    bool canReadRegister(const Register& reg);
    // true, or the text "not writable" or "no access".
    Value canWriteRegister(const Register& reg);
    // The kind's access rule on this record (no override lookup).
    bool hasDeviceSpecificAccess(const Register& reg);

    // The record this unit uses for a mnemonic: the kind's override, else the table row.
    const Register* recordFor(const std::string& mnemonic) const;
    // The unit's firmware version (idfwvs), when it can be read.
    std::optional<long> firmwareVersion();

    // The time stamps of the cache: wall-clock seconds on the library clock (scaled in tests).
    static double cacheClock();

protected:
    // Set by each kind's constructor.
    void setKind(std::string devType, std::vector<std::string> defaultOrder, AccessRule rule,
                 const RegisterOverrides* overrides = nullptr);
    // The unit address for communicator calls (0 when unset).
    int unitForCalls() const;
    void setUnitAddressField(int unit);
    // A cached, fresh group map, when there is one.
    std::optional<Value> cachedGroup(const std::string& group) const;
    // A value held in the gateway cache.
    std::optional<Value> gatewayCached(const std::string& mnemonic) const;
    void storeGatewayValue(const std::string& mnemonic, const Value& value);

    mutable std::mutex mutex_;

private:
    std::optional<Value> readGroup(const std::string& group, bool cache);
    std::optional<Value> readSingle(const std::string& mnemonic, bool cache, bool extract);

    std::string devType_ = "abstract";
    std::vector<std::string> defaultOrder_;
    AccessRule accessRule_ = AccessRule::None;
    const RegisterOverrides* overrides_;

    std::optional<int> unitAddress_;
    std::optional<std::string> uid_;
    double cacheExpire_ = 1000;
    std::optional<bool> firstInRing_;
    std::optional<int> ringIndex_;
    std::optional<int> ringStatus_;
    Value data_ = Value::object();
};

using DevicePtr = std::shared_ptr<AbstractDevice>;

// The type string of a device: its kind's, or "abstract" for a device of no kind.
std::string deviceToType(const AbstractDevice& device);

// JSON form of device objects inside results ({"type", "ip", "unit"}; null for a null pointer).
void to_json(Value& j, const AbstractDevice& device);
void to_json(Value& j, const std::shared_ptr<AbstractDevice>& device);

}  // namespace hlapi
