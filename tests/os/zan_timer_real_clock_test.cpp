// SPDX-License-Identifier: Apache-2.0
// Cancelling timers whose handler is running on another processor.
#include <atomic>
#include <thread>

#include "real_kernel_test.h"
#include "zan.h"

namespace {

using zantest::Eventually;
using zantest::Gate;
using ZanTimerRealClockTest = zantest::RealKernelTest;

Gate *gate;

void HoldingHandler(PVOID, ZAN_TIMER) { gate->Hold(); }

struct CancelResult {
    std::atomic<bool> returned{false};
    std::atomic<bool> handler_had_returned{false};
};

// Cancels in a thread of its own, as a configuration request would.
std::thread CancelInThread(ZAN_TIMER timer, PVOID object, CancelResult &result)
{
    return std::thread([timer, object, &result] {
        ZANUntimeout(timer, object);
        result.handler_had_returned = gate->returned.load();
        result.returned = true;
    });
}

TEST_F(ZanTimerRealClockTest, WaitWhileCancelWaitsForTheRunningHandler)
{
    Gate g;
    gate = &g;
    lacpPort port{};
    ZAN_TIMER timer = ZANTimeout(HoldingHandler, &port, 0, TIMER_KIND_WAIT_WHILE);
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(Eventually([&] { return g.entered.load(); }));

    CancelResult result;
    std::thread canceller = CancelInThread(timer, &port, result);
    zantest::GiveItTime();
    EXPECT_FALSE(result.returned) << "returned while the handler was still running";
    g.released = true;
    canceller.join();
    EXPECT_TRUE(result.handler_had_returned);

    ntsim::WaitIdle();
    EXPECT_EQ(port.TimerPending, 0);
    EXPECT_EQ(ExtraBlocks(), 0u);
    EXPECT_EQ(Frees(), 3u) << "freed exactly once, by the timer routine";
}

TEST_F(ZanTimerRealClockTest, PlainCancelDoesNotWaitForTheRunningHandler)
{
    Gate g;
    gate = &g;
    lacpPort port{};
    ZAN_TIMER timer = ZANTimeout(HoldingHandler, &port, 0, TIMER_KIND_OTHER);
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(Eventually([&] { return g.entered.load(); }));

    CancelResult result;
    std::thread canceller = CancelInThread(timer, &port, result);
    bool returned_first = Eventually([&] { return result.returned.load(); });
    g.released = true;
    canceller.join();
    EXPECT_TRUE(returned_first) << "a kind-0 cancel must not wait: callers hold PortLock";
    EXPECT_FALSE(result.handler_had_returned);

    ntsim::WaitIdle();
    EXPECT_EQ(ExtraBlocks(), 0u);
    EXPECT_EQ(Frees(), 3u);
}

std::atomic<int> reshuffle_runs;

// The reshuffle handler re-arms itself on its first run (at once, so that
// the new timer expires while the first routine may still be finishing)
// and holds its processor on the second.
void RearmingReshuffle(PVOID object, ZAN_TIMER)
{
    auto *aggr = static_cast<lacpAggr *>(object);
    if (++reshuffle_runs == 1) {
        __atomic_store_n(&aggr->hReshuffleTimer,
                         ZANTimeout(RearmingReshuffle, aggr, 0, TIMER_KIND_RESHUFFLE), __ATOMIC_RELEASE);
        return;
    }
    gate->Hold();
}

TEST_F(ZanTimerRealClockTest, CancelOfARearmedReshuffleWaitsForItsRunningHandler)
{
    Gate g;
    gate = &g;
    reshuffle_runs = 0;
    lacpAggr aggr{};
    ASSERT_NE(ZANTimeout(RearmingReshuffle, &aggr, 0, TIMER_KIND_RESHUFFLE), nullptr);
    ASSERT_TRUE(Eventually([&] { return g.entered.load(); }));
    // The first timer is finished and gone; only the running second one is left.
    ASSERT_TRUE(Eventually([&] { return ExtraBlocks() == 3; }));

    ZAN_TIMER second = __atomic_load_n(&aggr.hReshuffleTimer, __ATOMIC_ACQUIRE);
    CancelResult result;
    std::thread canceller = CancelInThread(second, &aggr, result);
    zantest::GiveItTime();
    EXPECT_FALSE(result.returned) << "the first expiry cleared the pending bit of the second";
    g.released = true;
    canceller.join();
    EXPECT_TRUE(result.handler_had_returned);

    ntsim::WaitIdle();
    EXPECT_EQ(aggr.TimerPending, 0);
    EXPECT_EQ(ExtraBlocks(), 0u);
    EXPECT_EQ(Frees(), 6u);
}

}  // namespace
