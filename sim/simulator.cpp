#include "sim/simulator.h"

#include <signal.h>

#include <stdexcept>

namespace kvst::sim {

Simulator::Simulator(const hlapi::Value& scenario) : Simulator(parseScenario(scenario)) {}

Simulator::Simulator(const Scenario& scenario) {
    for (size_t i = 0; i < scenario.masters.size(); ++i) {
        try {
            masters_.push_back(std::make_unique<Master>(scenario.masters[i], i));
        } catch (const ScenarioError& e) {
            throw ScenarioError(scenario.source + ": " + e.what());
        }
    }
}

std::unique_ptr<Simulator> Simulator::fromFile(const std::filesystem::path& path) {
    return std::make_unique<Simulator>(loadScenarioFile(path));
}

Simulator::~Simulator() {
    stop();
}

void Simulator::start() {
    if (running_) return;
    // A client that goes away while TLS writes to it would otherwise end the whole process
    // (OpenSSL writes to the socket without MSG_NOSIGNAL). Only the default action is replaced.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);
    try {
        for (auto& m : masters_) m->start();
    } catch (...) {
        for (auto& m : masters_) m->stop();
        throw;
    }
    running_ = true;
}

void Simulator::stop() {
    for (auto& m : masters_) m->stop();
    running_ = false;
}

Master& Simulator::master(std::string_view address) const {
    for (const auto& m : masters_)
        if (m->address() == address) return *m;
    throw std::out_of_range("the simulator has no master at " + std::string(address));
}

}  // namespace kvst::sim
