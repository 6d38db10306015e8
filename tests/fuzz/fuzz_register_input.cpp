// Fuzz target for what a user or a write scheme hands the library to write: a JSON value
// converted to each register's type (formatData) and checked against each register
// (checkWriteInput), plain and with the power meter's register overrides. The input is also
// taken as a register name, a unit address and an IPAPI key, as typed into the front ends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hlapi/kvdm/register_helper.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/log.h"
#include "hlapi/value.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hlapi::Logger::root().setLevel(hlapi::LogLevel::Critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace RH = hlapi::RegisterHelper;
    const std::string text(reinterpret_cast<const char*>(data), size);

    (void)RH::register_name_comparison(text);
    (void)RH::registerLookup(text);
    (void)RH::validateIPAPIKey(text);
    (void)RH::isValidUnitAddress(hlapi::Value(text));

    const hlapi::Value value = hlapi::Value::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    (void)RH::isValidUnitAddress(value);

    const hlapi::RegisterOverrides& overrides = hlapi::powerMeterRegisterOverrides();
    for (const hlapi::Register& reg : hlapi::Registers()) {
        const hlapi::Value formatted = RH::formatData(reg, value);
        (void)RH::checkWriteInput(reg, value);
        (void)RH::checkWriteInput(reg, formatted);
        (void)RH::checkWriteInput(reg, formatted, &overrides);
    }
    return 0;
}
