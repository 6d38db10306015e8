// The workbook layout both ways: export of read results, import of edited workbooks (ours,
// openpyxl's and LibreOffice's), and every import refusal.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "spreadsheet/xlsx_file.h"
#include "spreadsheet/xlsx_reader.h"

using namespace kvst::spreadsheet;
using hlapi::DeviceEntry;
using hlapi::ResultMap;
using hlapi::Value;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("kvst-xlsx-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
    static inline int counter_ = 0;
};

// Loaded units and their current register values, as the device manager would answer.
class FakeDirectory : public DeviceDirectory {
public:
    std::shared_ptr<hlapi::AbstractDevice> findDevice(const std::string& address, int unit) const override {
        std::string uid = address + "#" + std::to_string(unit);
        if (!current.contains(uid)) return nullptr;
        // The importer only hands the pointer back to readCurrent; it never dereferences it.
        auto& holder = handles[uid];
        if (!holder) holder = std::make_shared<std::string>(uid);
        return std::shared_ptr<hlapi::AbstractDevice>(holder,
                                                      reinterpret_cast<hlapi::AbstractDevice*>(holder.get()));
    }
    Value readCurrent(const std::shared_ptr<hlapi::AbstractDevice>& device,
                      const std::string& mnemonic) const override {
        const auto& uid = *reinterpret_cast<const std::string*>(device.get());
        return current[uid].contains(mnemonic) ? current[uid][mnemonic] : Value();
    }
    mutable Value current = Value::object();
    mutable std::map<std::string, std::shared_ptr<std::string>> handles;
};

Value channels(unsigned n, double base) {
    Value v = Value::array();
    for (unsigned i = 0; i < n; ++i) v.push_back(base + i * 0.5);
    return v;
}

ResultMap twoUnits() {
    ResultMap data;
    data["10.0.0.9#2"] = DeviceEntry{nullptr, {{"stdvnm", "rack-2"}, {"stomcm", channels(54, 1.0)}}};
    data["10.0.0.9#1"] = DeviceEntry{nullptr, {{"stdvnm", "rack-1"}, {"stomcm", channels(54, 2.0)}}};
    return data;
}

std::string zipPart(const std::string& path, const std::string& part) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) return {};
    zip_file_t* f = zip_fopen(z, part.c_str(), 0);
    std::string out;
    char buf[4096];
    zip_int64_t n;
    while (f && (n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, n);
    if (f) zip_fclose(f);
    zip_discard(z);
    return out;
}

// Runs a Python script (Debian's python3, which has openpyxl) with the workbook path as argument;
// the exit status.
int runPython(const std::string& script, const std::string& path) {
    std::ofstream(path + ".py") << script;
    return std::system(("/usr/bin/python3 " + path + ".py " + path).c_str());
}

// Edits a workbook with openpyxl: cell -> text value (or a number when it parses as one).
void editWithOpenpyxl(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string script =
        "import sys\nfrom openpyxl import load_workbook\nwb=load_workbook(sys.argv[1])\nws=wb.active\n";
    for (auto& [cell, value] : edits) script += "ws['" + cell + "']=" + value + "\n";
    script += "wb.save(sys.argv[1])\n";
    ASSERT_EQ(runPython(script, path), 0);
}

std::string fixture(const std::string& name) {
    return std::string(KVST_SOURCE_DIR) + "/tests/fixtures/xlsx/" + name;
}

}  // namespace

TEST(XlsxExport, LayoutOfSingleAndMultiChannelRegisters) {
    TempDir dir;
    const std::string path = dir.file("read.xlsx");
    ASSERT_TRUE(XLSXFile().exportFile(path, twoUnits()));
    auto sheet = readActiveSheet(path);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->cell(1, 1).text, "DO NOT EDIT RED CELLS");
    EXPECT_EQ(sheet->cell(1, 2).text, "stdvnm");
    EXPECT_EQ(sheet->cell(1, 3).text, "stomcm");
    EXPECT_EQ(sheet->cell(1, 4).text, "c1");
    EXPECT_EQ(sheet->cell(1, 57).text, "c54");  // BE1
    EXPECT_EQ(columnName(57), "BE");
    EXPECT_EQ(sheet->cell(2, 2).text, "deviceName");
    EXPECT_EQ(sheet->cell(2, 3).text, "maxOutletAmps");
    EXPECT_EQ(sheet->cell(3, 1).text, "10.0.0.9#1");  // device order, not insertion order
    EXPECT_TRUE(sheet->cell(3, 3).empty());
    EXPECT_TRUE(sheet->cell(4, 3).empty());
    EXPECT_EQ(sheet->cell(3, 4).kind, Cell::Kind::Text);  // values are text cells
    EXPECT_EQ(sheet->cell(3, 4).text, "2.0");
    EXPECT_EQ(sheet->cell(4, 5).text, "1.5");
    std::string styles = zipPart(path, "xl/styles.xml");
    EXPECT_NE(styles.find("FFC7CE"), std::string::npos);
    EXPECT_NE(styles.find("solid"), std::string::npos);
}

TEST(XlsxExport, FillsAndWidthsAsAnotherProgramSeesThem) {
    TempDir dir;
    const std::string path = dir.file("styled.xlsx");
    ASSERT_TRUE(XLSXFile().exportFile(path, twoUnits()));
    // openpyxl reads the cells' fills and the columns' widths (libxlsxwriter pads each width).
    const std::string script = R"(import sys
from openpyxl import load_workbook
ws = load_workbook(sys.argv[1]).active
red = lambda ref: ws[ref].fill.fill_type == 'solid' and ws[ref].fill.fgColor.rgb.endswith('FFC7CE')
for ref in ['B1', 'C1', 'D1', 'BE1', 'B2', 'C2', 'D2', 'BE2', 'A3', 'A4']:
    assert red(ref), ref
for ref in ['A1', 'B3', 'D3', 'E4']:
    assert ws[ref].fill.fill_type is None, ref
widths = {'A': len('DO NOT EDIT RED CELLS'), 'B': len('deviceName'), 'C': len('maxOutletAmps'), 'D': 3}
for column, width in widths.items():
    assert int(ws.column_dimensions[column].width) == width, (column, ws.column_dimensions[column].width)
assert ws['B3'].data_type == 's' and ws['B3'].value == 'rack-1'
)";
    EXPECT_EQ(runPython(script, path), 0);
}

TEST(XlsxExport, EmptyResultWritesNothingAndFailedReadsShowNone) {
    TempDir dir;
    EXPECT_FALSE(XLSXFile().exportFile(dir.file("none.xlsx"), ResultMap{}));
    EXPECT_FALSE(fs::exists(dir.file("none.xlsx")));
    EXPECT_FALSE(XLSXFile().exportFile(dir.file("missing-dir/x.xlsx"), twoUnits()));

    ResultMap failed;
    failed["10.0.0.1#1"] = DeviceEntry{nullptr, {{"stomcm", nullptr}, {"stdvnm", nullptr}}};
    ASSERT_TRUE(XLSXFile().exportFile(dir.file("failed.xlsx"), failed));
    auto sheet = readActiveSheet(dir.file("failed.xlsx"));
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->cell(3, 2).text, "None");
    for (int c = 3; c <= 56; ++c) EXPECT_TRUE(sheet->cell(3, c).empty()) << c;
    EXPECT_EQ(sheet->cell(3, 57).text, "None");  // stdvnm after the 54 channels
}

TEST(XlsxRoundTrip, ExportedWorkbookReadsBackToTheSameValues) {
    TempDir dir;
    const std::string path = dir.file("rt.xlsx");
    ResultMap data = twoUnits();
    data["10.0.0.9#1"].data["usname"] = Value{"super", "admin", "power", "user", "viewer"};
    data["10.0.0.9#2"].data["usname"] = Value{"a", "b", "c", "d", "e"};
    ASSERT_TRUE(XLSXFile().exportFile(path, data));
    auto result = XLSXFile().importFile(path);
    ASSERT_TRUE(result.scheme) << result.message;
    ASSERT_EQ(result.scheme->size(), 2u);
    for (auto& [uid, entry] : data) {
        EXPECT_EQ(result.scheme->at(uid).data, entry.data) << uid;
        EXPECT_EQ(result.scheme->at(uid).device, nullptr);
    }
}

TEST(XlsxRoundTrip, WorkbookEditedByOpenpyxlImports) {
    TempDir dir;
    const std::string path = dir.file("edit.xlsx");
    ASSERT_TRUE(XLSXFile().exportFile(path, twoUnits()));
    editWithOpenpyxl(path, {{"B3", "'rack-one'"}, {"D4", "7.25"}, {"A4", "'10.0.0.10#3'"}});
    auto result = XLSXFile().importFile(path);
    ASSERT_TRUE(result.scheme) << result.message;
    ASSERT_EQ(result.scheme->size(), 2u);
    EXPECT_EQ(result.scheme->at("10.0.0.9#1").data["stdvnm"], "rack-one");
    const Value& moved = result.scheme->at("10.0.0.10#3").data;
    EXPECT_DOUBLE_EQ(moved["stomcm"][0].get<double>(), 7.25);  // a number cell now, not text
    EXPECT_DOUBLE_EQ(moved["stomcm"][1].get<double>(), 1.5);
    EXPECT_EQ(result.scheme->begin()->first, "10.0.0.9#1");
}

TEST(XlsxImport, FixturesFromOpenpyxlAndLibreOffice) {
    for (const char* name : {"openpyxl_edited.xlsx", "libreoffice_saved.xlsx"}) {
        auto result = XLSXFile().importFile(fixture(name));
        ASSERT_TRUE(result.scheme) << name << ": " << result.message;
        const auto& scheme = *result.scheme;
        ASSERT_EQ(scheme.size(), 2u) << name;
        const Value& first = scheme.at("10.0.0.2#1").data;
        EXPECT_EQ(first["stdvnm"], "Rack A1 \u00e9") << name;
        EXPECT_EQ(first["stpkdr"], 300) << name;
        EXPECT_EQ(first["stimct"], (Value{1, 2, 3})) << name;
        EXPECT_EQ(first["stdvlc"], "Hall 1") << name;
        const Value& second = scheme.at("10.0.0.2#2").data;
        EXPECT_EQ(second["stpkdr"], 15) << name;      // an integer typed as text
        EXPECT_EQ(second["stdvlc"], "None") << name;  // empty text cell
    }
}

TEST(XlsxImport, PartialChannelsKeepTheDevicesCurrentValues) {
    TempDir dir;
    FakeDirectory devices;
    Value names = Value::array();
    for (int i = 1; i <= 16; ++i) names.push_back("s" + std::to_string(i));
    devices.current["10.0.0.4#1"]["snsnme"] = names;
    const std::string path = dir.file("partial.xlsx");
    ResultMap data;
    data["10.0.0.4#1"] = DeviceEntry{nullptr, {{"snsnme", names}}};
    ASSERT_TRUE(XLSXFile().exportFile(path, data));
    // Keep only the columns c3 and c7 after snsnme, with new texts.
    std::string script =
        "import sys\nfrom openpyxl import load_workbook\nwb=load_workbook(sys.argv[1])\nws=wb.active\n"
        "keep={3,7}\nfor col in range(18,2,-1):\n    h=ws.cell(row=1,column=col).value\n"
        "    if h.startswith('c') and int(h[1:]) not in keep: ws.delete_cols(col)\n"
        "ws['C3']='three'\nws['D3']='seven'\nwb.save(sys.argv[1])\n";
    ASSERT_EQ(runPython(script, path), 0);

    auto result = XLSXFile(&devices).importFile(path);
    ASSERT_TRUE(result.scheme) << result.message;
    Value expected = names;
    expected[2] = "three";
    expected[6] = "seven";
    EXPECT_EQ(result.scheme->at("10.0.0.4#1").data["snsnme"], expected);
    EXPECT_NE(result.scheme->at("10.0.0.4#1").device, nullptr);

    // Read and checked before the devices are known, the missing channels wait as nulls; the
    // devices attached later fill them as the one-step import does.
    auto early = XLSXFile().importFile(path);
    ASSERT_TRUE(early.scheme) << early.message;
    EXPECT_EQ(early.partialRegisters, std::vector<std::string>{"snsnme"});
    EXPECT_TRUE(early.scheme->at("10.0.0.4#1").data["snsnme"][0].is_null());
    EXPECT_EQ(early.scheme->at("10.0.0.4#1").device, nullptr);
    XLSXFile(&devices).attachDevices(early);
    EXPECT_EQ(early.scheme->at("10.0.0.4#1").data["snsnme"], expected);
    EXPECT_NE(early.scheme->at("10.0.0.4#1").device, nullptr);

    // A unit that is not loaded cannot supply the other channels.
    devices.current.erase("10.0.0.4#1");
    result = XLSXFile(&devices).importFile(path);
    ASSERT_TRUE(result.scheme);
    const Value& v = result.scheme->at("10.0.0.4#1").data["snsnme"];
    EXPECT_EQ(v[2], "three");
    EXPECT_TRUE(v[0].is_null());
}

// Each case writes a workbook with openpyxl from rows of cells and expects one import message.
struct BadWorkbook {
    const char* name;
    const char* rows;  // python list of rows
    const char* message;
};

TEST(XlsxImport, RefusalsNameTheFault) {
    const BadWorkbook cases[] = {
        {"empty int cell", "[['x','stpkdr'],[None,'peakDuration'],['10.0.0.1#1',None]]",
         "Bad value: peakDuration None"},
        {"letters in int", "[['x','stpkdr'],[None,'peakDuration'],['10.0.0.1#1','12a']]",
         "Bad value: peakDuration 12a"},
        {"blank row between",
         "[['x','stdvnm'],[None,'deviceName'],['10.0.0.1#1','a'],[None,None],['10.0.0.1#2','b']]",
         "Error in device listing: None"},
        {"bad uid", "[['x','stdvnm'],[None,'deviceName'],['10.0.0.7#x','a']]",
         "Error in device listing: 10.0.0.7#x"},
        {"name mismatch", "[['x','stdvnm'],[None,'deviceLocation'],['10.0.0.1#1','a']]",
         "Mnemonic and register name do not belong to the same register"},
        {"no mnemonics", "[['x','foo'],[None,'bar'],['10.0.0.1#1','a']]",
         "There are no valid mnemonics found in the XLSX file, check mnemonics with KVDM"},
        {"empty header",
         "[['x','stdvnm',None,'stdvlc'],[None,'deviceName',None,'deviceLocation'],['10.0.0.1#1','a',None,'b']"
         "]",
         "One or more register values at row 2 in XLSX file are empty, remove or fix"},
        {"stray header", "[['x','stdvnm','foo'],[None,'deviceName',None],['10.0.0.1#1','a','b']]",
         "There is an error in the mnemonics section of the XLSX file"},
        {"channel out of range",
         "[['x','stimct','c1','c4'],[None,'inputCTratio',None,None],['10.0.0.1#1',None,1,2]]",
         "There is an error in the mnemonics section of the XLSX file"},
    };
    TempDir dir;
    int i = 0;
    for (const auto& c : cases) {
        const std::string path = dir.file("bad" + std::to_string(i++) + ".xlsx");
        std::string script =
            std::string("import sys\nfrom openpyxl import Workbook\nwb=Workbook()\nws=wb.active\n") +
            "for row in " + c.rows + ":\n    ws.append(row)\nwb.save(sys.argv[1])\n";
        ASSERT_EQ(runPython(script, path), 0) << c.name;
        auto result = XLSXFile().importFile(path);
        EXPECT_FALSE(result.scheme) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
    }
}

// Blank rows and columns after the table, and notes below it in column B (column A empty, however
// many rows: dropping them one at a time once made such a workbook take minutes to import).
TEST(XlsxImport, TrailingBlankRowsAndColumnsAreIgnored) {
    const std::string table =
        "import sys\nfrom openpyxl import Workbook\nwb=Workbook()\nws=wb.active\n"
        "for row in [['x','stdvnm'],[None,'deviceName'],['10.0.0.1#1','a']]:\n    ws.append(row)\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"blank rows and columns",
         "ws.append([None,None])\nws.append([None,None])\n"
         "ws['E7']=None\nws.cell(row=9,column=1).value=None\nws.cell(row=2,column=5).value='note'\n"},
        {"30000 rows of notes", "for r in range(4, 30004):\n    ws.cell(row=r, column=2).value='note'\n"},
    };
    for (const auto& [what, tail] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        const std::string path = dir.file("trail.xlsx");
        ASSERT_EQ(runPython(table + tail + "wb.save(sys.argv[1])\n", path), 0);
        auto result = XLSXFile().importFile(path);
        ASSERT_TRUE(result.scheme) << result.message;
        EXPECT_EQ(result.scheme->size(), 1u);
        EXPECT_EQ(result.scheme->at("10.0.0.1#1").data["stdvnm"], "a");
    }
}

TEST(XlsxImport, BytesThatAreNoUtf8BecomeReplacementCharacters) {
    TempDir dir;
    // Our export writes its texts inline in the sheet; LibreOffice keeps them as shared strings.
    const std::string inlined = dir.file("inline.xlsx");
    const std::string shared = dir.file("shared.xlsx");
    ASSERT_TRUE(XLSXFile().exportFile(inlined, twoUnits()));
    fs::copy_file(fixture("libreoffice_saved.xlsx"), shared);
    ASSERT_NE(zipPart(shared, "xl/sharedStrings.xml").find("Hall 1"), std::string::npos);
    struct Case {
        std::string path, uid, mnemonic, text, expected;
    };
    const Case cases[] = {{inlined, "10.0.0.9#1", "stdvnm", "rack-1", "rack-\xEF\xBF\xBD"},
                          {shared, "10.0.0.2#1", "stdvlc", "Hall 1", "Hall \xEF\xBF\xBD"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        // Rewrite the package with a text holding a byte that is no UTF-8, wherever it is kept.
        const std::string script =
            "import sys, zipfile\nsrc=sys.argv[1]\nitems=[(i, zipfile.ZipFile(src).read(i.filename)) "
            "for i in zipfile.ZipFile(src).infolist()]\nwith zipfile.ZipFile(src, 'w') as z:\n"
            "    for info, data in items:\n"
            "        if info.filename.startswith('xl/'): data = data.replace(b'" +
            k.text + "', b'" + k.text.substr(0, k.text.size() - 1) +
            "\\xff')\n"
            "        z.writestr(info, data)\n";
        ASSERT_EQ(runPython(script, k.path), 0);
        auto result = XLSXFile().importFile(k.path);
        ASSERT_TRUE(result.scheme) << result.message;
        const Value& text = result.scheme->at(k.uid).data[k.mnemonic];
        EXPECT_EQ(text, k.expected);
        EXPECT_NO_THROW((void)text.dump());
    }
}

// A file that is there but no workbook, and a file that cannot be read at all: each says which.
TEST(XlsxImport, NotAWorkbookAndNoFile) {
    TempDir dir;
    std::ofstream(dir.file("junk.xlsx")) << "this is not a zip";
    fs::create_directory(dir.file("folder.xlsx"));
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("junk.xlsx"), "File is not a valid XLSX format"},
        {dir.file("absent.xlsx"),
         "Cannot read the file " + dir.file("absent.xlsx") + ": No such file or directory"},
        {dir.file("folder.xlsx"), "Cannot read the file " + dir.file("folder.xlsx") + ": not a regular file"},
        {"/dev/zero", "Cannot read the file /dev/zero: not a regular file"},
    };
    for (const auto& [path, message] : cases) {
        auto result = XLSXFile().importFile(path);
        EXPECT_FALSE(result.scheme);
        EXPECT_EQ(result.message, message);
    }
}

namespace {

// A workbook of the given worksheet and shared strings XML, packed as a spreadsheet program
// would (deflated), at path.
void packWorkbook(const std::string& path, const std::string& sheetData,
                  const std::string& sharedStrings = "") {
    const std::string ns = "http://schemas.openxmlformats.org/";
    const std::pair<std::string, std::string> parts[] = {
        {"xl/workbook.xml", "<workbook xmlns=\"" + ns + "spreadsheetml/2006/main\" xmlns:r=\"" + ns +
                                "officeDocument/2006/relationships\"><sheets><sheet name=\"S\" sheetId=\"1\" "
                                "r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"" + ns + "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
             ns +
             "officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship "
             "Id=\"rId2\" Type=\"" +
             ns +
             "officeDocument/2006/relationships/sharedStrings\" "
             "Target=\"sharedStrings.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + ns + "spreadsheetml/2006/main\"><sheetData>" +
                                         sheetData + "</sheetData></worksheet>"},
        {"xl/sharedStrings.xml",
         "<sst xmlns=\"" + ns + "spreadsheetml/2006/main\">" + sharedStrings + "</sst>"},
    };
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, text] : parts) {
        zip_source_t* source = zip_source_buffer(z, text.data(), text.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE), 0);
    }
    ASSERT_EQ(zip_close(z), 0);  // the buffers are read here, while the texts still live
}

// A header for stdvnm and one unit row, then `more` (placed after the unit row).
std::string sheetRows(const std::string& more = "") {
    return "<row r=\"1\"><c r=\"B1\" t=\"inlineStr\"><is><t>stdvnm</t></is></c></row>"
           "<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>deviceName</t></is></c></row>"
           "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>10.0.0.1#1</t></is></c>"
           "<c r=\"B3\" t=\"inlineStr\"><is><t>rack</t></is></c></row>" +
           more;
}

}  // namespace

// Each part is refused by its unpacked size before it is parsed, however small the archive
// (a sheet of 40 MiB of blanks packs into some 40 KiB); a sheet within the limit reads.
TEST(XlsxImport, PartsAreBoundedByTheirUnpackedSize) {
    TempDir dir;
    const std::string path = dir.file("packed.xlsx");
    packWorkbook(path, sheetRows());
    auto fine = XLSXFile().importFile(path);
    ASSERT_TRUE(fine.scheme) << fine.message;
    EXPECT_EQ(fine.scheme->at("10.0.0.1#1").data["stdvnm"], "rack");

    const std::string blanks(40u << 20, ' ');
    const struct {
        std::string sheet, strings, says;
    } cases[] = {
        {sheetRows(blanks), "", "xl/worksheets/sheet1.xml is larger than 32 MiB when unpacked"},
        {sheetRows(), "<si><t>" + blanks + "</t></si>",
         "xl/sharedStrings.xml is larger than 16 MiB when unpacked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        packWorkbook(path, c.sheet, c.strings);
        EXPECT_LT(fs::file_size(path), 1u << 20);
        hlapi::LogCapture log;
        auto result = XLSXFile().importFile(path);
        EXPECT_FALSE(result.scheme);
        EXPECT_EQ(result.message, "File is not a valid XLSX format");
        EXPECT_TRUE(log.contains(c.says));
    }
}

// Rows and columns beyond the formats' own limits (1 048 576 rows, 16 384 columns) are refused,
// also when the cells carry no references and are counted.
TEST(XlsxImport, RowsAndColumnsBeyondTheFormatsLimitsAreRefused) {
    TempDir dir;
    const std::string path = dir.file("wide.xlsx");
    std::string wide = "<row r=\"4\">";
    for (int i = 0; i < 16385; ++i) wide += "<c><v>1</v></c>";
    wide += "</row>";
    const std::pair<std::string, std::string> cases[] = {
        {wide, "more than 16384 columns in row 4"},
        {"<row r=\"1048577\"><c><v>1</v></c></row>", "bad row number"},
        {"<row r=\"1048576\"></row><row><c><v>1</v></c></row>", "bad row number"},
        {"<row r=\"5\"><c r=\"XFE5\"><v>1</v></c></row>", "bad cell reference XFE5"},
        {"<row r=\"5\"><c r=\"A1048577\"><v>1</v></c></row>", "bad cell reference A1048577"},
    };
    for (const auto& [rows, says] : cases) {
        SCOPED_TRACE(says);
        packWorkbook(path, sheetRows(rows));
        hlapi::LogCapture log;
        EXPECT_FALSE(XLSXFile().importFile(path).scheme);
        EXPECT_TRUE(log.contains(says));
    }
}

TEST(XlsxValueText, PythonLikeTextForms) {
    EXPECT_EQ(valueText(Value()), "None");
    EXPECT_EQ(valueText(Value(3.0)), "3.0");
    EXPECT_EQ(valueText(Value(12.34)), "12.34");
    EXPECT_EQ(valueText(Value(42)), "42");
    EXPECT_EQ(valueText(Value(true)), "True");
    EXPECT_EQ(valueText(Value("\"0123456789012345\"")), "\"0123456789012345\"");
}

TEST(XlsxSheet, CellsInAnyOrderGapsAndCuts) {
    auto text = [](const std::string& t) { return Cell{Cell::Kind::Text, t, 0.0}; };
    Sheet sheet;
    // Written out of order, with gaps in rows and columns, as a hand-edited file may hold them.
    sheet.set(3, 5, text("c5"));
    sheet.set(3, 2, text("b3"));
    sheet.set(1, 1, text("a1"));
    sheet.set(3, 3, text("c3"));
    sheet.set(1048576, 16384, text("far"));
    sheet.set(1, 1, text("A1"));       // replaced
    sheet.set(0, 4, text("nowhere"));  // outside the sheet: ignored
    EXPECT_EQ(sheet.cell(1, 1).text, "A1");
    EXPECT_EQ(sheet.cell(3, 2).text, "b3");
    EXPECT_EQ(sheet.cell(3, 3).text, "c3");
    EXPECT_EQ(sheet.cell(3, 5).text, "c5");
    EXPECT_TRUE(sheet.cell(3, 4).empty());
    EXPECT_TRUE(sheet.cell(2, 1).empty());
    EXPECT_EQ(sheet.cell(1048576, 16384).text, "far");
    EXPECT_EQ(sheet.maxRow(), 1048576);
    EXPECT_EQ(sheet.maxColumn(), 16384);

    sheet.truncateRows(3);
    EXPECT_EQ(sheet.maxRow(), 3);
    EXPECT_EQ(sheet.maxColumn(), 5);
    sheet.set(3, 3, Cell{});  // an empty cell takes the cell away
    EXPECT_TRUE(sheet.cell(3, 3).empty());
    sheet.truncateColumns(2);
    EXPECT_EQ(sheet.maxColumn(), 2);
    EXPECT_TRUE(sheet.cell(3, 5).empty());
    EXPECT_EQ(sheet.cell(3, 2).text, "b3");
    sheet.truncateRows(0);
    EXPECT_EQ(sheet.maxRow(), 0);
    EXPECT_TRUE(sheet.cell(1, 1).empty());
}
