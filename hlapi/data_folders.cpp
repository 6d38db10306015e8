/*
 * Works out where data files are looked up and finds entries there. dataFolders() builds the
 * ordered list afresh on each call, from the environment, the program's own location and folders
 * fixed at build time. findDataEntry() and dataFoldersSearched() both walk that list, so a message
 * names the same folders the lookup tried. Nothing is stored between calls.
 */
#include "hlapi/data_folders.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace hlapi {

namespace fs = std::filesystem;

namespace {

// Whether path lies inside folder (both made canonical where they exist).
bool isInside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path f = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    // Compared by whole path components: /a/bc is not inside /a/b, and a folder counts as inside
    // itself.
    auto [fEnd, pAt] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    (void)pAt;
    return fEnd == f.end();
}

}  // namespace

fs::path executableFolder() {
    std::error_code ec;
#if defined(__linux__)
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path();
#elif defined(__APPLE__)
    uint32_t size = 0;
    // The first call, without a buffer, only reports the size that the second one needs.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) == 0) {
        fs::path self = fs::weakly_canonical(fs::path(buffer.c_str()), ec);
        if (!ec) return self.parent_path();
    }
#elif defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A length equal to the buffer size means a truncated path, which is not used.
    if (length > 0 && length < buffer.size()) return fs::path(buffer.substr(0, length)).parent_path();
#endif
    return fs::current_path(ec);
}

fs::path installedDataFolder() {
    return (executableFolder() / KVST_INSTALLED_DATA_FROM_BIN).lexically_normal();
}

std::vector<fs::path> dataFolders() {
    std::vector<fs::path> folders;
    if (const char* own = std::getenv("KVST_DATA_DIR"); own && *own) folders.emplace_back(own);
    folders.push_back(installedDataFolder());
#if defined(KVST_BUILD_DATA_DIR) && defined(KVST_SOURCE_DATA_DIR)
    if (isInside(executableFolder(), KVST_BUILD_DATA_DIR)) {
        folders.emplace_back(KVST_BUILD_DATA_DIR);
        folders.emplace_back(KVST_SOURCE_DATA_DIR);
    }
#endif
    std::vector<fs::path> unique;
    // The first mention keeps its rank; a linear search will do for at most four folders.
    for (const fs::path& folder : folders)
        if (std::find(unique.begin(), unique.end(), folder) == unique.end()) unique.push_back(folder);
    return unique;
}

fs::path findDataEntry(const fs::path& relative) {
    for (const fs::path& folder : dataFolders()) {
        std::error_code ec;
        const fs::path candidate = folder / relative;
        // With ec, a folder that cannot be examined counts as having no entry instead of throwing.
        if (fs::exists(candidate, ec)) return candidate.lexically_normal();
    }
    return {};
}

std::string dataFoldersSearched() {
    std::string text;
    bool first = true;
    for (const fs::path& folder : dataFolders()) {
        if (!first) text += ", ";
        text += folder.string();
        first = false;
    }
    return text;
}

}  // namespace hlapi
