#include "sim/simulator.h"

#include <signal.h>

#include <stdexcept>

#include "sim/ipapi_server.h"
#include "sim/webapi_server.h"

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
        for (auto& m : masters_) servers_.push_back(serve(*m));
    } catch (...) {
        stopServing();
        throw;
    }
    running_ = true;
}

void Simulator::stop() {
    stopServing();
    running_ = false;
}

// A master whose WEBAPI port cannot be bound keeps no IPAPI listener either: the servers made
// so far are destroyed on the way out, which stops them.
Simulator::Servers Simulator::serve(Master& master) {
    Servers servers;
    const MasterSpec& scenario = master.scenario();
    uint16_t ipapiPort = 0, webapiPort = 0;
    if (scenario.ipapiPort) {
        servers.ipapi = std::make_unique<IpapiServer>(master);
        ipapiPort = servers.ipapi->start(*scenario.ipapiPort);
    }
    if (scenario.webapiPort) {
        servers.webapi = std::make_unique<WebapiServer>(master);
        webapiPort = servers.webapi->start(*scenario.webapiPort);
    }
    master.setServed(ipapiPort, webapiPort, servers.webapi ? servers.webapi->certificatePem() : "");
    return servers;
}

void Simulator::stopMaster(Master& master) {
    for (size_t i = 0; i < servers_.size(); ++i)
        if (masters_[i].get() == &master) stopServing(i);
}

void Simulator::stopServing(size_t index) {
    Servers& servers = servers_[index];
    if (servers.ipapi) servers.ipapi->stop();
    if (servers.webapi) servers.webapi->stop();
    masters_[index]->setServed(0, 0, "");
    servers = Servers{};
}

void Simulator::stopServing() {
    for (size_t i = 0; i < servers_.size(); ++i) stopServing(i);
    servers_.clear();
}

Master& Simulator::master(std::string_view address) const {
    for (const auto& m : masters_)
        if (m->address() == address) return *m;
    throw std::out_of_range("the simulator has no master at " + std::string(address));
}

}  // namespace kvst::sim
