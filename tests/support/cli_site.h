#pragma once
// The fixture of the tests that run the built kvst-cli against an in-process kvst-sim: a
// directory per test (the program's working directory, its hlapi_config.json there), the
// simulated site, files written for the program, and the runs themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hlapi/value.h"
#include "sim/simulator.h"
#include "tests/support/cli_process.h"
#include "tests/support/sim_scenario.h"

namespace kvst::testing {

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class CliSite : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::path(KVST_BINARY_DIR) / "test-cli" /
              (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void startSite(hlapi::Value masters) {
        sim = std::make_unique<kvst::sim::Simulator>(hlapi::Value{{"masters", std::move(masters)}});
        sim->start();
    }
    // The program's settings (hlapi_config.json in its working directory).
    void writeConfig(const hlapi::Value& config) const {
        std::ofstream(dir / "hlapi_config.json") << config.dump();
    }
    std::string writeFile(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }
    std::string targets(const hlapi::Value& map) const { return writeFile("targets.json", map.dump()); }

    // Runs kvst-cli in the test directory with the environment given (beside the inherited one).
    CliOutcome run(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {},
                   bool terminal = false) const {
        return runCli({dir, args, env, terminal});
    }
    // Connection parameters of a master: IPAPI under key, and WEBAPI as "admin" when it has it.
    hlapi::Value masterParams(size_t i, const std::string& key, const std::string& password) const {
        return scenario::params(sim->master(i), key, "admin", password);
    }
    // Frames and WEBAPI requests every master received.
    size_t traffic() const {
        size_t n = 0;
        for (size_t i = 0; i < sim->masterCount(); ++i)
            n += sim->master(i).receivedFrames().size() + sim->master(i).receivedWebRequests().size();
        return n;
    }

    std::filesystem::path dir;
    std::unique_ptr<kvst::sim::Simulator> sim;
};

}  // namespace kvst::testing
