#pragma once
// The whole content of a file as bytes in a string, for tests that compare what was written.
// An unreadable file reads as empty.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kvst::testing {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kvst::testing
