#pragma once
// The measurements kvst-exporter knows: for each register it can export, the metric it becomes
// (Prometheus's naming: base units, "_total" for counters), how a register value turns into
// the base unit, and which label tells its elements apart (phase, outlet, branch). Also the
// registers every poll reads beside the chosen ones, because the labels and the element counts
// come from them. A constant table; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvst::exporter {

enum class MetricKind { Gauge, Counter };

struct Measurement {
    std::string_view mnemonic;
    std::string_view metric;  // kvst_input_voltage_volts
    std::string_view help;    // one line
    MetricKind kind;
    double scale;                 // base units per register unit (3 600 000 J per kWh)
    std::string_view indexLabel;  // "phase", "outlet", "branch", or empty for one value
};

// The table, in the order the exposition lists the metrics.
const std::vector<Measurement>& measurements();
// The entry of a mnemonic, or nullptr when the exporter does not export that register.
const Measurement* measurementFor(std::string_view mnemonic);

// What a poll reads when --registers is not given: the input and outlet measurements, the
// energy counters and the outlet states.
const std::vector<std::string>& defaultRegisters();

// Read by every poll beside the chosen registers: the serial number, the firmware version and
// the device name of the labels, and the numbers of phases and outlets that bound the elements
// a unit really has (a 24-outlet unit still answers 54 outlet values).
const std::vector<std::string>& labelRegisters();

// The --registers list: mnemonics separated by "," (any letter case), each one the exporter
// exports, none twice. No value when the list is empty or names something else; fault then
// names the entry.
std::optional<std::vector<std::string>> parseRegisterList(const std::string& text, std::string* fault);

}  // namespace kvst::exporter
