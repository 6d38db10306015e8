#pragma once
// What the write dialog makes of a workbook before anything is written: the import matched to
// the selected devices, the unit addresses checked (unit_address_validation.h), every other value
// validated (MultiReadWrite::validateWrite), and the overview rows that show per device what will
// and will not be written. No widgets here: loadWorkbook runs on a worker thread, since the
// import and the checks read registers (normally from the cache).
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/write/unit_address_validation.h"
#include "hlapi/device_manager.h"
#include "hlapi/managers/multi_read_write.h"
#include "hlapi/result_map.h"

// One line of the overview: the device, the names of what will be written, and name (reason) of
// what will not.
struct WriteOverviewRow {
    QString uid;
    QStringList writable;
    QStringList notWritable;
};

struct WritePlan {
    // The workbook's rows of the selected devices (idaddr taken out by the address check).
    hlapi::ResultMap xlsxDict;
    // The selected devices that the workbook has rows for, in selection order.
    std::vector<hlapi::DevicePtr> match_devices;
    // Uids of selected devices without a row, and of rows outside the selection.
    QStringList notInXlsx;
    QStringList notInSelection;
    // The unit-address check: its fatal finding, renumber entries and claimed addresses.
    UnitAddressValidation addresses;
    // uid -> the validated values to write in bulk (no idaddr), for every matched device.
    hlapi::DataMap writeScheme;
    // Devices that write at least one register that needs a restart of their processor.
    std::vector<hlapi::DevicePtr> reboot_list;
    std::vector<WriteOverviewRow> rows;
    // (uid as the unit reports its address, unit) of every loaded unit whose uid is in the write
    // scheme, in the device manager's order: the records the result starts with.
    std::vector<std::pair<std::string, hlapi::DevicePtr>> pending;
};

// The plan of an imported write scheme for the selection.
WritePlan planWrite(hlapi::ResultMap imported, const std::vector<hlapi::DevicePtr>& selection,
                    const hlapi::DeviceManager& deviceManager);

// The import of the workbook at path over the device manager's units, and its plan; on an import
// failure no plan and the import's message.
struct WorkbookLoad {
    std::optional<WritePlan> plan;
    std::string message;
};
WorkbookLoad loadWorkbook(const std::string& path, const std::vector<hlapi::DevicePtr>& selection,
                          const hlapi::DeviceManager& deviceManager);

// The items joined with ", ", a line break after every perLine items; "-" when there are none.
QString joinOverviewItems(const QStringList& items, int perLine);
