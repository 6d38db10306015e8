#pragma once
// The targets file that the front ends (kvst-cli, kvst-exporter) start from: a JSON object of
// target keys (address, address "#" unit, IPv4 range ending in "*") and their connection
// parameter maps. Read and checked before anything is sent to a device. Stateless; any thread.
#include <cstddef>
#include <optional>
#include <string>

#include "hlapi/helper.h"

namespace hlapi {

struct TargetsFile {
    std::optional<Helper::Targets> targets;
    std::string fault;  // names the file and the key or field at fault
};

// A targets file lists addresses and their connection parameters: a site of tens of thousands
// of masters stays far below this.
inline constexpr size_t MAX_TARGETS_FILE_BYTES = 16u << 20;

// Reads and checks the targets file: a regular file of at most MAX_TARGETS_FILE_BYTES holding a
// JSON object of target keys (address, address "#" unit, IPv4 range ending in "*") and
// connection parameter objects. The parameters given are checked as the protocols will use
// them: texts where texts belong, a WEBAPI port from 1 to 65535, "dontUse" naming protocols, an
// IPAPI key of exactly 16 characters.
TargetsFile loadTargets(const std::string& path);

// Once the run's defaults are applied: the first target that uses IPAPI without a key, as a
// fault naming the target and the parameter; empty when every target has what it needs.
std::string missingParameters(const Helper::Targets& targets);

// An IPv4 range whose last number is "*" (10.1.2.*).
bool isWildcardKey(const std::string& key);

}  // namespace hlapi
