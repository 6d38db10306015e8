// The pieces of kvst-cli that need no device: the RANGE of --discover written out, the
// connection defaults for targets that name none, the choice of the progress style, what the
// three progress printers write, and the JSON text of the result document.
#include <gtest/gtest.h>
#include <stdio.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cli/address_range.h"
#include "cli/connection_defaults.h"
#include "cli/json_text.h"
#include "cli/printers/json_printer.h"
#include "cli/printers/line_printer.h"
#include "cli/printers/terminal_printer.h"
#include "cli/progress_printer.h"

using hlapi::Value;
using namespace kvst::cli;

namespace {

using Addresses = std::vector<std::string>;

// What a printer wrote into an in-memory stream.
class Written {
public:
    Written() : file_(open_memstream(&buffer_, &size_)) {}
    // Closing comes first because fclose does a last flush into the buffer. open_memstream leaves
    // the buffer to its caller, so it is freed here, and only once the stream can no longer write
    // to it.
    ~Written() {
        std::fclose(file_);
        std::free(buffer_);
    }
    std::FILE* file() const { return file_; }
    // buffer_ and size_ are only up to date after a flush, so text() flushes before it copies. It
    // can be called more than once and gives everything written so far.
    std::string text() {
        std::fflush(file_);
        return std::string(buffer_, size_);
    }

private:
    // buffer_ and size_ must stay declared before file_. Members are initialised in the order of
    // declaration, so these initialisers run before open_memstream is given the two addresses.
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

// The percentage is cut down to a whole number, so 1 of 3 gives 33, and a total of 0 gives 0
// instead of a division by zero.
ProgressView view(const std::string& state, int64_t done, int64_t total, double elapsed = 0) {
    return {"Reading", state, done, total, total ? static_cast<int>(done * 100 / total) : 0, elapsed};
}

}  // namespace

// Each case compares the start, the length and the end of the expansion, which lets a /16 with
// 65534 addresses stand in one row.
TEST(AddressRange, EveryFormWrittenOut) {
    struct Case {
        std::string range;
        Addresses first;  // the first addresses, in order
        size_t count;
        std::string last;
    };
    const std::vector<Case> cases = {
        {"10.1.2.3", {"10.1.2.3"}, 1, "10.1.2.3"},
        {"::1", {"::1"}, 1, "::1"},
        // The library scanner's "*": 0 to 254.
        {"10.1.2.*", {"10.1.2.0", "10.1.2.1"}, 255, "10.1.2.254"},
        // A subnet's host addresses: no network or broadcast address up to /30.
        {"10.1.2.0/24", {"10.1.2.1", "10.1.2.2"}, 254, "10.1.2.254"},
        {"10.1.2.77/29", {"10.1.2.73"}, 6, "10.1.2.78"},
        {"10.1.2.4/30", {"10.1.2.5", "10.1.2.6"}, 2, "10.1.2.6"},
        {"10.1.2.4/31", {"10.1.2.4", "10.1.2.5"}, 2, "10.1.2.5"},
        {"10.1.2.9/32", {"10.1.2.9"}, 1, "10.1.2.9"},
        {"10.1.0.0/16", {"10.1.0.1"}, 65534, "10.1.255.254"},
        {"10.1.3.255/23", {"10.1.2.1"}, 510, "10.1.3.254"},
        // A list, each address once, in the order written.
        {"10.0.0.9, 10.0.0.1,10.0.0.9,10.0.0.0/30", {"10.0.0.9", "10.0.0.1", "10.0.0.2"}, 3, "10.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        std::string fault;
        const auto out = expandRange(c.range, &fault);
        // A refused range ends the whole test here, because the lines below dereference the
        // result.
        ASSERT_TRUE(out) << fault;
        EXPECT_EQ(out->size(), c.count);
        // The smaller of the two sizes bounds the copy, so an expansion that is too short fails
        // the comparison instead of being read past its end.
        EXPECT_EQ(Addresses(out->begin(), out->begin() + std::min(out->size(), c.first.size())), c.first);
        EXPECT_EQ(out->back(), c.last);
    }
}

TEST(AddressRange, RefusalsNameTheEntry) {
    // The limit of 65536 holds for the whole list and not for one entry: a /16 gives 65534
    // addresses and a /29 gives 6, together 65540. A trailing comma counts as an empty entry, just
    // like an empty text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.1.2.0/15", "the prefix length must be 16 to 32"},
        {"10.1.2.0/33", "the prefix length must be 16 to 32"},
        {"10.1.2.0/x", "the prefix length must be 16 to 32"},
        {"fe80::/64", "only IPv4 subnets can be scanned"},
        {"10.1.*.*", "\"10.1.*.*\" is not an address"},
        {"10.1.2.300", "\"10.1.2.300\" is not an address"},
        {"fe80::*", "\"fe80::*\" is not an address"},
        {"10.1.2.3,", "an empty entry"},
        {"", "an empty entry"},
        {"10.1.0.0/16,10.2.0.0/29", "stands for more than 65536 addresses"},
    };
    for (const auto& [range, says] : cases) {
        SCOPED_TRACE(range);
        std::string fault;
        EXPECT_FALSE(expandRange(range, &fault).has_value());
        EXPECT_NE(fault.find(says), std::string::npos) << fault;
    }
}

TEST(ConnectionDefaults, FillOnlyWhatTheTargetLeavesOut) {
    using hlapi::ConnectionDefaults;
    using hlapi::withDefaults;
    ConnectionDefaults d{"admin", 8080, "1234567890123456", "pw"};
    // A target that names nothing receives all four defaults.
    EXPECT_EQ(withDefaults(Value::object(), d), Value({{"webapi_user", "admin"},
                                                       {"webapi_pass", "pw"},
                                                       {"webapi_port", 8080},
                                                       {"ipapi_key", "1234567890123456"}}));
    // A null counts as left out, so ipapi_key is filled from the defaults, while the target's own
    // user and port win over them. dontUse has no default and passes through unchanged.
    const Value own = {
        {"webapi_user", "super"}, {"webapi_port", 81}, {"ipapi_key", nullptr}, {"dontUse", {"WEBAPI"}}};
    EXPECT_EQ(withDefaults(own, d), Value({{"webapi_user", "super"},
                                           {"webapi_port", 81},
                                           {"ipapi_key", "1234567890123456"},
                                           {"dontUse", {"WEBAPI"}},
                                           {"webapi_pass", "pw"}}));
    // With no defaults set the target comes back as it was, and its null key stays null.
    EXPECT_EQ(withDefaults(own, ConnectionDefaults{}), own);
}

// The second argument says whether the output is a terminal. It decides only when no style or
// "auto" is given; "lines" and "json" hold regardless. "terminal" is not a word the option takes,
// so the result is empty.
TEST(ProgressStyle, AutoFollowsTheTerminal) {
    EXPECT_EQ(progressStyle(std::nullopt, true), ProgressStyle::Terminal);
    EXPECT_EQ(progressStyle(std::nullopt, false), ProgressStyle::Lines);
    EXPECT_EQ(progressStyle("auto", true), ProgressStyle::Terminal);
    EXPECT_EQ(progressStyle("lines", true), ProgressStyle::Lines);
    EXPECT_EQ(progressStyle("json", false), ProgressStyle::Json);
    EXPECT_FALSE(progressStyle("terminal", true).has_value());
}

// Every redraw starts with a carriage return and the escape sequence that erases to the end of the
// line, so a shorter text leaves nothing of a longer one behind.
TEST(ProgressPrinters, TheTerminalLineIsRedrawnOnlyWhenItChangesAndMessagesGoAboveIt) {
    Written out;
    TerminalPrinter printer(out.file());
    printer.begin(view("run", 0, 4));
    printer.update(view("run", 0, 4));  // unchanged: not drawn again
    printer.update(view("run", 1, 4, 65));
    // A message erases the progress line, writes itself with a newline and then draws the last
    // progress line again below it. A transfer does the same.
    printer.message(hlapi::LogLevel::Warning, "slow answer");
    printer.transfer({"10.0.0.1", 270, "Writing FW", 40});
    printer.end(view("done", 4, 4, 66));
    // end() closed the progress line with a newline, so this message is written without an erase
    // or a redraw. Info texts carry no level in front, unlike the warning above.
    printer.message(hlapi::LogLevel::Info, "Found 2 devices");
    EXPECT_EQ(out.text(),
              "\r\x1b[KReading  0/4  0%  0:00"
              "\r\x1b[KReading  1/4  25%  1:05"
              "\r\x1b[KWARNING: slow answer\nReading  1/4  25%  1:05"
              "\r\x1b[K10.0.0.1@270: Writing FW 40%\nReading  1/4  25%  1:05"
              "\r\x1b[KReading  4/4  100%  1:06\n"
              "Found 2 devices\n");
    // With a total of 0 there is nothing to count towards, so "..." takes the place of the count
    // and the percentage.
    EXPECT_EQ(TerminalPrinter::lineText({"Identifying", "", 0, 0, 0, 3}), "Identifying  ...  0:03");
}

TEST(ProgressPrinters, JsonObjectsOnlyWhenSomethingChanged) {
    Written out;
    JsonPrinter printer(out.file());
    printer.begin(view("run", 0, 2));
    printer.update(view("run", 0, 2, 0.5));  // only the time moved: nothing
    // The elapsed time is written with at most two decimals, so 1.234 becomes 1.23, while a whole
    // number keeps one decimal, as in 2.0.
    printer.update(view("run", 1, 2, 1.234));
    printer.update(view("done", 2, 2, 2));
    printer.end(view("done", 2, 2, 2));  // the last object already shows the end
    printer.transfer({"10.0.0.1#2", 270, "Success", 100});
    // The two bytes are the UTF-8 form of U+00E9. The object must carry it as an escape, which
    // keeps the output plain ASCII.
    printer.message(hlapi::LogLevel::Error, "Rack \xc3\xa9");
    EXPECT_EQ(
        out.text(),
        "{\"type\": \"progress\", \"phase\": \"Reading\", \"state\": \"run\", \"done\": 0, \"total\": 2, "
        "\"percentage\": 0, \"elapsed\": 0.0}\n"
        "{\"type\": \"progress\", \"phase\": \"Reading\", \"state\": \"run\", \"done\": 1, \"total\": 2, "
        "\"percentage\": 50, \"elapsed\": 1.23}\n"
        "{\"type\": \"progress\", \"phase\": \"Reading\", \"state\": \"done\", \"done\": 2, \"total\": 2, "
        "\"percentage\": 100, \"elapsed\": 2.0}\n"
        "{\"type\": \"transfer\", \"device\": \"10.0.0.1#2\", \"version\": 270, \"status\": \"Success\", "
        "\"percentage\": 100}\n"
        "{\"type\": \"message\", \"level\": \"error\", \"text\": \"Rack \\u00e9\"}\n");
}

TEST(ProgressPrinters, PlainLinesShowATransferWhenItsStatusChangesOrMovesOnBy10) {
    std::vector<std::string> emitted;
    Written out;
    // Transfer lines go to the callback and not to the stream, which is why the stream holds
    // nothing but the two messages at the end.
    LinePrinter printer(out.file(), [&](const std::string& line) { emitted.push_back(line); });
    // The distance is measured from the last line shown, not from the last value received. After
    // 0, the values 4 and 9 are too close and 14 is shown; 19 and 23 are only 5 and 9 further on,
    // so the next is 28. Counting in fixed tens would have shown 23 as well.
    for (int pct : {0, 4, 9, 14, 19, 23, 28, 100}) printer.transfer({"10.0.0.1", 270, "Writing FW", pct});
    // The percentage stays at 100, so the new status alone brings out this line.
    printer.transfer({"10.0.0.1", 270, "FW verification", 100});
    // Progress is remembered per device: the first report of another address is shown although 5
    // is below the last percentage.
    printer.transfer({"10.0.0.2", 270, "Writing FW", 5});
    EXPECT_EQ(emitted, (std::vector<std::string>{
                           "10.0.0.1@270: Writing FW 0%", "10.0.0.1@270: Writing FW 14%",
                           "10.0.0.1@270: Writing FW 28%", "10.0.0.1@270: Writing FW 100%",
                           "10.0.0.1@270: FW verification 100%", "10.0.0.2@270: Writing FW 5%"}));
    printer.message(hlapi::LogLevel::Info, "Found 1 devices");
    printer.message(hlapi::LogLevel::Critical, "Input JSON error");
    EXPECT_EQ(out.text(), "Found 1 devices\nCRITICAL: Input JSON error\n");
}

TEST(JsonText, EveryKindOfValueInBothForms) {
    struct Case {
        const char* what;
        Value value;
        std::string compact;
        std::string pretty;
    };
    // Both integer limits must come out digit for digit, which a detour through double would lose.
    // A real keeps its ".0" so that it still reads as a real. U+1F600 lies beyond the 16-bit range
    // and becomes the surrogate pair d83d and de00. Empty objects and arrays stay on one line even
    // in the indented form.
    const Case cases[] = {
        {"integers at their limits",
         Value::array({0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()}),
         "[0, -1, -9223372036854775808, 18446744073709551615]",
         "[\n    0,\n    -1,\n    -9223372036854775808,\n    18446744073709551615\n]"},
        {"reals, booleans and null", Value::array({0.1, 12.0, true, false, nullptr}),
         "[0.1, 12.0, true, false, null]", "[\n    0.1,\n    12.0,\n    true,\n    false,\n    null\n]"},
        {"texts escaped to ASCII", Value{{"k\u00e9y", "a\"b\n\U0001F600"}},
         "{\"k\\u00e9y\": \"a\\\"b\\n\\ud83d\\ude00\"}",
         "{\n    \"k\\u00e9y\": \"a\\\"b\\n\\ud83d\\ude00\"\n}"},
        {"nested and empty", Value{{"a", Value::object()}, {"b", Value::array({Value::array()})}},
         "{\"a\": {}, \"b\": [[]]}", "{\n    \"a\": {},\n    \"b\": [\n        []\n    ]\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(jsonText(c.value, false), c.compact);
        EXPECT_EQ(jsonText(c.value, true), c.pretty);
        std::ostringstream streamed;
        writeJson(streamed, c.value, true);
        EXPECT_EQ(streamed.str(), c.pretty);
    }
}

TEST(JsonText, AStreamedDocumentOfManyUnitsIsTheSameText) {
    // Far more text than one piece handed to the stream.
    Value data = Value::object();
    for (int i = 0; i < 5000; ++i)
        data["127.0.0." + std::to_string(i)] =
            Value{{"omkwht", Value::array({i, i + 1, i + 2})}, {"stdvnm", "Unit"}};
    const Value doc{{"status", "ok"}, {"data", data}};
    for (bool pretty : {false, true}) {
        std::ostringstream streamed;
        writeJson(streamed, doc, pretty);
        EXPECT_EQ(streamed.str(), jsonText(doc, pretty));
        // This bound keeps the test meaningful: should the document shrink, it might fit in one
        // piece and the joins between pieces would go untested.
        EXPECT_GT(streamed.str().size(), 200000u);
    }
}
