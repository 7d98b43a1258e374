// SPDX-License-Identifier: Apache-2.0
// The real clock: a timer thread and worker threads playing processors.
// Waits are "eventually" waits bounded generously; nothing asserts timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testkit.h"

namespace {

// Tests the kernel while its timer and processors run by themselves on the real clock. A test
// queues timers, DPCs or work items whose context points at its own locals, waits with Eventually,
// an event or ntsim::WaitIdle, and then reads the results. Those locals must outlive the
// callbacks. Callbacks may overlap on several threads, so what they share is atomic or guarded by
// a spin lock.
constexpr auto kEventually = std::chrono::seconds(30);

// Polls about once a millisecond. The condition is tested before the deadline, so one that already
// holds returns true without a sleep.
template <typename Condition>
bool Eventually(Condition condition)
{
    auto until = std::chrono::steady_clock::now() + kEventually;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RealClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        options_.clock = ntsim::ClockMode::Real;
        ntsim::Boot(options_);
    }
    void TearDown() override { ntsim::Shutdown(); }
    // SetUp reads this after construction, so a derived class can change the options in its
    // constructor, as OneProcessorTest does.
    ntsim::BootOptions options_;
};

struct CountingTimer {
    KTIMER timer;
    KDPC dpc;
    std::atomic<int> *fired;
    std::atomic<int> *not_at_dispatch;
    PKEVENT done;
    int expected;
};

VOID NTAPI CountExpiry(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *t = static_cast<CountingTimer *>(context);
    // Counted before fired goes up, so once fired reaches expected the level checks of all those
    // DPCs are in.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) t->not_at_dispatch->fetch_add(1);
    // fetch_add returns the old value: with expected at 5, the one DPC that gets 4 sets the event,
    // even if several run at once.
    if (t->fired->fetch_add(1) + 1 == t->expected) KeSetEvent(t->done, IO_NO_INCREMENT, FALSE);
}

}  // namespace

TEST_F(RealClockTest, TimersExpireAndTheirDpcsSignalAWaiter)
{
    std::atomic<int> fired{0}, not_at_dispatch{0};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Sized once and not grown afterwards, because the kernel keeps the addresses of the timers
    // and DPCs inside.
    std::vector<CountingTimer> timers(5);
    for (size_t i = 0; i < timers.size(); ++i) {
        CountingTimer &t = timers[i];
        // Overwrites the whole struct, so it has to come before the timer and DPC are initialised.
        t = CountingTimer{{}, {}, &fired, &not_at_dispatch, &done, 5};
        KeInitializeTimerEx(&t.timer, NotificationTimer);
        KeInitializeDpc(&t.dpc, CountExpiry, &t);
        LARGE_INTEGER due;
        // Spreads the expiries from 1 ms for the first timer (-10000) to 5 ms for the last
        // (-50000).
        due.QuadPart = -static_cast<LONGLONG>(10000 * (i + 1));
        KeSetTimer(&t.timer, due, &t.dpc);
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -300000000;  // 30 s
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    // The event is set from inside the last DPC, which may still be running when the wait returns.
    ntsim::WaitIdle();
    EXPECT_EQ(fired.load(), 5);
    EXPECT_EQ(not_at_dispatch.load(), 0);
    // A notification timer stays signalled after it expires.
    for (CountingTimer &t : timers) EXPECT_TRUE(KeReadStateTimer(&t.timer));
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
}

namespace {

// Each DPC arrives, then waits (bounded) until the other has arrived: both
// get through only when two processors run them at the same time.
struct Rendezvous {
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
};

VOID NTAPI MeetTheOther(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *r = static_cast<Rendezvous *>(context);
    r->arrived.fetch_add(1);
    auto until = std::chrono::steady_clock::now() + kEventually;
    // On a single processor the first DPC would spin here until the deadline with arrived at 1 and
    // not count itself. The second would then find 2 and leave met at 1, short of the expected 2.
    while (r->arrived.load() < 2 && std::chrono::steady_clock::now() < until) {
    }
    // The loop may have ended on time alone, so the count is read again.
    if (r->arrived.load() >= 2) r->met.fetch_add(1);
}

}  // namespace

TEST_F(RealClockTest, DpcsRunConcurrentlyOnTheProcessors)
{
    Rendezvous r;
    KDPC one, two;
    KeInitializeDpc(&one, MeetTheOther, &r);
    KeInitializeDpc(&two, MeetTheOther, &r);
    KeInsertQueueDpc(&one, nullptr, nullptr);
    KeInsertQueueDpc(&two, nullptr, nullptr);
    ntsim::WaitIdle();
    EXPECT_EQ(r.met.load(), 2);
}

class OneProcessorTest : public RealClockTest {
protected:
    OneProcessorTest() { options_.processors = 1; }
};

namespace {

struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<int> runs{0};
};

VOID NTAPI WaitAtGate(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *g = static_cast<Gate *>(context);
    // Tells the test that a processor is now occupied by this DPC.
    g->entered = true;
    while (!g->open.load()) std::this_thread::yield();
}

VOID NTAPI CountRun(PKDPC, PVOID context, PVOID, PVOID) { static_cast<Gate *>(context)->runs.fetch_add(1); }

}  // namespace

TEST_F(OneProcessorTest, ADpcObjectIsQueuedAtMostOnce)
{
    Gate gate;
    KDPC blocker, counted;
    KeInitializeDpc(&blocker, WaitAtGate, &gate);
    KeInitializeDpc(&counted, CountRun, &gate);
    KeInsertQueueDpc(&blocker, nullptr, nullptr);
    // From here the only processor is held in WaitAtGate. The counted DPC cannot start, so it is
    // still queued when the second insert tries it.
    ASSERT_TRUE(Eventually([&] { return gate.entered.load(); }));
    EXPECT_TRUE(KeInsertQueueDpc(&counted, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&counted, nullptr, nullptr));
    gate.open = true;
    ntsim::WaitIdle();
    EXPECT_EQ(gate.runs.load(), 1);
}

TEST_F(RealClockTest, CancelReportsWhetherItRemovedAQueuedTimer)
{
    Gate gate;
    KTIMER far_timer, near_timer;
    KDPC dpc;
    KeInitializeDpc(&dpc, CountRun, &gate);
    KeInitializeTimerEx(&far_timer, NotificationTimer);
    KeInitializeTimerEx(&near_timer, NotificationTimer);
    LARGE_INTEGER due;
    // 36000000000 units of 100 ns are 3600 s, so this timer cannot expire before it is cancelled.
    due.QuadPart = -36000000000LL;  // an hour
    KeSetTimer(&far_timer, due, &dpc);
    EXPECT_TRUE(KeCancelTimer(&far_timer));
    due.QuadPart = -10000;  // 1 ms
    KeSetTimer(&near_timer, due, &dpc);
    ASSERT_TRUE(Eventually([&] { return gate.runs.load() == 1; }));
    // This timer has left the queue by expiring, so there is nothing to remove. Expiry leaves it
    // signalled, while the cancelled far timer never became so.
    EXPECT_FALSE(KeCancelTimer(&near_timer));
    EXPECT_TRUE(KeReadStateTimer(&near_timer));
    EXPECT_FALSE(KeReadStateTimer(&far_timer));
}

TEST_F(RealClockTest, WorkItemsRunAtPassiveLevelAndWaitIdleWaitsForThem)
{
    struct Item {
        WORK_QUEUE_ITEM work;
        std::atomic<int> *done;
        std::atomic<int> *not_passive;
    };
    std::atomic<int> done{0}, not_passive{0};
    // Full size from the start: queued work items are known by their address and must not move.
    std::vector<Item> items(100);
    for (Item &item : items) {
        item.done = &done;
        item.not_passive = &not_passive;
        ExInitializeWorkItem(&item.work, [](PVOID context) {
            auto *i = static_cast<Item *>(context);
            if (KeGetCurrentIrql() != PASSIVE_LEVEL) i->not_passive->fetch_add(1);
            i->done->fetch_add(1);
        }, &item);
        ExQueueWorkItem(&item.work, DelayedWorkQueue);
    }
    ntsim::WaitIdle();
    EXPECT_EQ(done.load(), 100);
    EXPECT_EQ(not_passive.load(), 0);
}

TEST_F(RealClockTest, TickCountAndTimeMoveByThemselves)
{
    uint64_t start = ntsim::TickCount();
    EXPECT_TRUE(Eventually([&] { return ntsim::TickCount() > start + 1; }));
    EXPECT_GT(ntsim::Now(), 0u);
}

TEST_F(RealClockTest, SpinLocksExcludeAcrossProcessors)
{
    struct Shared {
        KSPIN_LOCK lock;
        long counter = 0;  // guarded by lock only; the sanitizer checks it
        KDPC dpcs[4];
    } shared;
    KeInitializeSpinLock(&shared.lock);
    for (KDPC &dpc : shared.dpcs) {
        KeInitializeDpc(&dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
            auto *s = static_cast<Shared *>(context);
            for (int i = 0; i < 1000; ++i) {
                KIRQL previous = KfAcquireSpinLock(&s->lock);
                ++s->counter;
                KfReleaseSpinLock(&s->lock, previous);
            }
        }, &shared);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }
    ntsim::WaitIdle();
    // Even this read takes the lock. That is the one acquisition on top of 4 DPCs with 1000 rounds
    // each, which makes 4001 in the count below.
    KIRQL previous = KfAcquireSpinLock(&shared.lock);
    EXPECT_EQ(shared.counter, 4000);
    KfReleaseSpinLock(&shared.lock, previous);
    EXPECT_EQ(ntsim::Stats().lock_acquisitions, 4001u);
}
