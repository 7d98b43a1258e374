// SPDX-License-Identifier: Apache-2.0
// The virtual clock: expiry order, DPCs and work items draining between
// expiries, timer state, re-arming, stalls and determinism.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace platform_test {

// Checks that simulated kernel time moves only when a test advances it, and that due timers, DPCs
// and work items then run in a fixed order. The helper objects hand their own address to the
// kernel as callback context, and each callback appends a line to one shared trace holding name,
// time and IRQL. A test arms or queues helpers, advances the clock or drains the queues, then
// compares the whole trace, so order, time and IRQL are checked together. Because the trace is
// global, it has to be emptied before each run.
std::vector<std::string> trace;

void Note(const std::string &what)
{
    // Now() counts 100 ns units, so dividing by 10000 gives whole milliseconds: 10000000 becomes
    // "1000ms".
    trace.push_back(what + "@" + std::to_string(ntsim::Now() / 10000) + "ms/irql" +
                    std::to_string(KeGetCurrentIrql()));
}

// A timer with its DPC; the DPC notes the timer's name and may run an action.
struct TestTimer {
    KTIMER timer;
    KDPC dpc;
    std::string name;
    std::function<void(TestTimer &)> on_expiry;

    explicit TestTimer(std::string n) : name(std::move(n))
    {
        KeInitializeTimerEx(&timer, NotificationTimer);
        // The DPC keeps this pointer, so the object must stay at the same address and outlive any
        // expiry still to come.
        KeInitializeDpc(&dpc, &TestTimer::Expired, this);
    }
    BOOLEAN SetRelativeMs(LONGLONG ms)
    {
        LARGE_INTEGER due;
        // A negative due time is relative to now, so 1000 ms becomes -10000000. Zero has no sign
        // to mark it relative and counts as a due time already reached, so the timer expires at
        // once.
        due.QuadPart = -ms * 10000;
        return KeSetTimer(&timer, due, &dpc);
    }
    BOOLEAN SetAbsoluteMs(LONGLONG ms)
    {
        LARGE_INTEGER due;
        due.QuadPart = ms * 10000;
        return KeSetTimer(&timer, due, &dpc);
    }
    static VOID NTAPI Expired(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto *self = static_cast<TestTimer *>(context);
        Note(self->name);
        // The note comes first, so the expiry stands in the trace ahead of whatever the action
        // causes. An empty action is skipped, since calling an empty std::function throws.
        if (self->on_expiry) self->on_expiry(*self);
    }
};

struct TestWork {
    WORK_QUEUE_ITEM item;
    std::string name;
    explicit TestWork(std::string n) : name(std::move(n)) { ExInitializeWorkItem(&item, &TestWork::Run, this); }
    void Queue() { ExQueueWorkItem(&item, DelayedWorkQueue); }
    static VOID NTAPI Run(PVOID context) { Note(static_cast<TestWork *>(context)->name); }
};

struct TestDpc {
    KDPC dpc;
    std::string name;
    explicit TestDpc(std::string n) : name(std::move(n)) { KeInitializeDpc(&dpc, &TestDpc::Run, this); }
    static VOID NTAPI Run(PKDPC, PVOID context, PVOID, PVOID) { Note(static_cast<TestDpc *>(context)->name); }
};

}  // namespace platform_test

using namespace platform_test;

class VirtualClockTest : public testkit::VirtualKernelTest {
protected:
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        trace.clear();
    }
};

TEST_F(VirtualClockTest, TimersExpireInDueTimeOrderWithTiesInArmingOrder)
{
    TestTimer c("c"), a("a"), b("b"), d("d");
    c.SetRelativeMs(3000);
    a.SetRelativeMs(1000);
    b.SetRelativeMs(1000);
    // The clock starts at zero, so absolute 2000 ms falls between the relative 1000 and 3000 ms
    // timers although it is armed last.
    d.SetAbsoluteMs(2000);
    EXPECT_EQ(ntsim::Stats().timers_queued, 4u);
    ntsim::AdvanceSeconds(5);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@1000ms/irql2", "b@1000ms/irql2", "d@2000ms/irql2",
                                               "c@3000ms/irql2"}));
    EXPECT_EQ(ntsim::Now(), 50000000u);
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    EXPECT_EQ(ntsim::Stats().timers_armed, 4u);
}

TEST_F(VirtualClockTest, NothingMovesUntilTimeIsAdvancedPastTheDueTime)
{
    TestTimer t("t");
    t.SetRelativeMs(1000);
    ntsim::RunUntilIdle();
    // One 100 ns unit short of the due time; the Advance(1) below lands exactly on it, which is
    // enough to expire the timer.
    ntsim::Advance(10000000 - 1);
    EXPECT_TRUE(trace.empty());
    EXPECT_FALSE(KeReadStateTimer(&t.timer));
    ntsim::Advance(1);
    EXPECT_EQ(trace, std::vector<std::string>{"t@1000ms/irql2"});
    EXPECT_TRUE(KeReadStateTimer(&t.timer)) << "a notification timer stays signalled";
}

TEST_F(VirtualClockTest, QueuedWorkDrainsCompletelyBeforeTheNextExpiry)
{
    TestTimer first("first"), second("second");
    TestDpc follow_up("dpc");
    TestWork work("work");
    // The work item is queued before the DPC on purpose: the trace must show the DPC first, so
    // queueing order alone cannot produce the expected result.
    first.on_expiry = [&](TestTimer &) {
        work.Queue();
        KeInsertQueueDpc(&follow_up.dpc, nullptr, nullptr);
    };
    first.SetRelativeMs(100);
    second.SetRelativeMs(100);
    ntsim::AdvanceMs(100);
    // DPCs before work items; work items at PASSIVE_LEVEL; all before "second".
    EXPECT_EQ(trace, (std::vector<std::string>{"first@100ms/irql2", "dpc@100ms/irql2", "work@100ms/irql0",
                                               "second@100ms/irql2"}));
}

TEST_F(VirtualClockTest, CancelSetAndReadStateFollowTheQueue)
{
    TestTimer t("t");
    EXPECT_FALSE(t.SetRelativeMs(1000)) << "was not armed";
    EXPECT_TRUE(t.SetRelativeMs(2000)) << "re-arming an armed timer reports it was armed";
    EXPECT_EQ(ntsim::Stats().timers_queued, 1u);
    // Both settings were made at time 0, so 1500 ms lies past the replaced due time of 1000 ms but
    // short of the new one at 2000 ms.
    ntsim::AdvanceMs(1500);
    EXPECT_TRUE(trace.empty()) << "the first due time was replaced";
    EXPECT_TRUE(KeCancelTimer(&t.timer));
    EXPECT_FALSE(KeCancelTimer(&t.timer)) << "no longer queued";
    ntsim::AdvanceSeconds(5);
    EXPECT_TRUE(trace.empty());
    EXPECT_FALSE(KeReadStateTimer(&t.timer));

    t.SetRelativeMs(100);
    ntsim::AdvanceMs(100);
    EXPECT_TRUE(KeReadStateTimer(&t.timer));
    EXPECT_FALSE(KeCancelTimer(&t.timer)) << "expired timers are not in the queue";
    t.SetRelativeMs(100);
    EXPECT_FALSE(KeReadStateTimer(&t.timer)) << "setting clears the signal";
    KeCancelTimer(&t.timer);
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
}

TEST_F(VirtualClockTest, TimerReArmedFromItsOwnDpc)
{
    TestTimer t("tick");
    int left = 3;
    // Counts 3, 2, 1, 0: the first two expiries re-arm and the third does not. With the initial
    // arming that makes three armings, each due 1000 ms after the expiry that set it.
    t.on_expiry = [&](TestTimer &self) {
        if (--left > 0) self.SetRelativeMs(1000);
    };
    t.SetRelativeMs(1000);
    ntsim::AdvanceSeconds(10);
    EXPECT_EQ(trace, (std::vector<std::string>{"tick@1000ms/irql2", "tick@2000ms/irql2", "tick@3000ms/irql2"}));
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    EXPECT_EQ(ntsim::Stats().timers_armed, 3u);
}

TEST_F(VirtualClockTest, ZeroDueTimeExpiresAtOnceWithoutMovingTime)
{
    // Moves off zero first, so that "now@5ms" shows the expiry took the current time.
    ntsim::AdvanceMs(5);
    TestTimer t("now");
    t.SetRelativeMs(0);
    // The timer is already signalled and out of the queue when the set call returns; its DPC note
    // is checked after the drain below.
    EXPECT_TRUE(KeReadStateTimer(&t.timer));
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    ntsim::RunUntilIdle();
    EXPECT_EQ(trace, std::vector<std::string>{"now@5ms/irql2"});
}

TEST_F(VirtualClockTest, ADpcIsQueuedAtMostOnce)
{
    TestDpc d("d");
    EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
    ntsim::RunUntilIdle();
    EXPECT_EQ(trace.size(), 1u);
    // Once the DPC has run it can be queued again. Removing it before the drain keeps the trace at
    // one entry.
    EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&d.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&d.dpc));
    ntsim::RunUntilIdle();
    EXPECT_EQ(trace.size(), 1u);
}

TEST_F(VirtualClockTest, StallRunsQueuedWorkButNeverMovesTimeOrExpiresTimers)
{
    TestTimer t("t");
    t.SetRelativeMs(0);  // its DPC is queued
    TestTimer later("later");
    // Due after 1 ms, while the loop below may stall for up to 1000 times 10 microseconds, or 10
    // ms. If stalls moved time, this timer could expire.
    later.SetRelativeMs(1);
    // Volatile makes the loop read the flag afresh on each pass, since the work item changes it
    // through a pointer.
    volatile bool busy = true;
    WORK_QUEUE_ITEM clear;
    ExInitializeWorkItem(&clear, [](PVOID flag) { *static_cast<volatile bool *>(flag) = false; },
                         const_cast<bool *>(&busy));
    ExQueueWorkItem(&clear, CriticalWorkQueue);

    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Taking the lock raises the IRQL to DISPATCH_LEVEL, so the stall under it must leave the
    // queued work item alone.
    KIRQL previous = KfAcquireSpinLock(&lock);
    KeStallExecutionProcessor(50);
    EXPECT_TRUE(busy) << "a processor holding a spin lock runs nothing else";
    KfReleaseSpinLock(&lock, previous);

    int spins = 0;
    // The limit makes a stall that runs no work fail the test instead of hanging it.
    while (busy && spins < 1000) {
        KeStallExecutionProcessor(10);
        ++spins;
    }
    EXPECT_FALSE(busy);
    EXPECT_EQ(trace, std::vector<std::string>{"t@0ms/irql2"});
    EXPECT_EQ(ntsim::Now(), 0u);
    EXPECT_FALSE(KeReadStateTimer(&later.timer));
    // Takes the timer out of the queue before its storage goes out of scope.
    KeCancelTimer(&later.timer);
}

TEST_F(VirtualClockTest, TickCountFollowsTimeInClockIntervals)
{
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    ntsim::AdvanceSeconds(60);
    // 156250 units are 15.625 ms, which gives 64 ticks a second and 3840 in 60 seconds.
    EXPECT_EQ(ntsim::TickCount(), 60u * 64u);
    EXPECT_EQ(KeTickCount.LowPart, 3840u);
    EXPECT_EQ(KeTickCount.High1Time, KeTickCount.High2Time);
}

class ShortClockIntervalTest : public VirtualClockTest {
protected:
    // Set in the constructor because the test framework calls SetUp only after construction.
    ShortClockIntervalTest() { boot_.clock_interval = 100000; }
};

TEST_F(ShortClockIntervalTest, TickCountUsesTheConfiguredInterval)
{
    EXPECT_EQ(KeQueryTimeIncrement(), 100000u);
    ntsim::AdvanceMs(1005);
    // 1005 ms hold 100.5 intervals of 10 ms; the unfinished one is not counted.
    EXPECT_EQ(ntsim::TickCount(), 100u);
}

namespace {

// A small mesh of timers, re-arming DPCs and work items.
std::vector<std::string> RunScenario()
{
    ntsim::BootOptions options;
    ntsim::Boot(options);
    trace.clear();
    TestTimer fast("fast"), slow("slow"), same("same");
    TestWork work("work");
    int fast_left = 5;
    // Runs at 300, 600, 900, 1200 and 1500 ms, each time with one work item: ten trace entries.
    // "slow" and "same" add one each at 900 ms, making the 12 expected by the test.
    fast.on_expiry = [&](TestTimer &self) {
        work.Queue();
        if (--fast_left > 0) self.SetRelativeMs(300);
    };
    slow.on_expiry = [&](TestTimer &) { same.SetRelativeMs(0); };
    fast.SetRelativeMs(300);
    slow.SetRelativeMs(900);
    ntsim::AdvanceSeconds(2);
    std::vector<std::string> result = trace;
    ntsim::Shutdown();
    return result;
}

}  // namespace

TEST_F(VirtualClockTest, RunsAreIdentical)
{
    std::vector<std::string> first = RunScenario();
    std::vector<std::string> second = RunScenario();
    EXPECT_EQ(first.size(), 12u);
    EXPECT_EQ(first, second);
    // RunScenario ends by shutting the kernel down, so this boots it again before the fixture is
    // torn down.
    ntsim::Boot();
}
