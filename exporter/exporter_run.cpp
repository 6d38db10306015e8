/*
 * Runs the exporter from its arguments to its stop signal. Options, targets and web configuration
 * are checked first, and a fault in them returns before a thread is started here. Then the server
 * is bound and serves in its own thread, the poller is started, and the main thread waits for a
 * signal. The two halves meet in poller.snapshot(), which the server gets as a callback.
 */
#include "exporter/exporter_run.h"

#include <signal.h>

#include <iostream>
#include <stdexcept>
#include <thread>

#include "exporter/exporter_log.h"
#include "exporter/exporter_options.h"
#include "exporter/metrics_server.h"
#include "exporter/poller.h"
#include "exporter/web_config.h"
#include "hlapi/connection_defaults.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/targets_file.h"
#include "version/version.h"

namespace kvst::exporter {

namespace {

// Writes to standard error directly, since the options, targets and web configuration are checked
// before the ExporterLog exists.
int refuse(const std::string& fault) {
    std::cerr << "kvst-exporter: " << fault << "\n";
    return EXIT_BAD_INPUT;
}

// The targets with the environment's secrets applied; no value after telling why.
std::optional<hlapi::Helper::Targets> readTargets(const std::string& path, std::string& fault) {
    const auto file = hlapi::loadTargets(path);
    if (!file.targets) {
        fault = file.fault;
        return std::nullopt;
    }
    for (const auto& [key, params] : *file.targets)
        if (hlapi::isWildcardKey(key)) {
            fault = path + ": target \"" + key +
                    "\" is a range; kvst-exporter polls addresses (kvst-cli --discover RANGE lists them)";
            return std::nullopt;
        }
    auto targets = hlapi::Helper::organizeInterfaces(*file.targets);
    const auto defaults = hlapi::environmentDefaults(&fault);
    if (!defaults) return std::nullopt;
    hlapi::applyDefaults(targets, *defaults);
    // Checked after the defaults are applied, so a target is refused only for what neither its own
    // entry nor the environment supplies.
    if (auto missing = hlapi::missingParameters(targets); !missing.empty()) {
        fault = path + ": " + missing;
        return std::nullopt;
    }
    return targets;
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

int runExporter(int argc, char** argv) {
    // Blocked before any thread starts, so that every thread inherits the mask and the signals
    // reach the sigwait below.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string fault;
    const auto options = parseExporterOptions(argc, argv, &fault);
    if (!options) return refuse(fault);
    // Answered before the targets are read, so neither --help nor --version depends on a file.
    if (options->help) {
        std::cout << exporterUsage();
        return EXIT_OK;
    }
    if (options->version) {
        std::cout << "kvst-exporter " << kvst::versionText() << "\n";
        return EXIT_OK;
    }
    auto targets = readTargets(options->targets, fault);
    if (!targets) return refuse(fault);
    WebConfig web;
    if (!options->webConfig.empty()) {
        auto loaded = loadWebConfig(options->webConfig, &fault);
        if (!loaded) return refuse(fault);
        web = *loaded;
    }

    ExporterLog log(options->debug);
    // The library's defaults, held in memory: a service runs in a folder it may not write to
    // (DynamicUser, a read-only root), so the exporter keeps no hlapi_config.json.
    const auto config = hlapi::HLAPI::inMemory();
    Poller poller(*config, std::move(*targets), options->poll);
    std::unique_ptr<MetricsServer> server;
    try {
        // The callback refers to poller, which is declared before server and therefore destroyed
        // after it.
        server = std::make_unique<MetricsServer>(web, [&] { return poller.snapshot(); });
    } catch (const std::exception& e) {
        return refuse(options->webConfig + ": " + e.what());
    }
    // Bound before the serving thread starts, so a failure can return with no thread to join.
    if (!server->bind(options->listen, &fault)) {
        std::cerr << "kvst-exporter: " << fault << "\n";
        return EXIT_RUN_FAILED;
    }
    ListenAddress bound = options->listen;
    bound.port = server->boundPort();
    logInfo("Listening on " + std::string(web.tls() ? "https://" : "http://") + bound.text() +
            (web.users.empty() ? "" : " with basic authentication"));
    // From here on each way out must join this thread, as destroying a joinable std::thread
    // terminates the program.
    std::thread serving([&] { server->serve(); });
    poller.start();

    int received = 0;
    // Both signals are blocked, so one that arrived during the setup has stayed pending and is
    // taken here at once.
    sigwait(&signals, &received);
    logInfo(std::string("Stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
    // The server must be stopped before the join, which waits for serve to return. The poller goes
    // last, so it is not stopped while the serving thread may still ask for a snapshot.
    server->stop();
    serving.join();
    poller.stop();
    return EXIT_OK;
}

}  // namespace kvst::exporter
