#pragma once
// The inputs of a run: the read list, the write list and the targets file. All are checked
// before anything is sent to a device.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "hlapi/helper.h"
#include "hlapi/value.h"

namespace kvst::cli {

// The text split at ",", in order; nothing else checked.
std::vector<std::string> parseReadInput(const std::string& text);

// mnemonic -> value converted for its register (null when the register cannot take it), in the
// order given. No value when a piece does not split at "=" into exactly two parts or names no
// register; `fault` then names the piece.
std::optional<hlapi::Value> parseWriteInput(const std::string& text, std::string* fault = nullptr);

struct TargetsFile {
    std::optional<hlapi::Helper::Targets> targets;
    std::string fault;  // names the file and the key or field at fault
};

// A targets file lists addresses and their connection parameters: a site of tens of thousands
// of masters stays far below this.
inline constexpr size_t MAX_TARGETS_FILE_BYTES = 16u << 20;

// The bytes of an input file, when it is a regular file of at most limit bytes; otherwise no
// value and the fault, naming the file (kind: "a targets file", said of a file too large). A
// device or a pipe is refused before anything is read from it.
std::optional<std::string> readInputFile(const std::string& path, size_t limit, const std::string& kind,
                                         std::string& fault);

// Reads and checks the targets file: a regular file of at most MAX_TARGETS_FILE_BYTES holding a
// JSON object of target keys (address, address "#" unit, IPv4 range ending in "*") and
// connection parameter objects. The parameters given are checked as the protocols will use
// them: texts where texts belong, a WEBAPI port from 1 to 65535, "dontUse" naming protocols, an
// IPAPI key of exactly 16 characters.
TargetsFile loadTargets(const std::string& path);

// Once the run's defaults are applied: the first target that uses IPAPI without a key, as a
// fault naming the target and the parameter; empty when every target has what it needs.
std::string missingParameters(const hlapi::Helper::Targets& targets);

// An IPv4 range whose last number is "*" (10.1.2.*).
bool isWildcardKey(const std::string& key);

}  // namespace kvst::cli
