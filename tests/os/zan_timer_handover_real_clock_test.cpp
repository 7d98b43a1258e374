// SPDX-License-Identifier: Apache-2.0
// Tearing a record down: ZANUntimeoutAndWait of a timer whose handler is
// running on another processor returns only after the handler returned,
// and the blocks are freed once.
#include <atomic>
#include <thread>

#include "real_kernel_test.h"
#include "zan.h"

namespace {

using zantest::Eventually;
using zantest::Gate;
using ZanTimerHandoverRealClockTest = zantest::RealKernelTest;

Gate *gate;
std::atomic<ZAN_TIMER> slot;

// Runs until the gate opens, then finds its slot emptied by the canceller.
void StoppedWhileRunning(PVOID, ZAN_TIMER expired)
{
    gate->Hold();
    if (slot.load() != expired) ZANTimerDisowned(expired);
}

TEST_F(ZanTimerHandoverRealClockTest, WaitingCancelReturnsOnlyAfterTheRunningHandler)
{
    Gate g;
    gate = &g;
    lacpPort port{};
    ZAN_TIMER timer = ZANTimeout(StoppedWhileRunning, &port, 0, TIMER_KIND_OTHER);
    ASSERT_NE(timer, nullptr);
    slot = timer;
    ASSERT_TRUE(Eventually([&] { return g.entered.load(); }));

    slot = nullptr;  // the owner takes it out of its slot, then cancels
    std::atomic<bool> returned{false};
    std::atomic<bool> handler_had_returned{false};
    std::thread canceller([&] {
        ZANUntimeoutAndWait(timer, &port);
        handler_had_returned = g.returned.load();
        returned = true;
    });
    zantest::GiveItTime();
    EXPECT_FALSE(returned) << "returned while the handler was still running";
    g.released = true;
    canceller.join();
    EXPECT_TRUE(handler_had_returned);

    ntsim::WaitIdle();
    EXPECT_EQ(ExtraBlocks(), 0u);
    EXPECT_EQ(Frees(), 3u) << "freed exactly once";
}

}  // namespace
