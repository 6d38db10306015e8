// kvst-cli: reads or writes registers of every unit behind a set of targets (see --help).
#include "cli/command_line.h"

int main(int argc, char** argv) {
    return kvst::cli::commandLine(argc, argv);
}
