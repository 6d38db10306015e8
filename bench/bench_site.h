#pragma once
// A simulated site for the benchmarks: kvst-sim in this process, N masters on NETWORK.10
// onwards (IPAPI port 7783, no WEBAPI), each heading a ring of M mPDUs, and the library
// configuration pointing at it. Identification is done once (ring scans on a scaled clock: the
// scan time-out is a fixed wait, not work); resetCaches() puts every register cache back to
// what identification left, so that the next read goes to the units. Header-only.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hlapi/clock.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/device_manager.h"
#include "hlapi/devices/abstract_device.h"
#include "hlapi/hlapi_config.h"
#include "sim/simulator.h"
#include "tests/support/sim_scenario.h"

namespace kvst::bench {

class BenchSite {
public:
    static constexpr int FIRST_HOST = 10;
    static constexpr uint16_t PORT = hlapi::IPAPIProtocol::DEFAULT_PORT;

    static std::string masterAddress(const std::string& network, int index) {
        return network + "." + std::to_string(FIRST_HOST + index);
    }

    // ring: registers every unit gets beside the simulator's own (measurements, names).
    BenchSite(std::string network, std::string key, int masters, int units,
              const hlapi::Value& registers = hlapi::Value::object())
        : network_(std::move(network)), key_(std::move(key)), masters_(masters), units_(units) {
        if (masters < 1 || FIRST_HOST + masters > 255) throw std::invalid_argument("1 to 245 masters");
        namespace scenario = kvst::testing::scenario;
        hlapi::Value ring = hlapi::Value::array({scenario::unit("mpdu", 1, "", registers)});
        if (units > 1) {
            ring.push_back(scenario::unit("mpdu", 2, "", registers));
            ring.back()["count"] = units - 1;
        }
        const hlapi::Value master = scenario::Master(masterAddress(network_, 0), ring)
                                        .ipapi(key_, PORT)
                                        .with("name", "bench")
                                        .with("count", masters);
        sim_ =
            std::make_unique<kvst::sim::Simulator>(hlapi::Value{{"masters", hlapi::Value::array({master})}});
        sim_->start();
        // A long run must not keep every request it served.
        for (size_t i = 0; i < sim_->masterCount(); ++i) sim_->master(i).setRecording(false);
        dir_ = std::filesystem::temp_directory_path() /
               ("kvst-bench-" + network_ + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        config_ = std::make_unique<hlapi::HLAPI>(dir_.string());
        config_->writeConfig({{"ipapi_port", PORT}});
    }
    ~BenchSite() {
        manager_.reset();
        sim_->stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    int masters() const { return masters_; }
    int units() const { return units_; }
    hlapi::HLAPI& config() { return *config_; }
    kvst::sim::Simulator& sim() { return *sim_; }

    // address -> connection parameters of every master.
    hlapi::Value targets() const {
        hlapi::Value targets = hlapi::Value::object();
        for (int i = 0; i < masters_; ++i)
            targets[masterAddress(network_, i)] =
                kvst::testing::scenario::params(sim_->master(i), key_, "", "");
        return targets;
    }

    // The devices of every ring, identified once.
    const std::vector<hlapi::DevicePtr>& devices() {
        if (manager_) return devices_;
        manager_ = std::make_unique<hlapi::DeviceManager>(*config_);
        {
            hlapi::ScopedClockScale fast(0.01);
            manager_->loadInterfaces(targets());
        }
        devices_ = manager_->devices();
        for (const auto& device : devices_) identified_.push_back(device->data());
        return devices_;
    }

    // Every cache back to what identification left, so that the next read goes to the units.
    void resetCaches() {
        for (size_t i = 0; i < devices_.size(); ++i) devices_[i]->setData(identified_[i]);
    }

private:
    std::string network_;
    std::string key_;
    int masters_;
    int units_;
    std::unique_ptr<kvst::sim::Simulator> sim_;
    std::filesystem::path dir_;
    std::unique_ptr<hlapi::HLAPI> config_;
    std::unique_ptr<hlapi::DeviceManager> manager_;
    std::vector<hlapi::DevicePtr> devices_;
    std::vector<hlapi::Value> identified_;
};

}  // namespace kvst::bench
