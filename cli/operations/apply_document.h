#pragma once
// The desired state of --apply: which units a document selects and the values it wants their
// registers to hold. Read from a JSON document (selector -> {mnemonic: value}) or from a
// workbook as --xlsx writes it (one uid selector per row). Everything is checked here, before
// any traffic: a fault names the file, the selector and the register.
//
// Repeated registers are kept channel by channel (channel 1 first), so that a per-channel form
// ({"3": "Web server"}) and a whole list are one thing: a list names every channel.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlapi/kvdm/registers.h"
#include "hlapi/value.h"

namespace kvst::cli {

// The member of a value object that writes a register which can never be read back, such as
// {"write_only": 1} for rsalrt. Without it such a register is only listed as one that cannot be
// compared.
inline constexpr const char* WRITE_ONLY_FLAG = "write_only";

// The wanted value of one register.
struct Wanted {
    const hlapi::Register* reg = nullptr;
    hlapi::Value single;                        // a register of one element
    std::map<unsigned, hlapi::Value> channels;  // a repeated register: channel (1..N) -> element
    bool writeOnly = false;                     // asked for with WRITE_ONLY_FLAG
};

// mnemonic -> wanted value.
using WantedRegisters = std::map<std::string, Wanted>;

enum class SelectorKind { Uid, Serial, HardwareId, Type, All };

struct Selector {
    std::string text;  // as the document writes it
    SelectorKind kind = SelectorKind::All;
    std::string key;  // what it matches: the uid, serial number, hardware id or type string
    WantedRegisters registers;
};

// How specific a selector is: where several select one unit, the most specific wins.
int specificity(SelectorKind kind);

struct DesiredState {
    std::string path;
    std::vector<Selector> selectors;  // in document order, one per distinct selector
};

struct DocumentLoad {
    std::optional<DesiredState> state;
    std::string fault;  // "FILE: selector \"S\": register \"M\": ..."
};

// Reads a desired state: a workbook when the file is a zip archive, else a JSON document.
DocumentLoad loadDesiredState(const std::string& path);

// The text of a selector or no value (with the reason) when it cannot parse.
std::optional<Selector> parseSelector(const std::string& text, std::string* fault);

// Overlays one wanted value on another: a channel or a single value of `over` replaces the one
// of `base`, and so does its write-only flag. Conflict: the two name one element with different values (or
// disagree on the write-only flag); the text names the channel, empty for a single value.
std::optional<std::string> conflictBetween(const Wanted& a, const Wanted& b);
void overlay(Wanted& base, const Wanted& over);

// The whole value of a wanted register given the unit's current one (a repeated register's
// unnamed channels keep their current elements); no value when channels are missing and the
// current value does not supply them.
std::optional<hlapi::Value> wholeValue(const Wanted& wanted, const hlapi::Value& current);

}  // namespace kvst::cli
