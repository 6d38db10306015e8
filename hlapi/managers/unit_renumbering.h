#pragma once
// Changes the unit addresses of several units of the databus at once. A requested address may
// still be held by another unit that is itself about to move, so every unit that changes first
// goes to a temporary address above every address in use, and only then to its final address.
// Units are reached by their hardware id (idchip), never by their unit address, so a unit can be
// found whatever address it holds at the moment. After each phase the whole device set is
// loaded again and every unit's address checked, with up to ten rounds of reload and re-send.
//
// The procedure is blocking and Qt-free; it reports through callbacks on the calling thread:
// five progress steps of PROGRESS_STEP, the result map (uid -> {device, {"idaddr": bool}}) and
// the recorded error message. While it runs it replaces the device manager's units, so nothing
// else may use the device manager until run() has returned. abort() may come from any thread.
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hlapi/communication/hardware_id.h"
#include "hlapi/device_manager.h"
#include "hlapi/helper.h"
#include "hlapi/result_map.h"
#include "hlapi/value.h"

namespace hlapi {

// One unit that the workbook gives an address.
struct RenumberEntry {
    // The address the unit holds now; the procedure moves it to the temporary and then the
    // final address as it proceeds.
    int UnitAddress = 0;
    // The final address (equal to UnitAddress for a unit that keeps its address).
    int NewUnitAddress = 0;
    // The unit's hardware id as read from idchip: three numbers, or their text joined by "-".
    Value HWaddr;
    // The address before the renumbering; names the unit in the result.
    int OriginalAddr = 0;
    // The address of the unit's ring, for a unit that the device set does not hold (one the ring
    // scan reported without a usable address): while no loaded unit has its hardware id, the
    // address goes to it by hardware id through that ring. Empty for loaded units.
    std::string Ring;
};

class UnitRenumbering {
public:
    static constexpr int PROGRESS_STEP = 20;
    static constexpr int VERIFY_ATTEMPTS = 10;
    // Nominal seconds after every reload of the device set.
    static constexpr double RELOAD_PAUSE = 0.7;
    static constexpr int MAX_UNIT_ADDRESS = 65535;

    static constexpr const char* THRESHOLD_ERROR = "Maximum temporary unit address size exceeds 65535";
    static constexpr const char* WRITE_ERROR = "Error while writing new unit address to device.";
    static constexpr const char* RELOAD_ERROR = "Error in reloading PDU devices in ring";
    static constexpr const char* ABORT_ERROR = "Renumbering aborted";
    static constexpr const char* VERIFY_ERROR =
        "Possible error in verification of newly written unit addresses";

    struct Callbacks {
        std::function<void(int)> updateProgress;                    // always PROGRESS_STEP
        std::function<void(const ResultMap&)> renumber_pdu_result;  // the result map
        std::function<void(const std::string&)> send_error;         // the recorded error message
    };

    // writeScheme: only its keys are used, to decide which units get a result record. targets:
    // the targets map the device set was last loaded from.
    UnitRenumbering(std::vector<RenumberEntry> entries, const ResultMap& writeScheme,
                    DeviceManager& deviceManager, Helper::Targets targets, Callbacks callbacks = {});
    UnitRenumbering(std::vector<RenumberEntry> entries, const ResultMap& writeScheme,
                    DeviceManager& deviceManager, const Value& targets, Callbacks callbacks = {});

    // The whole procedure, blocking.
    void run();
    // Stops the procedure before the next unit's address is written or the next check begins,
    // from any thread. Units moved so far stay where they are; the device set is loaded once
    // more so that it shows them there, and the run ends with ABORT_ERROR (result first).
    void abort();
    bool aborted() const { return aborted_; }

    // The entries as the procedure left them (sorted, addresses moved along).
    const std::vector<RenumberEntry>& entries() const { return entries_; }
    const ResultMap& result() const { return result_; }
    // The first error recorded during the run, if any.
    const std::optional<std::string>& error() const { return error_; }

    // The first temporary address: one above every address in use or requested, provided that
    // all temporary addresses stay below 65535. highestLoaded: the highest address among the
    // loaded units (0 when none is loaded).
    static std::optional<int> temporaryThreshold(const std::vector<RenumberEntry>& entries,
                                                 int highestLoaded);
    // "a-b-c" for three numbers 0 to 65535 given as a sequence or as such a text (HardwareId).
    static std::optional<std::string> hardwareIdText(const Value& hardwareId);

private:
    void prepareResult();
    // Moves every entry whose current address differs from its final one to address(i, entry)
    // and writes it.
    void writePhase(const std::function<int(size_t, const RenumberEntry&)>& address);
    // Writes the entry's current address to every loaded unit with its hardware id, or through
    // the entry's ring when no loaded unit has it.
    void writeAddress(const RenumberEntry& entry);
    void writeThroughRing(const RenumberEntry& entry, const HardwareId& hardwareId);
    void reload();
    bool verify(int attempts, bool final);
    // After an abort: reloads, reports and answers true; false while no abort was asked for.
    bool endIfAborted();
    // Emits the result in its current state, then the recorded message.
    void reportError();
    void record(const std::string& message);
    int highestLoadedAddress() const;
    // The first loaded unit with that hardware id whose address can be read.
    struct Located {
        DevicePtr device;
        int address = 0;
    };
    std::optional<Located> locate(const HardwareId& hardwareId) const;
    void emitProgress();

    std::vector<RenumberEntry> entries_;
    std::set<std::string> schemeUids_;
    DeviceManager& deviceManager_;
    Helper::Targets targets_;
    Callbacks callbacks_;
    std::optional<std::string> error_;
    ResultMap result_;
    std::atomic<bool> aborted_{false};
};

}  // namespace hlapi
