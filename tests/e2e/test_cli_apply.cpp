// kvst-cli --apply through the built binary against an in-process kvst-sim: the plan of a desired
// state (selectors laid over each other, per-channel values, secrets masked) that writes
// nothing, the apply that writes exactly that and reads it back, the second run that finds
// nothing to do and sends no write; refusals, write-only registers, unit addresses moved through
// the renumbering, bad documents refused before any traffic, a workbook as the desired state, a
// unit that fails its writes while the others go on, and Ctrl-C in the middle of the writes.
// Each test has its own 127.83.N.0/24; every master of a test shares the IPAPI port 7783.
#include <signal.h>

#include <chrono>
#include <thread>

#include "hlapi/clock.h"
#include "hlapi/communication/frame.h"
#include "hlapi/helper.h"
#include "hlapi/uid.h"
#include "hlapi/value.h"
#include "sim/simulator.h"
#include "spreadsheet/xlsx_file.h"
#include "tests/support/cli_site.h"

using hlapi::Value;
using kvst::sim::Master;
using kvst::sim::ReceivedFrame;

namespace {

constexpr const char* KEY = "8383838383838383";
constexpr const char* PASSWORD = "apply-pass";
constexpr const char* SECRET = "s3cr3t-community";
constexpr double SCALE = 0.02;
constexpr int CHANGES_PENDING = 4;
constexpr uint16_t RESET_ALERTS_REGISTER = 401;
const std::vector<std::pair<std::string, std::string>> SCALED = {{"KVST_CLOCK_SCALE", "0.02"}};

namespace scenario = kvst::testing::scenario;
using kvst::testing::contains;
using kvst::testing::lines;

Value unit(const std::string& kind, int address, const std::string& hwid) {
    return scenario::unit(kind, address, hwid);
}

// webapi: also WEBAPI (on 8080), through which the client then writes.
Value master(const std::string& address, Value units, bool webapi = false) {
    scenario::Master m(address, std::move(units));
    m.ipapi(KEY, 7783);
    if (webapi) m.webapi("admin", PASSWORD, 2, 8080);
    return m;
}

// Everything that changes a unit: IPAPI writes and address changes, and WEBAPI POSTs other than
// the handshake and the ring scan.
size_t writesReceived(const Master& m) {
    size_t n = 0;
    for (const ReceivedFrame& f : m.receivedFrames())
        n += f.command == hlapi::CMD_WRITE[0] || f.command == hlapi::CMD_WRITE[1] ||
             f.command == hlapi::CMD_BRWRITE[0] || f.command == hlapi::CMD_BRWRITE[1] ||
             f.command == hlapi::CMD_SETADDRESS;
    for (const auto& r : m.receivedWebRequests())
        n += r.method == "POST" && r.path != "/userid" && r.path != "/scan";
    return n;
}

class CliApply : public kvst::testing::CliSite {
protected:
    void start(Value masters) {
        startSite(std::move(masters));
        writeConfig(
            {{"ipapi_port", 7783}, {"ipapi_timeout", 100}, {"webapi_timeout", 100}, {"scan_timeout", 25}});
    }
    std::string siteTargets() const {
        Value map = Value::object();
        for (size_t i = 0; i < sim->masterCount(); ++i)
            map[sim->master(i).address()] = masterParams(i, KEY, PASSWORD);
        return targets(map);
    }
    size_t writes() const {
        size_t n = 0;
        for (size_t i = 0; i < sim->masterCount(); ++i) n += writesReceived(sim->master(i));
        return n;
    }
    void clearReceived() const {
        for (size_t i = 0; i < sim->masterCount(); ++i) sim->master(i).clearReceived();
    }
    Value simValue(size_t m, size_t u, const std::string& mnemonic) const {
        return sim->master(m).unit(u).value(mnemonic);
    }
    // Runs --apply on the document; the outcome with the document parsed (null when it is not JSON).
    struct Applied {
        kvst::testing::CliOutcome run;
        Value doc;
    };
    Applied apply(const std::string& document, bool yes, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"-t", siteTargets(), "--apply", document};
        if (yes) args.push_back("--yes");
        args.insert(args.end(), extra.begin(), extra.end());
        Applied a{run(args, SCALED), Value()};
        a.doc = Value::parse(a.run.out, nullptr, false);
        if (a.doc.is_discarded()) a.doc = Value();
        return a;
    }

    hlapi::ScopedClockScale clock{SCALE};
};

Value units(const Value& doc) {
    const Value& body = doc.contains("plan") ? doc["plan"] : doc["data"];
    return body.value("units", Value::object());
}

}  // namespace

// The whole habit: plan (nothing written, exit "changes pending"), apply (written and verified),
// plan again (nothing to change, exit 0), apply again (no write reaches any master).
TEST_F(CliApply, PlanApplyAndASecondRunThatChangesNothing) {
    const std::string a = "127.83.1.11", b = "127.83.1.12";
    start({master(a, {unit("mpdu", 1, "83-1-1"), unit("mpdu", 2, "83-1-2"), unit("mtra", 3, "83-1-3")}),
           master(b, {unit("mpdu", 1, "83-1-4"), unit("mpdu", 2, "83-1-5")}, true)});
    const std::string serial = simValue(1, 1, "idsnbr").get<std::string>();
    const Value outletOne = simValue(0, 0, "stolnm")[0];
    const std::string doc = writeFile("desired.json",
                                      Value{
                                          {"*", {{"stdvnm", "Site 83"}}},
                                          {"type:mpdu", {{"stolnm", {{"2", "Web"}}}}},
                                          {"type:mtra", {{"stdvnm", "Meter"}}},
                                          {"hwid:83-1-2", {{"stdvlc", "Row 2"}}},
                                          {"serial:" + serial, {{"stdvnm", "Database"}}},
                                          {b + "#1", {{"sncmpb", SECRET}}},
                                      }
                                          .dump());

    const auto plan = apply(doc, false);
    ASSERT_EQ(plan.run.status, CHANGES_PENDING) << plan.run.out << plan.run.err;
    EXPECT_EQ(plan.doc["status"], "plan");
    EXPECT_EQ(writes(), 0u) << "a plan writes nothing";
    const Value planned = units(plan.doc);
    ASSERT_EQ(planned.size(), 5u);
    // The more specific selector wins, per register; the per-channel form names channel 2 only.
    EXPECT_EQ(planned[a + "#1"]["changes"]["stdvnm"], (Value{{"current", "Unit 1"}, {"wanted", "Site 83"}}));
    EXPECT_EQ(planned[a + "#1"]["changes"]["stolnm"]["wanted"], (Value{{"2", "Web"}}));
    EXPECT_EQ(planned[a + "#2"]["changes"]["stdvlc"]["wanted"], "Row 2");
    EXPECT_EQ(planned[a + "#3"]["changes"]["stdvnm"]["wanted"], "Meter");
    EXPECT_FALSE(planned[a + "#3"]["changes"].contains("stolnm"));
    EXPECT_EQ(planned[b + "#2"]["changes"]["stdvnm"]["wanted"], "Database");
    // A changed secret shows as "***" -> "***"; its text is nowhere in the output.
    EXPECT_EQ(planned[b + "#1"]["changes"]["sncmpb"], (Value{{"current", "***"}, {"wanted", "***"}}));
    EXPECT_FALSE(contains(plan.run.out + plan.run.err, SECRET));
    EXPECT_EQ(plan.doc["plan"]["totals"]["changes"], 11);

    const auto applied = apply(doc, true);
    ASSERT_EQ(applied.run.status, 0) << applied.run.out << applied.run.err;
    EXPECT_EQ(applied.doc["status"], "ok");
    const Value appliedUnits = units(applied.doc);
    for (const auto& [uid, entry] : appliedUnits.items()) {
        EXPECT_EQ(entry["outcome"], "applied") << uid;
        for (const auto& [mnemonic, change] : entry["changes"].items())
            EXPECT_EQ(change["result"], "written and verified") << uid << " " << mnemonic;
    }
    EXPECT_FALSE(contains(applied.run.out + applied.run.err, SECRET));
    EXPECT_EQ(simValue(0, 0, "stdvnm"), "Site 83");
    EXPECT_EQ(simValue(0, 2, "stdvnm"), "Meter");
    EXPECT_EQ(simValue(0, 1, "stdvlc"), "Row 2");
    EXPECT_EQ(simValue(1, 1, "stdvnm"), "Database");
    EXPECT_EQ(simValue(1, 0, "sncmpb"), SECRET);
    EXPECT_EQ(simValue(0, 0, "stolnm")[1], "Web");
    EXPECT_EQ(simValue(0, 0, "stolnm")[0], outletOne) << "the other channels are left alone";

    clearReceived();
    const auto again = apply(doc, false);
    EXPECT_EQ(again.run.status, 0) << again.run.out;
    EXPECT_EQ(again.doc["plan"]["totals"]["changes"], 0);
    EXPECT_EQ(again.doc["plan"]["totals"]["as_wanted"], 11);
    const auto reapplied = apply(doc, true);
    EXPECT_EQ(reapplied.run.status, 0) << reapplied.run.out;
    EXPECT_EQ(reapplied.doc["data"]["totals"]["changes"], 0);
    EXPECT_EQ(writes(), 0u) << "nothing to change: no write frame and no POST";
}

// What the write checks refuse, what a kind cannot write, write-only registers with and without
// the flag, and a selector of one unit that matched none: listed in the plan, never written.
TEST_F(CliApply, RefusalsWriteOnlyRegistersAndUnmatchedSelectors) {
    const std::string a = "127.83.2.11";
    start({master(a, {unit("mpdu", 1, "83-2-1"), unit("mpdu", 2, "83-2-2")})});
    const std::string refused =
        writeFile("refused.json",
                  Value{
                      {a + "#1", {{"stdvnm", "seventeen chars!!"}, {"idfwvs", 999}, {"rsalrt", 1}}},
                      {"127.83.2.99#1", {{"stdvnm", "nobody"}}},
                      {"type:mtrb", {{"stdvnm", "no meter here"}}},
                  }
                      .dump());
    const auto plan = apply(refused, true);
    EXPECT_EQ(plan.run.status, 3) << plan.run.out << plan.run.err;
    const Value unit1 = units(plan.doc)[a + "#1"];
    EXPECT_EQ(unit1["refused"]["stdvnm"], "invalid register length");
    EXPECT_EQ(unit1["refused"]["idfwvs"], "not writable");
    EXPECT_EQ(unit1["cannot_be_compared"], Value::array({"rsalrt"}));
    EXPECT_EQ(plan.doc["data"]["unmatched_selectors"], Value::array({"127.83.2.99#1", "type:mtrb"}));
    EXPECT_EQ(writes(), 0u) << "refused values are never sent";

    // With the flag the write-only register is written at every apply, and said to be unreadable.
    const std::string flagged =
        writeFile("flagged.json", Value{{a + "#2", {{"rsalrt", {{"write_only", 1}}}}}}.dump());
    const auto pending = apply(flagged, false);
    EXPECT_EQ(pending.run.status, CHANGES_PENDING) << pending.run.out;
    EXPECT_EQ(units(pending.doc)[a + "#2"]["changes"]["rsalrt"],
              (Value{{"current", nullptr}, {"wanted", 1}, {"write_only", true}}));
    EXPECT_EQ(writes(), 0u);
    const auto written = apply(flagged, true);
    EXPECT_EQ(written.run.status, 0) << written.run.out;
    EXPECT_EQ(units(written.doc)[a + "#2"]["changes"]["rsalrt"]["result"], "written, cannot be read back");
    size_t resets = 0;
    for (const ReceivedFrame& f : sim->master(0).receivedFrames())
        resets +=
            f.frameOk && f.command == hlapi::CMD_WRITE[0] && f.start == RESET_ALERTS_REGISTER && f.unit == 2;
    EXPECT_EQ(resets, 1u);
}

// Unit addresses move through the renumbering, by hardware id: a swap is one consistent plan;
// an address another unit keeps, or one given twice, is refused in the plan.
TEST_F(CliApply, UnitAddressesMoveThroughTheRenumbering) {
    const std::string a = "127.83.3.11";
    start({master(a, {unit("mpdu", 1, "83-3-1"), unit("mpdu", 2, "83-3-2"), unit("mpdu", 3, "83-3-3")})});
    const std::string clash = writeFile("clash.json",
                                        Value{
                                            {"hwid:83-3-1", {{"idaddr", 3}}},
                                            {"hwid:83-3-2", {{"idaddr", 9}}},
                                            {"hwid:83-3-3", {{"idaddr", 9}}},
                                        }
                                            .dump());
    const auto refused = apply(clash, false);
    EXPECT_EQ(refused.run.status, 3) << refused.run.out;
    // Unit 3 cannot leave for 9 (unit 2 took it first), so it keeps 3, which unit 1 then cannot take.
    EXPECT_EQ(units(refused.doc)[a + "#3"]["refused"]["idaddr"], "duplicate unit address");
    EXPECT_EQ(units(refused.doc)[a + "#1"]["refused"]["idaddr"], "address already exists");
    EXPECT_EQ(units(refused.doc)[a + "#2"]["changes"]["idaddr"], (Value{{"current", 2}, {"wanted", 9}}));

    const std::string swap = writeFile("swap.json",
                                       Value{
                                           {"hwid:83-3-1", {{"idaddr", 2}, {"stdvnm", "was one"}}},
                                           {"hwid:83-3-2", {{"idaddr", 1}}},
                                       }
                                           .dump());
    const auto applied = apply(swap, true);
    ASSERT_EQ(applied.run.status, 0) << applied.run.out << applied.run.err;
    EXPECT_EQ(units(applied.doc)[a + "#1"]["changes"]["idaddr"]["result"], "written and verified");
    EXPECT_EQ(units(applied.doc)[a + "#2"]["changes"]["idaddr"]["result"], "written and verified");
    EXPECT_EQ(simValue(0, 0, "idaddr"), 2);
    EXPECT_EQ(simValue(0, 1, "idaddr"), 1);
    EXPECT_EQ(simValue(0, 0, "stdvnm"), "was one");
    clearReceived();
    const auto again = apply(swap, true);
    EXPECT_EQ(again.run.status, 0) << again.run.out;
    EXPECT_EQ(again.doc["data"]["totals"]["changes"], 0);
    EXPECT_EQ(writes(), 0u);
}

// Documents that cannot be used end with status 2, name the file, the selector and the register,
// and send nothing (no traffic at all for what the document alone shows).
TEST_F(CliApply, BadDocumentsAreRefusedBeforeAnyTraffic) {
    const std::string a = "127.83.4.11";
    start({master(a, {unit("mpdu", 1, "83-4-1"), unit("mpdu", 2, "83-4-2")})});
    struct Case {
        std::string text;
        std::vector<std::string> named;  // parts of the error line
    };
    const std::vector<Case> cases = {
        {"{\"*\": {\"stdvnm\": \"x\"", {"bad.json", "not valid JSON"}},
        {"[1, 2]", {"bad.json", "not a desired state"}},
        {"{\"*\": {\"stdvnm\": \"x\"}, \"*\": {\"stdvlc\": \"y\"}}", {"\"*\"", "occurs twice"}},
        {"{\"*\": {\"nosuch\": 1}}", {"selector \"*\"", "register \"nosuch\"", "not a register"}},
        {"{\"*\": {\"stpkdr\": \"many\"}}", {"register \"stpkdr\"", "type INT"}},
        {"{\"*\": {\"stdvnm\": true}}", {"register \"stdvnm\"", "type ASCII"}},
        {"{\"*\": {\"stolnm\": {\"55\": \"x\"}}}", {"register \"stolnm\"", "channel \"55\""}},
        {"{\"*\": {\"stolnm\": [\"a\", \"b\"]}}", {"register \"stolnm\"", "a list of 2 values"}},
        {"{\"*\": {\"stdvnm\": {\"write_only\": \"x\"}}}", {"register \"stdvnm\"", "can be read"}},
        {"{\"hwid:1-2\": {\"stdvnm\": \"x\"}}", {"selector \"hwid:1-2\"", "not a hardware id"}},
        {"{\"type:pdu\": {\"stdvnm\": \"x\"}}", {"selector \"type:pdu\"", "not a device type"}},
        {"{\"10.1.2.3\": {\"stdvnm\": \"x\"}}", {"selector \"10.1.2.3\"", "not a selector"}},
        {"{\"serial:\": {\"stdvnm\": \"x\"}}", {"selector \"serial:\""}},
        {"{\"10.1.2.3#2\": {\"stdvnm\": \"x\"}, \"10.1.2.3#02\": {\"stdvnm\": \"y\"}}",
         {"selector \"10.1.2.3#02\"", "register \"stdvnm\"", "disagrees with selector \"10.1.2.3#2\""}},
        {"PK\x03\x04 not a zip", {"bad.json", "File is not a valid XLSX format"}},
    };
    for (const auto& c : cases) {
        const std::string file = writeFile("bad.json", c.text);
        clearReceived();
        const auto r = run({"-t", siteTargets(), "--apply", file, "--yes"}, SCALED);
        EXPECT_EQ(r.status, 2) << c.text << "\n" << r.err;
        for (const auto& part : c.named)
            EXPECT_TRUE(contains(r.err, part)) << c.text << " lacks " << part << "\n" << r.err;
        EXPECT_EQ(traffic(), 0u) << c.text;
    }
    // A workbook out goes with a read only.
    const std::string good = writeFile("good.json", Value{{"*", {{"stdvnm", "x"}}}}.dump());
    clearReceived();
    const auto withXlsx =
        run({"-t", siteTargets(), "--apply", good, "--xlsx", (dir / "out.xlsx").string()}, SCALED);
    EXPECT_EQ(withXlsx.status, 2) << withXlsx.err;
    EXPECT_TRUE(contains(withXlsx.err, "--xlsx goes with -r")) << withXlsx.err;
    EXPECT_EQ(traffic(), 0u);

    // Equally specific selectors of one unit that disagree are only known once the units are
    // identified; the run then stops before reading or writing anything.
    const std::string both = writeFile("both.json",
                                       Value{
                                           {a + "#2", {{"stdvnm", "by uid"}}},
                                           {"hwid:83-4-2", {{"stdvnm", "by hardware id"}}},
                                       }
                                           .dump());
    const auto r = apply(both, true);
    EXPECT_EQ(r.run.status, 2) << r.run.err;
    EXPECT_TRUE(contains(r.run.err, "selectors \"" + a + "#2\" and \"hwid:83-4-2\" both select " + a + "#2"))
        << r.run.err;
    EXPECT_TRUE(contains(r.run.err, "register \"stdvnm\"")) << r.run.err;
    EXPECT_EQ(writes(), 0u);
}

// A workbook as --xlsx writes it, edited, is a desired state: its filled cells are wanted, its
// empty cells want nothing.
TEST_F(CliApply, AnEditedWorkbookIsADesiredState) {
    const std::string a = "127.83.5.11";
    start({master(a, {unit("mpdu", 1, "83-5-1"), unit("mpdu", 2, "83-5-2")})});
    const std::string exported = (dir / "export.xlsx").string();
    ASSERT_EQ(run({"-t", siteTargets(), "-r", "stdvnm,stdvlc,stolnm", "--xlsx", exported}, SCALED).status, 0);

    // The export read back, unit 2 renamed and one outlet of unit 1 named; unit 1's location
    // cell emptied (no opinion).
    auto imported = kvst::spreadsheet::XLSXFile().importFile(exported);
    ASSERT_TRUE(imported.scheme) << imported.message;
    hlapi::ResultMap edited = *imported.scheme;
    edited[a + "#2"].data["stdvnm"] = "Edited";
    edited[a + "#1"].data["stolnm"][4] = "Printer";
    edited[a + "#1"].data["stdvlc"] = nullptr;
    const std::string workbook = (dir / "desired.xlsx").string();
    ASSERT_TRUE(kvst::spreadsheet::XLSXFile().exportFile(workbook, edited));

    const auto plan = apply(workbook, false);
    ASSERT_EQ(plan.run.status, CHANGES_PENDING) << plan.run.out << plan.run.err;
    EXPECT_EQ(units(plan.doc)[a + "#2"]["changes"],
              (Value{{"stdvnm", {{"current", "Unit 2"}, {"wanted", "Edited"}}}}));
    EXPECT_EQ(units(plan.doc)[a + "#1"]["changes"],
              (Value{{"stolnm", {{"current", {{"5", ""}}}, {"wanted", {{"5", "Printer"}}}}}}));
    const auto applied = apply(workbook, true);
    EXPECT_EQ(applied.run.status, 0) << applied.run.out;
    EXPECT_EQ(simValue(0, 1, "stdvnm"), "Edited");
    EXPECT_EQ(simValue(0, 0, "stolnm")[4], "Printer");
    EXPECT_EQ(apply(workbook, false).run.status, 0);
}

// A unit that fails its writes after the plan read it, or stops answering between the plan and
// the writes, is reported as not applied; the others go on, and the run ends partial.
TEST_F(CliApply, AUnitThatFailsOrFallsSilentAfterThePlanIsNotAppliedAndTheOthersGoOn) {
    struct Case {
        const char* name;
        const char* net;
        bool webapiOnly;  // b speaks WEBAPI only and answers register writes as a restarting unit
        // else b speaks IPAPI and answers nothing from the first exchange after the plan's on
    };
    const std::vector<Case> cases = {{"refuses its writes", "127.83.6.", true},
                                     {"falls silent", "127.83.8.", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = std::string(c.net) + "11", b = std::string(c.net) + "12";
        start({master(a, {unit("mpdu", 1, "83-6-1")}), master(b, {unit("mpdu", 1, "83-6-2")}, c.webapiOnly)});
        Value t = Value::object();
        t[a] = masterParams(0, KEY, PASSWORD);
        t[b] = masterParams(1, KEY, PASSWORD);
        if (c.webapiOnly) t[b]["dontUse"] = Value::array({"IPAPI"});
        const std::string targetsFile = targets(t);
        const std::string doc = writeFile("desired.json", Value{{"*", {{"stdvnm", "Renamed"}}}}.dump());
        kvst::sim::Faults faults = sim->master(1).faults();
        if (c.webapiOnly) {
            faults.webapi.status = 503;
            faults.webapi.pathContains = "/register/";
        } else {
            // The plan alone shows how many exchanges identifying and reading b take.
            const size_t before = sim->master(1).exchanges().ipapi;
            ASSERT_EQ(run({"-t", targetsFile, "--apply", doc}, SCALED).status, CHANGES_PENDING);
            faults.ipapi.noReply = true;
            faults.ipapi.skip = static_cast<int>(sim->master(1).exchanges().ipapi - before);
        }
        sim->master(1).setFaults(faults);
        const auto r = run({"-t", targetsFile, "--apply", doc, "--yes"}, SCALED);
        const Value out = Value::parse(r.out, nullptr, false);
        ASSERT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_EQ(out["data"]["units"][a + "#1"]["outcome"], "applied");
        EXPECT_EQ(out["data"]["units"][b + "#1"]["outcome"], "not applied");
        EXPECT_EQ(out["data"]["units"][b + "#1"]["changes"]["stdvnm"]["result"], "write failed");
        EXPECT_EQ(simValue(0, 0, "stdvnm"), "Renamed");
        // A silent unit may have taken the write whose answer never came: only the refusing one is
        // known to hold its old value.
        if (c.webapiOnly) {
            EXPECT_EQ(simValue(1, 0, "stdvnm"), "Unit 1");
        }
    }
}

// Ctrl-C in the middle of the writes: the run ends with 130 and a document that tells, per
// register, what was written (and is on the unit) and what was not (and is not).
TEST_F(CliApply, CtrlCDuringTheWritesReportsWhatWasWritten) {
    const std::string a = "127.83.7.11";
    Value ring = scenario::unit("mpdu", 1, "83-7-1");
    ring["count"] = 40;
    start({master(a, {ring})});
    // Every answer takes a nominal second from the start: once the first write has come, the
    // other 39 take far longer than it takes the signal to arrive, however late this thread sees
    // that first write on a loaded machine.
    kvst::sim::Faults slow = sim->master(0).faults();
    slow.ipapi.latency = 1;
    sim->master(0).setFaults(slow);
    const std::string doc = writeFile("desired.json", Value{{"*", {{"stdvnm", "Interrupted"}}}}.dump());
    kvst::testing::CliProcess cli(
        {dir, {"-t", siteTargets(), "--apply", doc, "--yes", "--progress", "json"}, SCALED, false});
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writesReceived(sim->master(0)) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), guard) << "no write ever came";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    cli.signal(SIGINT);
    const auto r = cli.wait();
    ASSERT_EQ(r.status, 130) << r.out << r.err;
    const Value out = Value::parse(r.out);
    EXPECT_EQ(out["status"], "fail");
    size_t written = 0, notWritten = 0;
    for (const auto& [uid, entry] : out["data"]["units"].items()) {
        const std::string result = entry["changes"]["stdvnm"]["result"];
        const auto unit = hlapi::Helper::parseUid(uid);
        ASSERT_TRUE(unit && unit->unit);
        const Value onUnit =
            sim->master(0).unitForAddress(static_cast<uint16_t>(*unit->unit))->value("stdvnm");
        if (result == "not written (interrupted)") {
            ++notWritten;
            EXPECT_EQ(onUnit, "Unit " + std::to_string(*unit->unit)) << uid;
        } else {
            ++written;
            EXPECT_TRUE(result == "written, not verified (interrupted)" || result == "written and verified")
                << result;
            EXPECT_EQ(onUnit, "Interrupted") << uid;
        }
    }
    EXPECT_GE(written, 1u);
    EXPECT_GE(notWritten, 1u);
    bool writingPhase = false;
    for (const auto& l : lines(r.err)) writingPhase = writingPhase || contains(l, "\"phase\": \"Writing\"");
    EXPECT_TRUE(writingPhase) << r.err;
}
