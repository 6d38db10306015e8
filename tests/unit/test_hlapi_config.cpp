// The library's configuration file "hlapi_config.json": its exact text, default completion,
// replacement of broken files, failed writes, member order, and the shared default tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "../support/file_text.h"
#include "hlapi/config_defaults.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/log.h"

using namespace hlapi;
namespace fs = std::filesystem;

namespace {

// Gives each test a folder of its own and deletes it with its contents at the end of the scope.
// Tests declare it before the HLAPI object, so that object is destroyed while the folder still
// exists.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string, and path_ is taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "kvst-hlapi-config-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // The file name HLAPI chooses by itself when it is given only a folder.
    fs::path file() const { return path_ / "hlapi_config.json"; }

private:
    fs::path path_;
};

using kvst::testing::readFile;

// Binary mode puts the bytes on disk exactly as given, which the broken UTF-8 case relies on. The
// parent folder must already exist, since a failed open is not reported here.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Keys come out in iteration order, so comparing two of these lists checks order as well as
// membership.
std::vector<std::string> keysOf(const Value& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
}

// Order matters: expected lists are built from this one, so it has to follow the default table and
// DEFAULT_FILE.
const std::vector<std::string> LIBRARY_KEYS = {"ipapi_timeout",  "ipapi_yield",      "ipapi_port",
                                               "webapi_timeout", "scan_timeout",     "scan_early_end",
                                               "cache_expire",   "file_compat_nr",   "downshift_tries",
                                               "max_threads",    "last_preset_used", "presets"};

// The file a fresh store writes: every library default in table order.
const char* const DEFAULT_FILE = R"({
    "ipapi_timeout": 5,
    "ipapi_yield": 0.1,
    "ipapi_port": 7783,
    "webapi_timeout": 5,
    "scan_timeout": 12,
    "scan_early_end": 1,
    "cache_expire": 1000,
    "file_compat_nr": 6,
    "downshift_tries": 5,
    "max_threads": 52,
    "last_preset_used": "Default template",
    "presets": {
        "Unit Identification": [
            "idkvdm",
            "idfwvs",
            "idonbr",
            "idpart",
            "idsnbr",
            "idchip",
            "idaddr",
            "idfwbd",
            "idmaca"
        ],
        "Basic Settings 1": [
            "stdvnm",
            "stdvlc",
            "stuser",
            "stpkdr",
            "strsal",
            "stextn",
            "stfodl",
            "stpsav",
            "stopom"
        ],
        "Basic Settings 2": [
            "idkvdt",
            "stmaxt",
            "stdiso",
            "stcddt",
            "stsnsa",
            "stunlo",
            "starsa"
        ],
        "Advanced Settings": [
            "stimcm",
            "stomcm",
            "stomct",
            "stimct",
            "stinnm",
            "stolnm",
            "stiodl",
            "strebt"
        ],
        "Configuration": [
            "cfnrph",
            "cfnrno",
            "cfnrso",
            "cfnrmo",
            "cfamps"
        ],
        "Input Measurements": [
            "imkwht",
            "imkwhs",
            "impfac",
            "imcrac",
            "imcrpk",
            "imvoac",
            "imvodp",
            "imwkhf"
        ],
        "Output Measurements": [
            "omkwht",
            "omkwhs",
            "ompfac",
            "omcrac",
            "omcrpk",
            "omvoac",
            "omuwhs"
        ],
        "Sensors": [
            "pditem",
            "pdetem",
            "pdinpk",
            "pdexpk",
            "snstyp",
            "snsval",
            "snsnme",
            "snsenm"
        ]
    }
}
)";

}  // namespace

TEST(ConfigDefaults, TablesInOrderAndMergedApplicationFirst) {
    EXPECT_EQ(keysOf(HLAPI_DEFAULT_CONFIG()), LIBRARY_KEYS);
    EXPECT_EQ(keysOf(KVST_DEFAULT_SETTINGS()),
              (std::vector<std::string>{"compact_mode_threshold", "pack_minimum", "write_log_enabled",
                                        "screen_scale_factor", "qt_scale_factor", "version_check_enabled"}));
    // The six application keys come first, then the twelve library keys, eighteen in all. Both the
    // key list and the merged table must show this order.
    std::vector<std::string> merged = keysOf(KVST_DEFAULT_SETTINGS());
    merged.insert(merged.end(), LIBRARY_KEYS.begin(), LIBRARY_KEYS.end());
    EXPECT_EQ(knownConfigKeys(), merged);
    EXPECT_EQ(keysOf(ALL_DEFAULT_SETTINGS()), merged);
    // Comparing addresses proves that both accessors return the same table, not two equal copies.
    EXPECT_EQ(&HLAPI::DEFAULT_CONFIG(), &HLAPI_DEFAULT_CONFIG());

    // Integers and reals stay apart: the yield is the only real.
    EXPECT_TRUE(HLAPI_DEFAULT_CONFIG()["ipapi_yield"].is_number_float());
    EXPECT_TRUE(HLAPI_DEFAULT_CONFIG()["ipapi_timeout"].is_number_integer());
    EXPECT_EQ(keysOf(HLAPI_DEFAULT_CONFIG()["presets"]),
              (std::vector<std::string>{"Unit Identification", "Basic Settings 1", "Basic Settings 2",
                                        "Advanced Settings", "Configuration", "Input Measurements",
                                        "Output Measurements", "Sensors"}));
    EXPECT_EQ(HLAPI_DEFAULT_CONFIG()["presets"]["Output Measurements"].back(), "omuwhs");
}

// Matching is exact and case-sensitive: "max_threads" is a library key while "Max_Threads" is
// unknown, and so is the empty string. A known key belongs to exactly one of the two groups.
TEST(ConfigDefaults, KeyClassification) {
    struct Case {
        const char* key;
        bool library, application;
    } cases[] = {{"max_threads", true, false},    {"presets", true, false},
                 {"pack_minimum", false, true},   {"qt_scale_factor", false, true},
                 {"foo", false, false},           {"", false, false},
                 {"VERSION-MAGIC", false, false}, {"Max_Threads", false, false}};
    for (const Case& c : cases) {
        // All cases share the same assertion lines, so the key is added to the failure message to
        // tell them apart.
        SCOPED_TRACE(c.key);
        EXPECT_EQ(isLibraryKey(c.key), c.library);
        EXPECT_EQ(isApplicationKey(c.key), c.application);
        EXPECT_EQ(isKnownConfigKey(c.key), c.library || c.application);
    }
}

TEST(HlapiConfigFile, SmallConfigurationTextIsExact) {
    Value config = Value::object();
    // "b" goes in before "a" so that a formatter that sorts its keys would fail the comparison.
    config["b"] = 1;
    config["a"] = Value::array({"x", 2.5});
    config["empty"] = Value::array();
    config["map"] = {{"k", true}};
    EXPECT_EQ(HLAPI::formatConfigFile(config),
              "{\n"
              "    \"b\": 1,\n"
              "    \"a\": [\n"
              "        \"x\",\n"
              "        2.5\n"
              "    ],\n"
              "    \"empty\": [],\n"
              "    \"map\": {\n"
              "        \"k\": true\n"
              "    }\n"
              "}\n");
}

TEST(HlapiConfigFile, MissingFileIsCreatedWithAllDefaults) {
    TempDir dir;
    // The capture must exist before the HLAPI object, because loading and the first save are
    // logged from within the constructor.
    LogCapture log;
    HLAPI config(dir.path().string());
    EXPECT_TRUE(log.contains("HLAPI config data file does not exist."));
    EXPECT_TRUE(log.contains("Saved config data file."));
    EXPECT_EQ(readFile(dir.file()), DEFAULT_FILE);
    EXPECT_EQ(config.getConfig(), HLAPI::DEFAULT_CONFIG());
    // One directory entry means that saving left no temporary or backup file beside the
    // configuration.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(HlapiConfigFile, NonAsciiIsWrittenAsEscapesAndReadsBack) {
    TempDir dir;
    {
        HLAPI config(dir.path().string());
        // U+00DC, U+2713 and U+1D11E (outside the basic plane: a surrogate pair).
        ASSERT_TRUE(config.writeConfig({{"last_preset_used",
                                         "\xC3\x9C"
                                         "ber \xE2\x9C\x93 \xF0\x9D\x84\x9E"}}));
    }
    const std::string text = readFile(dir.file());
    // The surrogate pair for U+1D11E: less 0x10000 it is 0xD11E, whose upper ten bits 0x34 give
    // d834 and lower ten bits 0x11E give dd1e.
    EXPECT_NE(text.find(R"("last_preset_used": "\u00dcber \u2713 \ud834\udd1e",)"), std::string::npos);
    // The loop variable is unsigned because where plain char is signed, bytes from 0x80 up would
    // be negative and pass the check.
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << "non-ASCII byte in the file";

    // A second object has only the file to read from, so this proves the escapes decode back to
    // the original text.
    HLAPI again(dir.path().string());
    EXPECT_EQ(again.getConfig("last_preset_used"),
              "\xC3\x9C"
              "ber \xE2\x9C\x93 \xF0\x9D\x84\x9E");
}

// The byte 0xFF never occurs in UTF-8, and it is stored as the replacement character U+FFFD.
// Broken UTF-8 already in a file is treated differently: there the whole file gives way to the
// defaults.
TEST(HlapiConfigFile, BrokenUtf8FromACallerIsStoredReplacedNotRefused) {
    TempDir dir;
    HLAPI config(dir.path().string());
    EXPECT_TRUE(config.writeConfig({{"last_preset_used",
                                     "a\xFF"
                                     "b"}}));
    EXPECT_NE(readFile(dir.file()).find(R"("a\ufffdb")"), std::string::npos);
}

TEST(HlapiConfigFile, MissingDefaultsAreCompletedAndTheFileRewritten) {
    TempDir dir;
    writeFile(dir.file(), R"({"ipapi_port": 7000})");
    LogCapture log;
    HLAPI config(dir.path().string());

    EXPECT_TRUE(log.contains("Loaded config data file."));
    EXPECT_TRUE(log.contains(
        "HLAPI config key, max_threads, does not exist in local config, copying from defaults..."));
    // The comma after the key matches the wording of the message above, so this looks for the
    // completion notice of that one key.
    EXPECT_FALSE(log.contains("HLAPI config key, ipapi_port,"));
    EXPECT_EQ(config.getConfig("ipapi_port"), 7000);
    EXPECT_EQ(config.getConfig("max_threads"), 52);

    // The stored key first, then the ten missing ones in table order.
    std::vector<std::string> expected = {"ipapi_port"};
    // The result has twelve entries: ipapi_port, then the other eleven library keys.
    for (const std::string& key : LIBRARY_KEYS)
        if (key != "ipapi_port") expected.push_back(key);
    EXPECT_EQ(keysOf(config.getConfig()), expected);
    // No write was requested, so a file equal to the held configuration shows that the constructor
    // saved the completed version itself.
    Value onDisk = Value::parse(readFile(dir.file()));
    EXPECT_EQ(onDisk, config.getConfig());
    EXPECT_EQ(readFile(dir.file()), HLAPI::formatConfigFile(config.getConfig()));
}

TEST(HlapiConfigFile, MemberOrderOfTheFileAndOfWritesIsKept) {
    TempDir dir;
    writeFile(dir.file(), R"({"max_threads": 20, "zz_custom": "kept", "ipapi_port": 7000})");
    HLAPI config(dir.path().string());
    std::vector<std::string> keys = keysOf(config.getConfig());
    ASSERT_GE(keys.size(), 3u);
    // Only the first three places are compared, since the completed defaults follow them. A key
    // outside the default tables is kept too.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
              (std::vector<std::string>{"max_threads", "zz_custom", "ipapi_port"}));
    EXPECT_EQ(config.getConfig("zz_custom"), "kept");

    // Existing keys keep their place, new keys follow in the order of the map written.
    Value update = Value::object();
    update["zz_new_b"] = 2;
    update["ipapi_port"] = 7001;
    update["zz_new_a"] = 1;
    ASSERT_TRUE(config.writeConfig(update));
    keys = keysOf(Value::parse(readFile(dir.file())));
    // ipapi_port was second in the update but stays at index 2, where the file had it; only its
    // value changes to 7001.
    EXPECT_EQ(keys[2], "ipapi_port");
    // The new keys end the file as b before a, the order of the update and not the alphabetical
    // one.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
              (std::vector<std::string>{"zz_new_b", "zz_new_a"}));
    EXPECT_EQ(config.getConfig("ipapi_port"), 7001);
}

// Valid JSON that is not an object is handled like text that does not parse: the failure is logged
// with the path, and both the held values and the file become the defaults.
TEST(HlapiConfigFile, UnreadableFilesAreReplacedByDefaults) {
    struct Case {
        const char* name;
        // In the broken UTF-8 case 0xC3 announces a two-byte character, but 0x28 is not a
        // continuation byte. In the case cut short nothing is salvaged, so the port ends up as
        // 7783 and not 7000.
        std::string content;
    } cases[] = {{"not JSON", "{not json"},
                 {"empty", ""},
                 {"an array", "[1, 2]"},
                 {"a number", "7"},
                 {"broken UTF-8", "{\"last_preset_used\": \"\xC3\x28\"}"},
                 {"cut short", "{\"ipapi_port\": 7000,"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.file(), c.content);
        LogCapture log;
        HLAPI config(dir.path().string());
        EXPECT_TRUE(log.contains("Could not load HLAPI config data file: " + dir.file().string()));
        EXPECT_EQ(config.getConfig(), HLAPI::DEFAULT_CONFIG());
        EXPECT_EQ(readFile(dir.file()), DEFAULT_FILE);
    }
}

TEST(HlapiConfigFile, UnwritableLocationIsLoggedAndReportedAsFalse) {
    TempDir dir;
    // A folder that does not exist cannot take the file, whoever runs the test.
    const fs::path missing = dir.path() / "no" / "such" / "folder";
    LogCapture log;
    // A failed save does not make the constructor throw; the object stays usable, and the missing
    // parent folders are not created.
    HLAPI config(missing.string());
    EXPECT_TRUE(log.contains("Could not save config data file"));
    EXPECT_FALSE(fs::exists(missing));

    // Without clearing, the message left by the constructor would satisfy the next check even if
    // writeConfig logged nothing.
    log.clear();
    EXPECT_FALSE(config.writeConfig({{"max_threads", 10}}));
    EXPECT_TRUE(log.contains("Could not save config data file"));
    // The held configuration has the new value all the same.
    EXPECT_EQ(config.getConfig("max_threads"), 10);
    EXPECT_FALSE(config.resetConfig());
}

TEST(HlapiConfigFile, AFolderInPlaceOfTheFileIsNotOverwritten) {
    TempDir dir;
    fs::create_directory(dir.file());
    // The file inside lets the test see that the folder was kept with its content and not removed
    // and made again.
    writeFile(dir.file() / "inside", "x");
    LogCapture log;
    HLAPI config(dir.path().string());
    // A folder under the configured name counts as a missing file, so the constructor goes on to
    // save the defaults, and it is that save which fails.
    EXPECT_TRUE(log.contains("HLAPI config data file does not exist."));
    EXPECT_TRUE(log.contains("Could not save config data file"));
    EXPECT_TRUE(fs::is_directory(dir.file()));
    EXPECT_EQ(readFile(dir.file() / "inside"), "x");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(HlapiConfigFile, ALinkedFileIsWrittenWhereItLives) {
    TempDir dir;
    fs::create_directory(dir.path() / "shared");
    const fs::path real = dir.path() / "shared" / "kvst.json";
    writeFile(real, R"({"ipapi_port": 7000})");
    // A relative link target is resolved from the folder holding the link, so this points to
    // shared/kvst.json under the temporary folder whatever the working directory is.
    fs::create_symlink(fs::path("shared") / "kvst.json", dir.file());
    HLAPI config(dir.path().string());
    ASSERT_TRUE(config.writeConfig({{"max_threads", 10}}));
    // Renaming a new file over the link's own path would leave a plain file here and the old text
    // in the shared one.
    EXPECT_TRUE(fs::is_symlink(dir.file()));
    const Value stored = Value::parse(readFile(real));
    EXPECT_EQ(stored["ipapi_port"], 7000);
    EXPECT_EQ(stored["max_threads"], 10);
}

TEST(HlapiConfigFile, AReadOnlyFileIsLeftAloneAndReportedAsFalse) {
    TempDir dir;
    // The constructor creates the file first; only then can it be made read-only and its text
    // compared after the refused write.
    HLAPI config(dir.path().string());
    const std::string before = readFile(dir.file());
    fs::permissions(dir.file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Permission bits do not stop a privileged user such as root, so the test tries the open
    // itself. Append mode leaves the content unchanged if the open succeeds.
    if (std::ofstream(dir.file(), std::ios::app)) GTEST_SKIP() << "this user may write read-only files";
    LogCapture log;
    EXPECT_FALSE(config.writeConfig({{"max_threads", 10}}));
    EXPECT_TRUE(log.contains("Could not save config data file"));
    EXPECT_EQ(readFile(dir.file()), before);
}

TEST(HlapiConfigFile, WriteOfSomethingOtherThanAMapIsRefused) {
    TempDir dir;
    HLAPI config(dir.path().string());
    LogCapture log;
    EXPECT_FALSE(config.writeConfig(Value::array({1, 2})));
    EXPECT_TRUE(log.contains("Could not save config data file"));
    // A refused value leaves the held configuration untouched, unlike a failed save of a valid
    // map, whose values are held all the same.
    EXPECT_EQ(config.getConfig(), HLAPI::DEFAULT_CONFIG());
}

TEST(HlapiConfigValues, MissingLibraryKeyGivesItsDefaultAndStoresIt) {
    TempDir dir;
    // A key that is present with null does not count as missing on load, so completion passes over
    // it.
    writeFile(dir.file(), R"({"max_threads": null, "scan_timeout": 30})");
    HLAPI config(dir.path().string());
    // A null is held as it is until asked for; then the default takes its place in the file.
    EXPECT_TRUE(Value::parse(readFile(dir.file()))["max_threads"].is_null());
    // This read also writes: it returns the default 52 and saves it, as the next check on the file
    // shows.
    EXPECT_EQ(config.getConfig("max_threads"), 52);
    EXPECT_EQ(Value::parse(readFile(dir.file()))["max_threads"], 52);
    EXPECT_EQ(config.getConfig("scan_timeout"), 30);
    EXPECT_TRUE(config.getConfig("ipapi_yield").is_number_float());
    EXPECT_EQ(config.getInt("scan_timeout"), 30);
    EXPECT_DOUBLE_EQ(config.getReal("ipapi_yield"), 0.1);
    EXPECT_EQ(config.getText("last_preset_used"), "Default template");
}

TEST(HlapiConfigValues, UnknownKeysAreRefusedApplicationKeysAreNotHeld) {
    TempDir dir;
    HLAPI config(dir.path().string());
    // The exception is caught by hand so that its text can be checked. FAIL records a failure and
    // returns without throwing, so the handler does not catch it.
    try {
        config.getConfig("foo");
        FAIL() << "no failure for an unknown key";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown KVST configuration key.");
    }
    // An application key is known and so does not throw, but its default is not supplied here; the
    // caller gets null.
    EXPECT_TRUE(config.getConfig("pack_minimum").is_null());
    // writeConfig accepts unknown keys, and once "foo" is held, getConfig returns it where it
    // threw before.
    ASSERT_TRUE(config.writeConfig({{"foo", 1}}));
    EXPECT_EQ(config.getConfig("foo"), 1);
}

TEST(HlapiConfigValues, ResetRestoresTheDefaultsButKeepsExtraKeys) {
    TempDir dir;
    HLAPI config(dir.path().string());
    ASSERT_TRUE(config.writeConfig({{"max_threads", 3}, {"zz_custom", 1}}));
    ASSERT_TRUE(config.resetConfig());
    EXPECT_EQ(config.getConfig("max_threads"), 52);
    // The defaults are merged over what is held, so keys outside the table stay.
    EXPECT_EQ(config.getConfig("zz_custom"), 1);
}

TEST(HlapiConfigValues, EmptyPathMeansTheWorkingDirectory) {
    TempDir dir;
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it has to be put back before later
    // tests run and before the temporary folder is deleted.
    fs::current_path(dir.path());
    {
        HLAPI config;
        // The path stays relative and is not expanded to the full path of the working directory.
        EXPECT_EQ(config.filePath(), fs::path("hlapi_config.json"));
    }
    fs::current_path(before);
    EXPECT_EQ(readFile(dir.file()), DEFAULT_FILE);
}

TEST(HlapiConfigValues, InMemoryHoldsTheDefaultsAndWritesNoFile) {
    TempDir dir;
    const fs::path before = fs::current_path();
    // Moving into an empty folder means that a file written under the default relative name would
    // show up in the final emptiness check.
    fs::current_path(dir.path());
    {
        const auto config = HLAPI::inMemory();
        EXPECT_TRUE(config->filePath().empty());
        EXPECT_EQ(config->getConfig(), HLAPI::DEFAULT_CONFIG());
        // With an empty file path there is nothing to save, so writing and resetting report
        // success and change only the held values.
        EXPECT_TRUE(config->writeConfig(Value{{"max_threads", 3}}));
        EXPECT_EQ(config->getConfig("max_threads"), 3);
        EXPECT_TRUE(config->resetConfig());
        EXPECT_EQ(config->getConfig("max_threads"), HLAPI::DEFAULT_CONFIG().at("max_threads"));
    }
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(HlapiConfigFile, AFileOfAnyNameHoldsTheConfiguration) {
    TempDir dir;
    const fs::path file = dir.path() / "site-settings.json";
    {
        // atFile takes the path of the file itself, where the constructor takes a folder and adds
        // the default name.
        const auto config = HLAPI::atFile(file);
        EXPECT_EQ(config->filePath(), file);
    }
    EXPECT_EQ(readFile(file), DEFAULT_FILE);
    EXPECT_FALSE(fs::exists(dir.file()));
}

// The fault text is empty for a usable file; otherwise it holds the path and a reason. The cases
// look only for a fragment of the reason.
TEST(HlapiConfigFile, ConfigFileFaultNamesTheFileAndWhatIsWrong) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    struct Case {
        const char* name;
        const char* text;  // null: no file
        const char* fault;
    };
    const Case cases[] = {
        {"no file", nullptr, "cannot open"},
        {"not JSON", "{\"ipapi_port\": 7783,", "parse"},
        {"not an object", "[1, 2]", "not a JSON object"},
        {"an object", "{\"ipapi_port\": 7783}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass starts without the file, which the first case needs; removing a file that is
        // not there is not an error.
        fs::remove(file);
        if (c.text) std::ofstream(file) << c.text;
        const std::string fault = HLAPI::configFileFault(file);
        // The empty case needs its own comparison, because searching for an empty fragment
        // succeeds in every string.
        if (*c.fault == '\0') {
            EXPECT_EQ(fault, "");
            continue;
        }
        EXPECT_NE(fault.find(file.string()), std::string::npos) << fault;
        EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
        if (c.text) {
            // The check only reads: a broken file keeps its text, whereas loading it through an
            // HLAPI object would replace it with the defaults.
            EXPECT_EQ(readFile(file), c.text);
        }
    }
}
