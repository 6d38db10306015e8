// kvst-exporter's pieces without a device: the measurement table and the register list, the
// exposition made from a poll's readings (base units, element bounds, down units), the listen
// address, the options and the web configuration with its bcrypt check.
#include <crypt.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "exporter/exporter_options.h"
#include "exporter/measurements.h"
#include "exporter/metrics_server.h"
#include "exporter/snapshot.h"
#include "exporter/web_config.h"
#include "hlapi/kvdm/register_helper.h"
#include "tests/support/exposition.h"
#include "tests/support/test_config.h"

using hlapi::Value;
using namespace kvst::exporter;
using kvst::testing::exposedSamples;

namespace {

UnitReading reading(const std::string& uid, bool up, Value data) {
    UnitReading r;
    r.labels.uid = uid;
    r.labels.address = uid.substr(0, uid.find('#'));
    r.labels.unit = uid.substr(uid.find('#') + 1);
    r.labels.kind = "mpdu";
    r.up = up;
    r.data = std::move(data);
    // The labels are taken from r.data because the parameter has been moved from by now. The
    // serial number, firmware version and device name come out of the readings; a missing one
    // leaves its label empty.
    fillLabels(r.labels, r.data);
    return r;
}

// Builds the expected label set in the exact order of the exposition, since samples are looked up
// by their full text. The values are inserted as given, so a caller must pass quotes already
// escaped.
std::string labels(const std::string& uid, const std::string& serial, const std::string& name,
                   const std::string& extra = "") {
    const auto hash = uid.find('#');
    return "{uid=\"" + uid + "\",address=\"" + uid.substr(0, hash) + "\",unit=\"" + uid.substr(hash + 1) +
           "\",kind=\"mpdu\",serial_number=\"" + serial + "\",device_name=\"" + name + "\"" + extra + "}";
}

}  // namespace

TEST(ExporterMeasurements, EveryEntryIsARegisterWithAConventionalName) {
    std::set<std::string> names;
    for (const auto& m : measurements()) {
        SCOPED_TRACE(std::string(m.mnemonic));
        const auto* reg = hlapi::RegisterHelper::registerLookup(std::string(m.mnemonic));
        // The test stops here on an unknown mnemonic, because reg is dereferenced further down.
        ASSERT_NE(reg, nullptr);
        // insert() reports false for a name already present, so two measurements sharing a metric
        // name fail here.
        EXPECT_TRUE(names.insert(std::string(m.metric)).second);
        const std::string metric(m.metric);
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(metric.rfind("kvst_", 0), 0u);
        // Counters, and only counters, end in _total; energy is in joules.
        EXPECT_EQ(m.kind == MetricKind::Counter, metric.size() > 6 && metric.ends_with("_total"));
        if (metric.find("energy") != std::string::npos) {
            // One kilowatt-hour is 3.6e6 joules, so a reading of 12 is exported as 43200000.
            EXPECT_DOUBLE_EQ(m.scale, 3.6e6);
        }
        // One value per element needs the label that tells them apart.
        EXPECT_EQ(reg->Repeats > 1, !m.indexLabel.empty());
    }
    // The default list has to stay within the table: a register without an entry there would have
    // no metric to be exported as.
    for (const auto& m : defaultRegisters()) EXPECT_NE(measurementFor(m), nullptr) << m;
}

TEST(ExporterMeasurements, RegisterListsAreCheckedEntryByEntry) {
    // Names are accepted in upper case and returned in lower case, in the order given. The fault
    // pointer may be null.
    EXPECT_EQ(parseRegisterList("IMVOAC,omcrac", nullptr), (std::vector<std::string>{"imvoac", "omcrac"}));
    // "stdvnm" is a real register but holds a text, so it gets a different fault from a name that
    // no register has.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"imvoac,", "an empty entry"},
        {"", "an empty entry"},
        {"imvoac,nosuch", "\"nosuch\" is not a register"},
        {"stdvnm", "\"stdvnm\" is not a measurement kvst-exporter exports"},
        {"imvoac,imvoac", "\"imvoac\" is given twice"},
    };
    for (const auto& [list, says] : refused) {
        SCOPED_TRACE(list);
        std::string fault;
        EXPECT_FALSE(parseRegisterList(list, &fault));
        // The fault also names the option, so the text can be understood without knowing which
        // argument was being read.
        EXPECT_NE(fault.find("--registers"), std::string::npos) << fault;
        EXPECT_NE(fault.find(says), std::string::npos) << fault;
    }
}

TEST(ExporterSnapshot, ValuesInBaseUnitsBoundedByTheUnitsPhasesAndOutlets) {
    Value outlets = Value::array();
    // The array has 54 elements although cfnrno says the unit has 2 outlets, so only 0.5 and 1.5
    // may reach the exposition. In the same way cfnrph of 1 leaves just the first of the three
    // voltages and energies.
    for (int i = 0; i < 54; ++i) outlets.push_back(0.5 + i);
    const Value data = {{"idsnbr", "SN1"},      {"idfwvs", 262},     {"stdvnm", "Rack \"A\""},
                        {"cfnrph", 1},          {"cfnrno", 2},       {"imvoac", {231.5, 230.0, 229.0}},
                        {"imkwht", {12, 0, 0}}, {"omcrac", outlets}, {"swocst", {1, 0, 1}},
                        {"tokwht", 3}};
    const auto text = serialize(unitFamilies({reading("10.0.0.1#1", true, data)},
                                             {"imvoac", "imkwht", "omcrac", "swocst", "tokwht"}));
    const auto s = exposedSamples(text);
    // The device name contains quotes, which the exposition format escapes with a backslash inside
    // a label value.
    const std::string l = labels("10.0.0.1#1", "SN1", "Rack \\\"A\\\"");
    // Drops the closing brace, appends the extra label and closes the set again. The extra text
    // has to begin with its own comma.
    const auto with = [&](const std::string& extra) { return l.substr(0, l.size() - 1) + extra + "}"; };
    const std::map<std::string, double> expected = {
        {"kvst_up" + l, 1},
        {"kvst_unit_info{uid=\"10.0.0.1#1\",address=\"10.0.0.1\",unit=\"1\",kind=\"mpdu\",serial_number="
         "\"SN1\","
         "firmware_version=\"262\",device_name=\"Rack \\\"A\\\"\"}",
         1},
        {"kvst_input_voltage_volts" + with(",phase=\"1\""), 231.5},
        {"kvst_input_energy_joules_total" + with(",phase=\"1\""), 12 * 3.6e6},
        {"kvst_outlet_current_amperes" + with(",outlet=\"1\""), 0.5},
        {"kvst_outlet_current_amperes" + with(",outlet=\"2\""), 1.5},
        {"kvst_outlet_state" + with(",outlet=\"1\""), 1},
        {"kvst_outlet_state" + with(",outlet=\"2\""), 0},
        {"kvst_total_energy_joules_total" + l, 3 * 3.6e6},
    };
    // The whole map is compared, so a surplus sample such as phase="2" or outlet="3" fails just
    // like a missing one.
    EXPECT_EQ(s, expected) << text;
    // TYPE lines are comments of the format and not samples, so they are looked for in the text
    // itself.
    EXPECT_NE(text.find("# TYPE kvst_input_energy_joules_total counter"), std::string::npos);
    EXPECT_NE(text.find("# TYPE kvst_input_voltage_volts gauge"), std::string::npos);
}

// The snapshot text is written family by family into a reserved string; it must be the text of
// all the families serialized at once, whether the reserve is too small, right or too large.
TEST(ExporterSnapshot, TheStreamedTextIsTheWholeSerialization) {
    std::vector<UnitReading> units;
    // Every seventh unit is down, which is 5 of the 40, so the text compared contains units with
    // and without measurements.
    for (int i = 1; i <= 40; ++i)
        units.push_back(reading("10.0.0.1#" + std::to_string(i), i % 7 != 0,
                                {{"cfnrph", 3},
                                 {"cfnrno", 4},
                                 {"imvoac", {230.0 + i, 231.0, 232.0}},
                                 {"omcrac", {0.1 * i, 0.2, 0.3, 0.4}},
                                 {"tokwht", i}}));
    PollStats stats;
    stats.polls = 3;
    stats.errors[UNIT_NOT_ANSWERING] = 5;
    const std::vector<std::string> registers = {"imvoac", "omcrac", "tokwht"};
    auto families = unitFamilies(units, registers);
    // The poll figures must follow the unit families, because the two texts are compared byte for
    // byte.
    for (auto& f : pollFamilies(stats)) families.push_back(std::move(f));
    const std::string whole = serialize(families);
    // The hint may change only how much is reserved, never the text. The values run from nothing
    // reserved to four times the size needed.
    for (const size_t hint : {size_t{0}, size_t{100}, whole.size(), 4 * whole.size()})
        EXPECT_EQ(unitExposition(units, registers, stats, hint), whole) << "size hint " << hint;
}

TEST(ExporterSnapshot, ADownUnitKeepsItsUpAndInfoButNoMeasurement) {
    const Value good = {{"stdvnm", "A"}, {"cfnrph", 3}, {"imvoac", {230.0, 231.0, 232.0}}};
    // These are readings left over from before the unit went down. The serial number still serves
    // as a label, but the voltages must not be exported as if they were current.
    const Value stale = {{"idsnbr", "SN2"}, {"imvoac", {1.0, 2.0, 3.0}}};
    const auto s = exposedSamples(serialize(
        unitFamilies({reading("10.0.0.1#1", true, good), reading("10.0.0.2#1", false, stale)}, {"imvoac"})));
    EXPECT_EQ(s.at("kvst_up" + labels("10.0.0.2#1", "SN2", "")), 0);
    EXPECT_EQ(s.at("kvst_up" + labels("10.0.0.1#1", "", "A")), 1);
    size_t voltages = 0;
    for (const auto& [name, value] : s) {
        if (name.rfind("kvst_input_voltage_volts", 0) != 0) continue;
        ++voltages;
        EXPECT_NE(name.find("10.0.0.1#1"), std::string::npos) << name;
    }
    // Exactly the three phases of the unit that is up. Without this count the loop would also pass
    // if no voltage were exported at all.
    EXPECT_EQ(voltages, 3u);
}

TEST(ExporterSnapshot, PollFiguresListEveryErrorReasonFromTheStart) {
    PollStats stats;
    stats.polls = 4;
    stats.errors[UNIT_NOT_ANSWERING] = 2;
    const auto s = exposedSamples(serialize(pollFamilies(stats)));
    EXPECT_EQ(s.at("kvst_exporter_polls_total"), 4);
    // at() throws for a missing name, so a reason that has not occurred must still be present with
    // 0. A counter that starts at 0 lets its first error show up as an increase.
    for (const auto& reason : errorReasons())
        EXPECT_EQ(s.at("kvst_exporter_poll_errors_total{reason=\"" + reason + "\"}"),
                  reason == UNIT_NOT_ANSWERING ? 2 : 0);
}

TEST(ExporterOptions, ListenAddresses) {
    // The brackets around an IPv6 address are removed from the host, and a missing host means
    // listening on all IPv4 interfaces.
    const std::vector<std::tuple<std::string, std::string, int>> good = {
        {"127.0.0.1:9784", "127.0.0.1", 9784}, {"[::1]:80", "::1", 80}, {":9784", "0.0.0.0", 9784}};
    for (const auto& [text, host, port] : good) {
        const auto a = parseListenAddress(text, nullptr);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(a->host, host);
        EXPECT_EQ(a->port, port);
    }
    // A host name is refused, as only literal addresses are taken. An IPv6 address needs its
    // brackets, since otherwise the colon before the port cannot be told from its own. The port
    // must be a whole number up to 65535 with nothing after it.
    for (const char* bad : {"9784", "localhost:9784", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                            "::1:80", "127.0.0.1:80x"}) {
        std::string fault;
        EXPECT_FALSE(parseListenAddress(bad, &fault)) << bad;
        EXPECT_NE(fault.find(std::string("--listen ") + bad), std::string::npos) << fault;
    }
}

TEST(ExporterOptions, DefaultsAndRefusals) {
    // Builds an argument vector as main() would receive it, with the program name first. The
    // pointers refer into args, which is not changed after they are taken and lives until the
    // parser has returned.
    auto parse = [](std::vector<std::string> args, std::string* fault) {
        args.insert(args.begin(), "kvst-exporter");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        return parseExporterOptions(static_cast<int>(argv.size()), argv.data(), fault);
    };
    const auto d = parse({"-t", "t.json"}, nullptr);
    ASSERT_TRUE(d);
    // The address is turned back into text for the comparison, so this also checks that parsing
    // and text() agree.
    EXPECT_EQ(d->listen.text(), DEFAULT_LISTEN);
    EXPECT_EQ(d->poll.registers, defaultRegisters());
    EXPECT_EQ(d->poll.interval, 30);
    // --help and --version stand alone: no targets file is needed.
    for (const char* alone : {"--help", "--version"}) {
        const auto o = parse({alone}, nullptr);
        ASSERT_TRUE(o) << alone;
        EXPECT_EQ(o->help, std::string(alone) == "--help");
        EXPECT_EQ(o->version, std::string(alone) == "--version");
    }
    // An empty argument list is refused because a targets file is required, and so is a stray word
    // that belongs to no option.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{}, "no targets file given"},
        {{"-t", "t.json", "--interval", "0"}, "--interval 0 is not a number of seconds"},
        {{"-t", "t.json", "--interval", "soon"}, "--interval soon"},
        {{"-t", "t.json", "--registers", "idfwvs"}, "--registers idfwvs"},
        {{"-t", "t.json", "--password", "x"}, "--password is not an option"},
        {{"-t", "t.json", "stray"}, "stray is not an option"},
    };
    for (const auto& [args, says] : refused) {
        std::string fault;
        EXPECT_FALSE(parse(args, &fault));
        EXPECT_NE(fault.find(says), std::string::npos) << fault;
    }
}

class WebConfigs : public ::testing::Test {
protected:
    // Every call replaces the same web.yml. The stream is a temporary that closes at the end of
    // its statement, so the content is on disk before the path is returned.
    std::string write(const std::string& text) {
        const auto path = dir / "web.yml";
        std::ofstream(path) << text;
        return path.string();
    }
    // Cost 4 is the lowest that bcrypt allows and keeps the tests quick. With no random bytes
    // passed, the library draws the salt itself, so the hash differs from run to run.
    static std::string hash(const std::string& password) {
        crypt_data data{};
        // crypt_r returns a pointer into data, and turning it into the returned string copies the
        // hash before data goes out of scope.
        return crypt_r(password.c_str(), crypt_gensalt("$2y$", 4, nullptr, 0), &data);
    }
    std::filesystem::path dir = kvst::testing::testDirectory();
};

TEST_F(WebConfigs, TlsAndUsersRead) {
    const std::string h = hash("s3cret");
    const auto c = loadWebConfig(write("tls_server_config:\n  cert_file: a.crt\n  key_file: /etc/b.key\n"
                                       "basic_auth_users:\n  prom: " +
                                       h + "\n"),
                                 nullptr);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->certFile, (dir / "a.crt").string());  // relative to the file's folder
    // An absolute path is kept as written and not joined to the folder.
    EXPECT_EQ(c->keyFile, "/etc/b.key");
    EXPECT_TRUE(checkBasicAuth(*c, "prom", "s3cret"));
    // A wrong password and an unknown user give the same plain false.
    EXPECT_FALSE(checkBasicAuth(*c, "prom", "s3cretX"));
    EXPECT_FALSE(checkBasicAuth(*c, "other", "s3cret"));
    EXPECT_TRUE(loadWebConfig(write(""), nullptr));  // an empty file: plain HTTP, no users
}

TEST_F(WebConfigs, FaultsNameTheFileAndTheKeyButNeverAHash) {
    // The first hash has the bcrypt prefix but is too short, and the third is a crypt hash of
    // another kind, so neither the prefix nor the dollar form alone is enough. Unknown keys are
    // refused at the top level and inside a section, so a misspelt "basic_auth_users" cannot
    // silently leave the server without users.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"basic_auth_users:\n  prom: $2y$10$short\n", "the hash of user \"prom\" is not a bcrypt hash"},
        {"basic_auth_users:\n  prom: plain-password\n", "the hash of user \"prom\" is not a bcrypt hash"},
        {"basic_auth_users:\n  prom: $1$abcdefgh$abcdefghijklmnopqrstuv\n", "is not a bcrypt hash"},
        {"basic_auth_user:\n  prom: x\n", "\"basic_auth_user\" is not a key kvst-exporter knows"},
        {"tls_server_config:\n  cert_file: a.crt\n", "needs both \"cert_file\" and \"key_file\""},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n",
         "\"min_version\" is not a key"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: "
         "RequireAndVerifyClientCert\n",
         "go together"},
        {"- just\n- a list\n", "not a YAML mapping"},
        {"basic_auth_users: [unclosed\n", "not valid YAML"},
    };
    for (const auto& [text, says] : refused) {
        SCOPED_TRACE(text);
        std::string fault;
        EXPECT_FALSE(loadWebConfig(write(text), &fault));
        // The fault must begin with the full path of the file.
        EXPECT_EQ(fault.rfind((dir / "web.yml").string(), 0), 0u) << fault;
        EXPECT_NE(fault.find(says), std::string::npos) << fault;
        // The fault names the user, but what stands in place of the hash may be a password typed
        // by mistake, so it must not be repeated.
        EXPECT_EQ(fault.find("$2y$10$short"), std::string::npos) << fault;
        EXPECT_EQ(fault.find("plain-password"), std::string::npos) << fault;
    }
    std::string fault;
    // A missing file is a fault, unlike an empty one, which loads as a configuration without TLS
    // or users.
    EXPECT_FALSE(loadWebConfig((dir / "missing.yml").string(), &fault));
    EXPECT_NE(fault.find("missing.yml: cannot be read"), std::string::npos) << fault;
}
