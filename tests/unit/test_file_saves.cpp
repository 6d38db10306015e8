// Every file the library and the workbook module write: written beside the target and renamed
// over it, so that a kill at any moment leaves the previous file whole; where no new file can
// be made beside it, the old file stays and the save fails with a message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "../support/file_text.h"
#include "../support/kill_during_save.h"
#include "hlapi/device_manager.h"
#include "hlapi/file_replacement.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/log.h"
#include "hlapi/result_map.h"
#include "spreadsheet/xlsx_file.h"

using namespace hlapi;
namespace fs = std::filesystem;
using kvst::test::killDuringSave;

namespace {

// Checks four writers, the plain file helper, the configuration store, the device cache and the
// workbook export, against the same two dangers: a process killed while saving, and a folder that
// takes no new file. The kill tests save a first version, then give killDuringSave a writer that
// stores a version number and a reader that gets it back from disk, or nothing if the file is not
// whole; an empty string from it means success. The read-only tests save once, repeat the save in
// an unprivileged child process through inReadOnlyFolder, and then check in the parent that the
// old content is still there.
constexpr int KILLS = 50;
// Used both as user id and as group id when a root run gives up its privileges.
constexpr uid_t NOBODY = 65534;

// A folder under /tmp that an unprivileged user may enter, removed at the end.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "kvst-saves-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the writable buffer, and
        // the path is taken only afterwards. When it throws here the destructor does not run, so
        // there is nothing to remove.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ec;
        // Entries can be removed only from a writable folder, so the owner's rights come back
        // first. Both calls take an error code because a destructor must not throw.
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    // The names in the folder.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(path_)) out.insert(entry.path().filename().string());
        return out;
    }

private:
    fs::path path_;
};

using kvst::testing::readFile;

// Accepts a text only if the number reaches to its end: "12" gives 12, while "12x" stops after two
// of three characters and gives nothing. Empty or out-of-range text makes stol throw, which also
// ends in nothing.
std::optional<long> number(const std::string& text) {
    try {
        size_t used = 0;
        const long n = std::stol(text, &used);
        if (used == text.size()) return n;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Runs the call as a user who may not create files in a folder made read-only (root may), in a
// child process; its answer is the child's exit status. The folder is handed to that user.
bool inReadOnlyFolder(const fs::path& folder, const std::function<bool()>& call) {
    // As root, the files are handed over too, so that the user can still write to the file itself
    // and only the folder stands in the way.
    if (::geteuid() == 0)
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (::chown(entry.path().c_str(), NOBODY, NOBODY) != 0) ADD_FAILURE() << "chown failed";
    if (::geteuid() == 0 && ::chown(folder.c_str(), NOBODY, NOBODY) != 0) ADD_FAILURE() << "chown failed";
    // Mode 0555: the folder can be listed and entered, but no entry can be created, renamed or
    // removed. This must come after the first save of the test, which needs a writable folder.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The child works on a copy of the test's memory, so a failed gtest check inside the call
    // would be lost to the parent. That is why the callers pack their checks into the one bool
    // that comes back as exit status.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. Status 2
        // is kept apart from the call's own 0 and 1. Ending with _exit keeps the child from
        // returning into the test and removing the shared folder in the destructor.
        if (::geteuid() == 0 && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) ::_exit(2);
        ::_exit(call() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Opened again before the result is judged, so the caller can go on using the folder.
    fs::permissions(folder, fs::perms::owner_all);
    // A child ended by a signal also fails here; without this check it would look like a call that
    // returned false, which is what the tests hope for.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop privileges";
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The helper

TEST(FileReplacement, ReplacesKeepsPermissionsFollowsLinksAndLeavesNothingBehind) {
    Folder folder;
    const fs::path target = folder / "data.json";
    std::string error;
    ASSERT_TRUE(replaceFile(target, "first", &error)) << error;
    EXPECT_EQ(readFile(target), "first");
    // Mode 0640 is set by hand because a rename puts a new file in place, which has its own mode
    // unless the old one is carried over.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(replaceFile(target, "second", &error)) << error;
    EXPECT_EQ(readFile(target), "second");
    EXPECT_EQ(fs::status(target).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A link is kept; the file it leads to takes the new content.
    fs::create_directory(folder / "real");
    // The link's target is relative to the folder holding the link and does not exist yet, so the
    // save has to create it behind the link.
    fs::create_symlink("real/data.json", folder / "link.json");
    ASSERT_TRUE(replaceFile(folder / "link.json", "through the link", &error)) << error;
    EXPECT_TRUE(fs::is_symlink(folder / "link.json"));
    EXPECT_EQ(readFile(folder / "real" / "data.json"), "through the link");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"data.json", "link.json", "real"}));
}

TEST(FileReplacement, AFolderInPlaceOfTheFileAndAMissingFolderAreRefused) {
    Folder folder;
    fs::create_directory(folder / "taken");
    std::string error;
    EXPECT_FALSE(replaceFile(folder / "taken", "x", &error));
    // Position 0 means the message must begin with this text, not just contain it.
    EXPECT_EQ(error.find("Cannot save " + (folder / "taken").string()), 0u) << error;
    EXPECT_TRUE(fs::is_directory(folder / "taken"));
    EXPECT_FALSE(replaceFile(folder / "missing" / "file", "x", &error));
    EXPECT_NE(error.find("cannot create a new file in"), std::string::npos) << error;
    EXPECT_EQ(folder.names(), (std::set<std::string>{"taken"}));
}

// A folder that takes no new file while the file itself is writable: nothing is rewritten in
// place, the old file stays whole and the save says why it failed.
TEST(FileReplacement, AReadOnlyFolderLeavesTheOldFileAndSaysSo) {
    Folder folder;
    const fs::path target = folder / "data.json";
    ASSERT_TRUE(replaceFile(target, "old"));
    // The call answers true for a bad outcome, either a save that succeeded or a message without
    // the reason, so the test expects false.
    EXPECT_FALSE(inReadOnlyFolder(folder.path(), [&] {
        std::string error;
        const bool saved = replaceFile(target, "new", &error);
        return saved ||
               error.find("cannot create a new file in " + folder.path().string()) == std::string::npos;
    }));
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"data.json"}));
}

TEST(FileReplacement, AKilledSaveLeavesAWholeFile) {
    Folder folder;
    const fs::path target = folder / "data.txt";
    // Large enough that a kill often lands in the middle of writing it.
    auto text = [](long version) { return std::to_string(version) + std::string(1 << 20, ' ') + "end"; };
    ASSERT_TRUE(replaceFile(target, text(0)));
    const std::string failure = killDuringSave(
        KILLS, [&](long version) { replaceFile(target, text(version)); },
        [&]() -> std::optional<long> {
            const std::string content = readFile(target);
            // The length is tested first because size() - 3 would wrap around for a shorter file.
            if (content.size() < 3 || content.compare(content.size() - 3, 3, "end") != 0) return std::nullopt;
            return number(content.substr(0, content.find(' ')));
        });
    EXPECT_EQ(failure, "");
}

// ---------------------------------------------------------------------------------------------
// The writers

TEST(LibraryConfigurationSave, AKilledSaveLeavesAWholeFile) {
    Folder folder;
    HLAPI store(folder.path().string());
    ASSERT_TRUE(store.writeConfig({{"last_preset_used", "0"}}));
    const std::string failure = killDuringSave(
        KILLS,
        [&](long version) {
            store.writeConfig({{"last_preset_used", std::to_string(version)}});
        },
        [&]() -> std::optional<long> {
            // A cut-off file makes the parse throw, and a missing or non-text entry makes the
            // lookup throw; both count as a file that is not whole.
            try {
                const Value file = Value::parse(readFile(store.filePath()));
                return number(file.at("last_preset_used").get<std::string>());
            } catch (const std::exception&) {
                return std::nullopt;
            }
        });
    EXPECT_EQ(failure, "");
}

TEST(LibraryConfigurationSave, AReadOnlyFolderWithAWritableFileKeepsTheFile) {
    Folder folder;
    {
        HLAPI store(folder.path().string());
        ASSERT_TRUE(store.writeConfig({{"last_preset_used", "kept"}}));
    }
    const fs::path file = folder / HLAPI::HLAPI_CONFIG_FILE_NAME;
    const std::string before = readFile(file);
    EXPECT_FALSE(inReadOnlyFolder(folder.path(), [&] {
        // Created inside the call, since the messages to be checked arise in the child process.
        LogCapture log;
        HLAPI store(folder.path().string());
        const bool saved = store.writeConfig({{"last_preset_used", "lost"}});
        return saved || !log.contains("Could not save config data file") || !log.contains("cannot create");
    }));
    EXPECT_EQ(readFile(file), before);
}

namespace {

// A manager holding one offline unit, restored from a cache file.
struct CachedDevices {
    explicit CachedDevices(const Folder& folder) : config(folder.path().string()), manager(config) {
        const Value header = {{"compat", config.getConfig("file_compat_nr")}, {"graph_sum", nullptr}};
        // The entries are found by position: the 0 at index 5 is the ring status that version()
        // reads back.
        const Value unit = Value::array(
            {"mpdu",
             "10.0.0.10",
             1,
             5,
             true,
             0,
             {1, 2, 3},
             {{"identification", {2.5, {{"idfwvs", 262}, {"idkvdt", 0}, {"idchip", {1, 2, 3}}}}}}});
        // The temporary stream is closed at the end of this statement, so the whole text is on
        // disk before loadFile reads it.
        std::ofstream(folder / "seed.json") << Value::array({header, {{unit}}}).dump();
        manager.loadFile((folder / "seed.json").string());
        // save() takes the first device without looking, so an empty manager has to be stopped
        // here.
        if (manager.devices().size() != 1) throw std::runtime_error("the seed cache did not load");
    }
    // The ring status of the one unit stands for the version.
    bool save(const fs::path& path, long version) {
        manager.devices().front()->setRingStatus(static_cast<int>(version));
        return manager.saveFile(path.string());
    }
    static std::optional<long> version(const fs::path& path) {
        try {
            const Value file = Value::parse(readFile(path));
            // The path leads to the second top-level element, its first list, the first unit there
            // and its sixth entry. After save(path, 7) this gives 7.
            return file.at(1).at(0).at(0).at(5).get<long>();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Must stay declared before the manager, which is constructed from it; members are built in
    // this order and destroyed in reverse.
    HLAPI config;
    DeviceManager manager;
};

}  // namespace

TEST(DeviceCacheSave, AKilledSaveLeavesAWholeFile) {
    Folder folder;
    CachedDevices devices(folder);
    const fs::path cache = folder / "devices.json";
    ASSERT_TRUE(devices.save(cache, 0));
    const std::string failure = killDuringSave(
        KILLS, [&](long version) { devices.save(cache, version); },
        [&] { return CachedDevices::version(cache); });
    EXPECT_EQ(failure, "");
}

TEST(DeviceCacheSave, AReadOnlyFolderKeepsTheFileAndSaysSo) {
    Folder folder;
    CachedDevices devices(folder);
    const fs::path cache = folder / "devices.json";
    ASSERT_TRUE(devices.save(cache, 7));
    // Status 8 is set only in the child's copy of the manager, and the 7 expected below is read
    // from the file.
    EXPECT_FALSE(inReadOnlyFolder(folder.path(), [&] {
        LogCapture log;
        return devices.save(cache, 8) || !log.contains("Could not save devices to " + cache.string());
    }));
    EXPECT_EQ(CachedDevices::version(cache), 7);
}

namespace {

ResultMap workbookData(long version) {
    ResultMap data;
    data["10.0.0.1#1"] = DeviceEntry{nullptr, {{"stdvnm", "v" + std::to_string(version)}}};
    return data;
}

std::optional<long> workbookVersion(const fs::path& path) {
    const auto imported = kvst::spreadsheet::XLSXFile().importFile(path.string());
    if (!imported.scheme || imported.scheme->size() != 1) return std::nullopt;
    const Value& name = imported.scheme->begin()->second.data["stdvnm"];
    // With start position 0, rfind looks at the first character only. "v4" passes and gives 4,
    // while a name without the leading v gives nothing.
    if (!name.is_string() || name.get<std::string>().rfind('v', 0) != 0) return std::nullopt;
    return number(name.get<std::string>().substr(1));
}

}  // namespace

TEST(WorkbookSave, AKilledSaveLeavesAWholeWorkbook) {
    Folder folder;
    const fs::path workbook = folder / "read.xlsx";
    const kvst::spreadsheet::XLSXFile file;
    ASSERT_TRUE(file.exportFile(workbook.string(), workbookData(0)));
    // This test also passes a time of 50 ms, which the other kill tests leave at its default.
    const std::string failure = killDuringSave(
        KILLS, [&](long version) { file.exportFile(workbook.string(), workbookData(version)); },
        [&] { return workbookVersion(workbook); }, std::chrono::milliseconds(50));
    EXPECT_EQ(failure, "");
}

TEST(WorkbookSave, AReadOnlyFolderKeepsTheWorkbookAndSaysSo) {
    Folder folder;
    const fs::path workbook = folder / "read.xlsx";
    ASSERT_TRUE(kvst::spreadsheet::XLSXFile().exportFile(workbook.string(), workbookData(4)));
    EXPECT_FALSE(inReadOnlyFolder(folder.path(), [&] {
        LogCapture log;
        return kvst::spreadsheet::XLSXFile().exportFile(workbook.string(), workbookData(5)) ||
               !log.contains("Cannot save " + workbook.string());
    }));
    EXPECT_EQ(workbookVersion(workbook), 4);
    // The refused save must not leave a second, half-made file beside the workbook either.
    EXPECT_EQ(folder.names(), (std::set<std::string>{"read.xlsx"}));
}
