#pragma once
// Helpers the fuzz targets share: default libFuzzer flags of a target, and cutting an input
// into the pieces a target makes of it.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace kvst::fuzz {

// Appends "-max_len=<bytes>" to the arguments unless they hold a -max_len already, for a target
// whose inputs are worth trying beyond libFuzzer's default length. libFuzzer reads its flags
// after LLVMFuzzerInitialize, which calls this. The new argument vector lives for the run.
inline void defaultMaxLen(int* argc, char*** argv, size_t bytes) {
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return;
    static std::string flag;
    static std::vector<char*> args;
    flag = "-max_len=" + std::to_string(bytes);
    args.assign(*argv, *argv + *argc);
    args.push_back(flag.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

// The text from pos up to the next NUL byte (or the end); pos moves past that byte.
inline std::string nextPiece(const std::string& text, size_t& pos) {
    const size_t end = text.find('\0', pos);
    std::string out = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    return out;
}

}  // namespace kvst::fuzz
