// Scenarios of kvst-sim: what a scenario document gives the units, the errors that name the field
// at fault, the shipped examples, and the kvst-sim program itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/simulator.h"

using hlapi::Value;
using kvst::sim::ScenarioError;
using kvst::sim::Simulator;

namespace {

// Adds the address, key and port only where the caller left them out, so a test can break one
// field on purpose and still have a complete master around it. Port 0 asks the system for a free
// port when the simulator starts. The parameter is taken by value, so the caller's own Value keeps
// its fields.
Value oneMaster(Value master) {
    if (!master.contains("address")) master["address"] = "127.0.0.206";
    if (!master.contains("key")) master["key"] = "1234567890123456";
    if (!master.contains("ipapi_port")) master["ipapi_port"] = 0;
    return {{"masters", Value::array({master})}};
}

TEST(SimScenario, KindPresetsDecideTheDeviceKindRegisters) {
    struct Case {
        const char* kind;
        int idkvdt, idfwvs, cfnrph, cfnrno;
    } cases[] = {{"zpdu", 0, 150, 1, 24}, {"mpdu", 0, 262, 1, 24}, {"mpdu_g3", 2, 270, 3, 24},
                 {"mtrb", 0, 150, 0, 27}, {"mtrbe", 3, 262, 3, 0}, {"mtra", 1, 262, 3, 0}};
    for (const auto& k : cases) {
        // The unit gives nothing but its kind, so the four registers below can only come from the
        // preset. A mismatch names the kind through the streamed text, and because these are
        // EXPECT checks the remaining kinds still run.
        Simulator sim(oneMaster({{"units", {{{"kind", k.kind}}}}}));
        const auto& u = sim.master(0).unit(0);
        EXPECT_EQ(u.value("idkvdt"), k.idkvdt) << k.kind;
        EXPECT_EQ(u.value("idfwvs"), k.idfwvs) << k.kind;
        EXPECT_EQ(u.value("cfnrph"), k.cfnrph) << k.kind;
        EXPECT_EQ(u.value("cfnrno"), k.cfnrno) << k.kind;
        EXPECT_EQ(u.kind(), k.kind);
    }
}

// Two units without addresses or hardware ids show the defaults, while the firmware and register
// fields show what a scenario may override.
TEST(SimScenario, UnitDefaultsFirmwareShortcutAndRegisterValues) {
    Simulator sim(oneMaster(
        {{"units",
          {{{"kind", "mpdu"}, {"firmware", 266}, {"registers", {{"stdvnm", "A"}, {"stomcm", 10.0}}}},
           {{"kind", "zpdu"}, {"registers", {{"stimct", {5, 6, 7}}}}}}}}));
    const auto& m = sim.master(0);
    ASSERT_EQ(m.unitCount(), 2u);
    EXPECT_EQ(m.unit(0).address(), 1);
    EXPECT_EQ(m.unit(1).address(), 2);
    // The default hardware id is the master's number, the unit's number and 1, with both numbers
    // starting at 1. The second unit of the first master is therefore 1-2-1.
    EXPECT_EQ(m.unit(0).hardwareId(), "1-1-1");
    EXPECT_EQ(m.unit(1).hardwareId(), "1-2-1");
    // The firmware field wins over the kind's preset, which would give 262 for an mpdu.
    EXPECT_EQ(m.unit(0).value("idfwvs"), 266);
    EXPECT_EQ(m.unit(0).value("stdvnm"), "A");
    // The scenario gave the single number 10.0 for a register of 54 channels. It is spread over
    // all of them, and index 53 is the last one. The list given for stimct below is taken element
    // by element instead.
    EXPECT_EQ(m.unit(0).value("stomcm").size(), 54u);
    EXPECT_EQ(m.unit(0).value("stomcm")[53], 10.0);
    EXPECT_EQ(m.unit(1).value("stimct"), Value::array({5, 6, 7}));
    EXPECT_EQ(m.unit(1).value("stdvnm"), "Unit 2");
    EXPECT_EQ(m.unit(0).value("iarc4k"), "1234567890123456");
    EXPECT_EQ(m.unit(0).value("honruf"), 2);
    // Address 0 reaches the first unit when there is no gateway, even though that unit's own
    // address is 1. Comparing pointers shows that both lookups return the same object.
    EXPECT_EQ(m.unitForAddress(0), &m.unit(0));
    EXPECT_EQ(m.gateway(), nullptr);
}

TEST(SimScenario, CountStandsForSeveralEntries) {
    Simulator sim(Value::parse(R"({"masters": [
        {"name": "row", "address": "127.0.0.250", "ipapi_port": 0, "key": "1234567890123456", "count": 3,
         "units": [{"kind": "mpdu", "address": 5, "hardware_id": "9-9-1", "count": 4},
                   {"kind": "zpdu", "address": 0, "count": 2}]}]})"));
    ASSERT_EQ(sim.masterCount(), 3u);
    // Each copy of the master raises the last byte of the address by one: 250, 251, 252. The name
    // gets the copy's number as a suffix, so index 2 becomes row-3.
    EXPECT_EQ(sim.master(2).address(), "127.0.0.252");
    EXPECT_EQ(sim.master(2).scenario().name, "row-3");
    const auto& m = sim.master(1);
    ASSERT_EQ(m.unitCount(), 6u);
    // The four copies take addresses 5, 6, 7 and 8 and count up the last part of the hardware id,
    // so index 3 is address 8 with 9-9-4.
    EXPECT_EQ(m.unit(3).address(), 8);
    EXPECT_EQ(m.unit(3).hardwareId(), "9-9-4");
    // Address 0 is not counted up. Both zpdu copies keep it, so several units of one master may
    // share address 0.
    EXPECT_EQ(m.unit(4).address(), 0);
    EXPECT_EQ(m.unit(5).address(), 0);
    // Default ids number the expanded units, not the entries of the document: second master, sixth
    // unit, although the unit comes from the second entry.
    EXPECT_EQ(m.unit(5).hardwareId(), "2-6-1");
    EXPECT_EQ(m.unit(5).kind(), "zpdu");
    // Nine masters starting at 250 would need a last byte of 258, and the entry also asks for 256
    // units in each.
    EXPECT_THROW(
        Simulator(oneMaster({{"address", "127.0.0.250"}, {"count", 9}, {"units", {{{"count", 256}}}}})),
        ScenarioError);
    // Three masters from 253 end at 255, which still fits in a byte, yet the document must be
    // refused.
    EXPECT_THROW(Simulator(Value::parse(R"({"masters": [{"address": "127.0.0.253", "key": "1234567890123456",
        "count": 3}]})")),
                 ScenarioError);
}

TEST(SimScenario, AMasterWithoutUnitsIsARingOfOne) {
    // The helper fills in the address, key and port of the empty object, so the units are what is
    // left to default.
    Simulator sim(oneMaster(Value::object()));
    ASSERT_EQ(sim.master(0).unitCount(), 1u);
    EXPECT_EQ(sim.master(0).unit(0).address(), 1);
    EXPECT_EQ(sim.master(0).unit(0).kind(), "mpdu");
}

TEST(SimScenario, AStaleCountLeavesOutTheUnitsAddedAfterTheLastScan) {
    // An empty object is enough for a unit, so this is a ring of three default units.
    const Value three = Value::array({Value::object(), Value::object(), Value::object()});
    Simulator fresh(oneMaster({{"units", three}}));
    EXPECT_EQ(fresh.master(0).unit(0).value("honruf"), 3);
    Simulator stale(oneMaster({{"units", three}, {"units_added_after_scan", 1}}));
    // The count register shows the ring as the last scan saw it: 3 units less the 1 added since
    // gives 2. The units themselves are still there.
    EXPECT_EQ(stale.master(0).unit(0).value("honruf"), 2);
    stale.master(0).setUnitsAddedAfterScan(5);  // never below none
    // 3 less 5 would be negative, so the register stops at 0. The setter takes effect on the next
    // read, without loading the scenario again.
    EXPECT_EQ(stale.master(0).unit(0).value("honruf"), 0);
}

TEST(SimScenario, AUnitOffTheRingIsSilentUntilCabledIn) {
    // The middle unit has both an address and a hardware id, so the checks can show that neither
    // finds it while it is off the ring.
    const Value units = Value::array(
        {{{"address", 1}}, {{"address", 2}, {"hardware_id", "7-7-7"}, {"on_ring", false}}, {{"address", 3}}});
    Simulator sim(oneMaster({{"units", units}}));
    auto& m = sim.master(0);
    // unitCount() includes the unit that is off the ring, while ringUnits() leaves it out. Code
    // that walks the ring must not use the first as its length.
    EXPECT_EQ(m.unitCount(), 3u);
    EXPECT_EQ(m.ringUnits().size(), 2u);
    EXPECT_EQ(m.unitForAddress(2), nullptr);
    EXPECT_EQ(m.unitByHardwareId("7-7-7"), nullptr);
    EXPECT_EQ(m.unit(0).value("honruf"), 2);
    // hounad is filled by ring position, not by unit index. With address 2 missing, position 1
    // holds address 3, and after the join it holds 2.
    EXPECT_EQ(m.unit(0).value("hounad")[1], 3);
    // joinRing takes the unit's index in the master, not its address: index 1 is the unit at
    // address 2.
    m.joinRing(1);
    EXPECT_EQ(m.unitForAddress(2), &m.unit(1));
    EXPECT_EQ(m.unit(0).value("honruf"), 3);
    EXPECT_EQ(m.unit(0).value("hounad")[1], 2);
}

TEST(SimScenario, AGatewayStandsAtUnitZeroBeforeItsRing) {
    // The ring unit is given address 0 as well, so the lookup below has to choose between it and
    // the gateway.
    Simulator sim(oneMaster({{"gateway", true}, {"units", {{{"kind", "mtrb"}, {"address", 0}}}}}));
    const auto& m = sim.master(0);
    // ASSERT ends the test here on a null gateway, because the lines below dereference it.
    ASSERT_NE(m.gateway(), nullptr);
    EXPECT_EQ(m.unitForAddress(0), m.gateway());
    EXPECT_EQ(m.gateway()->value("idfwvs"), 18263);
    // The gateway is kept apart from the units and does not add to their count.
    EXPECT_EQ(m.unitCount(), 1u);
}

TEST(SimScenario, ErrorsNameTheFieldAtFault) {
    // Each row pairs a faulty document with a part of the message it must produce. The fragments
    // mostly carry the path to the field with indexes from 0, so units[1] is the second unit.
    // Matching only a part leaves the rest of the wording free to change.
    struct Case {
        Value document;
        std::string fragment;
    } cases[] = {
        {Value::array(), "top level"},
        {{{"masters", {{{"ipapi_port", 0}}}}}, "masters[0]: field \"address\" is required"},
        {oneMaster({{"address", "pdu.example"}}), "masters[0].address: \"pdu.example\" is not an IP address"},
        {oneMaster({{"key", "short"}}), "masters[0].key"},
        {oneMaster({{"ipapi_port", 70000}}), "masters[0].ipapi_port: 70000 is outside 0 to 65535"},
        {oneMaster({{"colour", "red"}}), "masters[0]: unknown field \"colour\""},
        {oneMaster({{"units", {{{"kind", "toaster"}}}}}),
         "masters[0].units[0].kind: unknown kind \"toaster\""},
        {oneMaster({{"units", {{{"hardware_id", "1-2"}}}}}), "masters[0].units[0].hardware_id"},
        {oneMaster({{"units", {{{"registers", {{"nosuch", 1}}}}}}}), "unknown register \"nosuch\""},
        {oneMaster({{"units", {{{"on_ring", false}}}}}),
         "masters[0].units[0].on_ring: the master unit is on its ring"},
        {oneMaster({{"units", {Value::object(), {{"on_ring", "no"}}}}}),
         "masters[0].units[1].on_ring: must be true"},
        {oneMaster({{"units", {{{"registers", {{"stdvnm", 5}}}}}}}),
         "masters[0].units[0]: registers: stdvnm"},
        {oneMaster({{"accounts", {{{"user", "a"}, {"password", "b"}}}}}), "masters[0].accounts[0]"},
        {oneMaster({{"https", true}}), "masters[0].https: needs a webapi_port"},
        {oneMaster({{"faults", {{"ipapi", {{"no_replies", true}}}}}}),
         "masters[0].faults.ipapi: unknown field"},
        // No clock counts a wait this long.
        {oneMaster({{"latency", 1e300}}),
         "masters[0].latency: must be a number of seconds from 0 to 10000000"},
        {oneMaster({{"restart_seconds", -1}}), "masters[0].restart_seconds"},
        {oneMaster({{"faults", {{"webapi", {{"latency", 1e7 + 1}}}}}}), "masters[0].faults.webapi.latency"},
        {oneMaster({{"faults", {{"ipapi", {{"max_read_length", 70000}}}}}}),
         "masters[0].faults.ipapi.max_read_length: 70000 is outside 0 to 65535"},
        {oneMaster({{"gateway", {{"registers", {{"horist", "open"}}}}}}),
         "masters[0].gateway.registers: horist"},
        {{{"masters",
           {{{"address", "127.0.0.9"}, {"ipapi_port", 7000}, {"key", "1234567890123456"}},
            {{"address", "127.0.0.9"}, {"ipapi_port", 7000}, {"key", "1234567890123456"}}}}},
         "port 7000 on 127.0.0.9 is used twice"},
    };
    for (const auto& k : cases) {
        try {
            // The constructor alone must find the fault, since start() is not called. A document
            // that is accepted is reported and the loop goes on, while an exception of another
            // type leaves the loop and fails the test.
            Simulator sim(k.document);
            ADD_FAILURE() << "accepted: " << k.document.dump();
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(k.fragment), std::string::npos) << e.what();
        }
    }
}

TEST(SimScenario, FaultsFromTheScenario) {
    Simulator sim(oneMaster(Value::parse(R"({"latency": 0.25, "faults": {
        "ipapi": {"nak_everything": true, "remaining": 2, "max_read_length": 499,
                  "silent_from_firmware_block": 5, "nak_firmware_blocks": true,
                  "never_back_from_restart": 2},
        "webapi": {"status": 500, "path_contains": "group"}}})")));
    auto f = sim.master(0).faults();
    EXPECT_TRUE(f.ipapi.nakEverything);
    EXPECT_EQ(f.ipapi.silentFromFirmwareBlock, 5);
    EXPECT_TRUE(f.ipapi.nakFirmwareBlocks);
    EXPECT_EQ(f.ipapi.neverBackFromRestart, 2u);
    EXPECT_EQ(f.ipapi.remaining, 2);
    // The latency stands beside the faults object in the document, but it arrives as part of the
    // IPAPI faults.
    EXPECT_EQ(f.ipapi.latency, 0.25);
    EXPECT_EQ(f.ipapi.maxReadLength, 499u);
    EXPECT_EQ(f.webapi.status, 500);
    EXPECT_EQ(f.webapi.pathContains, "group");
}

TEST(SimScenario, AFailedBindNamesTheAddressAndLeavesNothingBound) {
    Value doc = oneMaster({{"address", "127.0.0.206"}, {"units", {{{"kind", "mpdu"}}}}});
    Simulator first(doc);
    first.start();
    // The first simulator must be started before this line, because its port is known only once it
    // is bound. The second then asks for exactly that address and port.
    Value clash = oneMaster({{"address", "127.0.0.206"}, {"ipapi_port", first.master(0).ipapiPort()}});
    Simulator second(clash);
    try {
        second.start();
        ADD_FAILURE() << "second bind succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.206:" + std::to_string(first.master(0).ipapiPort())),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(second.running());
    // The port still reads 0, the value asked for nowhere in the second scenario, so the failed
    // bind left no port recorded.
    EXPECT_EQ(second.master(0).ipapiPort(), 0);
    // Looking up a master by an address the scenario does not have throws and does not return
    // null.
    EXPECT_THROW(first.master("10.0.0.1"), std::out_of_range);
}

TEST(SimScenario, TheShippedExamplesLoad) {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(KVST_SOURCE_DIR) + "/sim/examples")) {
        // Other files may lie beside the examples. The scenarios are loaded but not started, so
        // their ports need not be free on the machine running the test.
        if (entry.path().extension() != ".json") continue;
        auto sim = Simulator::fromFile(entry.path());
        EXPECT_GT(sim->masterCount(), 0u) << entry.path();
    }
    EXPECT_THROW(Simulator::fromFile("/nonexistent/site.json"), ScenarioError);
}

// The program: serves a scenario and stops cleanly on SIGTERM.
TEST(SimProgram, ServesAScenarioAndStopsOnSigterm) {
    // The path exists only when the program was built, so its absence skips the test and does not
    // fail it.
    std::string program = std::string(KVST_BINARY_DIR) + "/sim/kvst-sim";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
    // The process id in the folder name keeps test runs at the same time from sharing files.
    auto dir = std::filesystem::temp_directory_path() / ("kvst-sim-prog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto scenario = dir / "site.json";
    // The stream is a temporary, closed at the end of this statement, so the document is complete
    // on disk before the child process opens it.
    std::ofstream(scenario)
        << oneMaster({{"address", "127.0.0.207"}, {"units", {{{"kind", "mpdu"}}}}}).dump();
    auto log = dir / "log.txt";
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t pid = ::fork();
    // The child sends its standard error into the pipe and becomes the program. If the exec fails,
    // _exit ends the child with 127 without running the exit handlers it inherited from the test
    // process.
    if (pid == 0) {
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::execl(program.c_str(), program.c_str(), "--scenario", scenario.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Wait for the line that says the master serves, then stop the program.
    std::string output;
    char buf[256];
    // A line may arrive split over several reads, so the search runs over all text collected so
    // far. The parent has closed its own write end, so a program that dies early makes read return
    // 0 and ends the loop.
    while (output.find("1 unit(s)") == std::string::npos) {
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, size_t(n));
    }
    EXPECT_NE(output.find("IPAPI listening on 127.0.0.207:"), std::string::npos) << output;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(pipeFds[0], buf, sizeof buf) > 0) {
    }
    ::close(pipeFds[0]);
    // The default action of SIGTERM would end the process by signal and make this false. Status 0
    // therefore needs the program to catch the signal and return by itself.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
