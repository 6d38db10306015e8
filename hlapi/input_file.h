#pragma once
// Reading an input file that a user names (a targets file, a desired state): only a regular file,
// and only up to a size limit, so that a device, a pipe or a huge file given by mistake never
// blocks or exhausts the program. Stateless; any thread.
#include <cstddef>
#include <optional>
#include <string>

namespace hlapi {

// The bytes of the file, when it is a regular file of at most limit bytes; otherwise no value and
// the fault, naming the file (kind: "a targets file", said of a file too large). A device or a
// pipe is refused before anything is read from it.
std::optional<std::string> readInputFile(const std::string& path, size_t limit, const std::string& kind,
                                         std::string& fault);

}  // namespace hlapi
