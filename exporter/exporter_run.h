#pragma once
// The whole run of kvst-exporter: options, targets file and web configuration checked, the
// port bound, then the poller and the server until SIGINT or SIGTERM. Every fault of the input
// ends the run with a message naming it and a non-zero status before anything listens.
namespace kvst::exporter {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_RUN_FAILED = 1;  // the port could not be bound, or serving failed
inline constexpr int EXIT_BAD_INPUT = 2;   // options, targets file, web configuration

int runExporter(int argc, char** argv);

}  // namespace kvst::exporter
