#include "cli/options.h"

#include <getopt.h>

namespace kvst::cli {

namespace {

enum LongOnly {
    DEBUG = 1000,
    PRETTY,
    XLSX,
    FROM_XLSX,
    HELP,
    EXPORT_KVDM,
    REBOOT,
    LOCATE,
    FIRMWARE,
    NO_BROADCAST,
    RENUMBER,
    DISCOVER,
    YES,
    PROGRESS,
    WEBAPI_USER,
    WEBAPI_PORT,
    CONFIG,
    VERSION,
    APPLY,
};

const option LONG_OPTIONS[] = {
    {"debug", no_argument, nullptr, DEBUG},
    {"pretty", no_argument, nullptr, PRETTY},
    {"xlsx", required_argument, nullptr, XLSX},
    {"from-xlsx", required_argument, nullptr, FROM_XLSX},
    {"help", no_argument, nullptr, HELP},
    {"export-kvdm", no_argument, nullptr, EXPORT_KVDM},
    {"reboot", no_argument, nullptr, REBOOT},
    {"locate", required_argument, nullptr, LOCATE},
    {"firmware", required_argument, nullptr, FIRMWARE},
    {"no-broadcast", no_argument, nullptr, NO_BROADCAST},
    {"renumber", no_argument, nullptr, RENUMBER},
    {"discover", required_argument, nullptr, DISCOVER},
    {"yes", no_argument, nullptr, YES},
    {"progress", required_argument, nullptr, PROGRESS},
    {"webapi-user", required_argument, nullptr, WEBAPI_USER},
    {"webapi-port", required_argument, nullptr, WEBAPI_PORT},
    {"config", required_argument, nullptr, CONFIG},
    {"version", no_argument, nullptr, VERSION},
    {"apply", required_argument, nullptr, APPLY},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

std::optional<Options> parseOptions(int argc, char** argv) {
    Options o;
    opterr = 0;  // the caller reports "Invalid arguments" itself
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, "+t:r:w:s", LONG_OPTIONS, nullptr);
        if (c == -1) break;
        switch (c) {
            case 't':
                o.targets = optarg;
                break;
            case 'r':
                o.read = optarg;
                break;
            case 'w':
                o.write = optarg;
                break;
            case 's':
                o.silent = true;
                break;
            case DEBUG:
                o.debug = true;
                break;
            case PRETTY:
                o.pretty = true;
                break;
            case XLSX:
                o.xlsxOut = optarg;
                break;
            case FROM_XLSX:
                o.fromXlsx = optarg;
                break;
            case HELP:
                o.help = true;
                break;
            case EXPORT_KVDM:
                o.exportKvdm = true;
                break;
            case REBOOT:
                o.reboot = true;
                break;
            case LOCATE:
                o.locate = optarg;
                break;
            case FIRMWARE:
                o.firmware = optarg;
                break;
            case NO_BROADCAST:
                o.noBroadcast = true;
                break;
            case RENUMBER:
                o.renumber = true;
                break;
            case DISCOVER:
                o.discover = optarg;
                break;
            case YES:
                o.yes = true;
                break;
            case PROGRESS:
                o.progress = optarg;
                break;
            case WEBAPI_USER:
                o.webapiUser = optarg;
                break;
            case WEBAPI_PORT:
                o.webapiPort = optarg;
                break;
            case CONFIG:
                o.config = optarg;
                break;
            case VERSION:
                o.version = true;
                break;
            case APPLY:
                o.apply = optarg;
                break;
            default:
                return std::nullopt;
        }
    }
    if (optind != argc) return std::nullopt;
    if (o.debug) o.silent = false;
    return o;
}

const char* usageText() {
    return R"(Usage: kvst-cli -t TARGETS OPERATION [options]
  or:  kvst-cli --discover RANGE [-t TARGETS] [options]
  or:  kvst-cli --export-kvdm
  or:  kvst-cli --help | --version

Finds every unit behind the targets, then runs one operation on all of them, and prints one
JSON document on standard output. Progress and information lines go to standard error.

  -t FILE            targets file: a JSON object, target key -> connection parameters
                     {"webapi_user", "webapi_pass", "webapi_port", "ipapi_key", "dontUse"}.
                     A key is an address (10.1.2.3), an address and unit (10.1.2.3#4), or an
                     IPv4 range with "*" as its last number (10.1.2.*), which is scanned first.

Operations (exactly one):
  -r LIST            read the mnemonics of LIST, separated by "," (idfwvs,stdvnm)
  -w LIST            write mnemonic=value pairs separated by "," to every unit (stdvnm=Rack 1)
  --from-xlsx FILE   write the values of a workbook (as --xlsx writes it, then edited);
                     refused values are listed under "not_writable" in the document
  --reboot           restart every identified unit, ring by ring with the master last, then
                     connect again
  --locate on|off    make every unit flash its display backlight (stblsu), or stop it
  --firmware latest|FILE
                     update the firmware: to the newest packaged image of each unit's
                     generation, or to the image FILE (refused unless its bytes match the
                     checksum and CRC of its name); units already at that version are left
                     out. A ring is updated by one broadcast through its master; every unit
                     is asked for its version after the restart
  --no-broadcast     with --firmware: hybrid units are updated one by one instead
  --renumber         give the units listed in "renumber_devices" new addresses above the
                     highest address of their ring
  --apply FILE       bring every unit to the desired state of FILE (configuration as code):
                     a JSON object of selector -> {mnemonic: wanted value}, or a workbook
                     as --xlsx writes it (each row's filled cells are wanted). Selectors:
                     a uid (10.1.2.3#2), "serial:SERIAL", "hwid:a-b-c", "type:mpdu" and
                     "*" (every unit but gateways); the more specific wins. Values as -w
                     takes them, a list for a repeated register or {"3": value} for some
                     of its channels, {"write_only": value} for a register that cannot be
                     read. Without --yes the plan is printed: what differs (secrets as
                     "***"), what holds already, what is refused and why; with --yes
                     exactly what differs is written and read back; idaddr moves through
                     the renumbering
  --discover RANGE   probe RANGE on both protocols and print the addresses that answered as
                     a targets file without secrets (for -t). RANGE: an address, a list
                     separated by ",", a CIDR subnet (10.1.2.0/24, at least /16) or a "*"
                     range (10.1.2.*). The connection parameters come from the entry of -t
                     for RANGE (or its only entry), then from the options below

--reboot, --locate, --firmware, --renumber and --apply change devices: without --yes they change
nothing and print the plan instead (the document's "status" is "plan").

  --yes              carry out the operation
  --xlsx FILE        with -r: also write the result as a workbook
  --webapi-user USER, --webapi-port PORT
                     for targets that name none (and for --discover)
  -s                 silent: no progress or information lines
  --debug            turns silent off and shows the library's debug lines
  --progress MODE    auto (the default): one line redrawn in place when standard error is a
                     terminal, else plain lines; lines: plain lines; json: every line on
                     standard error is one JSON object (progress, transfer status, message)
  --pretty           indent the document by 4 spaces
  --config FILE      read the library's settings (time-outs, ports, thread limit) from FILE
  --export-kvdm      print the register table as CSV and stop
  --help             print this text and stop
  --version          print the program's version and stop

Environment: KVST_IPAPI_KEY and KVST_WEBAPI_PASS give the IPAPI key and the WEBAPI password
to targets that name none (secrets are kept out of arguments, which every user of the machine
can see). Ctrl-C, SIGTERM and SIGHUP stop the running operation cleanly (a firmware update
aborts every transfer before any unit restarts onto a partial image, a renumbering stops
before the next unit); a second one ends the program at once.

The library's settings come from the first of: the file given with --config; hlapi_config.json
in the working directory, when there is one; $XDG_CONFIG_HOME/kvst/hlapi_config.json (by default
~/.config/kvst/hlapi_config.json), when there is one. With none of them the built-in defaults
apply and no file is written. A file that is read gains the settings it lacks, with their
defaults. With --debug a line names the file that was read.

The document ends with "unknown_devices" (units that could not be identified),
"renumber_devices" (units that must be renumbered) and "unreachable" (targets and scanned
ranges where no protocol answered, each with the reason).

Exit status: 0 the document's "status" is "ok" or "plan"; 1 it is "fail" (or the workbook
could not be written); 2 invalid arguments or input, nothing was sent to any device;
3 "ok" but partial: a target unreachable, a write status not true, a transfer or a
renumbering that did not succeed, a unit that cannot take its firmware image, a ring that
did not come back, or with --apply a unit that is not in the desired state afterwards (or,
for the plan, one that applying cannot bring there: a refused or unreadable value, a
selector of one unit that matched none); 4 with --apply and without --yes: changes
pending, the plan writes something (0 there means every unit is in the desired state);
130 interrupted (Ctrl-C, SIGTERM or SIGHUP), the operation was stopped.
)";
}

}  // namespace kvst::cli
