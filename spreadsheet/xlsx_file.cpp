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
#include <regex>

#include "hlapi/file_replacement.h"
#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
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

size_t utf8Length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// What a cell says as text, as the importer quotes it: "None" for an empty cell, integral
// numbers without a decimal part when stored that way.
std::string cellText(const Cell& cell) {
    switch (cell.kind) {
        case Cell::Kind::Empty:
            return "None";
        case Cell::Kind::Text:
            return cell.text.empty() ? "None" : cell.text;
        case Cell::Kind::Boolean:
            return cell.number != 0 ? "True" : "False";
        case Cell::Kind::Error:
            return cell.text;
        case Cell::Kind::Number:
            if (cell.text.find_first_of(".eE") == std::string::npos && std::fabs(cell.number) < 9.0e15)
                return std::to_string(static_cast<long long>(cell.number));
            return realText(cell.number);
    }
    return "None";
}

struct Failure {
    std::string message;
};

// Converts one cell by the register's type; throws Failure with the import's message.
Value convertCell(const Register& reg, const Cell& cell) {
    const bool textual = reg.Type == RegisterType::ASCII || reg.Type == RegisterType::IPV4 ||
                         reg.Type == RegisterType::IPV6 ||
                         (reg.Type == RegisterType::INT && reg.RegisterLength == 6);
    if (textual) return cellText(cell);
    const std::string bad = "Bad value: " + reg.Name + " " + cellText(cell);
    if (reg.Type == RegisterType::INT) {
        if (cell.kind == Cell::Kind::Number || cell.kind == Cell::Kind::Boolean) {
            if (!std::isfinite(cell.number) || std::fabs(cell.number) > 9.0e18) throw Failure{bad};
            return static_cast<long long>(std::trunc(cell.number));
        }
        if (cell.kind == Cell::Kind::Text)
            if (auto v = RH::parseDecimalInteger(cell.text)) return *v;
        throw Failure{bad};
    }
    if (reg.Type == RegisterType::FD) {
        if (cell.kind == Cell::Kind::Number && std::isfinite(cell.number)) return cell.number;
        if (cell.kind == Cell::Kind::Text)
            if (auto v = RH::parseDecimalNumber(cell.text)) return *v;
        throw Failure{bad};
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

std::optional<int> channelNumber(const Cell& header) {
    static const std::regex pattern("c([0-9]{1,9})");
    std::smatch m;
    if (header.kind != Cell::Kind::Text || !std::regex_match(header.text, m, pattern)) return std::nullopt;
    return std::stoi(m[1].str());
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

class RowReader {
public:
    RowReader(const Sheet& sheet, const std::vector<std::string>& mnemonics)
        : sheet_(sheet), mnemonics_(mnemonics) {}

    Value read(int row) {
        Value data = Value::object();
        int col = 2;
        for (const auto& mnemonic : mnemonics_) {
            const Cell& head = sheet_.cell(1, col);
            if (head.kind != Cell::Kind::Text || head.text != mnemonic) throw Failure{kMnemonicsError};
            const Register* reg = RH::registerLookup(mnemonic);
            const unsigned n = channelCount(reg);
            ++col;
            if (n == 1) {
                data[mnemonic] = convertCell(*reg, sheet_.cell(row, col - 1));
                continue;
            }
            data[mnemonic] = readChannels(*reg, row, col);
        }
        if (col <= sheet_.maxColumn()) throw Failure{kMnemonicsError};
        return data;
    }

    // The registers read with some but not all of their channels, in header order.
    const std::vector<std::string>& partial() const { return partial_; }

private:
    // The channels in the sheet at their places, null for the others.
    Value readChannels(const Register& reg, int row, int& col) {
        const unsigned n = reg.valueCount();
        std::vector<std::pair<int, Value>> present;
        while (present.size() < n && col <= sheet_.maxColumn()) {
            auto channel = channelNumber(sheet_.cell(1, col));
            if (!channel) break;
            if (*channel < 1 || static_cast<unsigned>(*channel) > n) throw Failure{kMnemonicsError};
            present.emplace_back(*channel, convertCell(reg, sheet_.cell(row, col)));
            ++col;
        }
        if (present.empty()) return Value::array();
        if (present.size() < n && std::find(partial_.begin(), partial_.end(), reg.Mnemonic) == partial_.end())
            partial_.push_back(reg.Mnemonic);
        Value values = Value::array();
        for (unsigned i = 0; i < n; ++i) values.push_back(nullptr);
        for (auto& [channel, value] : present) values[channel - 1] = value;
        return values;
    }

    const Sheet& sheet_;
    const std::vector<std::string>& mnemonics_;
    std::vector<std::string> partial_;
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
        if (!text.empty()) widths_[col] = std::max(widths_[col], utf8Length(text));
    }
    void apply(lxw_worksheet* sheet) const {
        for (auto& [col, width] : widths_)
            worksheet_set_column(sheet, static_cast<lxw_col_t>(col), static_cast<lxw_col_t>(col),
                                 static_cast<double>(width), nullptr);
    }

private:
    std::map<int, size_t> widths_;
};

}  // namespace

std::string valueText(const Value& value) {
    if (value.is_null()) return "None";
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
    lxw_workbook* workbook = workbook_new(file.temporaryPath().c_str());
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

    put(0, 0, WARNING_TEXT, nullptr);
    const Value& first = data.begin()->second.data;
    std::vector<std::pair<std::string, unsigned>> columns;  // mnemonic, channels
    int col = 1;
    for (auto it = first.begin(); it != first.end(); ++it) {
        const Register* reg = RH::registerLookup(it.key());
        const unsigned n = channelCount(reg);
        columns.emplace_back(it.key(), n);
        std::string name = reg ? reg->Name : "";
        if (it.key() == "usname") name += LOGIN_HINT;
        put(0, col, it.key(), red);
        put(1, col, name, red);
        ++col;
        for (unsigned c = 1; n > 1 && c <= n; ++c, ++col) {
            put(0, col, "c" + std::to_string(c), red);
            worksheet_write_blank(sheet, 1, static_cast<lxw_col_t>(col), red);
        }
    }

    int row = 2;
    for (const auto& [uid, entry] : data) {
        put(row, 0, uid, red);
        col = 1;
        for (const auto& [mnemonic, n] : columns) {
            const Value value = entry.data.contains(mnemonic) ? entry.data.at(mnemonic) : Value();
            if (n > 1 && value.is_array()) {
                for (size_t i = 0; i < value.size() && i < n; ++i)
                    put(row, col + 1 + static_cast<int>(i), valueText(value[i]), nullptr);
            } else {
                put(row, col, valueText(value), nullptr);
            }
            col += n > 1 ? static_cast<int>(n) + 1 : 1;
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
            scheme[uid] = hlapi::DeviceEntry{nullptr, reader.read(row)};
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
