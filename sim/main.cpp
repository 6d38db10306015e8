// kvst-sim: serves the masters of a scenario file until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>

#include "hlapi/log.h"
#include "sim/log_sink.h"
#include "sim/simulator.h"
#include "version/version.h"

namespace {

// Also printed in front of HELP, whose first line continues it with "or:".
constexpr const char* USAGE = "Usage: kvst-sim --scenario FILE [--debug]\n";

constexpr const char* HELP = R"(  or:  kvst-sim --help | --version

Serves the master units of a scenario file, with their databus rings and gateways, on loopback
addresses (127.0.0.x, ::1), speaking IPAPI and WEBAPI as real units do, until SIGINT or SIGTERM;
then it logs how many IPAPI messages and WEBAPI requests it served. It stands in for real
devices in tests, benchmarks and demonstrations: point kvst-cli or kvst at its addresses.

  --scenario FILE    the site to serve: a JSON object with one member "masters", an array of
                     master units (address, IPAPI port and key, WEBAPI port, accounts, the ring's
                     units with their registers, fault switches)
  --debug            also log every frame and HTTP request served
  --help             print this text and stop
  --version          print the program's version and stop

Every line it logs goes to standard error, one whole line per event.

Exit status: 0 stopped by SIGINT or SIGTERM (or --help, --version); 1 the scenario could not be
read or an address could not be bound; 2 invalid arguments.
)";

// Goes to standard error, as it accompanies a wrong call; --help prints to standard output.
void usage() {
    std::cerr << USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario;
    bool debug = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Without a following value the test fails and "--scenario" ends up in the last branch as
        // an unknown argument, with status 2.
        if (arg == "--scenario" && i + 1 < argc) {
            scenario = argv[++i];
        } else if (arg == "--debug") {
            // Arguments are handled in order, so --help or --version ends the program before
            // anything after it is looked at.
            debug = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << USAGE << HELP;
            return 0;
        } else if (arg == "--version") {
            std::cout << "kvst-sim " << kvst::versionText() << "\n";
            return 0;
        } else {
            std::cerr << "kvst-sim: unknown argument \"" << arg << "\"\n";
            usage();
            return 2;
        }
    }
    if (scenario.empty()) {
        usage();
        return 2;
    }
    // Block the stop signals in every thread; the main thread waits for them below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit the mask of the thread that creates them, so this must come before the
    // simulator starts any. A signal that arrives during the start stays pending until sigwait()
    // takes it, instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto& log = hlapi::logger();
    log.setLevel(debug ? hlapi::LogLevel::Debug : hlapi::LogLevel::Info);
    // Server threads log at once: each line leaves whole.
    auto sink = std::make_shared<kvst::sim::LogLineSink>(STDERR_FILENO);
    // The lambda holds a share of the sink, which therefore lives as long as the logger keeps the
    // lambda.
    log.addSink([sink](hlapi::LogLevel level, const std::string& message) { sink->write(level, message); });
    std::unique_ptr<kvst::sim::Simulator> sim;
    // Covers both reading the scenario and binding the addresses; either failure ends with status
    // 1.
    try {
        sim = kvst::sim::Simulator::fromFile(scenario);
        // Set before start(), because server threads hand over frames from the first request on.
        for (size_t i = 0; i < sim->masterCount(); ++i) sim->master(i).setRecording(false);
        sim->start();
    } catch (const std::exception& e) {
        std::cerr << "kvst-sim: " << e.what() << "\n";
        return 1;
    }
    // Logged after start(), when the listeners are bound and their ports are known.
    for (size_t i = 0; i < sim->masterCount(); ++i) {
        const auto& m = sim->master(i);
        std::string line = "master " + m.scenario().name + " at " + m.address();
        if (m.hasIpapi()) line += ", IPAPI port " + std::to_string(m.ipapiPort());
        if (m.hasWebapi()) line += ", WEBAPI " + m.webapiBaseUrl();
        line += ", " + std::to_string(m.unitCount()) + " unit(s)" + (m.gateway() ? " behind a gateway" : "");
        log.info(line);
    }
    int signal = 0;
    // Blocks the main thread while the server threads work, and returns with the signal that
    // arrived.
    sigwait(&stopSignals, &signal);
    log.info(std::string("kvst-sim: stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // Stopped before the counters are read, so that the totals include the last exchanges.
    sim->stop();
    // What the benchmarks count exchanges by.
    size_t ipapi = 0, webapi = 0;
    // Adds up the counts of all masters, IPAPI and WEBAPI apart.
    for (size_t i = 0; i < sim->masterCount(); ++i) {
        ipapi += sim->master(i).exchanges().ipapi;
        webapi += sim->master(i).exchanges().webapi;
    }
    log.info("kvst-sim: served " + std::to_string(ipapi) + " IPAPI messages and " + std::to_string(webapi) +
             " WEBAPI requests for " + std::to_string(sim->masterCount()) + " masters");
    return 0;
}
