// SPDX-License-Identifier: Apache-2.0
// service_fixture.h - a tarnd of its own for each test, on a fresh system
// root, stopped with SIGTERM at the end: every test also checks that the
// service then exits 0 with nothing left at unload.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_runner.h"
#include "tarnd_start.h"
#include "text_files.h"

namespace servicetest {

inline constexpr const char *kTarnd = TARND_PATH;
inline constexpr const char *kTarnctl = TARNCTL_PATH;

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts tarnd --root ROOT --log ROOT/debug.log plus `args` and waits
    // (bounded) until it has written its pid file.
    void StartService(const std::vector<std::string> &args);
    // SIGTERM and the exit code (-1: did not exit in time).
    int StopService();

    // tarnctl --root ROOT plus `args`.
    RunResult Ctl(const std::vector<std::string> &args);
    // tarnctl ports --json, parsed; fails the test when tarnctl does.
    nlohmann::json Ports();
    nlohmann::json Port(int number);
    // Polls Port(number) until `predicate` holds or `deadline` passes.
    bool WaitForPort(int number, const std::function<bool(const nlohmann::json &)> &predicate,
                     std::chrono::seconds deadline);

    void WriteConfigFile(const std::string &text);
    std::string DebugLog() const;            // ROOT/debug.log
    std::string ServiceOutput() const;       // what tarnd itself printed
    size_t CountInDebugLog(const std::string &text) const;

    std::string root_;
    BackgroundProcess tarnd_;
};

using testkit::ReadFile;

}  // namespace servicetest
