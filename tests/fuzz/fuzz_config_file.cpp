// Fuzz target for the files the library reads back from disk, which a user may have edited or
// another program may have damaged: the library configuration "hlapi_config.json" and the device
// cache file. The first input byte chooses which file the rest becomes; both are written to a
// temporary folder of this process. Devices loaded from a cache file get no connection
// parameters, so nothing here reaches the network.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/log.h"
#include "scratch_folder.h"

namespace {

std::filesystem::path folder;

void writeFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hlapi::Logger::root().setLevel(hlapi::LogLevel::Critical);
    folder = kvst::fuzz::scratchFolder("config");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::filesystem::path config = folder / hlapi::HLAPI::HLAPI_CONFIG_FILE_NAME;
    if (data[0] & 1) {
        writeFile(config, data + 1, size - 1);
        hlapi::HLAPI hlapi(folder.string());
        for (const auto& [key, value] : hlapi::HLAPI::DEFAULT_CONFIG().items()) (void)hlapi.getConfig(key);
        (void)hlapi::HLAPI::formatConfigFile(hlapi.getConfig());
        return 0;
    }
    // The cache file under the default configuration.
    std::error_code ec;
    std::filesystem::remove(config, ec);
    hlapi::HLAPI hlapi(folder.string());
    const std::filesystem::path cache = folder / hlapi::DeviceManager::DEVICE_CACHE_FILE_NAME;
    writeFile(cache, data + 1, size - 1);
    hlapi::DeviceManager manager(hlapi);
    manager.loadFile(cache.string());
    (void)manager.result();
    (void)hlapi::interfaceDictToValue(manager.getResultInterfaces());
    for (const auto& device : manager.devices())
        (void)device->data().dump(-1, ' ', false, hlapi::Value::error_handler_t::replace);
    return 0;
}
