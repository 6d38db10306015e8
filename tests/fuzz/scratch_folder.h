#pragma once
// A folder of this fuzzing process for the files a target writes, removed when the process ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kvst::fuzz {

// Made once per process under the temporary folder, named after the target.
inline const std::filesystem::path& scratchFolder(const std::string& name) {
    static const std::filesystem::path folder = [&] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("kvst-fuzz-" + name + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratchFolder(""), ec);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

}  // namespace kvst::fuzz
