/*
 * Holds the table that ties register mnemonics to the metrics they are exported as, and the
 * register lists built around it. measurementFor searches the table, and parseRegisterList uses
 * that search to decide which names a user may ask for. The tables and lists are function-local
 * statics, built on first use and constant afterwards, so the references and pointers handed out
 * stay valid while the program runs.
 */
#include "exporter/measurements.h"

#include <algorithm>
#include <cctype>

#include "hlapi/kvdm/register_helper.h"

namespace kvst::exporter {

namespace {

// One kilowatt hour is 1000 W for 3600 s, thus 3,600,000 J; 2.5 kWh are 9,000,000 J. It is the
// factor of the energy counters below.
constexpr double JOULES_PER_KWH = 3.6e6;

}  // namespace

const std::vector<Measurement>& measurements() {
    using K = MetricKind;
    // Each row gives mnemonic, metric name, help text, kind, factor and label name. A factor of 1
    // stands for a value exported in its own unit, and an empty label marks a value of the whole
    // unit. The Counter rows are the ones whose names end in "_total" and that carry the joule
    // factor. Row order is also the order of the register list in --help.
    static const std::vector<Measurement> table = {
        {"imvoac", "kvst_input_voltage_volts", "Actual voltage of an input phase.", K::Gauge, 1, "phase"},
        {"imvodp", "kvst_input_minimum_voltage_volts", "Lowest voltage of an input phase.", K::Gauge, 1,
         "phase"},
        {"imcrac", "kvst_input_current_amperes", "Actual current of an input phase.", K::Gauge, 1, "phase"},
        {"imcrpk", "kvst_input_peak_current_amperes", "Peak current of an input phase.", K::Gauge, 1,
         "phase"},
        {"impfac", "kvst_input_power_factor_ratio", "Power factor of an input phase.", K::Gauge, 1, "phase"},
        {"viwatt", "kvst_input_power_watts", "Active power of an input phase.", K::Gauge, 1, "phase"},
        {"vivamp", "kvst_input_apparent_power_voltamperes", "Apparent power of an input phase.", K::Gauge, 1,
         "phase"},
        {"imkwht", "kvst_input_energy_joules_total", "Energy through an input phase since the unit was made.",
         K::Counter, JOULES_PER_KWH, "phase"},
        {"omvoac", "kvst_outlet_voltage_volts", "Actual voltage of an outlet.", K::Gauge, 1, "outlet"},
        {"omcrac", "kvst_outlet_current_amperes", "Actual current of an outlet.", K::Gauge, 1, "outlet"},
        {"omcrpk", "kvst_outlet_peak_current_amperes", "Peak current of an outlet.", K::Gauge, 1, "outlet"},
        {"ompfac", "kvst_outlet_power_factor_ratio", "Power factor of an outlet.", K::Gauge, 1, "outlet"},
        {"vowatt", "kvst_outlet_power_watts", "Active power of an outlet.", K::Gauge, 1, "outlet"},
        {"vovamp", "kvst_outlet_apparent_power_voltamperes", "Apparent power of an outlet.", K::Gauge, 1,
         "outlet"},
        {"omkwht", "kvst_outlet_energy_joules_total", "Energy through an outlet since the unit was made.",
         K::Counter, JOULES_PER_KWH, "outlet"},
        {"swocst", "kvst_outlet_state", "Switch state of an outlet relay (1 on, 0 off).", K::Gauge, 1,
         "outlet"},
        {"brvoac", "kvst_branch_voltage_volts", "Actual voltage of a branch.", K::Gauge, 1, "branch"},
        {"brcrac", "kvst_branch_current_amperes", "Actual current of a branch.", K::Gauge, 1, "branch"},
        {"brwatt", "kvst_branch_power_watts", "Active power of a branch.", K::Gauge, 1, "branch"},
        {"brkwht", "kvst_branch_energy_joules_total", "Energy through a branch since the unit was made.",
         K::Counter, JOULES_PER_KWH, "branch"},
        {"tovoac", "kvst_total_voltage_volts", "Actual voltage of the unit's totals measurement.", K::Gauge,
         1, ""},
        {"tocrac", "kvst_total_current_amperes", "Total actual current of the unit.", K::Gauge, 1, ""},
        {"towatt", "kvst_total_power_watts", "Total active power of the unit.", K::Gauge, 1, ""},
        {"tokwht", "kvst_total_energy_joules_total", "Total energy of the unit since it was made.",
         K::Counter, JOULES_PER_KWH, ""},
        {"toneut", "kvst_neutral_current_amperes", "Current in the neutral conductor.", K::Gauge, 1, ""},
        {"torcsc", "kvst_residual_current_amperes", "Residual current of the unit.", K::Gauge, 1, ""},
        {"pditem", "kvst_internal_temperature_celsius", "Internal temperature of the unit.", K::Gauge, 1, ""},
        {"pdetem", "kvst_external_temperature_celsius", "External temperature of the unit.", K::Gauge, 1, ""},
    };
    return table;
}

// Compares exactly, case included, so a caller must lower the name first, as parseRegisterList
// does: "IMVOAC" gives null.
const Measurement* measurementFor(std::string_view mnemonic) {
    const auto& table = measurements();
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const Measurement& m) { return m.mnemonic == mnemonic; });
    return it == table.end() ? nullptr : &*it;
}

const std::vector<std::string>& defaultRegisters() {
    // The option parser copies this list without passing it through parseRegisterList, so a name
    // added here is not checked and needs its own row in the table.
    static const std::vector<std::string> list = {"imvoac", "imcrac", "impfac", "viwatt", "imkwht", "omvoac",
                                                  "omcrac", "ompfac", "vowatt", "omkwht", "swocst"};
    return list;
}

const std::vector<std::string>& labelRegisters() {
    // None of these has a row in the table, so parseRegisterList refuses them as entries of
    // --registers.
    static const std::vector<std::string> list = {"idsnbr", "idfwvs", "stdvnm", "cfnrph", "cfnrno"};
    return list;
}

// Takes the entries in the order given and stops at the first bad one. A returned list is never
// empty: empty text counts as one empty entry and is refused, and so is the end of "imvoac,".
std::optional<std::vector<std::string>> parseRegisterList(const std::string& text, std::string* fault) {
    std::vector<std::string> out;
    std::string::size_type from = 0;
    for (;;) {
        const auto next = text.find(',', from);
        // In "imvoac,omcrac" the first comma is at 6, so the entry is substr(0, 6) and from
        // becomes 7. The second search finds nothing, and npos - from is a count so large that
        // substr takes the rest.
        std::string entry = text.substr(from, next - from);
        // Lowered before the checks, so "imvoac,IMVOAC" is caught as a repeat. Spaces are kept, so
        // "imvoac, omcrac" is refused. The unsigned char parameter matters because tolower is
        // undefined for negative values.
        std::transform(entry.begin(), entry.end(), entry.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string problem;
        // Runs from the general to the particular, so a real register that has no row gets the
        // message pointing to --help and not the one for an unknown name.
        if (entry.empty())
            problem = "an empty entry";
        else if (!hlapi::RegisterHelper::registerLookup(entry))
            problem = "\"" + entry + "\" is not a register";
        else if (!measurementFor(entry))
            problem = "\"" + entry + "\" is not a measurement kvst-exporter exports (see --help)";
        else if (std::find(out.begin(), out.end(), entry) != out.end())
            problem = "\"" + entry + "\" is given twice";
        if (!problem.empty()) {
            if (fault) *fault = "--registers " + text + ": " + problem;
            return std::nullopt;
        }
        out.push_back(entry);
        if (next == std::string::npos) return out;
        // After a trailing comma from equals the length of the text, which substr still accepts,
        // giving the empty entry that is then refused.
        from = next + 1;
    }
}

}  // namespace kvst::exporter
