// The register table: its invariants, sample rows, the power meter overrides and the CSV export.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hlapi/kvdm/register_helper.h"
#include "hlapi/kvdm/registers.h"

using hlapi::Register;
using hlapi::Registers;
using hlapi::RegisterType;
namespace RH = hlapi::RegisterHelper;

namespace {

// getline drops the line ends, and a newline at the end of the text adds no empty element:
// "a\nb\n" gives two lines. The export ends with a newline, so its line count is exactly the
// header plus the rows. An empty text gives an empty vector.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Fields of one export row: each is enclosed in double quotes and rows never contain a quote.
std::vector<std::string> csvFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t pos = 0;
    // At the start of each turn pos stands on an opening quote. For the line "a","b" the first
    // quote is at 0 and the closing one at 2, so the field is the one character from 1; pos then
    // moves to the comma at 3 and on to the next quote at 4.
    while (pos < line.size()) {
        // This has to be EXPECT: gtest's ASSERT macros return without a value and do not compile
        // in a function that returns a vector. A wrong character is reported and parsing goes on.
        EXPECT_EQ(line[pos], '"') << line;
        // The search runs to the next quote, so commas inside a field, as in a scope
        // "IPAPI,WEBAPI", stay part of that field.
        const size_t close = line.find('"', pos + 1);
        // An unclosed quote ends the parse with the fields found so far. The callers notice it by
        // the missing fields, since they count on 15.
        if (close == std::string::npos) break;
        fields.push_back(line.substr(pos + 1, close - pos - 1));
        pos = close + 1;
        if (pos < line.size()) {
            EXPECT_EQ(line[pos], ',') << line;
            ++pos;
        }
    }
    return fields;
}

// Keys the export rows by their third column, starting at index 1 to leave out the header. A row
// without exactly 15 fields is dropped and a repeated mnemonic replaces the earlier row, so both
// show up as a map smaller than the table; the caller checks the size for that reason.
std::map<std::string, std::vector<std::string>> exportRowsByMnemonic() {
    std::map<std::string, std::vector<std::string>> rows;
    const auto lines = splitLines(hlapi::exportRegisterTableCsv());
    for (size_t i = 1; i < lines.size(); ++i) {
        auto fields = csvFields(lines[i]);
        if (fields.size() == 15) rows[fields[2]] = fields;
    }
    return rows;
}

}  // namespace

// Checks what lookups and ordered walks over the table rely on: a fixed size, six-character
// mnemonics of lower case letters and digits, no duplicates, and strictly rising starts.
TEST(RegisterTable, HoldsEveryMnemonicExactlyOnceInAscendingStartOrder) {
    const auto& table = Registers();
    ASSERT_EQ(table.size(), 221u);
    std::map<std::string, int> seen;
    for (const Register& reg : table) {
        ++seen[reg.Mnemonic];
        ASSERT_EQ(reg.Mnemonic.size(), 6u) << reg.Mnemonic;
        for (char c : reg.Mnemonic)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << reg.Mnemonic;
        const Register* found = RH::registerLookup(reg.Mnemonic);
        ASSERT_NE(found, nullptr) << reg.Mnemonic;
        // Compares addresses, not contents: the lookup must hand out the table's own row. A second
        // row with the same mnemonic would fail here as well, because the lookup can return just
        // one of the two.
        EXPECT_EQ(found, &reg) << reg.Mnemonic;
    }
    for (const auto& [mnemonic, count] : seen) EXPECT_EQ(count, 1) << mnemonic;
    // Strictly less also rules out two registers with the same start.
    for (size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1].RegisterStart, table[i].RegisterStart) << table[i].Mnemonic;
}

TEST(RegisterTable, ByteRegistersDoNotOverlap) {
    // Below 31000 starts are byte addresses: each register ends before the next one starts.
    const auto& table = Registers();
    // The bound is written as i + 1 < size because size - 1 would wrap around on an empty table.
    // The loop depends on the ascending order and ends at the first pair whose second start
    // reaches 31000. Beyond that the rule does not hold: uspswd starts at 31710 and has 16 x 5 =
    // 80 bytes, yet usacrd is numbered 31740.
    for (size_t i = 0; i + 1 < table.size() && table[i + 1].RegisterStart < 31000; ++i) {
        const Register& reg = table[i];
        // Touching is allowed, overlapping is not. imwkhf, for example, covers 3048 + 4 x 3 and
        // ends before 3060. For an extension register Repeats counts one layer, and that is right
        // here because the second layer uses the same addresses.
        EXPECT_LE(reg.RegisterStart + reg.RegisterLength * reg.Repeats, table[i + 1].RegisterStart)
            << reg.Mnemonic;
    }
}

TEST(RegisterTable, FieldsStayWithinTheirDomains) {
    // The access "-" does not mean read-only: uspswd has it although WEBAPI may write the
    // register.
    const std::set<std::string> access{"-", "user", "power", "admin"};
    const std::set<std::string> protocols{"IPAPI", "WEBAPI", "SNMP", "MODBUS"};
    // Names are split at the comma and compared without trimming, so a blank after a comma makes a
    // scope invalid here. The power meter overrides do use such blanks, but they are not rows of
    // the table and do not pass through this check.
    const auto scopeValid = [&](const std::string& scope) {
        if (scope == "ALL" || scope == "-") return true;
        std::istringstream in(scope);
        for (std::string name; std::getline(in, name, ',');)
            if (!protocols.count(name)) return false;
        return true;
    };
    size_t largest = 0;
    std::set<std::string> largestRegisters;
    for (const Register& reg : Registers()) {
        EXPECT_GE(reg.RegisterLength, 1) << reg.Mnemonic;
        EXPECT_LE(reg.RegisterLength, 64) << reg.Mnemonic;
        EXPECT_GE(reg.Repeats, 1) << reg.Mnemonic;
        EXPECT_TRUE(access.count(reg.WriteAccess)) << reg.Mnemonic;
        EXPECT_TRUE(scopeValid(reg.Read)) << reg.Mnemonic << " " << reg.Read;
        EXPECT_TRUE(scopeValid(reg.Write)) << reg.Mnemonic << " " << reg.Write;
        EXPECT_FALSE(reg.Name.empty()) << reg.Mnemonic;
        EXPECT_FALSE(reg.Description.empty()) << reg.Mnemonic;
        EXPECT_EQ(reg.Description.find('"'), std::string::npos) << reg.Mnemonic;
        if (reg.Type == RegisterType::IPV6) {
            EXPECT_EQ(reg.Read, "WEBAPI") << reg.Mnemonic;
        }
        // One factor is widened first so that the product is computed as size_t. hounad gives 2 x
        // 255 = 510. The second layer of an extension register is not counted.
        const size_t size = size_t(reg.RegisterLength) * reg.Repeats;
        // A new maximum empties the set, and the comparison after it then inserts the row that set
        // the maximum. Rows of equal size join it, which is how the four host registers end up
        // together.
        if (size > largest) {
            largestRegisters.clear();
            largest = size;
        }
        if (size == largest) largestRegisters.insert(reg.Mnemonic);
    }
    EXPECT_EQ(largest, 510u);
    EXPECT_EQ(largestRegisters, (std::set<std::string>{"hounad", "hohid1", "hohid2", "hohid3"}));
}

// Repeats holds the 27 values of one layer, while valueCount() covers both layers, 2 x 27 = 54.
// Code that sizes a value list from Repeats alone would get half of it.
TEST(RegisterTable, ExactlySeventeenExtensionRegistersAllWith27Repeats) {
    int extensions = 0;
    for (const Register& reg : Registers()) {
        if (!reg.Extension) continue;
        ++extensions;
        EXPECT_EQ(reg.Repeats, 27) << reg.Mnemonic;
        EXPECT_EQ(reg.valueCount(), 54u) << reg.Mnemonic;
    }
    EXPECT_EQ(extensions, 17);
}

TEST(RegisterTable, GroupsInOrderOfFirstOccurrenceWithTheirCounts) {
    // The counts add up to 221, the size of the table. A new register therefore changes its
    // group's number here, the totals, and the size checks of the other tests.
    const std::vector<std::pair<std::string, size_t>> expected{{"identification", 11},
                                                               {"configuration", 12},
                                                               {"system_status", 16},
                                                               {"reset", 7},
                                                               {"settings", 26},
                                                               {"switched_outlets", 4},
                                                               {"input_measures", 9},
                                                               {"output_measures", 7},
                                                               {"pdu_measures", 8},
                                                               {"ext_outlet_names", 1},
                                                               {"virtual", 8},
                                                               {"branch_measures", 8},
                                                               {"totals_measures", 10},
                                                               {"exsettings", 2},
                                                               {"ethernet", 31},
                                                               {"ipapi", 2},
                                                               {"http", 6},
                                                               {"snmp", 28},
                                                               {"users", 8},
                                                               {"modbus", 3},
                                                               {"host", 11},
                                                               {"branches", 3}};
    std::vector<std::string> order;
    // The linear search keeps the order of first appearance, which a set would lose, and lists a
    // group once even when its rows are not adjacent.
    for (const Register& reg : Registers())
        if (std::find(order.begin(), order.end(), reg.Group) == order.end()) order.push_back(reg.Group);
    // Must be fatal, because the loop below indexes order by the length of expected.
    ASSERT_EQ(order.size(), expected.size());
    size_t total = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(order[i], expected[i].first);
        const auto members = RH::groupRegisters(expected[i].first);
        EXPECT_EQ(members.size(), expected[i].second) << expected[i].first;
        for (size_t k = 1; k < members.size(); ++k)
            EXPECT_LT(members[k - 1]->RegisterStart, members[k]->RegisterStart) << expected[i].first;
        total += members.size();
    }
    EXPECT_EQ(total, 221u);
    EXPECT_TRUE(RH::groupRegisters("nosuchgroup").empty());
    // A group need not be one contiguous stretch of the table: cfnbrs at 500 belongs to
    // configuration although rsomks of the group reset lies before it at 403. Taking the rows
    // between a group's first and last start would pick up strangers.
    const auto configuration = RH::groupRegisters("configuration");
    EXPECT_EQ(configuration.back()->Mnemonic, "cfnbrs");
    EXPECT_EQ(configuration.back()->RegisterStart, 500);
}

TEST(RegisterTable, SampleRowsCarryEveryField) {
    struct Row {
        const char* mnemonic;
        unsigned start, length, repeats;
        bool extension;
        RegisterType type;
        const char* group;
        unsigned added;
        const char *read, *write, *access;
        bool reboot;
        const char* name;
    };
    // The rows are found by mnemonic, so their order here is free; etip6s at 31040 stands before
    // etlsdm at 31037. Between them they cover extension and plain registers, four data types,
    // both reboot flags and starts on either side of 31000.
    const Row rows[] = {
        {"idkvdm", 100, 2, 1, false, RegisterType::INT, "identification", 0, "ALL", "-", "-", false,
         "KVDMVersion"},
        {"idaddr", 158, 2, 1, false, RegisterType::INT, "identification", 0, "ALL", "ALL", "admin", false,
         "unitAddress"},
        {"idmaca", 172, 6, 1, false, RegisterType::INT, "identification", 126, "ALL", "-", "-", false,
         "macAddress"},
        {"cfnrte", 205, 1, 1, false, RegisterType::INT, "configuration", 0, "IPAPI,WEBAPI,MODBUS", "-", "-",
         false, "nrTempSensors"},
        {"rsomks", 403, 1, 27, true, RegisterType::INT, "reset", 0, "-", "IPAPI,SNMP,MODBUS,WEBAPI", "power",
         false, "zeroOutKWhSubtotal"},
        {"cfnbrs", 500, 1, 1, false, RegisterType::INT, "configuration", 264, "IPAPI", "IPAPI", "-", false,
         "ConfigBranchesStart"},
        {"stomcm", 1068, 2, 27, true, RegisterType::FD, "settings", 0, "ALL", "IPAPI,SNMP,MODBUS,WEBAPI",
         "power", false, "maxOutletAmps"},
        {"imwkhf", 3048, 4, 3, false, RegisterType::INT, "input_measures", 0, "ALL", "-", "-", false,
         "inputWhSubtotal fraction"},
        {"vowatt", 9012, 2, 54, false, RegisterType::FD, "virtual", 0, "ALL", "-", "-", false,
         "virtualOutputWatt"},
        {"etip6s", 31040, 16, 3, false, RegisterType::IPV6, "ethernet", 244, "WEBAPI", "WEBAPI", "power",
         true, "ipv6AcceptedIPs"},
        {"etlsdm", 31037, 1, 1, false, RegisterType::INT, "ethernet", 242, "WEBAPI", "WEBAPI", "power", true,
         "Link Speed/Duplex Mode"},
        {"iarc4k", 31101, 16, 1, false, RegisterType::ASCII, "ipapi", 0, "WEBAPI", "WEBAPI", "power", true,
         "ipapiARC4key"},
        {"snisdn", 31612, 64, 1, false, RegisterType::ASCII, "snmp", 0, "WEBAPI", "WEBAPI", "power", false,
         "snmpDeviceName"},
        {"uspswd", 31710, 16, 5, false, RegisterType::ASCII, "users", 0, "-", "WEBAPI", "-", false,
         "usersPassword"},
        {"hounad", 40200, 2, 255, false, RegisterType::INT, "host", 130, "IPAPI,WEBAPI,SNMP,MODBUS", "-", "-",
         false, "unitAddressList"},
        {"nsbnam", 51090, 4, 18, false, RegisterType::ASCII, "branches", 264, "IPAPI,WEBAPI,MODBUS", "-", "-",
         false, "netslaveName"},
    };
    for (const Row& row : rows) {
        const Register* reg = RH::registerLookup(row.mnemonic);
        // Fatal, because the checks below dereference the pointer.
        ASSERT_NE(reg, nullptr) << row.mnemonic;
        EXPECT_EQ(reg->RegisterStart, row.start) << row.mnemonic;
        EXPECT_EQ(reg->RegisterLength, row.length) << row.mnemonic;
        EXPECT_EQ(reg->Repeats, row.repeats) << row.mnemonic;
        EXPECT_EQ(reg->Extension, row.extension) << row.mnemonic;
        EXPECT_EQ(reg->Type, row.type) << row.mnemonic;
        EXPECT_EQ(reg->Group, row.group) << row.mnemonic;
        EXPECT_EQ(reg->Added, row.added) << row.mnemonic;
        EXPECT_EQ(reg->Read, row.read) << row.mnemonic;
        EXPECT_EQ(reg->Write, row.write) << row.mnemonic;
        EXPECT_EQ(reg->WriteAccess, row.access) << row.mnemonic;
        EXPECT_EQ(reg->RebootRequired, row.reboot) << row.mnemonic;
        EXPECT_EQ(reg->Name, row.name) << row.mnemonic;
    }
}

TEST(RegisterTable, DescriptionsStateTheKnownMeanings) {
    const std::pair<const char*, const char*> meanings[] = {
        {"idkvdm", "Data model version"},
        {"cfnrph", "0 (no input metering), 1 or 3"},
        {"rsboot", "restarts the unit without changing outlet states"},
        {"stblsu", "writing 0 stops it"},
        {"ethmod",
         "0 classic, 5 hybrid, 7 bridge, 13 colocation infrastructure, 21 colocation end user, 39 twin "
         "master"},
        {"horist", "0 open ring, 1 closed ring"},
        {"hocmrn", "from N upward"},
        {"uspswd", "written but not read"},
        {"idfwvs", "18263"},
    };
    // Looks for a fragment of each description, so the wording around it may change as long as the
    // stated fact stays. A failure prints the whole description.
    for (const auto& [mnemonic, text] : meanings) {
        const Register* reg = RH::registerLookup(mnemonic);
        ASSERT_NE(reg, nullptr) << mnemonic;
        EXPECT_NE(reg->Description.find(text), std::string::npos) << mnemonic << ": " << reg->Description;
    }
}

TEST(RegisterTable, TextFormNamesMnemonicAndStart) {
    EXPECT_EQ(RH::registerLookup("idfwvs")->toString(), "Register(idfwvs, start=102)");
    EXPECT_EQ(RH::registerLookup("hohid3")->toString(), "Register(hohid3, start=41736)");
}

TEST(PowerMeterOverrides, ReplaceOnlyWriteScopeAndDescriptionOfTheCtRatios) {
    const auto& overrides = hlapi::powerMeterRegisterOverrides();
    // Together with the two lookups below, the size of 2 proves that no other register is
    // overridden.
    ASSERT_EQ(overrides.size(), 2u);
    for (const char* mnemonic : {"stomct", "stimct"}) {
        const auto it = overrides.find(mnemonic);
        ASSERT_NE(it, overrides.end()) << mnemonic;
        const Register& replacement = it->second;
        const Register& row = *RH::registerLookup(mnemonic);
        // Unlike the table's scopes this one has a blank after each comma. scopeAllows() must cope
        // with that, as IPAPI is found below although a blank precedes it.
        EXPECT_EQ(replacement.Write, "DATABUS, IPAPI, SNMP, MODBUS, DATABUS_INFRA");
        EXPECT_NE(replacement.Description.find("/5 current transformers"), std::string::npos);
        EXPECT_NE(replacement.Description.find("defaults to 1"), std::string::npos);
        EXPECT_EQ(row.Write, "IPAPI,SNMP,MODBUS,WEBAPI");
        // Takes a copy of the override and puts the table's Write and Description back, so that
        // what remains must equal the table row. The comparison goes field by field: a field added
        // to Register is covered once it gets its own line here.
        Register same = replacement;
        same.Write = row.Write;
        same.Description = row.Description;
        EXPECT_EQ(same.Mnemonic, row.Mnemonic);
        EXPECT_EQ(same.RegisterStart, row.RegisterStart);
        EXPECT_EQ(same.RegisterLength, row.RegisterLength);
        EXPECT_EQ(same.Repeats, row.Repeats);
        EXPECT_EQ(same.Extension, row.Extension);
        EXPECT_EQ(same.Type, row.Type);
        EXPECT_EQ(same.Group, row.Group);
        EXPECT_EQ(same.Added, row.Added);
        EXPECT_EQ(same.Read, row.Read);
        EXPECT_EQ(same.WriteAccess, row.WriteAccess);
        EXPECT_EQ(same.RebootRequired, row.RebootRequired);
        EXPECT_EQ(same.Name, row.Name);
        // With the override, IPAPI may write the ratio and WEBAPI may not; the table row allows both.
        EXPECT_TRUE(RH::scopeAllows(replacement.Write, "IPAPI"));
        EXPECT_FALSE(RH::scopeAllows(replacement.Write, "WEBAPI"));
        EXPECT_TRUE(RH::scopeAllows(row.Write, "IPAPI"));
        EXPECT_TRUE(RH::scopeAllows(row.Write, "WEBAPI"));
    }
}

TEST(RegisterExport, HeaderAndOneQuotedLinePerTableRow) {
    const std::string csv = hlapi::exportRegisterTableCsv();
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv.back(), '\n');
    const auto lines = splitLines(csv);
    // One header line and 221 registers. The closing newline adds no line, as splitLines() shows.
    ASSERT_EQ(lines.size(), 222u);
    // The header is not quoted, unlike the rows. csvFields() would report it, which is why the
    // loops over the lines start at 1.
    EXPECT_EQ(lines[0],
              "register,group,mnemonic,name,datatype,bytes,repeats,size,extension,readable by,writable by,"
              "write access,reboot,description,added");
    EXPECT_EQ(
        lines[1],
        "\"100\",\"identification\",\"idkvdm\",\"KVDMVersion\",\"INT\",\"2\",\"1\",\"2\",\"False\",\"ALL\","
        "\"-\",\"-\",\"False\",\"Data model version\",\"0\"");
    const auto& table = Registers();
    for (size_t i = 1; i < lines.size(); ++i) {
        // Line i belongs to table row i - 1 because of the header, so this also fixes the export
        // to the table's order.
        const auto fields = csvFields(lines[i]);
        ASSERT_EQ(fields.size(), 15u) << lines[i];
        EXPECT_EQ(fields[2], table[i - 1].Mnemonic);
    }
}

TEST(RegisterExport, RowsShowSizesFlagsAndTheTableWriteScope) {
    const auto rows = exportRowsByMnemonic();
    // Shows that no row was dropped for a wrong field count and none replaced by a duplicate,
    // before single rows are looked at.
    ASSERT_EQ(rows.size(), 221u);
    struct Expect {
        const char* mnemonic;
        size_t column;
        const char* text;
    };
    // Columns: 0 register, 4 datatype, 6 repeats, 7 size, 8 extension, 10 writable by, 12 reboot, 14 added.
    const Expect cases[] = {
        {"hounad", 7, "510"},
        {"rsomks", 6, "27"},
        {"rsomks", 8, "True"},
        {"stomct", 10, "IPAPI,SNMP,MODBUS,WEBAPI"},
        {"stimct", 10, "IPAPI,SNMP,MODBUS,WEBAPI"},
        {"etdhen", 12, "True"},
        {"etcp60", 4, "IPV6"},
        {"etcip4", 4, "IPV4"},
        {"impfac", 4, "FD"},
        {"stdvnm", 4, "ASCII"},
        {"nsbnam", 0, "51090"},
        {"idctyp", 14, "264"},
        {"stolnm", 7, "216"},
    };
    // The expected texts pin derived columns too: the size of hounad is 2 x 255 = 510, and rsomks
    // shows 27 repeats with its extension flag apart. The writable-by column of stomct and stimct
    // must show the table's scope, with WEBAPI, and not the one of the power meter override.
    for (const Expect& c : cases) {
        const auto it = rows.find(c.mnemonic);
        ASSERT_NE(it, rows.end()) << c.mnemonic;
        EXPECT_EQ(it->second[c.column], c.text) << c.mnemonic << " column " << c.column;
    }
    // The description likewise comes from the table row, not from the override.
    EXPECT_EQ(rows.at("stomct")[13], RH::registerLookup("stomct")->Description);
}
