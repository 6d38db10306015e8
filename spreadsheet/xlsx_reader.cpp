/*
 * Loads the active sheet of an .xlsx package into a Sheet of typed cells, with libzip unpacking
 * the parts and pugixml parsing them. readActiveSheet opens the archive and hands it to
 * readWorkbook, which follows relationship entries from the package root to the workbook part and
 * on to the sheet and the shared strings. The strings are loaded before the sheet, because text
 * cells refer to them by index. The helpers report damage by throwing, and readActiveSheet turns
 * that into an empty result and a message.
 */
#include "spreadsheet/xlsx_reader.h"

#include "hlapi/text.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <stdexcept>
#include <vector>

namespace kvst::spreadsheet {

namespace {

struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// zip_discard closes the archive without writing anything back, which suits one opened read-only.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Every part is refused above a limit on its unpacked size (as declared, and as read), which
// keeps a small archive from unpacking into gigabytes. Parsing costs about 20 times a part's
// size in memory (the XML tree and the cells or strings made of it), so the limits keep a whole
// import below about a gigabyte while leaving room for a million cells as the export writes
// them (some 4000 units of 250 columns).
constexpr zip_uint64_t MiB = 1024u * 1024u;
constexpr zip_uint64_t kMaxWorksheetBytes = 32 * MiB;
constexpr zip_uint64_t kMaxSharedStringsBytes = 16 * MiB;
constexpr zip_uint64_t kMaxOtherPartBytes = 1 * MiB;  // relationships, the workbook part

// Gives nothing when the archive has no such entry or it cannot be opened, so the caller decides
// whether that matters; an oversized or damaged part throws instead. A part that exists but is
// empty yields an empty string, not nothing.
std::optional<std::string> readPart(zip_t* archive, const std::string& name, zip_uint64_t limit) {
    const std::string tooLarge =
        "part " + name + " is larger than " + std::to_string(limit / MiB) + " MiB when unpacked";
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive, name.c_str(), 0, &st) != 0) return std::nullopt;
    // Refuses by the declared size before unpacking a byte. The declaration can be absent or
    // wrong, so the loop below counts what really arrives as well.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limit) throw ReadError(tooLarge);
    zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
    if (!file) return std::nullopt;
    std::string data;
    char buffer[65536];
    zip_int64_t n;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) {
        data.append(buffer, static_cast<size_t>(n));
        // Tested after each block, so data exceeds the limit by at most one 64 KiB buffer before
        // the read is abandoned.
        if (data.size() > limit) {
            zip_fclose(file);
            throw ReadError(tooLarge);
        }
    }
    zip_fclose(file);
    // zip_fread gives 0 at the end and a negative number on failure. Without this test a part cut
    // short by an error would be parsed as if it were whole.
    if (n < 0) throw ReadError("cannot read part " + name);
    return data;
}

// An absent optional part gives an empty document, in which every lookup finds null nodes, so
// callers simply see no entries. Malformed XML throws even for an optional part.
pugi::xml_document parseXml(zip_t* archive, const std::string& name, bool required,
                            zip_uint64_t limit = kMaxOtherPartBytes) {
    pugi::xml_document doc;
    auto data = readPart(archive, name, limit);
    if (!data) {
        if (required) throw ReadError("missing part " + name);
        return doc;
    }
    // load_buffer parses its own copy of the bytes, so the returned document does not depend on
    // data, which dies with this call.
    auto result = doc.load_buffer(data->data(), data->size());
    if (!result) throw ReadError("malformed XML in " + name + ": " + result.description());
    return doc;
}

// Element and attribute names may carry a namespace prefix (x:row); compare local names.
std::string_view localName(const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Whether the name is `local` with or without a prefix; without one (the usual case) a single
// walk over the two texts.
bool named(const char* name, std::string_view local) {
    size_t i = 0;
    while (i < local.size() && name[i] == local[i]) ++i;
    // Both ends must be reached: for "rows" against "row" the loop stops at i = 3 with 's' still
    // left in name, so it is no match.
    if (i == local.size() && name[i] == '\0') return true;
    const char* colon = std::strchr(name, ':');
    return colon && local == colon + 1;
}

// A null node has no children and yields a null node again, so nested calls need no check between
// the steps.
pugi::xml_node child(pugi::xml_node node, std::string_view name) {
    for (auto c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && named(c.name(), name)) return c;
    return {};
}

std::vector<pugi::xml_node> children(pugi::xml_node node, std::string_view name) {
    std::vector<pugi::xml_node> out;
    for (auto c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && named(c.name(), name)) out.push_back(c);
    return out;
}

pugi::xml_attribute attribute(pugi::xml_node node, std::string_view name) {
    for (auto a = node.first_attribute(); a; a = a.next_attribute())
        if (named(a.name(), name)) return a;
    return {};
}

// The r:id of a sheet element: an attribute named "id" with a namespace prefix.
std::string relationshipId(pugi::xml_node sheet) {
    for (auto a : sheet.attributes()) {
        std::string_view n(a.name());
        if (n.find(':') != std::string_view::npos && localName(a.name()) == "id") return a.value();
    }
    return {};
}

// Keeps the trailing slash so that a relative name can be appended directly: "xl/workbook.xml"
// gives "xl/", and a part at the root gives an empty string.
std::string directoryOf(const std::string& part) {
    auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Resolves a relationship target against the folder of its source part; "/x" is absolute.
std::string resolveTarget(const std::string& baseDir, const std::string& target) {
    // Archive entry names have no leading slash, so an absolute target just loses its own. With
    // base "xl/", "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml" and "../a.xml"
    // becomes "a.xml".
    std::string joined = target.rfind('/', 0) == 0 ? target.substr(1) : baseDir + target;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t slash = joined.find('/', start);
        std::string piece =
            joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece == "..") {
            // A ".." at the root has nothing to remove and is ignored.
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string out;
    for (auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// The relationships of a part sit in a _rels folder beside it: "xl/workbook.xml" has
// "xl/_rels/workbook.xml.rels".
std::string relsPartOf(const std::string& part) {
    auto dir = directoryOf(part);
    return dir + "_rels/" + part.substr(dir.size()) + ".rels";
}

// Relationship id -> target and the target of the first relationship of a type.
struct Relationships {
    std::vector<std::tuple<std::string, std::string, std::string>> entries;  // id, type, target

    std::string targetById(const std::string& id) const {
        for (auto& [i, t, target] : entries)
            if (i == id) return target;
        return {};
    }
    // Types are long URIs whose beginning differs between the transitional and strict forms of the
    // format, so only the end is compared. The length test comes first because the subtraction
    // would wrap for a type shorter than the suffix.
    std::string targetByType(std::string_view typeSuffix) const {
        for (auto& [i, t, target] : entries)
            if (t.size() >= typeSuffix.size() &&
                t.compare(t.size() - typeSuffix.size(), typeSuffix.size(), typeSuffix) == 0)
                return target;
        return {};
    }
};

Relationships readRelationships(zip_t* archive, const std::string& relsPart) {
    Relationships rels;
    auto doc = parseXml(archive, relsPart, false);
    for (auto r : children(child(doc, "Relationships"), "Relationship"))
        rels.entries.emplace_back(r.attribute("Id").value(), r.attribute("Type").value(),
                                  r.attribute("Target").value());
    return rels;
}

// Text of a string item: a plain <t>, or the runs <r><t>; phonetic hints (rPh) are not content.
// The parser passes bytes through as they are; what is not UTF-8 becomes U+FFFD so that every
// imported text is a value the write path can keep, log and send.
std::string itemText(pugi::xml_node item) {
    // Nearly every item is one plain <t>.
    auto first = item.first_child();
    if (first && !first.next_sibling() && first.type() == pugi::node_element && named(first.name(), "t"))
        return hlapi::toValidUtf8(first.text().get());
    std::string text;
    for (auto c = item.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (named(c.name(), "t")) text += c.text().get();
        if (named(c.name(), "r")) text += child(c, "t").text().get();
    }
    return hlapi::toValidUtf8(text);
}

// Each item takes a place, even one without text, because cells address the strings by position.
// With no such part the list is empty, and any cell that refers to it is rejected in readCell.
std::vector<std::string> readSharedStrings(zip_t* archive, const std::string& part) {
    std::vector<std::string> strings;
    if (part.empty()) return strings;
    auto doc = parseXml(archive, part, false, kMaxSharedStringsBytes);
    for (auto si : children(child(doc, "sst"), "si")) strings.push_back(itemText(si));
    return strings;
}

Cell readCell(pugi::xml_node c, const std::vector<std::string>& shared) {
    Cell cell;
    const std::string_view type = attribute(c, "t").value();
    if (type == "inlineStr") {
        cell.kind = Cell::Kind::Text;
        cell.text = itemText(child(c, "is"));
        return cell;
    }
    auto v = child(c, "v");
    // A missing value element reads as an empty string, not a null pointer, so the tests on raw
    // below hold for it too.
    const char* raw = v.text().get();
    if (type == "s") {
        char* end = nullptr;
        unsigned long index = std::strtoul(raw, &end, 10);
        // With three strings "2" is the last good index. "3", "2x" and an empty text throw, and so
        // does "-1", which strtoul wraps to a huge number.
        if (!*raw || *end || index >= shared.size())
            throw ReadError("bad shared string index " + hlapi::toValidUtf8(raw));
        cell.kind = Cell::Kind::Text;
        cell.text = shared[index];
    } else if (type == "str" || type == "d") {
        cell.kind = Cell::Kind::Text;
        cell.text = hlapi::toValidUtf8(raw);
    } else if (type == "b") {
        cell.kind = Cell::Kind::Boolean;
        cell.number = std::strcmp(raw, "1") == 0 || std::strcmp(raw, "true") == 0 ? 1.0 : 0.0;
        cell.text = cell.number != 0 ? "TRUE" : "FALSE";
    } else if (type == "e") {
        cell.kind = Cell::Kind::Error;
        cell.text = hlapi::toValidUtf8(raw);
    } else if (!v) {
        // Only a cell of numeric or unlisted type gets here without a value, for example one that
        // carries just formatting. A "str" cell without a value has become an empty Text above.
        cell.kind = Cell::Kind::Empty;
    } else {
        char* end = nullptr;
        cell.number = std::strtod(raw, &end);
        if (!*raw || *end) throw ReadError("bad number " + hlapi::toValidUtf8(raw));
        cell.kind = Cell::Kind::Number;
        // Keeps the number as the file spells it, so "1.50" stays "1.50" in text while number
        // holds 1.5.
        cell.text = raw;
    }
    return cell;
}

Sheet readSheet(zip_t* archive, const std::string& part, const std::vector<std::string>& shared) {
    Sheet sheet;
    auto doc = parseXml(archive, part, true, kMaxWorksheetBytes);
    auto data = child(child(doc, "worksheet"), "sheetData");
    // A row without its own number follows the one before it: after a row numbered 5 it is 6. A
    // number that is not numeric reads as 0 and fails the range test.
    int rowNumber = 0;
    for (auto row = data.first_child(); row; row = row.next_sibling()) {
        if (row.type() != pugi::node_element || !named(row.name(), "row")) continue;
        if (auto r = row.attribute("r"))
            rowNumber = r.as_int();
        else
            ++rowNumber;
        if (rowNumber < 1 || rowNumber > MAX_ROWS) throw ReadError("bad row number in " + part);
        // Columns count from 1 and start afresh in each row. A cell without a reference takes the
        // column after the previous cell, so it lands in 4 when that one left column at 3.
        int column = 0;
        for (auto c = row.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || !named(c.name(), "c")) continue;
            const std::string_view ref = c.attribute("r").value();
            // A separate copy, so that parsing a cell's reference cannot disturb rowNumber, from
            // which later unnumbered rows are counted.
            int refRow = rowNumber;
            if (!ref.empty()) {
                if (!parseCellReference(ref, refRow, column))
                    throw ReadError("bad cell reference " + hlapi::toValidUtf8(ref));
            } else if (++column > MAX_COLUMNS) {
                throw ReadError("more than " + std::to_string(MAX_COLUMNS) + " columns in row " +
                                std::to_string(rowNumber) + " of " + part);
            }
            sheet.set(refRow, column, readCell(c, shared));
        }
    }
    return sheet;
}

Sheet readWorkbook(zip_t* archive) {
    auto rootRels = readRelationships(archive, "_rels/.rels");
    std::string workbookPart = rootRels.targetByType("/officeDocument");
    // Falls back to the customary name when the root relationships are absent or name no workbook.
    workbookPart = workbookPart.empty() ? "xl/workbook.xml" : resolveTarget("", workbookPart);
    auto workbook = parseXml(archive, workbookPart, true);
    auto wbRels = readRelationships(archive, relsPartOf(workbookPart));
    const std::string base = directoryOf(workbookPart);

    auto root = child(workbook, "workbook");
    auto sheets = children(child(root, "sheets"), "sheet");
    if (sheets.empty()) throw ReadError("workbook has no sheets");
    // activeTab is a zero-based position in the sheet list. A missing view or attribute reads as
    // 0, the first sheet, and a position past the end is treated the same way.
    size_t active = child(child(root, "bookViews"), "workbookView").attribute("activeTab").as_uint(0);
    if (active >= sheets.size()) active = 0;

    std::string target = wbRels.targetById(relationshipId(sheets[active]));
    if (target.empty()) throw ReadError("active sheet has no part");
    std::string sharedTarget = wbRels.targetByType("/sharedStrings");
    // A workbook without shared strings is accepted; its texts may all be stored inline in the
    // cells.
    auto shared = readSharedStrings(archive, sharedTarget.empty() ? "" : resolveTarget(base, sharedTarget));
    return readSheet(archive, resolveTarget(base, target), shared);
}

}  // namespace

// error may be null, and it is written only on failure. Catching std::exception rather than
// ReadError alone also turns a failed allocation during parsing into a message, and the archive is
// closed on every way out.
std::optional<Sheet> readActiveSheet(const std::string& path, std::string* error) {
    int code = 0;
    ZipPtr archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        if (error) *error = path + ": not a readable zip archive";
        return std::nullopt;
    }
    try {
        return readWorkbook(archive.get());
    } catch (const std::exception& e) {
        if (error) *error = path + ": " + e.what();
        return std::nullopt;
    }
}

}  // namespace kvst::spreadsheet
