// kvst-exporter: the measurements of every unit behind a targets file, for Prometheus (see --help).
#include "exporter/exporter_run.h"

int main(int argc, char** argv) {
    return kvst::exporter::runExporter(argc, argv);
}
