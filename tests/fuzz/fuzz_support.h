#pragma once
// Helpers the fuzz targets share: default libFuzzer flags of a target, and cutting an input
// into the pieces a target makes of it.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kvst::fuzz {

// Appends a libFuzzer flag ("-name=value") to the arguments unless they give that flag already.
// libFuzzer reads its flags after LLVMFuzzerInitialize, which calls this. The argument vector
// lives for the run.
inline void defaultFlag(int* argc, char*** argv, const std::string& flag) {
    const std::string name = flag.substr(0, flag.find('=') + 1);
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], name.c_str(), name.size()) == 0) return;
    static std::vector<std::unique_ptr<std::string>> flags;  // fixed addresses for argv
    static std::vector<char*> args;
    flags.push_back(std::make_unique<std::string>(flag));
    std::vector<char*> next(*argv, *argv + *argc);
    next.push_back(flags.back()->data());
    next.push_back(nullptr);
    args = std::move(next);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

// For a target where the size of the input is what matters: inputs up to `bytes` long, tried
// from the start (libFuzzer otherwise stays near 4096 bytes and lets the length grow slowly).
inline void largeInputs(int* argc, char*** argv, size_t bytes) {
    defaultFlag(argc, argv, "-max_len=" + std::to_string(bytes));
    defaultFlag(argc, argv, "-len_control=0");
}

// The text from pos up to the next NUL byte (or the end); pos moves past that byte.
inline std::string nextPiece(const std::string& text, size_t& pos) {
    const size_t end = text.find('\0', pos);
    std::string out = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    return out;
}

}  // namespace kvst::fuzz
