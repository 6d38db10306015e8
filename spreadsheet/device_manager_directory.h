#pragma once
// The loaded units of a DeviceManager as the workbook import sees them. Lives with the workbook
// module so that the library stays free of it.
#include <memory>
#include <string>

#include "hlapi/device_manager.h"
#include "spreadsheet/xlsx_file.h"

namespace kvst::spreadsheet {

class DeviceManagerDirectory : public DeviceDirectory {
public:
    // The manager must outlive the directory.
    explicit DeviceManagerDirectory(const hlapi::DeviceManager& manager) : manager_(manager) {}

    std::shared_ptr<hlapi::AbstractDevice> findDevice(const std::string& address, int unit) const override;
    // A single read through the device (its cache first), the bare value; null when it fails.
    hlapi::Value readCurrent(const std::shared_ptr<hlapi::AbstractDevice>& device,
                             const std::string& mnemonic) const override;

private:
    const hlapi::DeviceManager& manager_;
};

}  // namespace kvst::spreadsheet
