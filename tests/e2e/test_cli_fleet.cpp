// kvst-cli's fleet operations through the built binary against an in-process kvst-sim: plans
// that change nothing without --yes, restarts in ring order, the backlight set and cleared, a
// firmware update of a ring and of a fast hybrid master, renumbering, Ctrl-C during an upload,
// discovery fed back into -t, and the progress as a line redrawn on a terminal and as JSON.
// The program and the simulator run on the same scaled clock (KVST_CLOCK_SCALE for the program),
// so that the fixed waits of restarts and uploads take a fraction of a second. Each test has its
// own 127.71.N.0/24; every master of a test shares the IPAPI port 7783.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "hlapi/clock.h"
#include "hlapi/communication/frame.h"
#include "hlapi/value.h"
#include "sim/simulator.h"
#include "tests/support/cli_site.h"
#include "tests/support/firmware_image.h"

using hlapi::Value;
using kvst::sim::Master;
using kvst::sim::ReceivedFrame;

namespace {

constexpr const char* KEY = "7171717171717171";
constexpr const char* PASSWORD = "fleet-pass";
constexpr double SCALE = 0.02;
constexpr uint16_t REBOOT_REGISTER = 400;
constexpr uint16_t FIRMWARE_BLOCK = 10100;
const std::vector<std::pair<std::string, std::string>> SCALED = {{"KVST_CLOCK_SCALE", "0.02"}};

namespace scenario = kvst::testing::scenario;

Value unit(const std::string& kind, int address, const std::string& hwid, int ethmod = 7) {
    return scenario::unit(kind, address, hwid, kind == "zpdu" ? Value::object() : Value{{"ethmod", ethmod}});
}

// webapi: also WEBAPI (on 8080), through which a hybrid master tells its mode (ethmod).
Value master(const std::string& address, Value units, bool webapi = false) {
    scenario::Master m(address, std::move(units));
    m.ipapi(KEY, 7783);
    if (webapi) m.webapi("admin", PASSWORD, 2, 8080);
    return m;
}

using kvst::testing::contains;
using kvst::testing::lines;

// Frames that change something on a unit: register writes, broadcast writes, address changes.
size_t changingFrames(const Master& m) {
    size_t n = 0;
    for (const ReceivedFrame& f : m.receivedFrames())
        if (f.command == hlapi::CMD_WRITE[0] || f.command == hlapi::CMD_WRITE[1] ||
            f.command == hlapi::CMD_BRWRITE[0] || f.command == hlapi::CMD_BRWRITE[1] ||
            f.command == hlapi::CMD_SETADDRESS)
            ++n;
    return n;
}

// The units restarted by an addressed rsboot write, in the order the master received them.
std::vector<int> restartOrder(const Master& m) {
    std::vector<int> out;
    for (const ReceivedFrame& f : m.receivedFrames())
        if (f.frameOk && f.command == hlapi::CMD_WRITE[0] && f.start == REBOOT_REGISTER && f.unit)
            out.push_back(*f.unit);
    return out;
}

class CliFleet : public kvst::testing::CliSite {
protected:
    void start(Value masters) {
        startSite(std::move(masters));
        // Time-outs of a second or more in real time, so that a loaded machine does not miss an
        // answer; the scan listens for half a second.
        writeConfig(
            {{"ipapi_port", 7783}, {"ipapi_timeout", 100}, {"webapi_timeout", 100}, {"scan_timeout", 25}});
    }
    Value params(size_t i) const { return masterParams(i, KEY, PASSWORD); }
    // Every master of the site as a target.
    std::string siteTargets() const {
        Value map = Value::object();
        for (size_t i = 0; i < sim->masterCount(); ++i) map[sim->master(i).address()] = params(i);
        return targets(map);
    }
    void clearReceived() const {
        for (size_t i = 0; i < sim->masterCount(); ++i) sim->master(i).clearReceived();
    }

    hlapi::ScopedClockScale clock{SCALE};
};

// The JSON objects of a --progress json run's standard error.
std::vector<Value> jsonLines(const std::string& err) {
    std::vector<Value> out;
    for (const auto& l : lines(err)) {
        Value v = Value::parse(l, nullptr, false);
        EXPECT_FALSE(v.is_discarded()) << "not JSON: " << l;
        if (!v.is_discarded()) out.push_back(v);
    }
    return out;
}

}  // namespace

// Without --yes every operation that changes devices prints its plan and sends nothing that
// changes a unit.
TEST_F(CliFleet, PlansChangeNothingAndTellWhatWouldBeDone) {
    const std::string a = "127.71.1.11", b = "127.71.1.12";
    start({master(a, {unit("mpdu", 1, "71-1-1"), unit("mpdu", 2, "71-1-2"), unit("mtra", 3, "71-1-3")}),
           master(b, {unit("mpdu", 1, "71-1-4", 5)}, true)});
    const std::string t = siteTargets();
    struct Case {
        std::vector<std::string> args;
        std::string operation;
        Value plan;  // the parts of the plan that must hold
    };
    const std::vector<Case> cases = {
        {{"--reboot"}, "reboot", {{a, {{"units", {3, 2, 1}}}}, {b, {{"units", {1}}}}}},
        {{"--locate", "on"},
         "locate",
         {{a + "#1", {{"device", {{"type", "mpdu"}, {"ip", a}, {"unit", 1}}}, {"data", {{"stblsu", 1}}}}},
          {b + "#1", {{"device", {{"type", "mpdu"}, {"ip", b}, {"unit", 1}}}, {"data", {{"stblsu", 1}}}}}}},
        {{"--firmware", "latest"},
         "firmware",
         {{"transfers", {a + "@270", b + "#1@270"}}, {"up_to_date", Value::array()}}},
        {{"--renumber"}, "renumber", Value::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        clearReceived();
        std::vector<std::string> args = {"-t", t};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args, SCALED);
        EXPECT_EQ(r.status, 0) << r.err;
        const Value doc = Value::parse(r.out);
        EXPECT_EQ(doc["status"], "plan");
        EXPECT_EQ(doc["operation"], c.operation);
        for (const auto& [key, part] : c.plan.items()) EXPECT_EQ(doc["plan"][key], part) << key;
        if (c.plan.empty()) {
            EXPECT_EQ(doc["plan"], Value::object());
        }
        for (size_t i = 0; i < sim->masterCount(); ++i) EXPECT_EQ(changingFrames(sim->master(i)), 0u);
        EXPECT_TRUE(contains(r.err, "--yes carries the plan out")) << r.err;
    }
    // The firmware plan shows the ring's units as broadcast entries and the lone hybrid master
    // as an addressed ("fast") one.
    const Value doc = Value::parse(run({"-t", t, "--firmware", "latest"}, SCALED).out);
    const Value& devices = doc["plan"]["devices"];
    ASSERT_EQ(devices[a].size(), 3u);
    for (const auto& row : devices[a]) {
        EXPECT_EQ(row["broadcast"], true) << row;
        EXPECT_EQ(row["current"], 262) << row;
        EXPECT_EQ(row["target"], 270) << row;
    }
    EXPECT_EQ(devices[b][0]["type"], "mpdu (fast)");
    EXPECT_EQ(devices[b][0]["fast"], true);
}

// --reboot --yes restarts the units of each ring from its far end back to the master, and the
// connections are set up again once the units are back.
TEST_F(CliFleet, RebootRestartsEveryUnitRingByRingWithTheMasterLast) {
    const std::string a = "127.71.2.11", b = "127.71.2.12";
    start({master(a, {unit("mpdu", 1, "71-2-1"), unit("mpdu", 2, "71-2-2"), unit("mtra", 3, "71-2-3")}),
           master(b, {unit("mpdu", 4, "71-2-4"), unit("zpdu", 2, "71-2-5")})});
    const auto r = run({"-t", siteTargets(), "--reboot", "--yes"}, SCALED);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(restartOrder(sim->master(0)), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(restartOrder(sim->master(1)), (std::vector<int>{2, 4}));
    for (size_t m = 0; m < 2; ++m)
        for (size_t i = 0; i < sim->master(m).unitCount(); ++i)
            EXPECT_EQ(sim->master(m).unit(i).restartCount(), 1u) << "master " << m << " unit " << i;
    const Value doc = Value::parse(r.out);
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_EQ(doc["data"][a], Value({{"units", {3, 2, 1}}, {"reconnected", true}}));
    EXPECT_EQ(doc["data"][b], Value({{"units", {2, 4}}, {"reconnected", true}}));
}

// A ring broken after its second unit (horist 0, hobrin 1): the ring status is read before the
// restart, so the units behind the break go first, nearest the break first, then the others back
// to the master (a whole ring goes from its far end: RebootRestartsEveryUnitRingByRing...). The
// plan says the same. One address: the ring index counts over every address of the device list.
TEST_F(CliFleet, RebootOrdersTheUnitsAroundARingBreak) {
    const std::string broken = "127.71.21.11";
    Value units = Value::array();
    for (int a = 1; a <= 4; ++a)
        units.push_back(scenario::unit(
            "mpdu", a, "71-21-" + std::to_string(a),
            a == 1 ? Value{{"ethmod", 7}, {"horist", 0}, {"hobrin", 1}} : Value{{"ethmod", 7}}));
    start({master(broken, units)});
    const std::vector<int> aroundTheBreak = {3, 4, 2, 1};
    const Value plan = Value::parse(run({"-t", siteTargets(), "--reboot"}, SCALED).out);
    EXPECT_EQ(plan["plan"][broken]["units"], Value(aroundTheBreak)) << plan;

    const auto r = run({"-t", siteTargets(), "--reboot", "--yes"}, SCALED);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(restartOrder(sim->master(0)), aroundTheBreak);
    EXPECT_EQ(Value::parse(r.out)["data"][broken]["units"], Value(aroundTheBreak));
}

// --locate on --yes sets stblsu on every unit, off clears it again.
TEST_F(CliFleet, LocateSetsAndClearsTheBacklight) {
    const std::string a = "127.71.3.11";
    start({master(a, {unit("mpdu", 1, "71-3-1"), unit("mtra", 2, "71-3-2")})});
    const std::string t = siteTargets();
    for (const auto& [state, flashing] : {std::pair<std::string, bool>{"on", true}, {"off", false}}) {
        SCOPED_TRACE(state);
        const auto r = run({"-t", t, "--locate", state, "--yes"}, SCALED);
        ASSERT_EQ(r.status, 0) << r.err;
        const Value doc = Value::parse(r.out);
        EXPECT_EQ(doc["operation"], "locate");
        for (int u : {1, 2}) {
            EXPECT_EQ(doc["data"][a + "#" + std::to_string(u)]["data"], Value({{"stblsu", true}}));
            EXPECT_EQ(sim->master(0).unitForAddress(u)->backlightFlashing(), flashing) << u;
        }
    }
}

// --firmware latest --yes brings a ring (one broadcast through its master) and a lone hybrid
// master (addressed) to the newest packaged image; the transfers' status lines and the progress
// come out as JSON objects, the final statuses go into the document.
TEST_F(CliFleet, FirmwareLatestUpdatesARingAndAFastMasterWithJsonProgress) {
    const std::string a = "127.71.4.11", b = "127.71.4.12";
    start({master(a, {unit("mpdu", 1, "71-4-1"), unit("mpdu", 2, "71-4-2")}),
           master(b, {unit("mpdu", 1, "71-4-3", 5)}, true)});
    const std::string t = siteTargets();
    const auto r = run({"-t", t, "--firmware", "latest", "--yes", "--progress", "json"}, SCALED);
    ASSERT_EQ(r.status, 0) << r.err;
    const Value doc = Value::parse(r.out);
    // Every unit the transfers were to update was asked for its version after the restart.
    EXPECT_EQ(doc["data"], Value({{a + "@270",
                                   {{"version", 270},
                                    {"status", "Done"},
                                    {"percentage", 100},
                                    {"units", {{a + "#1", 270}, {a + "#2", 270}}}}},
                                  {b + "#1@270",
                                   {{"version", 270},
                                    {"status", "Success"},
                                    {"percentage", 100},
                                    {"units", {{b + "#1", 270}}}}}}));
    EXPECT_EQ(doc["not_updatable"], Value::object());
    for (size_t m = 0; m < 2; ++m)
        for (size_t i = 0; i < sim->master(m).unitCount(); ++i)
            EXPECT_EQ(sim->master(m).unit(i).value("idfwvs"), 270) << "master " << m << " unit " << i;

    // device -> (status, percentage) in order
    std::map<std::string, std::vector<std::pair<std::string, int>>> statuses;
    std::map<std::string, Value> lastProgress;  // phase -> its last object
    std::map<std::string, int64_t> done;
    for (const Value& line : jsonLines(r.err)) {
        if (line["type"] == "transfer") {
            EXPECT_EQ(line["version"], 270);
            statuses[line["device"]].emplace_back(line["status"], line["percentage"]);
        } else if (line["type"] == "progress") {
            const std::string phase = line["phase"];
            EXPECT_GE(line["done"].get<int64_t>(), done[phase]) << "counters only grow";
            done[phase] = line["done"];
            EXPECT_LE(line["done"], line["total"]);
            lastProgress[phase] = line;
        } else {
            EXPECT_EQ(line["type"], "message") << line;
            EXPECT_TRUE(line["text"].is_string());
        }
    }
    for (const std::string& device : {a, b + "#1"}) {
        SCOPED_TRACE(device);
        // Which stages a look catches depends on the machine's load; the end is always shown,
        // and a line is shown only when it changed.
        const auto& seen = statuses[device];
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().first, device == a ? "Done" : "Success");
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
    }
    for (const char* phase : {"Identifying", "Updating firmware"}) {
        SCOPED_TRACE(phase);
        ASSERT_TRUE(lastProgress.count(phase));
        EXPECT_EQ(lastProgress[phase]["state"], "done");
        EXPECT_EQ(lastProgress[phase]["percentage"], 100);
    }
    EXPECT_EQ(lastProgress["Updating firmware"]["total"], 2);

    // Everything is at the newest version now: the next plan leaves every unit out.
    const Value again = Value::parse(run({"-t", t, "--firmware", "latest"}, SCALED).out);
    EXPECT_EQ(again["plan"]["transfers"], Value::array());
    EXPECT_EQ(again["plan"]["up_to_date"], Value({a + "#1", a + "#2", b + "#1"}));
}

// --renumber proposes addresses above the highest address of the ring for the unit at 0 and the
// two units sharing an address, and moves them there with --yes; the run then finds every unit.
TEST_F(CliFleet, RenumberGivesTheListedUnitsAddressesAboveTheirRing) {
    const std::string a = "127.71.5.11";
    start({master(a, {unit("mpdu", 1, "71-5-1"), unit("mpdu", 2, "71-5-2"), unit("zpdu", 0, "71-5-3"),
                      unit("mpdu", 7, "71-5-4"), unit("mpdu", 7, "71-5-5")})});
    const std::string t = siteTargets();
    // Units waiting for an address stop every other operation.
    const auto blocked = run({"-t", t, "--reboot"}, SCALED);
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(Value::parse(blocked.out)["message"],
              "Some devices could not be identified or need to be renumbered.");

    const auto planned = run({"-t", t, "--renumber"}, SCALED);
    ASSERT_EQ(planned.status, 0) << planned.err;
    const Value plan = Value::parse(planned.out)["plan"];
    ASSERT_EQ(plan.size(), 3u) << plan;
    std::set<std::string> proposed;
    for (const auto& [entry, p] : plan.items()) {
        EXPECT_EQ(entry, a + "#" + p["hardware_id"].get<std::string>());
        proposed.insert(p["new"]);
    }
    EXPECT_EQ(proposed, (std::set<std::string>{a + "#3", a + "#4", a + "#5"}));
    EXPECT_EQ(changingFrames(sim->master(0)), 0u);

    const auto r = run({"-t", t, "--renumber", "--yes"}, SCALED);
    ASSERT_EQ(r.status, 0) << r.err;
    const Value doc = Value::parse(r.out);
    EXPECT_EQ(doc["renumber_devices"], Value::array());
    for (const auto& [entry, p] : plan.items()) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(doc["data"][entry]["new"], p["new"]);
        EXPECT_EQ(doc["data"][entry]["confirmed"], true);
        const std::string uid = p["new"];
        const int address = std::stoi(uid.substr(uid.find('#') + 1));
        EXPECT_EQ(sim->master(0).unitByHardwareId(p["hardware_id"])->address(), address);
    }
    const Value read = Value::parse(run({"-t", t, "-r", "idaddr"}, SCALED).out);
    EXPECT_EQ(read["data"].size(), 5u);
    EXPECT_EQ(read["renumber_devices"], Value::array());
}

// Ctrl-C, or the hang-up of a closed terminal, while two rings take an image: every transfer
// ends "Aborted", the program ends with status 130 and the document says so, and no unit
// restarts onto the partial image.
TEST_F(CliFleet, CtrlCOrAHangUpDuringAnUploadAbortsEveryTransfer) {
    for (int stop : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(stop == SIGINT ? "SIGINT" : "SIGHUP");
        const std::string a = "127.71.6.11", b = "127.71.6.12";
        Value slowMaster = master(b, {unit("mpdu", 1, "71-6-3", 5)}, true);
        // Each answer of the addressed transfer takes a nominal second: its blocks go one by one.
        slowMaster["latency"] = 1;
        start({master(a, {unit("mpdu", 1, "71-6-1"), unit("mpdu", 2, "71-6-2")}), slowMaster});
        // 2000 blocks: far more than either transfer can send before the abort arrives.
        const auto bytes = kvst::testing::patternBytes(2000 * 256, 7);
        const std::string file = writeFile(kvst::testing::firmwareImageName(270, bytes, "abort"),
                                           std::string(bytes.begin(), bytes.end()));

        kvst::testing::CliProcess cli(
            {dir, {"-t", siteTargets(), "--firmware", file, "--yes"}, SCALED, false});
        auto blocks = [](const Master& m) {
            size_t n = 0;
            for (const ReceivedFrame& f : m.receivedFrames()) n += f.frameOk && f.start == FIRMWARE_BLOCK;
            return n;
        };
        // (The guard only keeps a broken run from hanging the suite.)
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (blocks(sim->master(0)) == 0 || blocks(sim->master(1)) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the upload never reached both rings";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        cli.signal(stop);
        const auto r = cli.wait();
        EXPECT_EQ(r.status, 130) << r.err;
        const Value doc = Value::parse(r.out);
        EXPECT_EQ(doc["status"], "fail");
        EXPECT_EQ(doc["message"], "Interrupted: the operation was stopped before its end.");
        ASSERT_EQ(doc["data"].size(), 2u) << doc;
        for (const auto& [label, line] : doc["data"].items()) EXPECT_EQ(line["status"], "Aborted") << label;
        EXPECT_TRUE(contains(r.err, "Interrupted: stopping Updating firmware")) << r.err;

        // The program is gone: whatever the masters received is all they will get.
        for (size_t m = 0; m < 2; ++m) {
            const Master& site = sim->master(m);
            EXPECT_LT(blocks(site), 2000u) << "master " << m;
            for (size_t i = 0; i < site.unitCount(); ++i) {
                EXPECT_FALSE(site.unit(i).firmware().applied) << "master " << m << " unit " << i;
                EXPECT_EQ(site.unit(i).value("idfwvs"), 262) << "master " << m << " unit " << i;
            }
            // No restart (addressed or broadcast) after the first block.
            const auto frames = site.receivedFrames();
            const auto firstBlock = std::find_if(frames.begin(), frames.end(), [](const ReceivedFrame& f) {
                return f.start == FIRMWARE_BLOCK;
            });
            for (auto f = firstBlock; f != frames.end(); ++f)
                EXPECT_NE(f->start, std::optional<uint16_t>(REBOOT_REGISTER)) << "master " << m;
        }
        // The lone master was never restarted; the ring only by its preparation before the header.
        EXPECT_EQ(sim->master(1).unit(0).restartCount(), 0u);
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(sim->master(0).unit(i).restartCount(), 1u);
    }
}

// --discover probes a range on both protocols and prints a targets file without secrets that
// names the protocols that did not answer; -t takes it back (the secrets from the environment)
// and finds the same units as the full targets file does.
TEST_F(CliFleet, DiscoverFindsTheAddressesAndItsOutputFeedsBackIntoT) {
    const std::string a = "127.71.7.2", b = "127.71.7.5";
    start({master(a, {unit("mpdu", 1, "71-7-1"), unit("mpdu", 2, "71-7-2")}, true),
           master(b, {unit("mpdu", 1, "71-7-3")})});
    const std::vector<std::pair<std::string, std::string>> env = {
        {"KVST_CLOCK_SCALE", "0.02"}, {"KVST_IPAPI_KEY", KEY}, {"KVST_WEBAPI_PASS", PASSWORD}};
    const Value expected = {
        {a, {{"webapi_user", "admin"}, {"webapi_port", 8080}, {"dontUse", Value::array()}}},
        {b, {{"webapi_user", "admin"}, {"webapi_port", 8080}, {"dontUse", {"WEBAPI"}}}}};
    const Value direct = Value::parse(run({"-t", siteTargets(), "-r", "idaddr"}, SCALED).out);
    ASSERT_EQ(direct["data"].size(), 3u);
    for (const char* range : {"127.71.7.0/29", "127.71.7.5, 127.71.7.2", "127.71.7.*"}) {
        SCOPED_TRACE(range);
        const auto r = run({"--discover", range, "--webapi-user", "admin", "--webapi-port", "8080"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Value::parse(r.out), expected);
        EXPECT_FALSE(contains(r.out, KEY));
        EXPECT_FALSE(contains(r.out, PASSWORD));
        EXPECT_TRUE(contains(r.err, b + ": IPAPI")) << r.err;

        const std::string fedBack = writeFile("discovered.json", r.out);
        const auto again = run({"-t", fedBack, "-r", "idaddr"}, env);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(Value::parse(again.out)["data"], direct["data"]);
    }
}

// On a terminal the progress of each phase is one line redrawn in place: phase, done/total,
// percentage and elapsed time, ended by a line break once the phase is over.
TEST_F(CliFleet, OnATerminalTheProgressIsOneLineRedrawnInPlace) {
    const std::string a = "127.71.8.11";
    start({master(a, {unit("mpdu", 1, "71-8-1"), unit("mpdu", 2, "71-8-2")})});
    const auto r = run({"-t", siteTargets(), "-r", "idaddr"}, SCALED, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Value::parse(r.out)["data"].size(), 2u);
    // Each drawing returns to the start of the line and clears it; the terminal turns every
    // line break into "\r\n".
    for (const char* phase : {"Identifying", "Reading"}) {
        SCOPED_TRACE(phase);
        EXPECT_TRUE(contains(r.err, std::string("\r\x1b[K") + phase + "  ")) << r.err;
        const std::regex last(std::string("\r\x1b\\[K") + phase + "  (\\d+)/\\1  100%  \\d+:\\d\\d\r\n");
        EXPECT_TRUE(std::regex_search(r.err, last)) << r.err;
    }
    // Messages sit on lines of their own; the plain percentage lines are not drawn.
    EXPECT_TRUE(contains(r.err, "Found 2 devices\r\n")) << r.err;
    for (const auto& line : lines(r.err)) EXPECT_NE(line, "0%\r");
}

// Inputs of the operations are refused with status 2 before anything is sent.
TEST_F(CliFleet, OperationInputsAreRefusedBeforeAnyTraffic) {
    const std::string a = "127.71.9.11";
    start({master(a, {unit("mpdu", 1, "71-9-1")})});
    const std::string t = siteTargets();
    const std::string badName = writeFile("image.bin", "not a firmware name");
    // Images with valid names whose bytes are not the named ones, an empty one, and a sparse one
    // of 2 GiB, which is refused from its size without being read.
    const auto bytes = kvst::testing::patternBytes(1000);
    const auto other = kvst::testing::patternBytes(1000, 77);
    const std::string truncated = writeFile(kvst::testing::firmwareImageName(270, bytes, "cut"),
                                            std::string(bytes.begin(), bytes.begin() + 700));
    const std::string random = writeFile(kvst::testing::firmwareImageName(270, bytes, "random"),
                                         std::string(other.begin(), other.end()));
    const std::string empty = writeFile("KVFW-0270-00000000-FFFF-empty.bin", "");
    const std::string sparse = writeFile("KVFW-0270-00000000-FFFF-sparse.bin", "");
    std::filesystem::resize_file(sparse, 2ull << 30);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"-t", t, "--locate", "blink"}, "--locate takes on or off"},
        {{"-t", t, "--firmware", (dir / "missing.bin").string()}, "missing.bin is not a readable file"},
        {{"-t", t, "--firmware", badName}, "is not named as a firmware image"},
        {{"-t", t, "--firmware", truncated, "--yes"}, "-cut.bin: checksum of the bytes"},
        {{"-t", t, "--firmware", random, "--yes"}, "-random.bin: checksum of the bytes"},
        {{"-t", t, "--firmware", empty, "--yes"}, "empty.bin: the file is empty"},
        {{"-t", t, "--firmware", sparse, "--yes"}, "sparse.bin: 2147483648 bytes, more than the 16776960"},
        {{"-t", t, "-r", "idaddr", "--no-broadcast"}, "--no-broadcast goes with --firmware"},
        {{"-t", t, "--reboot", "--locate", "on"}, "give exactly one of"},
        {{"-t", t, "-r", "idaddr", "--progress", "fancy"}, "--progress takes auto, lines or json"},
        {{"-t", t, "-r", "idaddr", "--webapi-port", "0"}, "--webapi-port 0 is not a port number"},
        {{"--discover", "127.71.9.0/8"}, "the prefix length must be 16 to 32"},
        {{"--discover", "127.71.9.1,,127.71.9.2"}, "an empty entry"},
        {{"--discover", "rack-a"}, "\"rack-a\" is not an address"},
        {{"--discover", "127.71.9.*", "-r", "idaddr"}, "--discover goes with no other operation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const auto r = run(c.args, SCALED);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
    const auto key = run({"-t", t, "-r", "idaddr"}, {{"KVST_IPAPI_KEY", "short"}});
    EXPECT_EQ(key.status, 2);
    EXPECT_TRUE(contains(key.err, "KVST_IPAPI_KEY is not an IPAPI key")) << key.err;
    EXPECT_FALSE(contains(key.err, "short")) << "the value of a secret is never shown";
    EXPECT_EQ(traffic(), 0u);
    std::filesystem::remove(sparse);
}

// A transfer that fails in its block stage is counted as failed by the library: the run ends
// by itself, "ok" but partial, with the failure's status and reason.
TEST_F(CliFleet, AFailedTransferEndsTheRunAsPartialInsteadOfWaitingForEver) {
    const std::string a = "127.71.10.11", b = "127.71.10.12";
    Value broken = master(b, {unit("mpdu", 1, "71-10-2", 5)}, true);
    broken["faults"] = {{"ipapi", {{"close_at_firmware_block", 3}}}};
    start({master(a, {unit("mpdu", 1, "71-10-1", 5)}, true), broken});
    const auto r = run({"-t", siteTargets(), "--firmware", "latest", "--yes"}, SCALED);
    EXPECT_EQ(r.status, 3) << r.err;
    const Value doc = Value::parse(r.out);
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_EQ(doc["data"][a + "#1@270"]["status"], "Success");
    EXPECT_EQ(doc["data"][b + "#1@270"]["status"], "IPAPI error");
    const std::string reason = doc["data"][b + "#1@270"].value("reason", "");
    EXPECT_TRUE(contains(reason, "the unit was not restarted and keeps its firmware")) << reason;
    EXPECT_TRUE(contains(r.err, b + "#1@270: IPAPI error: ")) << r.err;
    EXPECT_EQ(sim->master(0).unit(0).value("idfwvs"), 270);
    EXPECT_EQ(sim->master(1).unit(0).value("idfwvs"), 262);
    EXPECT_EQ(sim->master(1).unit(0).restartCount(), 0u);
}

// Ctrl-C while the units are identified: whatever the operation, nothing is changed afterwards
// and the run ends interrupted.
TEST_F(CliFleet, CtrlCDuringIdentificationChangesNothing) {
    const std::string a = "127.71.11.11";
    struct Case {
        std::vector<std::string> args;
        int secondAddress;  // 0: a unit to renumber
    } cases[] = {{{"--reboot", "--yes"}, 2},
                 {{"--renumber", "--yes"}, 0},
                 {{"--firmware", "latest", "--yes"}, 2},
                 {{"--locate", "on", "--yes"}, 2},
                 {{"-w", "stdvnm=Rack 7"}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Value slow = master(a, {unit("mpdu", 1, "71-11-1"), unit("mpdu", c.secondAddress, "71-11-2")});
        // Each answer takes a nominal second: the identification is still under way when the
        // first request has arrived.
        slow["latency"] = 1;
        start({slow});
        std::vector<std::string> args = {"-t", siteTargets()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        kvst::testing::CliProcess cli({dir, args, SCALED, false});
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sim->master(0).receivedFrames().empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the identification never began";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        cli.signal(SIGINT);
        const auto r = cli.wait();
        EXPECT_EQ(r.status, 130) << r.err;
        const Value doc = Value::parse(r.out, nullptr, false);
        EXPECT_EQ(doc["message"], "Interrupted: the operation was stopped before its end.") << r.out;
        EXPECT_EQ(changingFrames(sim->master(0)), 0u);
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(sim->master(0).unit(i).restartCount(), 0u) << "unit " << i;
        EXPECT_EQ(sim->master(0).unit(1).address(), c.secondAddress);
    }
}

// A reader of the progress lines that goes away in the middle of a transfer (2>&1 | head) does
// not end the program: the transfer runs to its end and the document tells how it ended.
TEST_F(CliFleet, AProgressReaderThatGoesAwayMidTransferDoesNotStopIt) {
    const std::string a = "127.71.12.11";
    start({master(a, {unit("mpdu", 1, "71-12-1", 5)}, true)});
    kvst::testing::CliProcess cli(
        {dir, {"-t", siteTargets(), "--firmware", "latest", "--yes"}, SCALED, false, true});
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto blockArrived = [&] {
        for (const ReceivedFrame& f : sim->master(0).receivedFrames())
            if (f.frameOk && f.start == FIRMWARE_BLOCK) return true;
        return false;
    };
    while (!blockArrived()) {
        ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the upload never began";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    cli.closeErrorPipe();
    const auto r = cli.wait();
    EXPECT_EQ(r.status, 0) << cli.errorText();
    const Value doc = Value::parse(r.out, nullptr, false);
    EXPECT_EQ(doc["data"][a + "#1@270"]["status"], "Success") << r.out;
    EXPECT_EQ(sim->master(0).unit(0).value("idfwvs"), 270);
}

// A run in which nothing could be updated: units that cannot take their image make it partial,
// with the reasons in the document; units already at their target alone are no failure.
TEST_F(CliFleet, NothingUpdatableIsPartialButEverythingCurrentIsNot) {
    const std::string a = "127.71.13.11";
    struct Case {
        int firmware;
        int status;
        Value notUpdatable;
        Value upToDate;
        std::string says;
    } cases[] = {{252,
                  3,
                  {{a + "#1", "version 252 must first be updated to 258"}},
                  Value::array(),
                  "Nothing could be updated"},
                 {270, 0, Value::object(), {a + "#1"}, "every unit is at its target version"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firmware);
        start({master(a, {scenario::unit("mpdu", 1, "71-13-1", {{"ethmod", 7}, {"idfwvs", c.firmware}})})});
        const std::string t = siteTargets();
        const Value plan = Value::parse(run({"-t", t, "--firmware", "latest"}, SCALED).out);
        EXPECT_EQ(plan["plan"]["not_updatable"], c.notUpdatable);
        EXPECT_EQ(plan["plan"]["up_to_date"], c.upToDate);
        const auto r = run({"-t", t, "--firmware", "latest", "--yes"}, SCALED);
        EXPECT_EQ(r.status, c.status) << r.err;
        const Value doc = Value::parse(r.out);
        EXPECT_EQ(doc["data"], Value::object());
        EXPECT_EQ(doc["not_updatable"], c.notUpdatable);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_EQ(changingFrames(sim->master(0)), 0u);
    }
}
