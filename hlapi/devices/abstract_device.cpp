/*
 * Reads and writes the registers of one unit behind an address, caches the answers and decides
 * which registers its kind may use. A single read passes the access rule first, then tries the
 * cache, then fetches the register's whole group through the communicator, and asks for the lone
 * register last. Successful writes drop the written names from the cache, so that the next read
 * fetches them again. Access rules may need the firmware version, which is itself a register, so
 * checking and reading call each other. One lock guards the fields and the cache, and it is not
 * held across reads and writes on the communicator.
 */
#include "hlapi/devices/abstract_device.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "hlapi/clock.h"
#include "hlapi/communication/communicator.h"
#include "hlapi/communication/connection_params.h"
#include "hlapi/communication/hardware_id.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "hlapi/text.h"

namespace hlapi {

namespace {

// Both names are compared with what whichProtocols() returns and searched for inside a register's
// Write text, so the spelling must match both.
constexpr const char* WEBAPI = "WEBAPI";
constexpr const char* IPAPI = "IPAPI";
// In seconds. Used when there is no config, and handed to getReal as the fallback.
constexpr double DEFAULT_CACHE_EXPIRE = 1000;
// Firmware versions above this are the hybrid generation; classic kinds never see their registers.
constexpr unsigned HYBRID_FIRMWARE = 200;

// One shared empty table stands for "no overrides", so overrides_ can be dereferenced without a
// null test. It is static because devices keep its address.
const RegisterOverrides& noOverrides() {
    static const RegisterOverrides empty;
    return empty;
}

std::string uidText(const std::string& address, int unit) {
    return address + "#" + std::to_string(unit);
}

std::string withoutColons(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    return text;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// A failed read, a text and a fraction such as 2.0 all give no value, so callers handle an odd
// answer like a missing one.
std::optional<long> integerOf(const std::optional<Value>& value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    return value->get<long>();
}

// The unit address a valid address value stands for (isValidUnitAddress accepts integers and
// integer texts).
int unitAddressOf(const Value& value) {
    // std::stoi throws on text that does not start with a number, so the value must have passed
    // isValidUnitAddress first.
    if (value.is_string()) return std::stoi(value.get<std::string>());
    return value.get<int>();
}

// The text of a credential field; null and "None" (the workbook's empty marker) have none.
std::optional<std::string> credentialField(const Value& field) {
    if (!field.is_string()) return std::nullopt;
    const std::string text = field.get<std::string>();
    if (text == NONE_TEXT) return std::nullopt;
    return text;
}

// The one-entry answer of a single read, or its bare value.
Value singleAnswer(const std::string& mnemonic, const Value& value, bool extract) {
    if (extract) return value;
    return Value{{mnemonic, value}};
}

// Keeps three outcomes apart: the answer itself, a plain false, and no value when the call ended
// in any other way.
std::optional<Value> asOptional(const CommResult& r) {
    if (r.ok()) return r.value;
    if (r.isFalse()) return Value(false);
    return std::nullopt;
}

}  // namespace

// Wall-clock seconds, advanced by the nominal time of the library clock: on a scaled clock (tests)
// the cache ages as fast as every other wait. Equal to the system clock at scale 1.
double AbstractDevice::cacheClock() {
    const double wall =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Clock& clock = sysclock();
    // At scale 0.1, 100 nominal seconds pass in 10 real ones: the wall clock moves by 10 and this
    // term adds 100 * 0.9 = 90, so the cache ages by 100. At scale 1 the term is zero.
    return wall + clock.now() * (1.0 - clock.scale());
}

// A communicator passed in is shared with its other holders, and connection_params is then
// ignored. Otherwise one is built from the members ip and order, not from the moved-from
// parameter, so both must be declared before communicator in the class.
AbstractDevice::AbstractDevice(const ConfigProvider* config, std::string ip_, std::optional<int> unit,
                               Value connection_params, std::shared_ptr<Communicator> communicator_,
                               std::optional<std::vector<std::string>> protocol_order)
    : hlapi(config),
      ip(std::move(ip_)),
      order(protocol_order ? *protocol_order : ConfigProvider::DEFAULT_PROTOCOL_ORDER),
      communicator(communicator_
                       ? std::move(communicator_)
                       : std::make_shared<Communicator>(config, ip, std::move(connection_params), order)),
      overrides_(&noOverrides()) {
    if (unit) setUnitAddressField(*unit);
    cacheExpire_ = config ? config->getReal("cache_expire", DEFAULT_CACHE_EXPIRE) : DEFAULT_CACHE_EXPIRE;
}

AbstractDevice::~AbstractDevice() = default;

// Sets what distinguishes one kind of device from another. The override table is kept by address,
// not copied, so it must outlive the device; null selects the shared empty table.
void AbstractDevice::setKind(std::string devType, std::vector<std::string> defaultOrder, AccessRule rule,
                             const RegisterOverrides* overrides) {
    devType_ = std::move(devType);
    defaultOrder_ = std::move(defaultOrder);
    accessRule_ = rule;
    overrides_ = overrides ? overrides : &noOverrides();
}

// ---- Fields ----

std::optional<int> AbstractDevice::unitAddress() const {
    std::lock_guard lock(mutex_);
    return unitAddress_;
}

std::optional<std::string> AbstractDevice::uid() const {
    std::lock_guard lock(mutex_);
    return uid_;
}

// Built from the address as it stands, colons included, whereas uid() returns the stored form
// without them.
std::optional<std::string> AbstractDevice::getUid() const {
    std::lock_guard lock(mutex_);
    if (!unitAddress_) return std::nullopt;
    return uidText(ip, *unitAddress_);
}

void AbstractDevice::setUnitAddressField(int unit) {
    std::lock_guard lock(mutex_);
    unitAddress_ = unit;
    // Kept in step with unitAddress_ under the same lock. For ip "fe80::1" and unit 3 this stores
    // "fe801#3", while getUid() gives "fe80::1#3".
    uid_ = uidText(withoutColons(ip), unit);
}

int AbstractDevice::unitForCalls() const {
    // Calls go out with unit 0 as long as no unit address is set.
    return unitAddress().value_or(0);
}

double AbstractDevice::cacheExpire() const {
    std::lock_guard lock(mutex_);
    return cacheExpire_;
}

void AbstractDevice::setCacheExpire(double seconds) {
    std::lock_guard lock(mutex_);
    cacheExpire_ = seconds;
}

std::optional<bool> AbstractDevice::firstInRing() const {
    std::lock_guard lock(mutex_);
    return firstInRing_;
}

void AbstractDevice::setFirstInRing(std::optional<bool> first) {
    std::lock_guard lock(mutex_);
    firstInRing_ = first;
}

std::optional<int> AbstractDevice::ringIndex() const {
    std::lock_guard lock(mutex_);
    return ringIndex_;
}

void AbstractDevice::setRingIndex(std::optional<int> index) {
    std::lock_guard lock(mutex_);
    ringIndex_ = index;
}

std::optional<int> AbstractDevice::ring_status() const {
    std::lock_guard lock(mutex_);
    return ringStatus_;
}

void AbstractDevice::setRingStatus(std::optional<int> status) {
    std::lock_guard lock(mutex_);
    ringStatus_ = status;
}

Value AbstractDevice::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

void AbstractDevice::setData(const Value& cache) {
    // The cache must stay an object, because storing a group indexes it by name; any other value
    // becomes an empty cache. The copy is made before locking to keep the locked part short.
    Value copy = cache.is_object() ? cache : Value::object();
    std::lock_guard lock(mutex_);
    data_ = std::move(copy);
}

// A cached group is a pair of time stamp and register map, the shape that cachedGroup() checks
// for. Storing replaces the whole earlier entry, so registers missing from the new answer
// disappear.
void AbstractDevice::storeGroup(const std::string& group, const Value& groupMap) {
    Value entry = Value::array({cacheClock(), groupMap});
    std::lock_guard lock(mutex_);
    data_[group] = std::move(entry);
}

Value AbstractDevice::to_json() const {
    const auto unit = unitAddress();
    return Value{{"type", devType_}, {"ip", ip}, {"unit", unit ? Value(*unit) : Value()}};
}

// The outer optional says whether to touch a field, the inner one what to put there: an absent
// outer value leaves the field alone, while a present one holding nothing clears it.
void AbstractDevice::load(std::optional<std::optional<bool>> first, std::optional<std::optional<int>> status,
                          std::optional<Value> cache) {
    if (first) setFirstInRing(*first);
    if (status) setRingStatus(*status);
    if (cache) setData(*cache);
}

// ---- Cache ----

std::optional<Value> AbstractDevice::cachedGroup(const std::string& group) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(group);
    // setData() accepts any object, so the shape of an entry is checked here before its parts are
    // used. A malformed entry counts as not cached.
    if (it == data_.end() || !it->is_array() || it->size() != 2 || !(*it)[1].is_object()) return std::nullopt;
    const Value& stamp = (*it)[0];
    // The identification group does not expire, and an expiry of -1 keeps every group fresh.
    // Otherwise the age must be below the limit: with 1000 and a stamp of 5000, the entry is
    // served at 5999 but no longer at 6000. A stamp that is not a number counts as expired.
    const bool fresh = group == IDENTIFICATION_GROUP || cacheExpire_ == -1 ||
                       (stamp.is_number() && cacheClock() - stamp.get<double>() < cacheExpire_);
    if (!fresh) return std::nullopt;
    return (*it)[1];
}

// Gateway values lie in one flat map without time stamps, so they do not age out. A stored null
// reads as not cached.
std::optional<Value> AbstractDevice::gatewayCached(const std::string& mnemonic) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(GATEWAY_CACHE);
    if (it == data_.end() || !it->is_object()) return std::nullopt;
    auto value = it->find(mnemonic);
    if (value == it->end() || value->is_null()) return std::nullopt;
    return *value;
}

void AbstractDevice::storeGatewayValue(const std::string& mnemonic, const Value& value) {
    std::lock_guard lock(mutex_);
    Value& cache = data_[GATEWAY_CACHE];
    // Indexing creates a null entry the first time; it must become an object before a value can be
    // stored by name.
    if (!cache.is_object()) cache = Value::object();
    cache[mnemonic] = value;
}

// Removes one register and leaves the rest of its group with the old stamp. The next single read
// then misses that name and fetches the group again. An unknown register is ignored.
void AbstractDevice::clearFromCache(const std::string& mnemonic) {
    const Register* reg = recordFor(mnemonic);
    if (!reg) return;
    std::lock_guard lock(mutex_);
    // A value may lie in its group's entry, in the flat gateway map or in both. The two have
    // different shapes, hence the two ways of erasing below.
    for (const std::string& group : {reg->Group, std::string(GATEWAY_CACHE)}) {
        auto it = data_.find(group);
        if (it == data_.end()) continue;
        if (group == GATEWAY_CACHE && it->is_object()) {
            it->erase(mnemonic);
        } else if (it->is_array() && it->size() == 2 && (*it)[1].is_object()) {
            (*it)[1].erase(mnemonic);
        }
    }
}

void AbstractDevice::clearAllCache() {
    std::lock_guard lock(mutex_);
    data_ = Value::object();
}

// ---- Reading ----

const Register* AbstractDevice::recordFor(const std::string& mnemonic) const {
    // The kind's own record wins over the general table, so a kind can change a register's group
    // or access. The result is null when neither knows the name.
    auto it = overrides_->find(mnemonic);
    if (it != overrides_->end()) return &it->second;
    return RegisterHelper::registerLookup(mnemonic);
}

std::optional<Value> AbstractDevice::read(const std::string& name, const std::string& readType, bool cache,
                                          bool extract) {
    // Any read type other than "group" is treated as a single read; extract has no effect on
    // groups.
    if (readType == "group") return readGroup(name, cache);
    return readSingle(name, cache, extract);
}

// A fresh cached group is served even with no protocol connected. A failed fetch leaves the older
// cache entry in place.
std::optional<Value> AbstractDevice::readGroup(const std::string& group, bool cache) {
    if (cache) {
        if (auto cached = cachedGroup(group)) return cached;
    }
    if (!communicator->hasProtocol()) return std::nullopt;
    CommResult r = communicator->read(group, "group", unitForCalls(), overrides_);
    if (!r.ok() || !r.value.is_object()) return std::nullopt;
    storeGroup(group, r.value);
    return r.value;
}

std::optional<Value> AbstractDevice::readSingle(const std::string& mnemonic, bool cache, bool extract) {
    const Register* reg = RegisterHelper::registerLookup(mnemonic);
    if (!reg) {
        logger().debug("Invalid register: " + mnemonic);
        return std::nullopt;
    }
    // Checked ahead of the cache, so a refused register is not served even when its value is
    // already stored.
    if (!canReadRegister(*reg)) {
        logger().debug("Device " + devType_ + " at " + uid().value_or("None") +
                       " is not allowed to access register " + mnemonic);
        return std::nullopt;
    }
    // recordFor() cannot return null here, since the general table has just been found to hold the
    // name. An override may place the register in another group, and that group is the one to
    // fetch and cache.
    const std::string& group = recordFor(mnemonic)->Group;
    if (cache) {
        if (auto cached = cachedGroup(group)) {
            auto it = cached->find(mnemonic);
            if (it != cached->end() && !it->is_null()) return singleAnswer(mnemonic, *it, extract);
        }
    }
    // The whole group is fetched so that later reads of its other registers come from the cache.
    // It is stored even if the wanted register is missing or null in it, in which case the single
    // read below is tried.
    if (communicator->hasProtocol()) {
        CommResult r = communicator->read(group, "group", unitForCalls(), overrides_);
        if (r.ok() && r.value.is_object()) {
            storeGroup(group, r.value);
            auto it = r.value.find(mnemonic);
            if (it != r.value.end() && !it->is_null()) return singleAnswer(mnemonic, *it, extract);
        }
    }
    // The answer of this fallback is not cached, so the next read of the register starts again
    // with the group.
    CommResult single = communicator->read(mnemonic, "single", unitForCalls(), overrides_);
    if (single.ok() && !single.value.is_null()) {
        logger().debug("Group -> single read fallback success");
        if (!extract) return single.value;
        if (single.value.is_object() && single.value.contains(mnemonic)) return single.value[mnemonic];
        return Helper::extract(single.value);
    }
    logger().debug("Read FAIL");
    return std::nullopt;
}

// ---- Writing ----

std::optional<Value> AbstractDevice::write(const std::string& name, const std::string& writeType,
                                           const Value& value) {
    // No value means that nothing was sent: either no protocol is connected or there is nothing to
    // write.
    if (!communicator->hasProtocol() || value.is_null()) return std::nullopt;
    if (writeType == "single") {
        if (name == "idaddr") return Value(setUnitAddress(value));
        if (name == "login") return Value(setCredentials(value));
        if (name == "irc4k") {
            // A write never fails: an unusable key is a refused write here.
            if (!value.is_string()) return Value(false);
            try {
                return setRC4Key(value.get<std::string>());
            } catch (const std::invalid_argument& e) {
                logger().debug(std::string("-> ") + e.what());
                return Value(false);
            }
        }
    }
    CommResult r = communicator->write(name, writeType, unitForCalls(), value, overrides_);
    if (r.ok()) {
        // Only a confirmed write makes the cached value stale; after a refusal the old value
        // stays.
        if (writeType == "single" && r.value == true) clearFromCache(name);
        // Registers written as part of a group are stale in the cache as well.
        if (writeType == "group" && r.value.is_object()) {
            for (auto it = r.value.begin(); it != r.value.end(); ++it)
                if (it.value() == true) clearFromCache(it.key());
        }
    }
    return asOptional(r);
}

bool AbstractDevice::isOnline() const {
    return communicator->hasProtocol();
}

bool AbstractDevice::setUnitAddress(const Value& value) {
    // Validation comes first because the conversion on the next line may throw on anything else.
    if (!RegisterHelper::isValidUnitAddress(value)) return false;
    const int newAddress = unitAddressOf(value);
    const auto hid = read("idchip", "single", true, true);
    const auto id = hid && hid->is_array() ? HardwareId::fromValue(*hid) : std::nullopt;
    // The unit is addressed by its hardware id for this change, so without a readable one nothing
    // is sent.
    if (!id) return false;
    const std::string hwid = id->text();
    const auto current = unitAddress();
    logger().debug("Changing unit address from " +
                   (current ? std::to_string(*current) : std::string("None")) + " to " +
                   std::to_string(newAddress) + " (device HID =" + hwid + ")");
    CommResult r = communicator->setUnitAddress(hwid, newAddress);
    if (!(r.ok() && r.value == true)) return false;
    // The stored address and uid change only after the unit has confirmed; changed earlier, a
    // failure would send later calls to the wrong unit.
    setUnitAddressField(newAddress);
    return true;
}

// Expects an array whose index is the account position. One invalid entry rejects the whole call
// before anything is sent. The cached user names are dropped after the attempt, whatever the
// statuses say.
bool AbstractDevice::setCredentials(const Value& pairs) {
    if (!pairs.is_array()) {
        logger().debug(std::string("Invalid credentials entered for user ") + pairs.type_name());
        return false;
    }
    // One entry per account position: absent, or (name, password or absent).
    std::vector<CredentialEntry> entries;
    for (size_t position = 0; position < pairs.size(); ++position) {
        const Value& pair = pairs[position];
        if (pair.is_null()) {
            // The empty entry keeps the following accounts at their own positions.
            entries.emplace_back(std::nullopt);
            continue;
        }
        // An entry is a list of one or two fields, each a text or null. This is tested before the
        // fields are used, because indexing past the end of a constant array is undefined.
        const bool shaped = pair.is_array() && !pair.empty() && pair.size() <= 2 &&
                            std::all_of(pair.begin(), pair.end(),
                                        [](const Value& f) { return f.is_string() || f.is_null(); });
        const std::string user = shaped && pair[0].is_string() ? pair[0].get<std::string>() : NONE_TEXT;
        const std::string pass =
            shaped && pair.size() > 1 && pair[1].is_string() ? pair[1].get<std::string>() : "";
        if (!shaped || !RegisterHelper::validateUserPass(user, pass)) {
            // Never the pair itself: it holds a password.
            logger().debug("Invalid credentials entered for user " +
                           (shaped ? user : "at position " + std::to_string(position)));
            return false;
        }
        auto name = credentialField(pair[0]);
        std::optional<std::string> password = pair.size() > 1 && pair[1].is_string()
                                                  ? std::optional<std::string>(pair[1].get<std::string>())
                                                  : std::nullopt;
        if (!name) {
            entries.emplace_back(std::nullopt);
        } else {
            entries.emplace_back(std::make_pair(*name, password));
        }
    }
    WEBAPIProtocol* web = communicator->webapi();
    if (!web || !contains(communicator->whichProtocols(), WEBAPI)) {
        logger().debug("Could not update credentials: WEBAPI not connected");
        return false;
    }
    // Account ids start at 1 and positions at 0, so user id 1 is position 0. Without session data
    // the position is -1, meaning that the own account is unknown.
    const long own = web->sync ? static_cast<long>(web->sync->userid) - 1 : -1;
    const std::vector<bool> statuses = web->updateCredentials(entries);
    logger().debug("Credentials update status: " + Value(statuses).dump());
    clearFromCache("usname");

    // The client answers one status per account it sent; put each back at its account position.
    std::vector<std::optional<bool>> byAccount(entries.size());
    // position walks the accounts and next the answers, which advance only for accounts with a
    // name. With accounts (a, absent, b) and answers (true, false), the result is (true, absent,
    // false).
    size_t next = 0;
    for (size_t position = 0; position < entries.size() && position < 5 && next < statuses.size();
         ++position) {
        if (!entries[position] || isNoneText(entries[position]->first)) continue;
        byAccount[position] = statuses[next++];
    }
    if (statuses.empty()) return false;

    // Later reconnections log in with the own account's new name and password.
    if (own >= 0 && static_cast<size_t>(own) < entries.size() && byAccount[own] == true) {
        // Reached only if the own account's change was confirmed. The stored login is replaced
        // only when both name and password were given; an empty password updates the name and
        // keeps the stored password.
        const Value& mine = pairs[own];
        const auto user = credentialField(mine[0]);
        const auto password = mine.size() > 1 ? credentialField(mine[1]) : std::nullopt;
        if (user && password) {
            std::lock_guard lock(mutex_);
            communicator->connection_params[ConnectionParams::WEBAPI_USER] = *user;
            if (!password->empty())
                communicator->connection_params[ConnectionParams::WEBAPI_PASS] = *password;
        }
    }
    // Only accounts from the own position onward decide the result. With own = 1 and statuses
    // (false, true, true) the answer is true; with own = -1 all positions count. An absent status
    // is not a failure.
    for (size_t position = own < 0 ? 0 : static_cast<size_t>(own); position < byAccount.size(); ++position)
        if (byAccount[position] == false) return false;
    return true;
}

std::optional<Value> AbstractDevice::setRC4Key(const std::string& key) {
    // Direct callers must expect this exception; write() turns it into a refused write.
    if (!RegisterHelper::validateIPAPIKey(key))
        throw std::invalid_argument("Expected a hex string of length 16.");
    CommResult r = communicator->write("iarc4k", "single", unitForCalls(), key, overrides_);
    if (r.ok() && r.value == true) {
        clearFromCache("iarc4k");
        std::lock_guard lock(mutex_);
        communicator->connection_params[ConnectionParams::IPAPI_KEY] = key;
        // The new key goes into the connection parameters and into the IPAPI client that already
        // exists, so that both use the key the unit has just accepted.
        if (IPAPIProtocol* ipapi = communicator->ipapi()) ipapi->key = key;
    }
    return asOptional(r);
}

// ---- Roles and access ----

bool AbstractDevice::isHybridMaster() {
    const auto mode = integerOf(read("ethmod", "single", true, true));
    return mode && (*mode == 0 || *mode == 5 || *mode == 13 || *mode == 21);
}

// Answers from the kind and the ring position alone, without a read. An unknown ring position
// counts as not first.
bool AbstractDevice::assumeRingMaster() const {
    static const std::vector<std::string> masters = {"mpdu", "mpdu_g3", "mtra", "mtrbe", "gateway"};
    return contains(masters, devType_) && firstInRing() == true;
}

bool AbstractDevice::isRingMaster() {
    // The cheap test comes first and saves the register read for kinds that are masters by
    // position.
    if (assumeRingMaster()) return true;
    const auto mode = integerOf(read("ethmod", "single", true, true));
    return mode && (*mode == 7 || *mode == 39);
}

std::optional<long> AbstractDevice::firmwareVersion() {
    // No value when the register cannot be read or is not an integer; the access rules below then
    // give the benefit of the doubt.
    return integerOf(read("idfwvs", "single", true, true));
}

bool AbstractDevice::canReadRegister(const Register& reg) {
    // The kind's own record decides when there is one, so an override can open or close a
    // register.
    const Register* record = recordFor(reg.Mnemonic);
    return hasDeviceSpecificAccess(record ? *record : reg);
}

bool AbstractDevice::hasDeviceSpecificAccess(const Register& reg) {
    // firmwareVersion() comes back here through read() and canReadRegister(). The recursion ends
    // only because each rule settles idfwvs before asking for the firmware; moving those early
    // returns down would make it endless.
    const unsigned added = reg.Added;
    // The firmware is only read when the rule needs it; idfwvs itself (Added 0) never does.
    switch (accessRule_) {
        case AccessRule::None:
            return true;
        case AccessRule::Classic: {
            if (reg.Read == "WEBAPI") return false;
            if (added == 0) return true;
            // Refused without reading the firmware: a register added in 201 is out of reach for a
            // classic kind whatever it runs.
            if (added > HYBRID_FIRMWARE) return false;
            const auto firmware = firmwareVersion();
            // A register added in 150 is refused on firmware 140 and allowed on 150. It is also
            // allowed when the firmware is unknown, so a failed firmware read does not block
            // access.
            return !(firmware && static_cast<long>(added) > *firmware);
        }
        case AccessRule::Hybrid: {
            if (added == 0) return true;
            const auto firmware = firmwareVersion();
            return !(firmware && static_cast<long>(added) > *firmware);
        }
        case AccessRule::Gateway: {
            // Must stay first, since the check for the other two names reads this very register.
            if (reg.Mnemonic == "idfwvs") return true;
            if (reg.Mnemonic != "horist" && reg.Mnemonic != "hobrin") return false;
            const auto firmware = firmwareVersion();
            // Only a firmware version read as 0 refuses; an unknown one allows.
            return !(firmware && *firmware == 0);
        }
    }
    return true;
}

// Returns true or a text giving the reason. Callers must compare with true, because a refusal is a
// value as well.
Value AbstractDevice::canWriteRegister(const Register& reg) {
    const Register* found = recordFor(reg.Mnemonic);
    const Register& record = found ? *found : reg;
    if (!hasDeviceSpecificAccess(record)) return "not writable";
    const std::vector<std::string> connected = communicator->whichProtocols();
    // The IPAPI route is tried first and does not look at the account; the user's rights matter
    // only if the write has to go through WEBAPI.
    if ((contains(connected, IPAPI) && record.Write.find(IPAPI) != std::string::npos) ||
        record.Write == "ALL")
        return true;
    if (contains(connected, WEBAPI) && record.Write.find(WEBAPI) != std::string::npos) {
        const WEBAPIProtocol* web = communicator->webapi();
        const std::optional<std::string> account =
            web ? std::optional<std::string>(web->username) : std::nullopt;
        if (!RegisterHelper::writableByUser(record, account)) return "no access";
        return true;
    }
    return "not writable";
}

std::string deviceToType(const AbstractDevice& device) {
    return device.devType();
}

// The JSON library finds this overload by its name and namespace, so neither can change without
// breaking the conversion of devices to Value.
void to_json(Value& j, const AbstractDevice& device) {
    j = device.to_json();
}

void to_json(Value& j, const std::shared_ptr<AbstractDevice>& device) {
    // A null pointer becomes a JSON null instead of being dereferenced.
    j = device ? device->to_json() : Value();
}

}  // namespace hlapi
