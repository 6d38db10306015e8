/*
 * Builds one simulated master from its scenario and then answers register reads and writes for its
 * units, with their side effects. A write enters through writeBytes(), which picks the handling by
 * address, stores the data in the UnitState and passes the touched registers to registerWritten()
 * for restarts, alert clearing and renumbering. Master-wide state such as the key, the accounts
 * and the ring tables lives in registers of the host unit, so the changes of address or ring
 * membership made here end in refreshHostRegisters(). The mutex guards the faults, request logs,
 * counters and certificate; it is not taken around unit registers. It is not recursive, so code
 * holding it must not call another method that locks it.
 */
#include "sim/master.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "hlapi/clock.h"
#include "hlapi/communication/value_codec.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"

namespace kvst::sim {

namespace {

using hlapi::Register;
using hlapi::RegisterHelper::registerLookup;

// Values by which one kind of unit differs from another; applyUnitSpec() gives all units the same
// values for the rest.
struct KindPreset {
    const char* kind;
    unsigned idkvdt, idfwvs, cfnrph, cfnrno;
    const char* part;
};

// Order matters for the second entry: applyUnitSpec() starts from PRESETS[1], so a kind not listed
// here is set up as "mpdu".
const KindPreset PRESETS[] = {
    {"zpdu", 0, 150, 1, 24, "ZPDU-1P24"},     {"mpdu", 0, 262, 1, 24, "MPDU-1P24"},
    {"mpdu_g3", 2, 270, 3, 24, "MPDU3-3P24"}, {"mtrb", 0, 150, 0, 27, "MTRB-27"},
    {"mtrbe", 3, 262, 3, 0, "MTRBE-3P"},      {"mtra", 1, 262, 3, 0, "MTRA-3P"},
};

// Steady time does not jump when the wall clock is set, which keeps restart deadlines and the
// uptime consistent. Deadlines must be compared with this same clock, as restarting() does.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The simulated ring is whole: a closed ring (horist 1) with no break (hobrin 0), unless the
// scenario says otherwise.
void setHostRingStatus(UnitState& host) {
    host.setValue("horist", 1);
    host.setValue("hobrin", 0);
}

// The registers every gateway answers, beside those its scenario gives it.
constexpr const char* GATEWAY_REGISTERS[] = {"idfwvs", "horist", "hobrin"};

// Turns the error text that setValue() returns into an exception naming the place in the scenario.
// The constructor puts the unit in front, so a bad register reads like "masters[0].units[2]:
// registers: ...".
void setOrThrow(UnitState& unit, const std::string& mnemonic, const hlapi::Value& value,
                const std::string& where) {
    std::string err = unit.setValue(mnemonic, value);
    if (!err.empty()) throw ScenarioError(where + ": " + err);
}

}  // namespace

// Works in layers, later ones overriding earlier ones: unit presets, scenario registers, host
// settings derived from the master's scenario, the host's own scenario registers once more, and
// last the ring tables. Moving a step changes which value wins.
Master::Master(const MasterSpec& scenario, size_t index)
    : spec_(scenario),
      index_(index),
      faults_(scenario.faults),
      unitsAddedAfterScan_(scenario.unitsAddedAfterScan),
      bootReal_(steadySeconds()) {
    std::string where = "masters[" + std::to_string(index) + "]";
    if (spec_.gateway) {
        gateway_ = std::make_unique<UnitState>("gateway", true);
        gateway_->setValue("idfwvs", GATEWAY_FIRMWARE_VERSION);
        gateway_->setValue("idkvdm", 1);
        setHostRingStatus(*gateway_);
        // This first pass checks the gateway's registers: a rejected value throws here. The pass
        // further down repeats the same values without looking at the result.
        for (auto it = spec_.gatewayRegisters.begin(); it != spec_.gatewayRegisters.end(); ++it)
            setOrThrow(*gateway_, it.key(), it.value(), where + ".gateway.registers");
    }
    for (size_t i = 0; i < spec_.units.size(); ++i) {
        units_.push_back(std::make_unique<UnitState>(spec_.units[i].kind, false));
        try {
            applyUnitSpec(*units_.back(), spec_.units[i]);
            units_.back()->setOnRing(spec_.units[i].onRing);
        } catch (const ScenarioError& e) {
            throw ScenarioError(where + ".units[" + std::to_string(i) + "]: " + e.what());
        }
    }
    if (gateway_ || !units_.empty()) {
        UnitState& host = hostUnit();
        // Without an IPAPI port in the scenario, iaenab and iarc4k keep whatever the unit already
        // holds.
        if (hasIpapi()) {
            host.setValue("iaenab", 1);
            host.setValue("iarc4k", spec_.key);
        }
        // A colon marks an IPv6 address, which must not go into the IPv4 register.
        if (spec_.address.find(':') == std::string::npos) host.setValue("etcip4", spec_.address);
        if (spec_.webapiPort) host.setValue(spec_.https.enabled ? "hthspo" : "hthppo", *spec_.webapiPort);
        for (const auto& a : spec_.accounts) setAccount(a.userid, a.name, a.password);
        // Scenario registers of the master unit win over these defaults.
        if (!gateway_) setHostRingStatus(host);
        // The host settings above may have overwritten registers the scenario names, for example
        // iarc4k or an account, so the host's own registers are applied again.
        const hlapi::Value& own = gateway_ ? spec_.gatewayRegisters : spec_.units.front().registers;
        for (auto it = own.begin(); it != own.end(); ++it) host.setValue(it.key(), it.value());
    }
    // Runs last because it needs the final addresses and ring membership. It therefore also
    // replaces any honruf, hounad or hohid1 to hohid3 given in the scenario.
    refreshHostRegisters();
}

Master::~Master() = default;

// Fills a unit with values derived from its hardware id, its kind's preset and fixed readings,
// then lays the scenario's registers over them. A register the unit rejects ends in a
// ScenarioError.
void Master::applyUnitSpec(UnitState& unit, const UnitSpec& scenario) {
    unit.setAcceptAnyImage(scenario.acceptAnyImage);
    const KindPreset* preset = &PRESETS[1];
    for (const auto& p : PRESETS)
        if (scenario.kind == p.kind) preset = &p;
    unit.setHardwareId(scenario.hardwareId);
    unit.setAddress(scenario.address);
    char text[32];
    // The identity strings come from the hardware id, so they are the same on every run. Id 1-2-3
    // gives "SO0000100002", "SN000100020003" and the MAC 02:4b:56:01:02:03. The longest, the MAC,
    // needs 18 bytes with its terminator.
    std::snprintf(text, sizeof text, "SO%05u%05u", scenario.hardwareId[0], scenario.hardwareId[1]);
    unit.setValue("idonbr", text);
    unit.setValue("idpart", preset->part);
    std::snprintf(text, sizeof text, "SN%04x%04x%04x", scenario.hardwareId[0], scenario.hardwareId[1],
                  scenario.hardwareId[2]);
    unit.setValue("idsnbr", text);
    // Just the low byte of each id number fits a MAC octet: 258 (0x0102) becomes 02.
    std::snprintf(text, sizeof text, "02:4b:56:%02x:%02x:%02x", scenario.hardwareId[0] & 0xFF,
                  scenario.hardwareId[1] & 0xFF, scenario.hardwareId[2] & 0xFF);
    unit.setValue("idmaca", text);
    unit.setValue("idkvdm", 1);
    unit.setValue("idfwvs", preset->idfwvs);
    unit.setValue("idkvdt", preset->idkvdt);
    unit.setValue("idfwbd", "230213PL3205");
    unit.setValue("cfnrph", preset->cfnrph);
    unit.setValue("cfnrno", preset->cfnrno);
    unit.setValue("cfnrso", preset->cfnrno);
    unit.setValue("cfnrmo", preset->cfnrno);
    unit.setValue("cfamps", 16);
    unit.setValue("cfnrte", 1);
    unit.setValue("stdvnm", "Unit " + std::to_string(scenario.address));
    unit.setValue("imvoac", 230.0);
    unit.setValue("imcrac", 1.25);
    unit.setValue("pditem", 24.5);
    unit.setValue("stomct", 1);
    unit.setValue("stimct", 1);
    // Comes last so that the scenario can override any preset or derived value, the address
    // included.
    for (auto it = scenario.registers.begin(); it != scenario.registers.end(); ++it)
        setOrThrow(unit, it.key(), it.value(), "registers");
}

// Throws when there is neither a gateway nor a unit, so callers that must cope with an empty
// master test for that first.
UnitState& Master::hostUnit() const {
    if (gateway_) return *gateway_;
    if (units_.empty()) throw std::out_of_range("master " + spec_.address + " has no units");
    return *units_.front();
}

std::string Master::key() const {
    if (!gateway_ && units_.empty()) return spec_.key;
    // The register can be rewritten while running. A value that is not a string of exactly 16
    // characters is ignored in favour of the scenario's key.
    hlapi::Value k = hostUnit().value("iarc4k");
    return k.is_string() && k.get<std::string>().size() == 16 ? k.get<std::string>() : spec_.key;
}

// Uses the bound port, not the configured one, so the URL ends in ":0" until setServed() has
// supplied it.
std::string Master::webapiBaseUrl() const {
    std::string host =
        spec_.address.find(':') != std::string::npos ? "[" + spec_.address + "]" : spec_.address;
    return std::string(https() ? "https://" : "http://") + host + ":" + std::to_string(webapiPort());
}

std::string Master::certificatePem() const {
    std::lock_guard lock(mutex_);
    return certificatePem_;
}

// The certificate is stored before the ports, so when serving starts, a thread that sees the new
// WEBAPI port also finds the certificate in place. The lock covers the text alone, since the ports
// are atomic.
void Master::setServed(uint16_t ipapiPort, uint16_t webapiPort, std::string certificatePem) {
    {
        std::lock_guard lock(mutex_);
        certificatePem_ = std::move(certificatePem);
    }
    ipapiBound_ = ipapiPort;
    webapiBound_ = webapiPort;
}

UnitState* Master::unitForAddress(uint16_t address) const {
    // Address 0 is an alias for the host and is resolved without looking at onRing(). Other units
    // whose own address is still 0 cannot be reached this way, only by hardware id.
    if (address == 0) return gateway_ ? gateway_.get() : (units_.empty() ? nullptr : units_.front().get());
    for (const auto& u : units_)
        if (u->onRing() && u->address() == address) return u.get();
    return nullptr;
}

// Text that does not parse as a hardware id and an id that is not on the ring both give nullptr.
UnitState* Master::unitByHardwareId(const std::string& hardwareId) const {
    auto id = parseHardwareId(hardwareId);
    if (!id) return nullptr;
    for (const auto& u : units_)
        if (u->onRing() && u->hardwareIdNumbers() == *id) return u.get();
    return nullptr;
}

std::vector<UnitState*> Master::ringUnits() const {
    std::vector<UnitState*> out;
    for (const auto& u : units_)
        if (u->onRing()) out.push_back(u.get());
    return out;
}

void Master::joinRing(size_t ringIndex) {
    // at() throws for an index outside the scenario's units, before anything has changed.
    units_.at(ringIndex)->setOnRing(true);
    refreshHostRegisters();
}

// Rewrites the ring tables from scratch, so it may be called after any change and as often as
// needed. A master without gateway and units has nowhere to store them and is left alone.
void Master::refreshHostRegisters() {
    if (!gateway_ && units_.empty()) return;
    UnitState& host = hostUnit();
    hlapi::Value addrs = hlapi::Value::array(), h1 = hlapi::Value::array(), h2 = hlapi::Value::array(),
                 h3 = hlapi::Value::array();
    const auto ring = ringUnits();
    // The tables have a fixed 255 entries, with zeros after the last unit. Entry i of all four
    // arrays describes the same unit.
    for (size_t i = 0; i < 255; ++i) {
        bool present = i < ring.size();
        auto id = present ? ring[i]->hardwareIdNumbers() : std::array<uint16_t, 3>{};
        addrs.push_back(present ? ring[i]->address() : 0);
        h1.push_back(id[0]);
        h2.push_back(id[1]);
        h3.push_back(id[2]);
    }
    const unsigned count = static_cast<unsigned>(ring.size());
    // min() keeps the unsigned subtraction from wrapping. With 4 units on the ring, a setting of 1
    // gives honruf 3 while hounad still lists all 4, and a setting of 6 gives 0.
    host.setValue("honruf", count - std::min(count, unitsAddedAfterScan_.load()));
    host.setValue("hounad", addrs);
    host.setValue("hohid1", h1);
    host.setValue("hohid2", h2);
    host.setValue("hohid3", h3);
}

void Master::setUnitsAddedAfterScan(unsigned n) {
    unitsAddedAfterScan_ = n;
    refreshHostRegisters();
}

bool Master::setAddressByHardwareId(const std::string& hardwareId, uint16_t address) {
    UnitState* u = unitByHardwareId(hardwareId);
    if (!u) return false;
    u->setAddress(address);
    // The host's hounad still holds the old address until this runs.
    refreshHostRegisters();
    hlapi::logger().info("sim " + spec_.name + ": unit " + hardwareId + " now has address " +
                         std::to_string(address));
    return true;
}

// With zerosOnly, first is ignored and numbering goes on above the highest address in use.
// Addresses 1, 0, 7, 0 become 1, 8, 7, 9; if all are 0, numbering starts at 1. Otherwise the whole
// ring is numbered in order, so first = 5 gives three units 5, 6 and 7.
void Master::renumberRing(uint16_t first, bool zerosOnly) {
    uint16_t next = first;
    if (zerosOnly) {
        next = 1;
        for (UnitState* u : ringUnits())
            next = std::max<uint16_t>(next, static_cast<uint16_t>(u->address() + 1));
    }
    for (UnitState* u : ringUnits()) {
        if (zerosOnly && u->address() != 0) continue;
        u->setAddress(next++);
    }
    refreshHostRegisters();
}

std::optional<Bytes> Master::readBytes(const UnitState& unit, int layer, uint16_t start,
                                       uint16_t length) const {
    // Computed in 32 bits because the sum could wrap in 16. The end is exclusive, so a read may
    // include address 65535 but not pass it.
    uint32_t end = uint32_t(start) + length;
    if (end > 0x10000) return std::nullopt;
    // A gateway has no register map of its own beyond the few registers it serves.
    if (unit.isGateway() && !gatewayServesSpan(layer, start, end)) return std::nullopt;
    // Overlap test on half-open ranges: a read that merely brushes the identifier range already
    // falls under its stricter rules.
    bool touchesIdentifiers = start < IDENTIFIER_RANGE_END && end > IDENTIFIER_RANGE_FIRST;
    if (!touchesIdentifiers) return unit.bytes(layer, start, length);
    // An identifier-numbered register has no byte span: a read must name exactly one.
    for (const Register& reg : hlapi::Registers()) {
        if (reg.RegisterStart != start || layer != 0) continue;
        // Partial reads are refused: the length must cover all repeats of the register.
        if (length != reg.RegisterLength * reg.Repeats) return std::nullopt;
        if (!hlapi::RegisterHelper::scopeAllows(reg.Read, "IPAPI")) return std::nullopt;
        Bytes out;
        for (unsigned i = 0; i < reg.Repeats; ++i) {
            // Identifier registers are encoded from their typed elements, one repeat after
            // another. If one element cannot be encoded, the whole read is refused rather than cut
            // short.
            auto element = hlapi::encodeElement(reg.Type, reg.RegisterLength, unit.element(reg, i));
            if (!element) return std::nullopt;
            out.insert(out.end(), element->begin(), element->end());
        }
        return out;
    }
    return std::nullopt;
}

bool Master::gatewayServes(const std::string& mnemonic) const {
    for (const char* served : GATEWAY_REGISTERS)
        if (mnemonic == served) return true;
    return spec_.gatewayRegisters.contains(mnemonic);
}

bool Master::gatewayServesSpan(int layer, uint16_t start, uint32_t end) const {
    for (const Register& reg : hlapi::Registers()) {
        // Above layer 0 only registers marked Extension exist for a gateway.
        if ((layer != 0 && !reg.Extension) || !gatewayServes(reg.Mnemonic)) continue;
        uint32_t rs = reg.RegisterStart;
        // For an identifier register just the start is compared, because its number is not a byte
        // address; readBytes() checks the length afterwards. For others the span must lie inside:
        // with a 2-byte register at 100, reading 100 to 101 passes and 101 to 102 does not.
        if (isIdentifierStart(reg.RegisterStart)
                ? start == rs
                : start >= rs && end <= rs + reg.RegisterLength * reg.Repeats)
            return true;
    }
    return false;
}

// Tries the special cases first: the gateway, then the two firmware areas, then identifier
// registers, then ordinary bytes. The caller must treat a non-empty result as a refusal.
std::string Master::writeBytes(UnitState& unit, int layer, uint16_t start, const Bytes& data,
                               bool checkScope) {
    uint32_t end = uint32_t(start) + data.size();
    if (end > 0x10000) return "write beyond address 65535";
    if (unit.isGateway()) {
        // The one write a gateway accepts. The value 1 starts a restart; other values are accepted
        // without effect.
        if (start == 400 && data.size() == 1) {
            if (data[0] == 1) unit.noteRestart(restartDeadline(unit));
            return "";
        }
        return "a gateway takes no register writes";
    }
    // Firmware transfers are recognised by their exact start and length, and bypass the register
    // map, the scope check and registerWritten(). A write of another size there is handled as an
    // ordinary one.
    if (start == FIRMWARE_HEADER_START && data.size() == FIRMWARE_HEADER_LENGTH) {
        unit.receiveFirmwareHeader(data);
        return "";
    }
    if (start == FIRMWARE_BLOCK_START && data.size() == FIRMWARE_BLOCK_LENGTH) {
        unit.receiveFirmwareBlock(data);
        return "";
    }
    std::vector<const Register*> touched;
    for (const Register& reg : hlapi::Registers()) {
        uint32_t rs = reg.RegisterStart;
        // An identifier start is a number, not a byte address, so such a register occupies a
        // single number here whatever its length.
        uint32_t re = isIdentifierStart(reg.RegisterStart) ? rs + 1 : rs + reg.RegisterLength * reg.Repeats;
        if (rs < end && re > start) touched.push_back(&reg);
    }
    bool touchesIdentifiers = start < IDENTIFIER_RANGE_END && end > IDENTIFIER_RANGE_FIRST;
    if (touchesIdentifiers) {
        const Register* reg = touched.size() == 1 ? touched.front() : nullptr;
        if (!reg || reg->RegisterStart != start || layer != 0 ||
            data.size() != size_t(reg->RegisterLength) * reg->Repeats)
            return "identifier registers are written whole, one at a time";
        // Uses the record as this unit's kind sees it, since an override may carry a different
        // write scope.
        if (checkScope && !hlapi::RegisterHelper::scopeAllows(effectiveRegister(unit, *reg).Write, "IPAPI"))
            return reg->Mnemonic + " is not writable through IPAPI";
        for (unsigned i = 0; i < reg->Repeats; ++i) {
            auto v = hlapi::decodeElement(reg->Type, reg->RegisterLength,
                                          data.data() + i * reg->RegisterLength, reg->RegisterLength);
            if (!v || v->is_null()) return reg->Mnemonic + ": undecodable element";
            if (auto err = unit.setElement(*reg, i, *v); !err.empty()) return err;
        }
        registerWritten(unit, *reg);
        return "";
    }
    // Every touched register is checked before any byte is stored, so one protected register
    // refuses the whole write and leaves the unit unchanged.
    if (checkScope)
        for (const Register* reg : touched)
            if (!hlapi::RegisterHelper::scopeAllows(effectiveRegister(unit, *reg).Write, "IPAPI"))
                return reg->Mnemonic + " is not writable through IPAPI";
    unit.setBytes(layer, start, data);
    // Triggers run after all bytes are stored, because registerWritten() reads the new value back
    // from the unit.
    for (const Register* reg : touched) registerWritten(unit, *reg);
    return "";
}

// Expects the value to be stored already. Command registers are set back to 0 once handled, so
// they never keep the command, even when it had no effect.
void Master::registerWritten(UnitState& unit, const Register& reg) {
    const std::string& m = reg.Mnemonic;
    // A value that is not an integer counts as 0, which the commands below treat as nothing to do.
    auto number = [&] {
        hlapi::Value v = unit.value(m);
        return v.is_number_integer() ? v.get<unsigned>() : 0u;
    };
    if (m == "rsboot") {
        // Only 1 restarts the unit, and that is also the moment a completely received firmware is
        // applied.
        if (number() == 1) {
            unit.noteRestart(restartDeadline(unit));
            unit.applyFirmwareIfComplete();
            hlapi::logger().info("sim " + spec_.name + ": unit " + unit.hardwareId() + " restarts");
        }
        unit.setValue(m, 0);
    } else if (m == "rsalrt" || m == "hocmra") {
        // Both commands zero the same 16 bytes: rsalrt on the written unit, hocmra on all units of
        // the master, those off the ring included. hocmra does this only when written to the host.
        auto clear = [](UnitState& u) { u.setBytes(0, 300, Bytes(16, 0)); };
        if (m == "rsalrt" && number()) clear(unit);
        if (m == "hocmra" && number() && &unit == &hostUnit())
            for (auto& u : units_) clear(*u);
        // Written to a unit other than the host, hocmra is still reset, though it clears nothing.
        unit.setValue(m, 0);
    } else if (&unit == &hostUnit() && (m == "hocmrn" || m == "hocmrz" || m == "hoscbu")) {
        // These act for the whole ring and are honoured on the host alone. On another unit no
        // branch matches, and the written value simply stays. For hocmrn the value is the first
        // address to assign; for the other two any non-zero value will do.
        unsigned n = number();
        if (m == "hocmrn" && n) renumberRing(static_cast<uint16_t>(n), false);
        if (m == "hocmrz" && n) renumberRing(0, true);
        if (m == "hoscbu" && n) refreshHostRegisters();
        unit.setValue(m, 0);
    } else if (m == "idaddr") {
        // The unit's address is also listed in the host's hounad, which must follow.
        refreshHostRegisters();
    }
}

const Register& Master::effectiveRegister(const UnitState& unit, const Register& reg) const {
    if (unit.kind() == "mtrb" || unit.kind() == "mtra") {
        const auto& overrides = hlapi::powerMeterRegisterOverrides();
        auto it = overrides.find(reg.Mnemonic);
        if (it != overrides.end()) return it->second;
    }
    return reg;
}

double Master::restartDeadline(const UnitState& unit) const {
    // faults() locks the mutex, so this must not be called while holding it.
    const unsigned neverBack = faults().ipapi.neverBackFromRestart;
    // The + 1 stands for the restart now beginning, so the deadline must be worked out before that
    // restart is noted. With a setting of 2, the first restart ends normally and the second and
    // later ones get an infinite deadline. 0 switches the fault off.
    if (neverBack != 0 && unit.restartCount() + 1 >= neverBack)
        return std::numeric_limits<double>::infinity();
    return restartDeadline();
}

double Master::restartDeadline() const {
    // Real time, fixed when the restart begins: a later change of the clock scale neither
    // shortens nor prolongs a restart under way.
    return steadySeconds() + hlapi::sysclock().real(spec_.restartSeconds);
}

bool Master::ipapiEnabled() const {
    // A master without gateway and units has no iaenab to consult and counts as enabled;
    // hostUnit() would throw here.
    if (!gateway_ && units_.empty()) return true;
    return hostUnit().value("iaenab") != 0;
}

bool Master::restarting(const UnitState& unit) const {
    return unit.restarting(steadySeconds());
}

Faults Master::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

// Replaces the whole set, including the skip and remaining counters, so a window under way starts
// afresh from the new values.
void Master::setFaults(const Faults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

namespace {

// Whether this exchange falls inside the fault window; advances the window.
template <typename F>
bool takeWindow(F& f) {
    // The skipped exchanges are used up before the budget is touched. With skip 2 and remaining 1,
    // the first two exchanges pass, the third is hit and later ones pass. A negative remaining is
    // never counted down, so the window stays open.
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (f.remaining == 0) return false;
    if (f.remaining > 0) --f.remaining;
    return true;
}

}  // namespace

// Call once per exchange, as each call moves the window on.
IpapiFaults Master::takeIpapiFaults() {
    std::lock_guard lock(mutex_);
    if (takeWindow(faults_.ipapi)) return faults_.ipapi;
    // Outside the window these settings still apply: the latency, the firmware and restart faults,
    // which are not tied to a single exchange, and the read limit. The other fields keep their
    // defaults.
    IpapiFaults none;
    none.latency = faults_.ipapi.latency;
    none.closeAtFirmwareBlock = faults_.ipapi.closeAtFirmwareBlock;
    none.silentFromFirmwareBlock = faults_.ipapi.silentFromFirmwareBlock;
    none.nakFirmwareBlocks = faults_.ipapi.nakFirmwareBlocks;
    none.neverBackFromRestart = faults_.ipapi.neverBackFromRestart;
    none.maxReadLength = faults_.ipapi.maxReadLength;
    return none;
}

WebapiFaults Master::takeWebapiFaults(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& f = faults_.webapi;
    // A request whose path does not match leaves the window as it is, so skip and remaining count
    // matching requests only. An empty pathContains matches every path.
    if (!f.pathContains.empty() && path.find(f.pathContains) == std::string::npos) return {};
    if (takeWindow(f)) return f;
    return {};
}

// Returns a copy made under the lock, so the caller can go through it while servers keep
// recording.
std::vector<ReceivedFrame> Master::receivedFrames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<ReceivedWebRequest> Master::receivedWebRequests() const {
    std::lock_guard lock(mutex_);
    return webRequests_;
}

size_t Master::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// Empties the two logs only. The exchange and connection counters run on, so compare exchanges()
// with an earlier reading rather than with 0.
void Master::clearReceived() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    webRequests_.clear();
}

void Master::setRecording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

void Master::recordFrame(ReceivedFrame frame) {
    std::lock_guard lock(mutex_);
    // Counted before the recording switch is looked at, so exchanges() stays right with recording
    // off.
    ++exchanges_.ipapi;
    if (recording_) frames_.push_back(std::move(frame));
}

void Master::recordWebRequest(ReceivedWebRequest request) {
    std::lock_guard lock(mutex_);
    ++exchanges_.webapi;
    if (recording_) webRequests_.push_back(std::move(request));
}

Master::Exchanges Master::exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

// Returns the number of the new connection, starting at 1.
size_t Master::noteConnection() {
    std::lock_guard lock(mutex_);
    return ++connections_;
}

void Master::noteConnectionEnded() {
    std::lock_guard lock(mutex_);
    ++connectionsEnded_;
}

// Holds as long as each noteConnectionEnded() is paired with one earlier noteConnection(); an
// extra one would wrap the unsigned result.
size_t Master::openConnections() const {
    std::lock_guard lock(mutex_);
    return connections_ - connectionsEnded_;
}

// User ids 1 to 5 map to elements 0 to 4 of usname and uspswd. An empty name means the account
// does not exist, whatever its password element holds.
std::optional<Master::Account> Master::account(unsigned userid) const {
    if (userid < 1 || userid > 5 || (!gateway_ && units_.empty())) return std::nullopt;
    const UnitState& host = hostUnit();
    hlapi::Value name = host.element(*registerLookup("usname"), userid - 1);
    if (!name.is_string() || name.get<std::string>().empty()) return std::nullopt;
    hlapi::Value pw = host.element(*registerLookup("uspswd"), userid - 1);
    return Account{name.get<std::string>(), pw.is_string() ? pw.get<std::string>() : ""};
}

// If two accounts share a name, the lowest user id wins. An empty name finds nothing, because
// account() does not report nameless entries.
std::optional<unsigned> Master::useridOf(const std::string& name) const {
    for (unsigned id = 1; id <= 5; ++id)
        if (auto a = account(id); a && a->name == name) return id;
    return std::nullopt;
}

// Without pw the stored password is kept, so an account can be renamed alone. A user id outside 1
// to 5 is ignored.
void Master::setAccount(unsigned userid, const std::string& name, const std::optional<std::string>& pw) {
    if (userid < 1 || userid > 5) return;
    UnitState& host = hostUnit();
    host.setElement(*registerLookup("usname"), userid - 1, name);
    if (pw) host.setElement(*registerLookup("uspswd"), userid - 1, *pw);
    // Comes last so that removing an account by an empty name also wipes its password, even if pw
    // was given.
    if (name.empty()) host.setElement(*registerLookup("uspswd"), userid - 1, "");
}

// Counts real steady time from construction, and restarts do not reset it. The cast drops
// fractions: a configured uptime of 100 reads 102 after 2.9 seconds.
uint32_t Master::uptime() const {
    return spec_.uptime + static_cast<uint32_t>(steadySeconds() - bootReal_);
}

}  // namespace kvst::sim
