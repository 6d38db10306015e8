// kvst-cli: reads, writes, restarts, locates, updates and renumbers every unit behind a set of
// targets, or discovers the devices of an address range (see --help).
#include "cli/command_line.h"

int main(int argc, char** argv) {
    return kvst::cli::commandLine(argc, argv);
}
