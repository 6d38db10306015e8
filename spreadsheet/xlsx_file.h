#pragma once
// The workbook layout shared by the read export and the write import: A1 warning, row 1 the
// mnemonics (multi-channel registers followed by "c1".."cN"), row 2 the register names, one
// device per row from row 3 with its uid in column A.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlapi/result_map.h"
#include "spreadsheet/sheet.h"

namespace kvst::spreadsheet {

// What the importer needs of the loaded devices: a unit by address and unit number, and the
// current value of one register (for workbooks that carry only some channels).
class DeviceDirectory {
public:
    virtual ~DeviceDirectory() = default;
    virtual std::shared_ptr<hlapi::AbstractDevice> findDevice(const std::string& address, int unit) const = 0;
    // The register's current value (an array for multi-channel registers), or null when the
    // read fails.
    virtual hlapi::Value readCurrent(const std::shared_ptr<hlapi::AbstractDevice>& device,
                                     const std::string& mnemonic) const = 0;
};

struct ImportResult {
    std::optional<hlapi::ResultMap> scheme;  // the write scheme, or nothing on failure
    std::string message;                     // empty on success
    // The multi-channel registers whose header carries some but not all of their channels: the
    // channels the sheet lacks are null until attachDevices fills them from the devices.
    std::vector<std::string> partialRegisters;
};

struct MnemonicsResult {
    std::optional<std::vector<std::string>> mnemonics;
    std::string message;
};

class XLSXFile {
public:
    // With no directory every imported row has no device and partial channel sets read nothing.
    explicit XLSXFile(const DeviceDirectory* device_manager = nullptr);

    // False when data is empty or the workbook could not be saved (logged with its cause). The
    // workbook is written beside path and renamed over it (FileReplacement): a kill during the
    // save leaves the previous workbook whole. A path that is no regular file (a device, a pipe)
    // is written into.
    bool exportFile(const std::string& path, const hlapi::ResultMap& data) const;
    // Reads and checks the whole workbook, then attaches the directory's devices (attachDevices)
    // when there is a directory. A missing or unreadable file fails with a message that says so.
    ImportResult importFile(const std::string& path) const;
    // Gives each row of an imported scheme the directory's unit with its address and unit number
    // (none when no unit matches), and fills the channels a partial header lacks from that unit's
    // current value (left null when the read fails). So a workbook can be read and checked before
    // the devices are known, and used once they are, without reading the file twice.
    void attachDevices(ImportResult& imported) const;
    static MnemonicsResult collect_mnemonics(const Sheet& sheet, int headerRow);

    static constexpr const char* WARNING_TEXT = "DO NOT EDIT RED CELLS";
    static constexpr const char* LOGIN_HINT = " (write DISABLED to deactivate a login)";
    static constexpr unsigned FILL_COLOUR = 0xFFC7CE;

private:
    const DeviceDirectory* devices_;
};

// A value's text as the workbook shows it: texts as they are, integers in decimal, reals in
// shortest round-trip form with at least one decimal ("12.5", "3.0"), booleans "True"/"False",
// and no value as "None".
std::string valueText(const hlapi::Value& value);

}  // namespace kvst::spreadsheet
