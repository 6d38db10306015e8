// The command line's inputs before any traffic: the targets file (what may be read at all, its
// size, its parameters checked as the protocols check them, and files of hundreds of thousands
// of targets) and the read and write lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/inputs.h"
#include "hlapi/helper.h"
#include "hlapi/targets_file.h"

using hlapi::loadTargets;
using hlapi::Value;
namespace fs = std::filesystem;

namespace {

class TargetsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kvst-targets-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& text, const std::string& name = "targets.json") const {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }
    // The fault of a file holding one target with these parameters.
    std::string faultOf(const Value& params) const {
        return loadTargets(write(Value{{"10.0.0.1", params}}.dump())).fault;
    }

    fs::path dir;
};

const std::string KEY = "0123456789abcdef";

}  // namespace

// Each parameter as the protocol that uses it will: a fault names the file, the target and the
// parameter, and a key is never quoted.
TEST_F(TargetsFiles, ParametersAreCheckedAsTheProtocolsCheckThem) {
    const struct {
        Value params;
        std::string says;  // empty: accepted
    } cases[] = {
        {{{"ipapi_key", KEY}}, ""},
        {{{"ipapi_key", KEY.substr(0, 15)}}, "\"ipapi_key\" is not 16 characters long (it has 15)"},
        {{{"ipapi_key", KEY + "0"}}, "\"ipapi_key\" is not 16 characters long (it has 17)"},
        {{{"ipapi_key", ""}, {"dontUse", {"IPAPI"}}}, "\"ipapi_key\" is not 16 characters long (it has 0)"},
        {{{"ipapi_key", 1234567890123456}}, "\"ipapi_key\" is not a text"},
        {Value::object(), ""},  // the run's defaults may bring the key: missingParameters
        {{{"dontUse", {"IPAPI"}}}, ""},
        {{{"ipapi_key", nullptr}, {"dontUse", {"IPAPI"}}}, ""},
        {{{"ipapi_key", KEY}, {"webapi_port", 443}}, ""},
        {{{"ipapi_key", KEY}, {"webapi_port", 0}}, "\"webapi_port\" is not a port number from 1 to 65535"},
        {{{"ipapi_key", KEY}, {"webapi_port", 65536}},
         "\"webapi_port\" is not a port number from 1 to 65535"},
        {{{"ipapi_key", KEY}, {"webapi_port", "80"}}, "\"webapi_port\" is not a port number from 1 to 65535"},
        {{{"ipapi_key", KEY}, {"dontUse", {"SNMP"}}}, "\"dontUse\" is not an array of the protocol names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        const std::string fault = faultOf(c.params);
        if (c.says.empty()) {
            EXPECT_EQ(fault, "");
            continue;
        }
        EXPECT_NE(fault.find((dir / "targets.json").string() + ": target \"10.0.0.1\": "), std::string::npos)
            << fault;
        EXPECT_NE(fault.find(c.says), std::string::npos) << fault;
        EXPECT_EQ(fault.find(KEY.substr(0, 15)), std::string::npos) << fault;
    }
}

// With the run's defaults applied, a target that uses IPAPI must have its key.
TEST(TargetsParameters, IpapiWithoutAKeyIsNamed) {
    using hlapi::missingParameters;
    EXPECT_EQ(missingParameters({{"10.0.0.1", {{"ipapi_key", KEY}}}, {"10.0.0.2", {{"dontUse", {"IPAPI"}}}}}),
              "");
    for (const Value& params : {Value::object(), Value{{"ipapi_key", nullptr}, {"dontUse", {"WEBAPI"}}}}) {
        const std::string fault =
            missingParameters({{"10.0.0.1", {{"ipapi_key", KEY}}}, {"10.0.0.3", params}});
        EXPECT_EQ(fault.find("target \"10.0.0.3\": \"ipapi_key\" is missing"), 0u) << fault;
        EXPECT_NE(fault.find("KVST_IPAPI_KEY"), std::string::npos) << fault;
    }
}

// Only a regular file of at most the limit is read: a device that never ends, a folder, a pipe
// (which would block a reader) and an oversized file are refused before their content counts.
TEST_F(TargetsFiles, OnlyARegularFileWithinTheLimitIsRead) {
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = write("{}", "large.json");
    fs::resize_file(large, hlapi::MAX_TARGETS_FILE_BYTES + 1);
    const std::string atLimit = write("{}", "limit.json");
    fs::resize_file(atLimit, hlapi::MAX_TARGETS_FILE_BYTES);  // JSON text padded with NUL bytes
    const struct {
        std::string path;
        std::string says;
    } cases[] = {
        {"/dev/zero", "/dev/zero: not a regular file"},
        {dir.string(), dir.string() + ": not a regular file"},
        {fifo, fifo + ": not a regular file"},
        {(dir / "missing.json").string(), "missing.json: cannot be read (No such file or directory)"},
        {large, large + ": larger than 16 MiB, not a targets file"},
        {atLimit, atLimit + ": not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto file = loadTargets(c.path);
        EXPECT_FALSE(file.targets);
        EXPECT_NE(file.fault.find(c.says), std::string::npos) << file.fault;
    }
}

// 300 000 targets load in the order written and are filtered; the same file with a fault in its
// last target is refused naming that target. (A search per key made such files take hours.)
TEST_F(TargetsFiles, HundredsOfThousandsOfTargetsLoadOrAreRefused) {
    constexpr int COUNT = 300000;
    std::string text = "{";
    for (int i = 0; i < COUNT; ++i) {
        text += "\"10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + "#1\": {\"dontUse\": [\"IPAPI\"]},";
    }
    text += "\"10.200.0.*\": {\"dontUse\": [\"IPAPI\"]}}";
    ASSERT_LT(text.size(), hlapi::MAX_TARGETS_FILE_BYTES);
    const auto file = loadTargets(write(text));
    ASSERT_TRUE(file.targets) << file.fault;
    ASSERT_EQ(file.targets->size(), static_cast<size_t>(COUNT + 1));
    EXPECT_EQ(file.targets->front().first, "10.0.0.0#1");
    EXPECT_EQ(file.targets->back().first, "10.200.0.*");
    EXPECT_EQ(hlapi::Helper::organizeInterfaces(*file.targets).size(), static_cast<size_t>(COUNT + 1));

    text.replace(text.rfind("{\"dontUse\": [\"IPAPI\"]}"), 22, "{\"ipapi_key\": \"short\"}");
    const auto refused = loadTargets(write(text));
    EXPECT_FALSE(refused.targets);
    EXPECT_NE(refused.fault.find("target \"10.200.0.*\": \"ipapi_key\""), std::string::npos) << refused.fault;
}

// Networks that swallow thousands of address keys, and thousands of networks: the filter keeps
// its results (a later network drops the addresses in it, a later address inside a listed
// network is dropped).
TEST(TargetsFilter, ThousandsOfNetworksAndAddresses) {
    hlapi::Helper::Targets targets;
    for (int unit = 0; unit < 8; ++unit)
        for (int net = 0; net < 256; ++net)
            for (int host = 1; host <= 50; ++host)
                targets.emplace_back(
                    "10.1." + std::to_string(net) + "." + std::to_string(host) + "#" + std::to_string(unit),
                    Value::object());
    for (int net = 0; net < 256; net += 2)
        targets.emplace_back("10.1." + std::to_string(net) + ".*", Value::object());
    targets.emplace_back("10.1.0.7", Value::object());   // inside a listed network: dropped
    targets.emplace_back("10.1.1.77", Value::object());  // its network is not listed: kept
    const auto kept = hlapi::Helper::organizeInterfaces(targets);
    // Odd networks keep their 50 addresses for each of their 8 unit numbers.
    EXPECT_EQ(kept.size(), 128u * 50u * 8u + 128u + 1u);
    EXPECT_EQ(kept.back().first, "10.1.1.77");
}

TEST(WriteList, PairsAreConvertedForTheirRegisters) {
    std::string fault;
    const auto map = kvst::cli::parseWriteInput("stdvnm=Rack 1,stpkdr=3,stdvnm=Rack 2", &fault);
    ASSERT_TRUE(map) << fault;
    EXPECT_EQ(*map, (Value{{"stdvnm", "Rack 2"}, {"stpkdr", 3}}));
    EXPECT_FALSE(kvst::cli::parseWriteInput("stdvnm", &fault));
    EXPECT_EQ(fault, "\"stdvnm\" is not one mnemonic=value pair");
    EXPECT_FALSE(kvst::cli::parseWriteInput("qqqqqq=1", &fault));
    EXPECT_EQ(fault, "\"qqqqqq\" is not a register");
    EXPECT_EQ(kvst::cli::parseReadInput("idfwvs,,stdvnm"),
              (std::vector<std::string>{"idfwvs", "", "stdvnm"}));
}
