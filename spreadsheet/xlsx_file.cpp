#include "spreadsheet/xlsx_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "hlapi/file_replacement.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "hlapi/text.h"
#include "hlapi/uid.h"
#include "spreadsheet/xlsx_reader.h"

namespace kvst::spreadsheet {

using hlapi::Register;
using hlapi::RegisterType;
using hlapi::Value;
namespace RH = hlapi::RegisterHelper;

namespace {

const char* const kNotXlsx = "File is not a valid XLSX format";
const char* const kNameMismatch = "Mnemonic and register name do not belong to the same register";
const char* const kMnemonicsError = "There is an error in the mnemonics section of the XLSX file";
const char* const kNoMnemonics =
    "There are no valid mnemonics found in the XLSX file, check mnemonics with KVDM";
const char* const kDeviceListing = "Error in device listing: ";

unsigned channelCount(const Register* reg) {
    return reg ? reg->valueCount() : 1;
}

std::string realText(double d) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

using hlapi::NONE_TEXT;
using hlapi::utf8Length;

// What a cell says as text, as the importer quotes it: "None" for an empty cell, integral
// numbers without a decimal part when stored that way.
std::string cellText(const Cell& cell) {
    switch (cell.kind) {
        case Cell::Kind::Empty:
            return NONE_TEXT;
        case Cell::Kind::Text:
            return cell.text.empty() ? NONE_TEXT : cell.text;
        case Cell::Kind::Boolean:
            return cell.number != 0 ? "True" : "False";
        case Cell::Kind::Error:
            return cell.text;
        case Cell::Kind::Number:
            if (cell.text.find_first_of(".eE") == std::string::npos && std::fabs(cell.number) < 9.0e15)
                return std::to_string(static_cast<long long>(cell.number));
            return realText(cell.number);
    }
    return NONE_TEXT;
}

struct Failure {
    std::string message;
};

// How a register's cells convert; decided once per column.
enum class Conversion { Text, Integer, Decimal, Unsupported };

Conversion conversionOf(const Register& reg) {
    switch (reg.Type) {
        case RegisterType::ASCII:
        case RegisterType::IPV4:
        case RegisterType::IPV6:
            return Conversion::Text;
        case RegisterType::INT:
            // The MAC address register is an INT register whose value is text.
            return reg.RegisterLength == 6 ? Conversion::Text : Conversion::Integer;
        case RegisterType::FD:
            return Conversion::Decimal;
    }
    return Conversion::Unsupported;
}

[[noreturn]] void badValue(const Register& reg, const Cell& cell) {
    throw Failure{"Bad value: " + reg.Name + " " + cellText(cell)};
}

// Converts one cell by the register's type; throws Failure with the import's message.
Value convertCell(const Register& reg, Conversion conversion, const Cell& cell) {
    switch (conversion) {
        case Conversion::Text:
            return cellText(cell);
        case Conversion::Integer:
            if (cell.kind == Cell::Kind::Number || cell.kind == Cell::Kind::Boolean) {
                if (!std::isfinite(cell.number) || std::fabs(cell.number) > 9.0e18) badValue(reg, cell);
                return static_cast<long long>(std::trunc(cell.number));
            }
            if (cell.kind == Cell::Kind::Text)
                if (auto v = RH::parseDecimalInteger(cell.text)) return *v;
            badValue(reg, cell);
        case Conversion::Decimal:
            if (cell.kind == Cell::Kind::Number && std::isfinite(cell.number)) return cell.number;
            if (cell.kind == Cell::Kind::Text)
                if (auto v = RH::parseDecimalNumber(cell.text)) return *v;
            badValue(reg, cell);
        case Conversion::Unsupported:
            break;
    }
    throw Failure{"Unknown datatype: " + RH::return_type_as_text(reg.Type).value_or("None")};
}

// Drops the unbroken block of rows with an empty column A at the end of the sheet, sparing the
// first such row of the sheet (the names row), and the empty-headed columns at the right end.
void trimSheet(Sheet& sheet) {
    int firstEmptyA = 0;
    for (int r = 1; r <= sheet.maxRow() && !firstEmptyA; ++r)
        if (sheet.cell(r, 1).empty()) firstEmptyA = r;
    // One cut, not a row at a time: a sheet may carry thousands of such rows.
    int lastKept = sheet.maxRow();
    while (lastKept >= 1 && lastKept != firstEmptyA && sheet.cell(lastKept, 1).empty()) --lastKept;
    sheet.truncateRows(lastKept);
    int last = sheet.maxColumn();
    while (last >= 1 && sheet.cell(1, last).empty()) --last;
    sheet.truncateColumns(last);
}

// "c" and one to nine decimal digits: a channel header.
std::optional<int> channelNumber(const Cell& header) {
    const std::string& t = header.text;
    if (header.kind != Cell::Kind::Text || t.size() < 2 || t.size() > 10 || t[0] != 'c') return std::nullopt;
    int n = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        n = n * 10 + (t[i] - '0');
    }
    return n;
}

// A device row names an IPv4 address, "#" and a unit number.
bool parseUid(const std::string& uid, std::string& address, int& unit) {
    const auto parts = hlapi::Helper::parseUid(uid);
    if (!parts || !parts->unit ||
        hlapi::Helper::parseIP(parts->address) != std::optional<std::string>("IPv4"))
        return false;
    address = parts->address;
    unit = static_cast<int>(*parts->unit);
    return true;
}

// Reads device rows by a plan made once from the header: each register's columns, its channel
// numbers and how its cells convert. A header fault is kept in the plan and reported where the
// walk over a row would meet it, so that a row fails with the same message as without a plan.
class RowReader {
public:
    RowReader(const Sheet& sheet, const std::vector<std::string>& mnemonics) : sheet_(sheet) {
        plan(mnemonics);
    }

    Value read(int row) {
        rowsRead_ = true;
        Value data = Value::object();
        data.get_ref<Value::object_t&>().reserve(fields_.size());
        for (const Field& field : fields_) {
            if (field.reg) {
                data[field.reg->Mnemonic] =
                    field.channels.empty() && field.reg->valueCount() == 1
                        ? convertCell(*field.reg, field.conversion, sheet_.cell(row, field.column))
                        : readChannels(field, row);
            }
            if (field.faultAfter) throw Failure{kMnemonicsError};
        }
        return data;
    }

    // The registers read with some but not all of their channels, in header order (none
    // before a row was read).
    std::vector<std::string> partial() const { return rowsRead_ ? partial_ : std::vector<std::string>{}; }

private:
    struct Field {
        const Register* reg = nullptr;  // none: only a header fault
        Conversion conversion = Conversion::Unsupported;
        int column = 0;                                  // single-channel: the value column
        std::vector<std::pair<int, unsigned>> channels;  // multi-channel: (column, channel number)
        bool faultAfter = false;                         // the header is at fault after this field
    };

    void plan(const std::vector<std::string>& mnemonics) {
        const int last = sheet_.maxColumn();
        int col = 2;
        for (const auto& mnemonic : mnemonics) {
            const Cell& head = sheet_.cell(1, col);
            if (head.kind != Cell::Kind::Text || head.text != mnemonic) {
                fields_.push_back(Field{nullptr, Conversion::Unsupported, 0, {}, true});
                return;
            }
            Field field;
            field.reg = RH::registerLookup(mnemonic);
            field.conversion = conversionOf(*field.reg);
            field.column = col++;
            const unsigned n = field.reg->valueCount();
            while (n > 1 && field.channels.size() < n && col <= last) {
                auto channel = channelNumber(sheet_.cell(1, col));
                if (!channel) break;
                if (*channel < 1 || static_cast<unsigned>(*channel) > n) {
                    field.faultAfter = true;
                    break;
                }
                field.channels.emplace_back(col++, static_cast<unsigned>(*channel));
            }
            const bool fault = field.faultAfter;
            if (!fault && !field.channels.empty() && field.channels.size() < n) partial_.push_back(mnemonic);
            fields_.push_back(std::move(field));
            if (fault) return;
        }
        if (col <= last) fields_.push_back(Field{nullptr, Conversion::Unsupported, 0, {}, true});
    }

    // The channels in the sheet at their places, null for the others.
    Value readChannels(const Field& field, int row) const {
        const Register& reg = *field.reg;
        std::vector<Value> present;
        present.reserve(field.channels.size());
        for (const auto& [col, channel] : field.channels)
            present.push_back(convertCell(reg, field.conversion, sheet_.cell(row, col)));
        if (field.faultAfter || present.empty()) return Value::array();
        Value values = Value::array_t(reg.valueCount(), nullptr);
        for (size_t i = 0; i < present.size(); ++i)
            values[field.channels[i].second - 1] = std::move(present[i]);
        return values;
    }

    const Sheet& sheet_;
    std::vector<Field> fields_;
    std::vector<std::string> partial_;
    bool rowsRead_ = false;
};

// Why the file cannot be read at all (missing, unreadable, not a file), or empty when it can.
std::string unreadableFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::string("Cannot read the file ") + path + ": " + std::strerror(errno);
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular ? std::string() : "Cannot read the file " + path + ": not a regular file";
}

// Column widths follow the longest text written into each column.
class WidthTracker {
public:
    void note(int col, const std::string& text) {
        if (text.empty()) return;
        if (static_cast<size_t>(col) >= widths_.size()) widths_.resize(static_cast<size_t>(col) + 1, 0);
        widths_[static_cast<size_t>(col)] = std::max(widths_[static_cast<size_t>(col)], utf8Length(text));
    }
    void apply(lxw_worksheet* sheet) const {
        for (size_t col = 0; col < widths_.size(); ++col)
            if (widths_[col] > 0)
                worksheet_set_column(sheet, static_cast<lxw_col_t>(col), static_cast<lxw_col_t>(col),
                                     static_cast<double>(widths_[col]), nullptr);
    }

private:
    std::vector<size_t> widths_;  // by column; 0: nothing written there
};

}  // namespace

std::string valueText(const Value& value) {
    if (value.is_null()) return NONE_TEXT;
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_float()) return realText(value.get<double>());
    if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    return value.dump();
}

XLSXFile::XLSXFile(const DeviceDirectory* device_manager) : devices_(device_manager) {}

bool XLSXFile::exportFile(const std::string& path, const hlapi::ResultMap& data) const {
    if (data.empty()) return false;
    // The workbook is written beside the file and renamed over it: a kill during the save leaves
    // the previous workbook whole.
    hlapi::FileReplacement file(path);
    if (!file.ok()) {
        hlapi::logger().error(file.error());
        return false;
    }
    // Rows are streamed out as they are finished and strings written inline (still text cells):
    // no table of every cell and no shared-string tree is built. Cells must come row by row.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* workbook = workbook_new_opt(file.temporaryPath().c_str(), &options);
    if (!workbook) {
        hlapi::logger().error("Cannot create workbook " + path);
        return false;
    }
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    lxw_format* red = workbook_add_format(workbook);
    format_set_pattern(red, LXW_PATTERN_SOLID);
    format_set_bg_color(red, FILL_COLOUR);
    format_set_fg_color(red, FILL_COLOUR);
    WidthTracker widths;
    auto put = [&](int row, int col, const std::string& text, lxw_format* format) {
        worksheet_write_string(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), text.c_str(),
                               format);
        widths.note(col, text);
    };

    const Value& first = data.begin()->second.data;
    struct Column {
        std::string mnemonic;
        unsigned channels;
        std::string name;
    };
    std::vector<Column> columns;
    for (auto it = first.begin(); it != first.end(); ++it) {
        const Register* reg = RH::registerLookup(it.key());
        std::string name = reg ? reg->Name : "";
        if (it.key() == "usname") name += LOGIN_HINT;
        columns.push_back({it.key(), channelCount(reg), std::move(name)});
    }

    put(0, 0, WARNING_TEXT, nullptr);
    int col = 1;
    for (const auto& c : columns) {
        put(0, col++, c.mnemonic, red);
        for (unsigned k = 1; c.channels > 1 && k <= c.channels; ++k)
            put(0, col++, "c" + std::to_string(k), red);
    }
    col = 1;
    for (const auto& c : columns) {
        put(1, col++, c.name, red);
        for (unsigned k = 1; c.channels > 1 && k <= c.channels; ++k)
            worksheet_write_blank(sheet, 1, static_cast<lxw_col_t>(col++), red);
    }

    static const Value none;
    int row = 2;
    for (const auto& [uid, entry] : data) {
        put(row, 0, uid, red);
        col = 1;
        for (const auto& c : columns) {
            const auto it = entry.data.find(c.mnemonic);
            const Value& value = it != entry.data.end() ? *it : none;
            if (c.channels > 1 && value.is_array()) {
                for (size_t i = 0; i < value.size() && i < c.channels; ++i)
                    put(row, col + 1 + static_cast<int>(i), valueText(value[i]), nullptr);
            } else {
                put(row, col, valueText(value), nullptr);
            }
            col += c.channels > 1 ? static_cast<int>(c.channels) + 1 : 1;
        }
        ++row;
    }
    widths.apply(sheet);
    lxw_error status = workbook_close(workbook);
    if (status != LXW_NO_ERROR) {
        hlapi::logger().error("Cannot save workbook " + path + ": " + lxw_strerror(status));
        return false;
    }
    if (!file.commit()) {
        hlapi::logger().error(file.error());
        return false;
    }
    return true;
}

MnemonicsResult XLSXFile::collect_mnemonics(const Sheet& sheet, int headerRow) {
    std::vector<std::string> mnemonics;
    try {
        for (int col = 2; col <= sheet.maxColumn(); ++col) {
            const Cell& head = sheet.cell(headerRow, col);
            if (head.empty())
                return {std::nullopt, "One or more register values at row " + std::to_string(col - 1) +
                                          " in XLSX file are empty, remove or fix"};
            if (head.kind != Cell::Kind::Text) continue;
            const Register* reg = RH::registerLookup(head.text);
            if (!reg) continue;
            const Cell& nameCell = sheet.cell(headerRow + 1, col);
            const std::string name = nameCell.kind == Cell::Kind::Text ? nameCell.text : "";
            if (name != reg->Name && name != reg->Name + LOGIN_HINT) return {std::nullopt, kNameMismatch};
            mnemonics.push_back(head.text);
        }
    } catch (const std::exception&) {
        return {std::nullopt, kMnemonicsError};
    }
    if (mnemonics.empty()) return {std::nullopt, kNoMnemonics};
    std::string list;
    for (auto& m : mnemonics) list += (list.empty() ? "" : ", ") + m;
    hlapi::logger().debug("Mnemonics found: " + list);
    return {mnemonics, ""};
}

ImportResult XLSXFile::importFile(const std::string& path) const {
    if (auto fault = unreadableFile(path); !fault.empty()) {
        hlapi::logger().warning(fault);
        return {std::nullopt, fault, {}};
    }
    std::string detail;
    auto sheet = readActiveSheet(path, &detail);
    if (!sheet) {
        hlapi::logger().warning(std::string(kNotXlsx) + ": " + detail);
        return {std::nullopt, kNotXlsx, {}};
    }
    trimSheet(*sheet);
    auto header = collect_mnemonics(*sheet, 1);
    if (!header.mnemonics) {
        hlapi::logger().warning("Workbook " + path + ": " + header.message);
        return {std::nullopt, header.message, {}};
    }
    RowReader reader(*sheet, *header.mnemonics);
    hlapi::ResultMap scheme;
    try {
        for (int row = 3; row <= sheet->maxRow(); ++row) {
            const std::string uid = cellText(sheet->cell(row, 1));
            std::string address;
            int unit = 0;
            if (!parseUid(uid, address, unit)) throw Failure{kDeviceListing + uid};
            // Rows come in uid order as exported: the end is the place, found with one comparison.
            scheme.insert_or_assign(scheme.end(), uid, hlapi::DeviceEntry{nullptr, reader.read(row)});
        }
    } catch (const Failure& failure) {
        hlapi::logger().warning("Workbook " + path + ": " + failure.message);
        return {std::nullopt, failure.message, {}};
    }
    ImportResult imported{std::move(scheme), "", reader.partial()};
    if (devices_) attachDevices(imported);
    return imported;
}

void XLSXFile::attachDevices(ImportResult& imported) const {
    if (!devices_ || !imported.scheme) return;
    for (auto& [uid, entry] : *imported.scheme) {
        std::string address;
        int unit = 0;
        if (!parseUid(uid, address, unit)) continue;
        entry.device = devices_->findDevice(address, unit);
        if (!entry.device) continue;
        for (const auto& mnemonic : imported.partialRegisters) {
            Value& values = entry.data[mnemonic];
            const Value current = devices_->readCurrent(entry.device, mnemonic);
            if (!values.is_array() || !current.is_array() || current.size() != values.size()) continue;
            for (size_t i = 0; i < values.size(); ++i)
                if (values[i].is_null()) values[i] = current[i];
        }
    }
}

}  // namespace kvst::spreadsheet
