// Fuzz target for the simulator's scenario file: the JSON text (parsed without exceptions; a
// text that is no JSON is refused with a message before parseScenario), parseScenario over the
// document, and the masters with their rings built from the result, as the kvst-sim program
// builds them before it starts. Nothing is started, so nothing listens. Every refusal must be a
// ScenarioError; any other exception escapes and counts as a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hlapi/log.h"
#include "sim/scenario.h"
#include "sim/simulator.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hlapi::Logger::root().setLevel(hlapi::LogLevel::Critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const hlapi::Value document = hlapi::Value::parse(
        reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, nullptr, false);
    if (document.is_discarded()) return 0;
    try {
        kvst::sim::Simulator site(kvst::sim::parseScenario(document, "fuzz.json"));
        for (size_t i = 0; i < site.masterCount(); ++i) {
            const kvst::sim::Master& master = site.master(i);
            (void)master.key();
            (void)master.webapiBaseUrl();
            for (size_t u = 0; u < master.unitCount(); ++u) (void)master.unit(u).value("stdvnm");
        }
    } catch (const kvst::sim::ScenarioError&) {
    }
    return 0;
}
