#pragma once
// Default libFuzzer flags of a target, for flags whose libFuzzer default does not fit what the
// target decodes (the largest input worth trying). libFuzzer reads its flags after
// LLVMFuzzerInitialize, so a target's initializer may add them; a flag on the command line wins.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace kvst::fuzz {

// Appends "-max_len=<bytes>" to the arguments unless they hold a -max_len already. The new
// argument vector lives for the rest of the run.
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

}  // namespace kvst::fuzz
