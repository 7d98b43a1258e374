// SPDX-License-Identifier: Apache-2.0
// testkit.h - fixtures every driver test shares.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntstandin_host.h"

namespace testkit {

// Boots the stand-in kernel on the virtual clock for one test (each test
// runs in a process of its own) and shuts it down afterwards.
class VirtualKernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Options used by SetUp; a test may change them in its constructor.
    ntsim::BootOptions boot_;
};

// Lines of the debug capture that contain `text`.
std::vector<std::string> DebugLinesWith(const std::string &text);

// How often `text` occurs in the debug output.
size_t CountInDebugText(const std::string &text);

}  // namespace testkit
