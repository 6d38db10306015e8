// Where kvst-cli takes the library's settings from: --config FILE, else hlapi_config.json in the
// working directory, else $XDG_CONFIG_HOME/kvst/hlapi_config.json, else the built-in defaults
// with no file written. Each case runs the built program against an in-process kvst-sim whose
// master listens on an ephemeral IPAPI port: only a run that read the file naming that port can
// read the site (the default port, 7783, has no master), so a successful read shows which file
// was taken. The runs happen on 127.29.1.0/24.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hlapi/value.h"
#include "sim/simulator.h"
#include "tests/support/cli_site.h"
#include "tests/support/file_text.h"

using hlapi::Value;
namespace fs = std::filesystem;

namespace {

constexpr const char* KEY = "2929292929292929";
constexpr int UNUSED_PORT = 9;  // discard: no master listens there

namespace scenario = kvst::testing::scenario;
using kvst::testing::contains;
using kvst::testing::readFile;

class CliSettings : public kvst::testing::CliSite {
protected:
    void SetUp() override {
        CliSite::SetUp();
        scenario::Master m("127.29.1.1", Value::array({scenario::unit("mpdu", 1, "29-1-1")}));
        m.ipapi(KEY);
        startSite(Value::array({Value(m)}));
        targetsFile = targets({{"127.29.1.1", masterParams(0, KEY, "")}});
        home = dir / "home";
        fs::create_directories(home);
    }

    Value settingsWithPort(int port) const { return {{"ipapi_port", port}, {"ipapi_timeout", 2}}; }
    Value working() const { return settingsWithPort(sim->master(0).ipapiPort()); }
    static void write(const fs::path& file, const Value& settings) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << settings.dump();
    }
    fs::path userFile() const { return home / "config" / "kvst" / "hlapi_config.json"; }

    // A read of the site, with HOME and XDG_CONFIG_HOME of the test's own.
    kvst::testing::CliOutcome read(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"-t", targetsFile, "-r", "stdvnm", "--debug"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "config").string()}});
    }
    static bool readTheSite(const kvst::testing::CliOutcome& outcome) {
        return outcome.status == 0 && contains(outcome.out, "\"127.29.1.1#1\"");
    }

    std::string targetsFile;
    fs::path home;
};

}  // namespace

// Each source, with every source of lower rank holding a wrong port: the highest one present is
// the one read, and --debug names it.
TEST_F(CliSettings, TheFirstOfConfigWorkingDirectoryAndUserFolderIsRead) {
    const fs::path given = dir / "given.json";
    const fs::path here = dir / "hlapi_config.json";
    struct Case {
        const char* name;
        bool withGiven, withHere, withUser;
        fs::path expected;
    };
    const Case cases[] = {
        {"--config wins over the others", true, true, true, given},
        {"the working directory wins over the user folder", false, true, true, here},
        {"the user folder alone", false, false, true, userFile()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(given);
        fs::remove(here);
        fs::remove(userFile());
        const Value wrong = settingsWithPort(UNUSED_PORT);
        if (c.withGiven) write(given, c.expected == given ? working() : wrong);
        if (c.withHere) write(here, c.expected == here ? working() : wrong);
        if (c.withUser) write(userFile(), c.expected == userFile() ? working() : wrong);
        const auto outcome = read(c.withGiven ? std::vector<std::string>{"--config", given.string()}
                                              : std::vector<std::string>{});
        EXPECT_TRUE(readTheSite(outcome)) << outcome.out << outcome.err;
        EXPECT_TRUE(contains(outcome.err, "Library settings: " + c.expected.string())) << outcome.err;
        // The file that was read is completed with the settings it lacked.
        EXPECT_TRUE(contains(readFile(c.expected), "\"max_threads\"")) << c.expected;
    }
}

TEST_F(CliSettings, WithoutAnySettingsFileTheDefaultsApplyAndNoFileIsWritten) {
    const auto outcome = read();
    // The defaults name port 7783, where this site has no master: the run ends, but partially.
    EXPECT_EQ(outcome.status, 3) << outcome.out << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "Library settings: the built-in defaults (no settings file)"))
        << outcome.err;
    EXPECT_FALSE(fs::exists(dir / "hlapi_config.json"));
    EXPECT_FALSE(fs::exists(home / "config" / "kvst"));
    EXPECT_FALSE(fs::exists(home / ".config"));
}

// Files the user named or keeps are never replaced by the defaults: the run stops before any
// traffic and names the file.
TEST_F(CliSettings, AMissingOrBrokenSettingsFileIsRefusedAndLeftAsItWas) {
    const auto missing = read({"--config", (dir / "nowhere.json").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(contains(missing.err, "--config " + (dir / "nowhere.json").string() + ": no such file"))
        << missing.err;
    EXPECT_FALSE(fs::exists(dir / "nowhere.json"));

    const std::string broken = "{\"ipapi_port\": 7783,";
    for (const fs::path& file : {dir / "hlapi_config.json", userFile()}) {
        SCOPED_TRACE(file.string());
        fs::remove(dir / "hlapi_config.json");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << broken;
        const auto outcome = read();
        EXPECT_EQ(outcome.status, 2);
        EXPECT_TRUE(contains(outcome.err, "Input JSON error: library settings")) << outcome.err;
        EXPECT_TRUE(contains(outcome.err, file.string())) << outcome.err;
        EXPECT_EQ(readFile(file), broken);
    }
    EXPECT_EQ(traffic(), 0u);
}
