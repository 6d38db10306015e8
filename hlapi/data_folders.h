#pragma once
// Where the programs' data files are (forms, images, branding, packaged firmware images,
// meta.txt): the folders searched, in order, and the lookup of one file in them.
//
//  1. the folder named by the environment variable KVST_DATA_DIR, when it is set (an
//     installation's or a test's own versions of some files);
//  2. the installed data folder, share/kvst beside the bin/ folder that holds the program, found
//     from the program's own path, so that an installation works wherever its tree is put (the
//     system's /usr, a staging root, an unpacked package);
//  3. only when the program runs from the build tree it was built in (and the build keeps the
//     build-tree lookup, see KVST_DATA_IN_BUILD_TREE): that build tree (files configured at build
//     time, such as meta.txt), then the source tree. An installed program never looks there.
//
// Each file is looked up on its own, so the first folder may hold just the files it replaces.
// No locks: everything here is computed from the environment and the program's path.
#include <filesystem>
#include <string>
#include <vector>

namespace hlapi {

// The folder that holds the running program (from the system's own record of it).
std::filesystem::path executableFolder();

// The folders above, in order, each once.
std::vector<std::filesystem::path> dataFolders();

// The installed data folder of item 2 (whether it exists or not): where an installation keeps
// the data files, and so the place to name when a file is found nowhere.
std::filesystem::path installedDataFolder();

// The first existing entry (file or folder) at the relative path ("qt/Main.ui", "firmware") in
// the data folders; empty when there is none.
std::filesystem::path findDataEntry(const std::filesystem::path& relative);

// "A, B, C": the data folders, for a message about a file found in none of them.
std::string dataFoldersSearched();

}  // namespace hlapi
