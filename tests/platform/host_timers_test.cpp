// SPDX-License-Identifier: Apache-2.0
// Host timers: host-side callbacks on the kernel's clocks, interleaved with
// kernel timers on the virtual clock, on a thread of their own on the real
// clock, and never counted as driver resources.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

// Checks host callbacks queued with ntsim::ScheduleHost, alone and against kernel timers, on the
// virtual and the real clock. The virtual-clock tests record runs in a log or counter and then
// advance time by hand, so the order of entries is exact. Arm stores a pointer to its KernelTimer
// in the DPC and LogExpiry reaches the log through it, so the struct and the log must stay in
// place until the timer has expired. The real-clock test has no time to advance and steers its
// threads with promises and atomics.
struct KernelTimer {
    KTIMER timer;
    KDPC dpc;
    std::vector<std::string> *log;
    std::string name;
};

VOID NTAPI LogExpiry(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *t = static_cast<KernelTimer *>(context);
    t->log->push_back(t->name + "@" + std::to_string(ntsim::Now()));
}

void Arm(KernelTimer &t, std::vector<std::string> &log, const std::string &name, LONGLONG due_in)
{
    t.log = &log;
    t.name = name;
    KeInitializeTimerEx(&t.timer, NotificationTimer);
    KeInitializeDpc(&t.dpc, LogExpiry, &t);
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: 70000 becomes -70000, 7 ms from now.
    due.QuadPart = -due_in;
    KeSetTimer(&t.timer, due, &t.dpc);
}

using HostTimersVirtual = testkit::VirtualKernelTest;

}  // namespace

TEST_F(HostTimersVirtual, RunInDueOrderWithKernelTimersAtTheirDueTime)
{
    std::vector<std::string> log;
    KernelTimer k7, k10;
    Arm(k7, log, "k", 70000);
    Arm(k10, log, "k", 100000);  // same due time as h10: the kernel timer goes first
    KIRQL level = DISPATCH_LEVEL;
    // Queued after both kernel timers but due before them, so due time must decide and not queue
    // order. The level starts at DISPATCH_LEVEL, so the later check fails unless the callback
    // overwrites it.
    ntsim::ScheduleHost(50000, [&] {
        level = KeGetCurrentIrql();
        log.push_back("h@" + std::to_string(ntsim::Now()));
    });
    ntsim::ScheduleHost(100000, [&] { log.push_back("h@" + std::to_string(ntsim::Now())); });

    // 20 ms is 200000 units. The clock ends there, not at the last expiry at 100000.
    ntsim::AdvanceMs(20);

    EXPECT_EQ(log, (std::vector<std::string>{"h@50000", "k@70000", "k@100000", "h@100000"}));
    EXPECT_EQ(level, PASSIVE_LEVEL);
    EXPECT_EQ(ntsim::Now(), 200000u);
}

TEST_F(HostTimersVirtual, AreNoDriverResources)
{
    ntsim::PoolStats before = ntsim::Stats();
    // Due in one second with no advance, so it is still pending while the counters are read.
    ntsim::ScheduleHost(10000000, [] {});
    EXPECT_EQ(ntsim::Stats().timers_queued, before.timers_queued);
    EXPECT_EQ(ntsim::Stats().timers_armed, before.timers_armed);
    EXPECT_EQ(ntsim::UnloadReport(), "");
    EXPECT_EQ(ntsim::HostTimersPending(), 1u);
}

TEST_F(HostTimersVirtual, CancelledOnesDoNotRun)
{
    int runs = 0;
    uint64_t id = ntsim::ScheduleHost(10000, [&] { ++runs; });
    EXPECT_TRUE(ntsim::CancelHost(id));
    EXPECT_FALSE(ntsim::CancelHost(id));
    ntsim::AdvanceMs(5);
    EXPECT_EQ(runs, 0);

    uint64_t ran = ntsim::ScheduleHost(0, [&] { ++runs; });
    // A step of zero length still runs what is already due.
    ntsim::Advance(0);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(ntsim::CancelHost(ran));
    EXPECT_EQ(ntsim::HostTimersPending(), 0u);
}

TEST_F(HostTimersVirtual, WhatACallbackQueuesRunsBeforeTheNextExpiry)
{
    std::vector<std::string> log;
    KDPC dpc;
    // A lambda that captures nothing converts to the plain function pointer a DPC needs, so the
    // log travels through the context.
    struct Ctx {
        std::vector<std::string> *log;
    } ctx{&log};
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Ctx *>(c)->log->push_back("dpc"); }, &ctx);
    ntsim::ScheduleHost(10000, [&] {
        log.push_back("first");
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        // Due at once: runs in the same step, at the same time, after the DPC.
        ntsim::ScheduleHost(0, [&] { log.push_back("chained@" + std::to_string(ntsim::Now())); });
    });
    ntsim::ScheduleHost(20000, [&] { log.push_back("second"); });

    ntsim::AdvanceMs(3);

    EXPECT_EQ(log, (std::vector<std::string>{"first", "dpc", "chained@10000", "second"}));
}

TEST_F(HostTimersVirtual, ANewBootForgetsPendingOnes)
{
    int runs = 0;
    ntsim::ScheduleHost(10000, [&] { ++runs; });
    ntsim::Boot(boot_);
    ntsim::AdvanceMs(5);
    EXPECT_EQ(runs, 0);
}

TEST(HostTimersRealClock, RunOnAThreadOfTheirOwnAndCancelWaitsForARunningOne)
{
    ntsim::BootOptions options;
    options.clock = ntsim::ClockMode::Real;
    ntsim::Boot(options);

    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    std::atomic<int> level{-1};
    std::thread::id callback_thread;
    uint64_t id = ntsim::ScheduleHost(10000, [&] {
        // A plain variable is enough: set_value and the wait on its future order this write before
        // the test's read.
        callback_thread = std::this_thread::get_id();
        level = KeGetCurrentIrql();
        started.set_value();
        released.wait();
        finished = true;
    });
    started.get_future().wait();
    EXPECT_NE(callback_thread, std::this_thread::get_id());
    EXPECT_EQ(level.load(), PASSIVE_LEVEL);

    std::atomic<bool> cancel_returned{false};
    std::thread canceller([&] {
        // False because the callback had already begun, yet the call may return only once it has
        // finished.
        EXPECT_FALSE(ntsim::CancelHost(id));
        EXPECT_TRUE(finished.load());
        cancel_returned = true;
    });
    // Gives the canceller time to reach CancelHost while the callback is still held at released.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cancel_returned.load());
    release.set_value();
    canceller.join();
    EXPECT_TRUE(cancel_returned.load());

    std::promise<void> later;
    // The callback thread must still serve new work after the held callback and the cancel.
    ntsim::ScheduleHost(0, [&] { later.set_value(); });
    later.get_future().wait();
    // There is no fixture here, so the test ends the kernel it booted itself.
    ntsim::Shutdown();
}
