// The list of C++ sources that the formatting check of CI reads (scripts/sources): in a tree
// that is no git checkout, and on a machine without git, it is every source outside the build
// trees, so that CI runs from a source tarball or a fresh container as from a checkout.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs scripts/sources over the folder with the PATH given; the names it lists.
std::set<std::string> listed(const fs::path& folder, const std::string& path) {
    const std::string command = "PATH='" + path + "' /bin/bash '" + std::string(KVST_SOURCE_DIR) +
                                "/scripts/sources' '" + folder.string() + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return {};
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
    const int status = ::pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::set<std::string> names;
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        names.insert(text.substr(start, end - start));
    return names;
}

TEST(CiSources, ATreeWithoutGitListsEverySourceOutsideTheBuildTrees) {
    // Outside the build tree, which may lie in a checkout itself.
    std::string pattern = (fs::temp_directory_path() / "kvst-ci-sources-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path top = pattern, folder = top / "tree";
    for (const char* name : {"hlapi/a.cpp", "hlapi/a.h", "app/window/b.cpp", "notes.txt", "build/gen.cpp",
                             "build-clang/moc.cpp", "build-asan/x.h", ".git/hooks/c.h"}) {
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name) << "\n";
    }
    const std::set<std::string> sources = {"app/window/b.cpp", "hlapi/a.cpp", "hlapi/a.h"};
    // A copy that is no checkout, with git installed.
    EXPECT_EQ(listed(folder, "/usr/bin:/bin"), sources);
    // A machine without git: only the shell's tools on the PATH.
    const fs::path tools = top / "tools";
    fs::create_directories(tools);
    for (const char* tool : {"find", "sort", "dirname"})
        fs::create_symlink(fs::path("/usr/bin") / tool, tools / tool);
    EXPECT_EQ(listed(folder, tools.string()), sources);
    fs::remove_all(top);
}

}  // namespace
