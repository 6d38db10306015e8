#pragma once
// The options of kvst-cli.
#include <optional>
#include <string>

namespace kvst::cli {

struct Options {
    std::optional<std::string> targets;     // -t: the targets file
    std::optional<std::string> read;        // -r: mnemonics separated by ","
    std::optional<std::string> write;       // -w: mnemonic=value pairs separated by ","
    std::optional<std::string> xlsxOut;     // --xlsx: the read's result as a workbook
    std::optional<std::string> fromXlsx;    // --from-xlsx: the values to write, from a workbook
    bool reboot = false;                    // --reboot: restart every identified unit
    std::optional<std::string> locate;      // --locate on|off: flash the backlights, or stop
    std::optional<std::string> firmware;    // --firmware latest|FILE
    bool noBroadcast = false;               // --no-broadcast: hybrid units updated one by one
    bool renumber = false;                  // --renumber: give the clashing units new addresses
    std::optional<std::string> apply;       // --apply FILE: bring the units to a desired state
    std::optional<std::string> discover;    // --discover RANGE: the addresses that answer
    bool yes = false;                       // --yes: carry out an operation that changes devices
    std::optional<std::string> progress;    // --progress auto|lines|json
    std::optional<std::string> webapiUser;  // --webapi-user: for targets that name none
    std::optional<std::string> webapiPort;  // --webapi-port: for targets that name none
    bool silent = false;                    // -s (turned off again by --debug)
    bool debug = false;                     // --debug: also the library's debug lines
    bool pretty = false;                    // --pretty: the document indented by 4 spaces
    std::optional<std::string> config;      // --config FILE: the library's settings file
    bool help = false;                      // --help
    bool version = false;                   // --version
    bool exportKvdm = false;                // --export-kvdm: the register table as CSV
};

// No value for an unknown option, a missing argument or a stray argument.
std::optional<Options> parseOptions(int argc, char** argv);

// The text of --help.
const char* usageText();

}  // namespace kvst::cli
