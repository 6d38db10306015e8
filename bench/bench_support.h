#pragma once
// Helpers shared by the benchmarks: memory figures, register values that pass the write checks,
// and device uids spread over many addresses the way a large site has them.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include <cstdint>
#include <string>

#include "hlapi/kvdm/register_helper.h"
#include "hlapi/kvdm/registers.h"
#include "hlapi/value.h"

namespace kvst::bench {

// Peak resident set size of the process so far, in MiB (Linux reports ru_maxrss in KiB).
inline double peakRssMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Resident set size of the process now, in MiB (/proc/self/statm: pages).
inline double currentRssMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One element of the register's type that the write checks accept; seed varies it.
inline hlapi::Value sampleElement(const hlapi::Register& reg, uint64_t seed) {
    using hlapi::RegisterType;
    switch (reg.Type) {
        case RegisterType::INT: {
            const uint64_t max = hlapi::RegisterHelper::intSizeToMax(reg.RegisterLength);
            return static_cast<int64_t>(max == 0 ? 0 : seed % (max + 1));
        }
        case RegisterType::ASCII: {
            std::string text = "u" + std::to_string(seed);
            if (text.size() > reg.RegisterLength) text.resize(reg.RegisterLength);
            return text;
        }
        case RegisterType::FD:
            return static_cast<double>(seed % 1000) + 0.5;
        case RegisterType::IPV4:
            return "10.0." + std::to_string(seed / 256 % 256) + "." + std::to_string(seed % 256);
        case RegisterType::IPV6:
            return "fd00::" + std::to_string(seed % 10000);
    }
    return nullptr;
}

// A whole register value: one element, or the sequence every element of a repeated register.
inline hlapi::Value sampleValue(const hlapi::Register& reg, uint64_t seed) {
    if (reg.Repeats <= 1) return sampleElement(reg, seed);
    hlapi::Value out = hlapi::Value::array();
    for (unsigned i = 0; i < reg.valueCount(); ++i) out.push_back(sampleElement(reg, seed + i));
    return out;
}

// The i-th uid of a site of masters with 30 units each on 10.x.y.z, so that ordering compares
// every part of the address and the unit address.
inline std::string siteUid(unsigned i) {
    const unsigned master = i / 30;
    const unsigned unit = i % 30 + 1;
    return "10." + std::to_string(master / 65536 % 256) + "." + std::to_string(master / 256 % 256) + "." +
           std::to_string(master % 256) + "#" + std::to_string(unit);
}

}  // namespace kvst::bench
