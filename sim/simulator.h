#pragma once
// kvst-sim in-process: a whole site of simulated master units on loopback addresses, built from a
// JSON scenario (see sim/README.md). Tests construct it, call start(), talk to the bound ports
// over real sockets, inspect and change unit state, switch faults on and off, and stop it. The
// simulator makes and owns each master's IPAPI and WEBAPI listeners; a master holds the state
// they serve and the ports they bound.
//
//   kvst::sim::Simulator sim(scenarioJson);
//   sim.start();
//   auto& m = sim.master("127.0.0.11");
//   uint16_t port = m.ipapiPort();                    // the bound port (ephemeral when 0 was asked)
//   m.unit(0).value("idfwvs");                        // 262
//   m.unitForAddress(3)->setValue("stdvnm", "rack");  // state seen by IPAPI and WEBAPI alike
//   kvst::sim::Faults f = m.faults(); f.ipapi.nakEverything = true; m.setFaults(f);
//   m.receivedFrames();                               // what the client sent, frame by frame
//   sim.stop();
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hlapi/value.h"
#include "sim/faults.h"
#include "sim/master.h"
#include "sim/scenario.h"
#include "sim/unit_state.h"

namespace kvst::sim {

class IpapiServer;
class WebapiServer;

class Simulator {
public:
    // Throws ScenarioError naming the field at fault.
    explicit Simulator(const hlapi::Value& scenario);
    explicit Simulator(const Scenario& scenario);
    static std::unique_ptr<Simulator> fromFile(const std::filesystem::path& path);
    ~Simulator();  // stops
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds every master's IPAPI and WEBAPI ports and starts serving. Throws std::runtime_error
    // naming the address and port when a bind fails (nothing stays bound then). Sets SIGPIPE to
    // be ignored when it still has its default action.
    void start();
    // Closes every listener and connection and joins every thread. Idempotent.
    void stop();
    bool running() const { return running_; }
    // Closes the listeners and connections of that master only, as if it left the network; the
    // others go on serving. It stays away until stop() and start().
    void stopMaster(Master& master);

    size_t masterCount() const { return masters_.size(); }
    Master& master(size_t index) const { return *masters_.at(index); }
    // The first master with that address text; throws std::out_of_range naming it.
    Master& master(std::string_view address) const;

private:
    // The listeners of one master; none while the simulator is stopped.
    struct Servers {
        std::unique_ptr<IpapiServer> ipapi;
        std::unique_ptr<WebapiServer> webapi;
    };
    static Servers serve(Master& master);
    void stopServing(size_t index);
    void stopServing();

    std::vector<std::unique_ptr<Master>> masters_;
    std::vector<Servers> servers_;  // by master index
    bool running_ = false;
};

}  // namespace kvst::sim
