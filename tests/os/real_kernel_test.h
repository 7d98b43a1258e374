// SPDX-License-Identifier: Apache-2.0
// A fixture on the stand-in's real clock: worker threads play the
// processors, so a handler can run while the test thread calls in.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ntstandin_host.h"

namespace zantest {

class RealKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ntsim::BootOptions options;
        options.clock = ntsim::ClockMode::Real;
        options.processors = 2;
        ntsim::Boot(options);
        baseline_ = ntsim::Stats();
    }
    void TearDown() override { ntsim::Shutdown(); }

    uint64_t ExtraBlocks() const { return ntsim::Stats().outstanding - baseline_.outstanding; }
    uint64_t Frees() const { return ntsim::Stats().frees - baseline_.frees; }

    ntsim::PoolStats baseline_;
};

// Waits for a condition that a correct driver reaches promptly; the bound
// only keeps a broken one from hanging the run.
template <typename Condition>
bool Eventually(Condition condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A handler or sink that holds its processor until the test lets it go.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
    std::atomic<bool> returned{false};

    void Hold()
    {
        entered = true;
        while (!released) std::this_thread::yield();
        returned = true;
    }
};

// Long enough for a canceller that does not wait to have returned; a
// correct one cannot return before the gate opens whatever the delay.
inline void GiveItTime() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace zantest
