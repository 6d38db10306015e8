#include "cli/options.h"

#include <getopt.h>

namespace kvst::cli {

namespace {

enum LongOnly { DEBUG = 1000, PRETTY, XLSX, FROM_XLSX, HELP, EXPORT_KVDM };

const option LONG_OPTIONS[] = {
    {"debug", no_argument, nullptr, DEBUG},
    {"pretty", no_argument, nullptr, PRETTY},
    {"xlsx", required_argument, nullptr, XLSX},
    {"from-xlsx", required_argument, nullptr, FROM_XLSX},
    {"help", no_argument, nullptr, HELP},
    {"export-kvdm", no_argument, nullptr, EXPORT_KVDM},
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
            default:
                return std::nullopt;
        }
    }
    if (optind != argc) return std::nullopt;
    if (o.debug) o.silent = false;
    return o;
}

const char* usageText() {
    return R"(Usage: kvst-cli -t TARGETS (-r LIST | -w LIST | --from-xlsx FILE) [options]
       kvst-cli --export-kvdm
       kvst-cli --help

Finds every unit behind the targets, then reads registers from all of them or writes
values to all of them, and prints one JSON document on standard output. Progress and
information lines go to standard error.

  -t FILE            targets file: a JSON object, target key -> connection parameters
                     {"webapi_user", "webapi_pass", "webapi_port", "ipapi_key", "dontUse"}.
                     A key is an address (10.1.2.3), an address and unit (10.1.2.3#4), or an
                     IPv4 range with "*" as its last number (10.1.2.*), which is scanned first.
  -r LIST            read the mnemonics of LIST, separated by "," (idfwvs,stdvnm)
  -w LIST            write mnemonic=value pairs separated by "," to every unit (stdvnm=Rack 1)
  --xlsx FILE        with -r: also write the result as a workbook
  --from-xlsx FILE   write the values of a workbook (as --xlsx writes it, then edited);
                     refused values are listed under "not_writable" in the document
  -s                 silent: no progress or information lines
  --debug            turns silent off and shows the library's debug lines
  --pretty           indent the document by 4 spaces
  --export-kvdm      print the register table as CSV and stop
  --help             print this text and stop

The library's settings are read from hlapi_config.json in the working directory
(created with defaults when missing).

Exit status: 0 the document's "status" is "ok"; 1 it is "fail" (or the workbook could
not be written); 2 invalid arguments or input, nothing was sent to any device.
)";
}

}  // namespace kvst::cli
