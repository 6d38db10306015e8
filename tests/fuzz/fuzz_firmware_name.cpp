// Fuzz target for firmware file names, which come from whatever folder the user points the
// firmware update at: the name format itself, the descriptor read from a path, the
// production-list number of the extra text, and the version given as a text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hlapi/managers/firmware_files.h"
#include "hlapi/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);

    (void)hlapi::matchFirmwareFileName(name);
    try {
        (void)hlapi::parseBinFileName(name);
    } catch (const hlapi::NoRegexMatchException&) {
    }
    if (auto descriptor = hlapi::parseFirmwareFile(name)) {
        (void)hlapi::productionListNumber(descriptor->extra);
        (void)hlapi::latestFWVersion({*descriptor, *descriptor});
        (void)hlapi::firmwareDescriptorFromValue(hlapi::firmwareDescriptorToValue(*descriptor));
    }
    (void)hlapi::productionListNumber(name);
    (void)hlapi::firmwareToGeneration(hlapi::Value(name));
    return 0;
}
