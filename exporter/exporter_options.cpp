/*
 * Turns the command line into ExporterOptions and composes the help text. Parsing starts from the
 * defaults, lets each option overwrite its field and checks values as they are read, so the first
 * fault ends it with no value. The help takes its default address and its register list from the
 * constant and the table that the code itself uses.
 */
#include "exporter/exporter_options.h"

#include <getopt.h>

#include "exporter/measurements.h"
#include "hlapi/kvdm/register_helper.h"

namespace kvst::exporter {

namespace {

// The values start above the range of a character, so a long-only option cannot collide with the
// 't' that -t and --targets share.
enum LongOnly { LISTEN = 1000, REGISTERS, INTERVAL, IDENTIFY_INTERVAL, WEB_CONFIG, DEBUG, HELP, VERSION };

const option LONG_OPTIONS[] = {
    {"targets", required_argument, nullptr, 't'},
    {"listen", required_argument, nullptr, LISTEN},
    {"registers", required_argument, nullptr, REGISTERS},
    {"interval", required_argument, nullptr, INTERVAL},
    {"identify-interval", required_argument, nullptr, IDENTIFY_INTERVAL},
    {"web-config", required_argument, nullptr, WEB_CONFIG},
    {"debug", no_argument, nullptr, DEBUG},
    {"help", no_argument, nullptr, HELP},
    {"version", no_argument, nullptr, VERSION},
    {nullptr, 0, nullptr, 0},
};

// A number of seconds from 0.1 to a day.
std::optional<double> seconds(const char* option, const std::string& text, std::string* fault) {
    const auto value = hlapi::RegisterHelper::parseDecimalNumber(text);
    // Both ends are allowed: 0.1 and 86400 pass, 0.05 and 86401 do not. Text that does not parse
    // ends in the same message.
    if (value && *value >= 0.1 && *value <= 86400) return value;
    if (fault) *fault = std::string(option) + " " + text + " is not a number of seconds from 0.1 to 86400";
    return std::nullopt;
}

}  // namespace

std::optional<ExporterOptions> parseExporterOptions(int argc, char** argv, std::string* fault) {
    ExporterOptions o;
    // Dereferenced without a check, so DEFAULT_LISTEN must remain an address that
    // parseListenAddress accepts.
    o.listen = *parseListenAddress(DEFAULT_LISTEN, nullptr);
    o.poll.registers = defaultRegisters();
    // Silences getopt's own messages, because the caller reports fault instead.
    opterr = 0;
    // getopt keeps its position in a global, so it is reset for a second call in the same process;
    // two threads must not parse at once.
    optind = 1;
    for (;;) {
        // The leading "+" stops the scan at the first argument that is no option instead of moving
        // it to the end: with "stray --debug" the loop ends at "stray", which the check after the
        // loop then reports.
        const int c = getopt_long(argc, argv, "+t:", LONG_OPTIONS, nullptr);
        if (c == -1) break;
        // Declared ahead of the switch because a case label may not jump over its initialisation.
        std::optional<double> s;
        switch (c) {
            case 't':
                o.targets = optarg;
                break;
            case LISTEN:
                // On success the break leaves the switch; without a value control reaches the
                // return below.
                if (auto a = parseListenAddress(optarg, fault)) {
                    o.listen = *a;
                    break;
                }
                return std::nullopt;
            case REGISTERS:
                // A repeated option replaces the earlier value and does not add to it:
                // "--registers imvoac --registers omvoac" polls omvoac alone.
                if (auto list = parseRegisterList(optarg, fault)) {
                    o.poll.registers = *list;
                    break;
                }
                return std::nullopt;
            case INTERVAL:
                // Assigns and tests in one step; the test asks whether there is a value, not
                // whether the number is nonzero.
                if (!(s = seconds("--interval", optarg, fault))) return std::nullopt;
                o.poll.interval = *s;
                break;
            case IDENTIFY_INTERVAL:
                if (!(s = seconds("--identify-interval", optarg, fault))) return std::nullopt;
                o.poll.identifyInterval = *s;
                break;
            case WEB_CONFIG:
                o.webConfig = optarg;
                break;
            case DEBUG:
                o.debug = true;
                break;
            case HELP:
                // Only sets a flag and parsing goes on, so a bad option after --help is still a
                // fault.
                o.help = true;
                break;
            case VERSION:
                o.version = true;
                break;
            default: {
                // getopt_long has normally moved optind past the argument at fault: for "--bogus"
                // as the first argument optind is 2, and argv[1] is named. The range test keeps
                // the index inside argv.
                const std::string given = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
                if (fault)
                    *fault = given + " is not an option of kvst-exporter, or lacks its argument (see --help)";
                return std::nullopt;
            }
        }
    }
    if (optind < argc) {
        if (fault) *fault = std::string(argv[optind]) + " is not an option of kvst-exporter (see --help)";
        return std::nullopt;
    }
    // Help and version need no targets file, so they are exempt from this check.
    if (!o.help && !o.version && o.targets.empty()) {
        if (fault) *fault = "no targets file given (-t FILE)";
        return std::nullopt;
    }
    return o;
}

std::string exporterUsage() {
    std::string registers;
    // Lists every row of the table, not just the registers polled by default.
    for (const auto& m : measurements())
        registers += "  " + std::string(m.mnemonic) + "  " + std::string(m.metric) + "\n";
    return "Usage: kvst-exporter -t TARGETS [--listen ADDRESS:PORT] [--registers LIST] [--interval SECONDS]\n"
           "                    [--identify-interval SECONDS] [--web-config FILE] [--debug]\n"
           "  or:  kvst-exporter --help | --version\n"
           "\n"
           "Serves the measurements of every Varmolen unit behind the targets to Prometheus.\n"
           "Identifies the units once at start, then polls them in the background every interval;\n"
           "GET /metrics answers from the last complete poll at once.\n"
           "\n"
           "  -t, --targets FILE         the targets file (JSON, as kvst-cli reads it; addresses and\n"
           "                             address#unit keys, no ranges)\n"
           "  --listen ADDRESS:PORT      where to serve (default " +
           std::string(DEFAULT_LISTEN) +
           "; \":PORT\" for every address)\n"
           "  --registers LIST           the measurements to poll, mnemonics separated by \",\"\n"
           "                             (default: the input and outlet measurements, energy counters\n"
           "                             and outlet states)\n"
           "  --interval SECONDS         seconds between polls (default 30)\n"
           "  --identify-interval SECONDS  seconds between identifications of every target\n"
           "                             (default 600); a target whose unit stops answering is\n"
           "                             identified again after that poll\n"
           "  --web-config FILE          TLS certificate and key, basic-auth users with bcrypt hashes\n"
           "                             (the web configuration file of Prometheus's exporters)\n"
           "  --debug                    log the library's debug lines too\n"
           "  --help                     this text\n"
           "  --version                  the program's version\n"
           "\n"
           "Exit status: 0 stopped by SIGINT or SIGTERM; 1 the address cannot be bound; 2 bad input\n\n"
           "Secrets come from the targets file or the environment, never from arguments:\n"
           "  KVST_IPAPI_KEY             IPAPI key for targets that name none\n"
           "  KVST_WEBAPI_PASS           WEBAPI password for targets that name none\n"
           "\n"
           "Registers and the metrics they become:\n" +
           registers;
}

}  // namespace kvst::exporter
