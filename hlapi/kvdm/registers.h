#pragma once
// The KVDM data model: 221 register records, one constant table in ascending start order.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hlapi {

// How one element of a register is typed. Compared by identity; return_type_as_text names them.
enum class RegisterType { INT, ASCII, FD, IPV4, IPV6 };

struct Register {
    std::string Mnemonic;
    uint16_t RegisterStart = 0;
    uint8_t RegisterLength = 0;
    uint8_t Repeats = 1;
    bool Extension = false;
    RegisterType Type = RegisterType::INT;
    std::string Group;
    unsigned Added = 0;
    std::string Read;
    std::string Write;
    std::string WriteAccess;
    bool RebootRequired = false;
    std::string Name;
    std::string Description;

    // Number of values the register holds: Repeats, doubled for extension registers.
    unsigned valueCount() const { return Extension ? 2u * Repeats : Repeats; }

    // "Register(idfwvs, start=102)", the form used in logs.
    std::string toString() const;
};

// The table, in ascending RegisterStart.
const std::vector<Register>& Registers();

// Replacement records keyed by mnemonic, as a device kind carries them.
using RegisterOverrides = std::map<std::string, Register>;

// The replacements of stomct and stimct carried by the power meter kinds MTRB and MTRA.
const RegisterOverrides& powerMeterRegisterOverrides();

// The register table as CSV text: the header line and one line per table row.
std::string exportRegisterTableCsv();

}  // namespace hlapi
