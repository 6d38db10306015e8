/*
 * Answers the workbook import's lookups of loaded devices and current values through the
 * DeviceManager.
 */
#include "spreadsheet/device_manager_directory.h"

namespace kvst::spreadsheet {

std::shared_ptr<hlapi::AbstractDevice> DeviceManagerDirectory::findDevice(const std::string& address,
                                                                          int unit) const {
    return manager_.getDevice(address, unit);
}

// A missing device or failed read gives a null Value; attachDevices() then leaves the channels as
// imported.
hlapi::Value DeviceManagerDirectory::readCurrent(const std::shared_ptr<hlapi::AbstractDevice>& device,
                                                 const std::string& mnemonic) const {
    if (!device) return hlapi::Value();
    auto value = device->read(mnemonic, "single", true, true);
    return value ? *value : hlapi::Value();
}

}  // namespace kvst::spreadsheet
