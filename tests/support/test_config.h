#pragma once
// A directory of the running test under the build tree, and the library's own settings store
// in it, for tests that need a ConfigProvider holding given values.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "hlapi/hlapi_config.h"

namespace kvst::testing {

// build/test-config/<suite>.<test><tag>, emptied and created.
inline std::filesystem::path testDirectory(const std::string& tag = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto dir = std::filesystem::path(KVST_BINARY_DIR) / "test-config" /
                     (std::string(info->test_suite_name()) + "." + info->name() + tag);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// An HLAPI store in the test's directory holding the given values.
inline std::unique_ptr<hlapi::HLAPI> testSettings(const hlapi::Value& values, const std::string& tag = "") {
    auto store = std::make_unique<hlapi::HLAPI>(testDirectory(tag).string());
    store->writeConfig(values);
    return store;
}

}  // namespace kvst::testing
