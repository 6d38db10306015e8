// Fuzz target for what a networked master unit sends over WEBAPI: the form-encoded reply body,
// the handshake fields taken from it, the register values read out of its fields (plain and
// per channel) and a single field's text read as each register type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hlapi/communication/device_http.h"
#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/log.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Every failed field is logged at debug level; keep the runs quiet and fast.
    hlapi::Logger::root().setLevel(hlapi::LogLevel::Critical);
    // Bodies up to the size at which the client refuses a reply: decoding cost grows with the
    // number of fields.
    kvst::fuzz::largeInputs(argc, argv, hlapi::device_http::MAX_REPLY_BYTES);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto& registers = hlapi::Registers();

    if (auto fields = hlapi::formDecode(body)) {
        (void)hlapi::WEBAPIProtocol::_syncFromHandshake(*fields, "admin", "secret");
        const hlapi::Value values = hlapi::WEBAPIProtocol::_dictChannelSort(*fields, registers);
        (void)values.dump(-1, ' ', false, hlapi::Value::error_handler_t::replace);
        for (const auto& [name, value] : fields->items()) (void)hlapi::formValueText(value);
        (void)hlapi::formEncode(*fields);
    }

    // The whole body as the text of one field, read by a register of every type.
    if (!registers.empty()) {
        const hlapi::Register& reg = registers[size ? data[0] % registers.size() : 0];
        (void)hlapi::WEBAPIProtocol::_deserialize(reg, body);
        for (auto type : {hlapi::RegisterType::INT, hlapi::RegisterType::ASCII, hlapi::RegisterType::FD,
                          hlapi::RegisterType::IPV4, hlapi::RegisterType::IPV6}) {
            hlapi::Register typed = reg;
            typed.Type = type;
            (void)hlapi::WEBAPIProtocol::_deserialize(typed, body);
            typed.RegisterLength = 6;
            (void)hlapi::WEBAPIProtocol::_deserialize(typed, body);
        }
    }
    return 0;
}
