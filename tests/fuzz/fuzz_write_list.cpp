// Fuzz target for the read and write lists of the command line (-r and -w), typed by a user:
// the read list split into mnemonics, the write list split into pairs and each value converted
// for its register (formatData), as a run does before any traffic.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/inputs.h"
#include "hlapi/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hlapi::Logger::root().setLevel(hlapi::LogLevel::Critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& mnemonic : kvst::cli::parseReadInput(text)) (void)mnemonic.size();
    std::string fault;
    if (auto map = kvst::cli::parseWriteInput(text, &fault)) {
        // The document shows the values; the log shows them too (texts must stay UTF-8).
        (void)map->dump();
        for (const auto& [mnemonic, value] : map->items()) (void)value.is_null();
    } else {
        (void)fault.size();
    }
    return 0;
}
