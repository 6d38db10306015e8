#pragma once
// The inputs of a run: the read list and the write list (the targets file is
// hlapi/targets_file.h). Both are checked before anything is sent to a device.
#include <optional>
#include <string>
#include <vector>

#include "hlapi/value.h"

namespace kvst::cli {

// The text split at ",", in order; nothing else checked.
std::vector<std::string> parseReadInput(const std::string& text);

// mnemonic -> value converted for its register (null when the register cannot take it), in the
// order given. No value when a piece does not split at "=" into exactly two parts or names no
// register; `fault` then names the piece.
std::optional<hlapi::Value> parseWriteInput(const std::string& text, std::string* fault = nullptr);

}  // namespace kvst::cli
