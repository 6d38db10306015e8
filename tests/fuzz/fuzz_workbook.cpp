// Fuzz target for workbooks a user imports as a write scheme: the workbook reader (zip package,
// relationships, shared strings, cells) and the import built on it. An input that starts like a
// zip archive ("PK") is written to the file as it is, so the committed fixture workbooks serve
// as seeds. Any other input is the XML of the parts, separated by NUL bytes, in the order
// workbook, workbook relationships, worksheet, shared strings, packed into a fresh archive, so
// that mutations reach the XML readers instead of dying at the archive's checksums.
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hlapi/log.h"
#include "spreadsheet/xlsx_file.h"
#include "spreadsheet/xlsx_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::filesystem::path workbookPath;

const char* const CONTENT_TYPES =
    R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/></Types>)";
const char* const ROOT_RELS =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";
const char* const WORKBOOK =
    R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)";
const char* const WORKBOOK_RELS =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
    R"(</Relationships>)";

// Packs the parts into a fresh archive at path; false when libzip refuses.
bool writeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) return false;
    for (const auto& [name, text] : parts) {
        zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            if (source) zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    if (zip_close(archive) == 0) return true;
    // A failed close leaves the archive open.
    zip_discard(archive);
    return false;
}

std::vector<std::string> splitParts(const std::string& input) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 3) {
        const size_t end = input.find('\0', start);
        if (end == std::string::npos) break;
        parts.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    parts.push_back(input.substr(start));
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    hlapi::Logger::root().setLevel(hlapi::LogLevel::Critical);
    // Workbooks of a few MiB: what a part unpacks to, and the rows and cells a sheet holds,
    // grow with the file.
    kvst::fuzz::largeInputs(argc, argv, 4u << 20);
    std::string pattern = (std::filesystem::temp_directory_path() / "kvst-fuzz-workbook-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    workbookPath = std::filesystem::path(pattern) / "scheme.xlsx";
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(workbookPath.parent_path(), ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string path = workbookPath.string();
    if (input.rfind("PK", 0) == 0) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
    } else {
        const auto parts = splitParts(input);
        const auto part = [&](size_t i, const char* fallback) {
            return i < parts.size() && !parts[i].empty() ? parts[i] : std::string(fallback);
        };
        if (!writeArchive(path, {{"[Content_Types].xml", CONTENT_TYPES},
                                 {"_rels/.rels", ROOT_RELS},
                                 {"xl/workbook.xml", part(0, WORKBOOK)},
                                 {"xl/_rels/workbook.xml.rels", part(1, WORKBOOK_RELS)},
                                 {"xl/worksheets/sheet1.xml", part(2, "")},
                                 {"xl/sharedStrings.xml", part(3, "")}}))
            return 0;
    }
    std::string error;
    (void)kvst::spreadsheet::readActiveSheet(path, &error);
    const kvst::spreadsheet::XLSXFile importer;
    (void)importer.importFile(path);
    return 0;
}
