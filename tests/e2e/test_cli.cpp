// kvst-cli as a program: the built binary runs in a directory of its own (its hlapi_config.json
// there) against an in-process kvst-sim. The result document byte for byte on standard output,
// the lines on standard error, the exit statuses 0 to 3, bad input refused without traffic,
// wildcard scanning, and the workbook round trip through --xlsx, openpyxl and --from-xlsx.
// Each test has its own 127.63.N.0/24; the simulated ports are ephemeral (one IPAPI master per
// site), so that the test cases can run in parallel processes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hlapi/log.h"
#include "hlapi/ordered_json.h"
#include "hlapi/progress_manager.h"
#include "hlapi/result_map.h"
#include "hlapi/text.h"
#include "hlapi/value.h"
#include "sim/simulator.h"
#include "spreadsheet/xlsx_file.h"
#include "spreadsheet/xlsx_reader.h"
#include "tests/support/cli_site.h"

// The progress lines are checked on the front end's own code (its library kvst_cli_core), with
// a tracker that moves one step per poll.
#include "cli/console.h"

using hlapi::Value;

namespace {

constexpr const char* KEY = "6363636363636363";

namespace scenario = kvst::testing::scenario;
using scenario::unit;

class Cli : public kvst::testing::CliSite {
protected:
    // masters[0] speaks IPAPI (and WEBAPI when asked); the configuration names its IPAPI port.
    void start(Value masters) {
        startSite(std::move(masters));
        writeConfig({{"ipapi_port", sim->master(0).ipapiPort()}, {"scan_timeout", 0.5}});
    }
    static Value ipapiMaster(const std::string& address, Value units, bool webapi = false) {
        scenario::Master m(address, std::move(units));
        m.ipapi(KEY);
        if (webapi) m.webapi("admin", "admin-pass");
        return m;
    }
    // Connection parameters of the master at index i.
    Value params(size_t i) const { return masterParams(i, KEY, "admin-pass"); }
};

using kvst::testing::contains;
using kvst::testing::lines;

}  // namespace

TEST_F(Cli, ReadWritesTheCompactDocumentAloneOnStandardOutput) {
    const std::string a = "127.63.1.11";
    start({ipapiMaster(
        a, {unit("mpdu", 1, "63-1-1", {{"stdvnm", "Rack \xc3\xa9t\xc3\xa9"}}), unit("zpdu", 2, "63-1-2")},
        true)});
    const auto r = run({"-t", targets({{a, params(0)}}), "-r", "STDVNM,IDFWVS,idaddr"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Registers in register order, ", " and ": " as separators, non-ASCII as \u escapes.
    EXPECT_EQ(r.out,
              "{\"status\": \"ok\", \"data\": {"
              "\"127.63.1.11#1\": {\"device\": {\"type\": \"mpdu\", \"ip\": \"127.63.1.11\", \"unit\": 1}, "
              "\"data\": {\"idfwvs\": 262, \"idaddr\": 1, \"stdvnm\": \"Rack \\u00e9t\\u00e9\"}}, "
              "\"127.63.1.11#2\": {\"device\": {\"type\": \"zpdu\", \"ip\": \"127.63.1.11\", \"unit\": 2}, "
              "\"data\": {\"idfwvs\": 150, \"idaddr\": 2, \"stdvnm\": \"Unit 2\"}}}, "
              "\"unknown_devices\": [], \"renumber_devices\": [], \"unreachable\": {}}\n");
    const auto err = lines(r.err);
    for (const char* line :
         {"Filtered out 0 interfaces (duplicate entries)", "Identifying / scanning (databus) 1 targets",
          "Found 2 devices", "Executing...", "0%", "100%"})
        EXPECT_NE(std::find(err.begin(), err.end(), line), err.end()) << line << "\n" << r.err;
}

TEST_F(Cli, RenumberingNeededFailsBeforeAnythingIsReadInThePrettyForm) {
    const std::string a = "127.63.2.11";
    start({ipapiMaster(a, {unit("zpdu", 1, "63-2-1"), unit("zpdu", 0, "63-2-2")})});
    const auto r = run({"-t", targets({{a, params(0)}}), "-r", "stdvnm", "--pretty"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "{\n"
              "    \"status\": \"fail\",\n"
              "    \"message\": \"Some devices could not be identified or need to be renumbered.\",\n"
              "    \"unknown_devices\": [],\n"
              "    \"renumber_devices\": [\n"
              "        \"127.63.2.11#63-2-2\"\n"
              "    ],\n"
              "    \"unreachable\": {}\n"
              "}\n");
    EXPECT_FALSE(contains(r.err, "Executing..."));
    // Nothing of the settings group (stdvnm, start 1000) was asked for.
    for (const auto& f : sim->master(0).receivedFrames()) EXPECT_NE(f.start, std::optional<uint16_t>(1000));
}

TEST_F(Cli, SilentShowsOnlyTheDocumentAndDebugTurnsSilentOff) {
    const std::string a = "127.63.3.11";
    start({ipapiMaster(a, {unit("zpdu", 1, "63-3-1")})});
    const std::string t = targets({{a, params(0)}});
    const auto quiet = run({"-s", "-t", t, "-r", "idaddr"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(Value::parse(quiet.out)["data"][a + "#1"]["data"], Value({{"idaddr", 1}}));
    const auto loud = run({"-s", "--debug", "-t", t, "-r", "idaddr"});
    EXPECT_EQ(loud.status, 0);
    EXPECT_TRUE(contains(loud.err, "Found 1 devices"));
    EXPECT_TRUE(contains(loud.err, "100%"));
    EXPECT_EQ(loud.out, quiet.out);
}

TEST_F(Cli, WriteGivesEveryUnitTheWholeWriteList) {
    const std::string a = "127.63.4.11";
    start({ipapiMaster(a, {unit("mpdu", 1, "63-4-1"), unit("zpdu", 2, "63-4-2")}, true)});
    const auto r = run({"-t", targets({{a, params(0)}}), "-w", "stdvnm=Row 4,stdvlc=Hall 2"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Value doc = Value::parse(r.out);
    EXPECT_EQ(doc["status"], "ok");
    for (const char* uid : {"127.63.4.11#1", "127.63.4.11#2"})
        EXPECT_EQ(doc["data"][uid]["data"], Value({{"stdvnm", true}, {"stdvlc", true}})) << uid;
    for (int u : {1, 2}) {
        EXPECT_EQ(sim->master(0).unitForAddress(u)->value("stdvnm"), "Row 4");
        EXPECT_EQ(sim->master(0).unitForAddress(u)->value("stdvlc"), "Hall 2");
    }
}

TEST_F(Cli, BadInputIsRefusedWithStatus2AndNoTraffic) {
    const std::string a = "127.63.5.11";
    start({ipapiMaster(a, {unit("zpdu", 1, "63-5-1")})});
    const std::string good = targets({{a, params(0)}});
    const std::string notJson = writeFile("broken.json", "{\"127.63.5.11\": ");
    const std::string array = writeFile("array.json", "[1, 2]");
    const std::string scalar = writeFile("scalar.json", "{\"127.63.5.11\": 5}");
    const std::string badKey = writeFile("badkey.json", "{\"rack-a\": {}}");
    const std::string twoStars = writeFile("twostars.json", "{\"127.63.*.*\": {}}");
    const std::string badPort = writeFile("badport.json", "{\"127.63.5.11\": {\"webapi_port\": \"80\"}}");
    // Keys the IPAPI client would refuse, leaving the unit silently unreachable.
    const std::string shortKeyFile =
        writeFile("shortkey.json", Value{{a, {{"ipapi_key", std::string(KEY).substr(1)}}}}.dump());
    const std::string longKey =
        writeFile("longkey.json", Value{{a, {{"ipapi_key", std::string(KEY) + "7"}}}}.dump());
    const std::string noKey = writeFile("nokey.json", Value{{a, {{"dontUse", {"WEBAPI"}}}}}.dump());
    const std::string missing = (dir / "missing.json").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;  // every part must be in standard error
    };
    const std::vector<Case> cases = {
        {{"--bogus", "-t", good, "-r", "idaddr"}, {"Invalid arguments"}},
        {{"-r", "idaddr", "-t"}, {"Invalid arguments"}},
        {{"-t", good, "-r", "idaddr", "stray"}, {"Invalid arguments"}},
        {{"-r", "idaddr"}, {"Input JSON error", "-t"}},
        {{"-t", missing, "-r", "idaddr"}, {"Input JSON error", missing}},
        {{"-t", notJson, "-r", "idaddr"}, {"Input JSON error", notJson}},
        {{"-t", array, "-r", "idaddr"}, {"Input JSON error", array}},
        {{"-t", scalar, "-r", "idaddr"}, {"Input JSON error", scalar, "127.63.5.11"}},
        {{"-t", badKey, "-r", "idaddr"}, {"Input JSON error", badKey, "rack-a"}},
        {{"-t", twoStars, "-r", "idaddr"}, {"Input JSON error", "127.63.*.*"}},
        {{"-t", badPort, "-r", "idaddr"}, {"Input JSON error", "webapi_port"}},
        {{"-t", shortKeyFile, "-r", "idaddr"},
         {"Input JSON error", a, "\"ipapi_key\" is not 16 characters long"}},
        {{"-t", longKey, "-r", "idaddr"}, {"Input JSON error", a, "\"ipapi_key\" is not 16 characters long"}},
        {{"-t", noKey, "-r", "idaddr"}, {"Input JSON error", a, "\"ipapi_key\" is missing"}},
        {{"-t", "/dev/zero", "-r", "idaddr"}, {"Input JSON error", "/dev/zero: not a regular file"}},
        {{"-t", good, "-r", "idaddr", "-w", "stdvnm=x"}, {"Invalid Read/Write input"}},
        {{"-t", good}, {"Invalid Read/Write input"}},
        {{"-t", good, "-w", "stdvnm"}, {"Could not parse input", "stdvnm"}},
        {{"-t", good, "-w", "stdvnm=a=b"}, {"Could not parse input"}},
        {{"-t", good, "-w", "stdvnm=x,zzzzzz=1"}, {"Could not parse input", "zzzzzz"}},
        {{"-t", good, "-w", "stdvnm=rack\xff"}, {"Could not parse input", "not UTF-8"}},
        {{"-t", good, "-w", "stdvnm=x", "--xlsx", "out.xlsx"}, {"Invalid Read/Write input", "--xlsx"}},
        {{"-t", good, "-r", "idaddr", "--xlsx", "no/such/folder/out.xlsx"}, {"no/such/folder/out.xlsx"}},
        {{"-t", good, "--from-xlsx", "missing.xlsx"},
         {"Could not parse input", "Cannot read the file missing.xlsx: No such file or directory"}},
        {{"-t", good, "--from-xlsx", notJson}, {"Could not parse input", notJson}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        for (const auto& part : c.says) EXPECT_TRUE(contains(r.err, part)) << part << " not in: " << r.err;
    }
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(Cli, HelpAndRegisterTableNeedNoTargets) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "Usage: kvst-cli -t TARGETS"));
    EXPECT_TRUE(contains(help.out, "Exit status"));
    EXPECT_TRUE(contains(help.out, "3 \"ok\" but partial")) << help.out;
    EXPECT_TRUE(contains(help.out, "\"unreachable\""));
    const auto table = run({"--export-kvdm"});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out.rfind("register,group,mnemonic,name,", 0), 0u);
    EXPECT_TRUE(contains(table.out, "\"idfwvs\""));
}

TEST_F(Cli, WildcardTargetsAreScannedAndDuplicatesFilteredOut) {
    const std::string a = "127.63.7.5";
    start({ipapiMaster(a, {unit("zpdu", 1, "63-7-1"), unit("zpdu", 2, "63-7-2")})});
    // The address key is narrower than the range that follows it: filtered out.
    const auto r = run({"-t", targets({{a, params(0)}, {"127.63.7.*", params(0)}}), "-r", "idaddr"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Filtered out 1 interfaces (duplicate entries)")) << r.err;
    EXPECT_TRUE(contains(r.err, "Scanning (network) 127.63.7.*"));
    EXPECT_TRUE(contains(r.err, "127.63.7.* -> [\"127.63.7.5\"]"));
    const Value doc = Value::parse(r.out);
    EXPECT_EQ(doc["data"].size(), 2u);
    EXPECT_EQ(doc["data"][a + "#2"]["data"]["idaddr"], 2);
}

TEST_F(Cli, WorkbookRoundTripWritesTheEditedValuesAndListsTheRefusals) {
    const std::string a = "127.63.8.11";
    start({ipapiMaster(a, {unit("mpdu", 1, "63-8-1"), unit("mpdu", 2, "63-8-2", {{"stdvlc", "Row 8"}})},
                       true)});
    const std::string t = targets({{a, params(0)}});
    const std::string book = (dir / "site.xlsx").string();
    const auto read = run({"-t", t, "-r", "idfwvs,stdvnm,stdvlc", "--xlsx", book});
    ASSERT_EQ(read.status, 0) << read.err;
    ASSERT_TRUE(std::filesystem::exists(book));

    // Edit as a person would: a new name for unit 2, a new location for unit 1.
    const std::string script = writeFile("edit.py", R"(import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1]); ws = wb.active
cols = {ws.cell(1, c).value: c for c in range(1, ws.max_column + 1)}
for r in range(3, ws.max_row + 1):
    if ws.cell(r, 1).value.endswith('#2'): ws.cell(r, cols['stdvnm']).value = 'Edited two'
    if ws.cell(r, 1).value.endswith('#1'): ws.cell(r, cols['stdvlc']).value = 'Moved row'
wb.save(sys.argv[1])
)");
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + book).c_str()), 0);

    const auto write = run({"-t", t, "--from-xlsx", book, "--debug"});
    ASSERT_EQ(write.status, 0) << write.err;
    // Read once: checked before any traffic, matched to the units afterwards.
    size_t reads = 0;
    for (const auto& line : lines(write.err)) reads += contains(line, "Mnemonics found: ");
    EXPECT_EQ(reads, 1u) << write.err;
    const Value doc = Value::parse(write.out);
    EXPECT_EQ(doc["status"], "ok");
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "data", "not_writable", "unknown_devices",
                                              "renumber_devices", "unreachable"}));
    for (const char* uid : {"127.63.8.11#1", "127.63.8.11#2"}) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(doc["data"][uid]["data"], Value({{"stdvnm", true}, {"stdvlc", true}}));
        // The firmware version column is read-only on every unit.
        EXPECT_EQ(doc["not_writable"][uid],
                  Value::array({Value::array({"firmwareVersion", "not writable"})}));
    }
    EXPECT_EQ(sim->master(0).unitForAddress(2)->value("stdvnm"), "Edited two");
    EXPECT_EQ(sim->master(0).unitForAddress(1)->value("stdvlc"), "Moved row");
    EXPECT_EQ(sim->master(0).unitForAddress(1)->value("stdvnm"), "Unit 1");
    EXPECT_EQ(sim->master(0).unitForAddress(2)->value("stdvlc"), "Row 8");
}

// A target where nothing answers and a range in which nothing answers are listed under
// "unreachable" with their reasons; the run is "ok" but partial: exit status 3.
TEST_F(Cli, UnreachableTargetsAreListedWithTheirReasonAndExit3) {
    const std::string a = "127.63.9.11", dark = "127.63.9.12";
    start({ipapiMaster(a, {unit("zpdu", 1, "63-9-1")})});
    const auto r =
        run({"-t", targets({{a, params(0)}, {dark, params(0)}, {"127.63.10.*", params(0)}}), "-r", "idaddr"});
    EXPECT_EQ(r.status, 3) << r.err;
    const Value doc = Value::parse(r.out);
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_EQ(doc["data"][a + "#1"]["data"]["idaddr"], 1);
    EXPECT_EQ(doc["unreachable"], Value({{dark, "IPAPI: connection refused"},
                                         {"127.63.10.*", "no address in the range answered"}}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys.back(), "unreachable");

    // Every target answering: 0 again.
    EXPECT_EQ(run({"-t", targets({{a, params(0)}}), "-r", "idaddr"}).status, 0);
}

// A master that passes its session test but whose ring scan brings nothing is named under
// "unreachable" with the scan's failure, as a target that does not answer: exit status 3.
TEST_F(Cli, AMasterWhoseRingScanBringsNothingIsUnreachableAndExit3) {
    const std::string silent = "127.63.13.11";
    Value quiet = ipapiMaster(silent, {unit("mpdu", 1, "63-13-1")});
    quiet["faults"] = {{"ipapi", {{"no_scan_reply", true}}}};
    start({quiet});
    const auto r = run({"-t", targets({{silent, params(0)}}), "-r", "idaddr"});
    EXPECT_EQ(r.status, 3) << r.err;
    const Value doc = Value::parse(r.out);
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_TRUE(doc["data"].empty());
    EXPECT_EQ(doc["unreachable"], Value({{silent, "ring scan: no answer"}}));
}

// A databus gateway that serves the WEBAPI as well is found with the default protocol order:
// the gateway is in the document beside its ring.
TEST_F(Cli, AGatewayServingWebapiIsInTheDocument) {
    const std::string gw = "127.63.14.11";
    start({scenario::Master(gw, {unit("mtrb", 1, "63-14-1"), unit("mpdu", 2, "63-14-2")})
               .ipapi(KEY)
               .webapi("admin", "admin-pass")
               .gateway()});
    const auto r = run({"-t", targets({{gw, params(0)}}), "-r", "idfwvs"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Value doc = Value::parse(r.out);
    ASSERT_TRUE(doc["data"].contains(gw + "#0")) << r.out;
    EXPECT_EQ(doc["data"][gw + "#0"]["device"]["type"], "gateway");
    EXPECT_EQ(doc["data"][gw + "#0"]["data"]["idfwvs"], 18263);
    EXPECT_EQ(doc["data"][gw + "#1"]["device"]["type"], "mtrb");
    EXPECT_EQ(doc["data"][gw + "#2"]["device"]["type"], "mpdu");
}

// A workbook target that is no regular file is written into, never replaced: a device that
// refuses the bytes fails the run with its name and the cause, and stays a device; a pipe takes
// the workbook.
TEST_F(Cli, AWorkbookIntoADeviceOrAPipeIsWrittenIntoIt) {
    const std::string a = "127.63.15.11";
    start({ipapiMaster(a, {unit("mpdu", 1, "63-15-1")})});
    const std::string t = targets({{a, params(0)}});
    const auto full = run({"-t", t, "-r", "idaddr", "--xlsx", "/dev/full"});
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_TRUE(contains(full.err, "Cannot save /dev/full: cannot write to it (No space left on device)"))
        << full.err;
    EXPECT_FALSE(contains(full.err, "Workbook written"));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));

    const std::string command = "cd '" + dir.string() + "' && exec '" + KVST_BINARY_DIR +
                                "/cli/kvst-cli' -s -t '" + t + "' -r idaddr --xlsx /dev/stdout 2>err.txt";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kvst::testing::readFile(dir / "err.txt");
    EXPECT_NE(out.find(std::string("PK\x03\x04", 4)), std::string::npos);
}

// A unit whose name holds bytes that are no UTF-8: whichever protocol reads it, the document and
// the workbook are valid UTF-8 (the name cannot be read as text and is left out, not passed on).
TEST_F(Cli, ATextThatIsNoUtf8YieldsADocumentAndAWorkbookOfValidUtf8) {
    const std::string a = "127.63.16.11";
    start({ipapiMaster(a, {unit("mpdu", 1, "63-16-1")}, true)});
    ASSERT_EQ(sim->master(0).unitForAddress(1)->setValue("stdvnm", std::string("ra\xff\xfe\xc3(")), "");
    for (const Value& dontUse : {Value::array(), Value{"WEBAPI"}, Value{"IPAPI"}}) {
        SCOPED_TRACE(dontUse.dump());
        Value p = params(0);
        p["dontUse"] = dontUse;
        const std::string book = (dir / "names.xlsx").string();
        const auto r = run({"-t", targets({{a, p}}), "-r", "stdvnm,idaddr", "--xlsx", book});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(hlapi::isValidUtf8(r.out)) << r.out;
        const Value doc = Value::parse(r.out);
        EXPECT_EQ(doc["data"][a + "#1"]["data"]["idaddr"], 1);
        const auto sheet = kvst::spreadsheet::readActiveSheet(book);
        ASSERT_TRUE(sheet);
        for (int row = 1; row <= sheet->maxRow(); ++row)
            for (int col = 1; col <= sheet->maxColumn(); ++col)
                EXPECT_TRUE(hlapi::isValidUtf8(sheet->cell(row, col).text)) << row << "," << col;
        // A reader that checks its XML (openpyxl's) opens it.
        EXPECT_EQ(
            std::system(
                ("/usr/bin/python3 -c 'import sys, openpyxl; openpyxl.load_workbook(sys.argv[1])' " + book)
                    .c_str()),
            0);
    }
}

// One write status that is not true (a repeated register cannot take a single value) makes the
// write partial: exit status 3, the other statuses true.
TEST_F(Cli, AWriteWithOneFalseStatusExits3) {
    const std::string a = "127.63.11.11";
    start({ipapiMaster(a, {unit("mpdu", 1, "63-11-1")}, true)});
    const auto r = run({"-t", targets({{a, params(0)}}), "-w", "stdvnm=Row 11,stomcm=1"});
    EXPECT_EQ(r.status, 3) << r.err;
    const Value doc = Value::parse(r.out);
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_EQ(doc["data"][a + "#1"]["data"], Value({{"stdvnm", true}, {"stomcm", false}}));
    EXPECT_EQ(sim->master(0).unitForAddress(1)->value("stdvnm"), "Row 11");
}

// A workbook of 100 000 rows for units that are not there: every row is refused by name in the
// document (a search of the document per row made such runs take hours).
TEST_F(Cli, AWorkbookOfManyUnknownUnitsListsEveryRefusal) {
    const std::string a = "127.63.12.11";
    start({ipapiMaster(a, {unit("mpdu", 1, "63-12-1")})});
    constexpr int ROWS = 100000;
    hlapi::ResultMap rows;
    for (int i = 0; i < ROWS; ++i)
        rows["10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
             std::to_string(i % 256) + "#1"] = hlapi::DeviceEntry{nullptr, {{"stdvnm", "x"}}};
    const std::string book = (dir / "many.xlsx").string();
    ASSERT_TRUE(kvst::spreadsheet::XLSXFile().exportFile(book, rows));

    const auto r = run({"-t", targets({{a, params(0)}}), "--from-xlsx", book, "-s"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Value doc = hlapi::Helper::parseOrderedJson(r.out);
    ASSERT_EQ(doc["not_writable"].size(), static_cast<size_t>(ROWS));
    EXPECT_EQ(doc["not_writable"]["10.1.134.159#1"], Value::array({Value::array({"device", "not found"})}));
    EXPECT_EQ(doc["not_writable"].begin().key(), "10.0.0.0#1");
    EXPECT_TRUE(doc["data"].empty());
}

TEST(CliProgressLines, StepsOf5PercentShowEveryValueMoreThan10AboveTheLastThen100) {
    auto tracker = hlapi::createProgressManager(nullptr, "steps");
    tracker->setTarget(100);
    hlapi::LogCapture log;
    {
        kvst::cli::Console console(false, false);
        console.showPercentage(*tracker, {}, [&] { tracker->addProgress(5); });
    }
    std::vector<std::string> shown;
    for (const auto& line : log.lines())
        if (!line.empty() && line.back() == '%') shown.push_back(line);
    EXPECT_EQ(shown, (std::vector<std::string>{"0%", "15%", "30%", "45%", "60%", "75%", "90%", "100%"}));

    // Silent: no lines at all, and the tracker's threads are joined all the same.
    auto quiet = hlapi::createProgressManager(nullptr, "quiet");
    quiet->setTarget(2);
    log.clear();
    {
        kvst::cli::Console console(true, false);
        console.showPercentage(*quiet, {}, [&] { quiet->addProgress(1); });
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find('%'), std::string::npos) << line;
    EXPECT_TRUE(quiet->isDone());
}
