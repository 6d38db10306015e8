#pragma once
// The JSON text of the result document: ", " between items and ": " after keys in the compact
// form; one item per line with 4 spaces per level in the pretty form; every character outside
// ASCII as a \u escape (surrogate pairs above U+FFFF). writeJson streams the text to a stream in
// pieces, so that the document of a large site never stands twice in memory.
#include <iosfwd>
#include <string>

#include "hlapi/value.h"

namespace kvst::cli {

std::string jsonText(const hlapi::Value& value, bool pretty);
void writeJson(std::ostream& out, const hlapi::Value& value, bool pretty);

}  // namespace kvst::cli
