// SPDX-License-Identifier: Apache-2.0
// One-shot timers of the ZAN layer on the virtual clock.
#include <cstdint>
#include <vector>

#include "testkit.h"
#include "zan.h"

namespace {

// What a handler saw; the timer's object points at one of these unless a
// port or aggregator record is needed.
struct Expiries {
    int calls = 0;
    PVOID object = nullptr;
    ZAN_TIMER expired = nullptr;
};

void RecordExpiry(PVOID object, ZAN_TIMER expired)
{
    auto *e = static_cast<Expiries *>(object);
    ++e->calls;
    e->object = object;
    e->expired = expired;
}

class ZanTimerTest : public testkit::VirtualKernelTest {
protected:
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        // The snapshot is taken after the base SetUp, so blocks and frees from before the test
        // body are not counted against it.
        baseline_ = ntsim::Stats();
    }
    // The difference is unsigned: a count below the baseline would wrap to a huge value, so a
    // comparison with 0u fails in that case too.
    uint64_t ExtraBlocks() const { return ntsim::Stats().outstanding - baseline_.outstanding; }
    uint64_t Frees() const { return ntsim::Stats().frees - baseline_.frees; }

    ntsim::PoolStats baseline_;
};

constexpr uint64_t kSecond = 10000000;  // 100 ns units

struct DelayCase {
    ULONG time;            // hundredths of a second
    uint64_t expires_after;  // 100 ns units
};

TEST_F(ZanTimerTest, TimeIsCutToWholeSeconds)
{
    // The time is divided before it is scaled: 199 gives 1 whole second, or 10,000,000 units. The
    // last two rows sit on either side of the 32-bit limit of 4,294,967,295: 429 * 10,000,000 =
    // 4,290,000,000 still fits, 430 * 10,000,000 = 4,300,000,000 does not.
    const std::vector<DelayCase> cases = {
        {0, 0},
        {99, 0},
        {100, 1 * kSecond},
        {199, 1 * kSecond},
        {1500, 15 * kSecond},
        {42999, 429 * kSecond},
        // Past the 32-bit product: still the whole seconds, not a wrapped delay.
        {43000, 430 * kSecond},
    };
    for (const auto &c : cases) {
        Expiries e;
        ZAN_TIMER timer = ZANTimeout(RecordExpiry, &e, c.time, TIMER_KIND_OTHER);
        ASSERT_NE(timer, nullptr) << c.time;
        if (c.expires_after > 0) {
            // Stopping one unit short pins the expiry to an exact unit: for time 100 the clock
            // halts at 9,999,999 and the call below adds the last one.
            ntsim::Advance(c.expires_after - 1);
            EXPECT_EQ(e.calls, 0) << "time " << c.time << " expired early";
        }
        // A zero delay needs no time to pass, yet its expiry is still delivered from within a
        // clock call, hence the advance by 0.
        ntsim::Advance(c.expires_after == 0 ? 0 : 1);
        EXPECT_EQ(e.calls, 1) << "time " << c.time;
        EXPECT_EQ(e.object, &e) << c.time;
        EXPECT_EQ(e.expired, timer) << "the handler is told which timer expired";
        EXPECT_EQ(ExtraBlocks(), 0u) << "the timer routine frees the blocks";
        EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    }
}

TEST_F(ZanTimerTest, ArmingAllocatesThreeBlocks)
{
    Expiries e;
    ZAN_TIMER timer = ZANTimeout(RecordExpiry, &e, 100, TIMER_KIND_OTHER);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(ExtraBlocks(), 3u);
    EXPECT_EQ(ntsim::Stats().timers_queued, 1u);
    ntsim::AdvanceSeconds(1);
    EXPECT_EQ(Frees(), 3u);
}

TEST_F(ZanTimerTest, FailedAllocationFreesTheBlocksObtainedAndSetsNoPendingBit)
{
    // Each of the three allocations of an arming fails in turn, so the clean-up has zero, one and
    // then two blocks to give back.
    for (uint64_t failing : {1u, 2u, 3u}) {
        lacpPort port{};
        // Drops the message of the previous pass; the exact comparison below would otherwise see
        // it as well.
        ntsim::ClearDebug();
        ntsim::FailNthAllocation(failing);
        // The record must be a port because this kind keeps its pending bit there. RecordExpiry
        // would take it for an Expiries, so this handler fits only because the arming fails and it
        // never runs.
        EXPECT_EQ(ZANTimeout(RecordExpiry, &port, 6000, TIMER_KIND_WAIT_WHILE), nullptr)
            << "allocation " << failing;
        EXPECT_EQ(ntsim::DebugText(), "ZANMalloc : Not able to allocate memory ");
        EXPECT_EQ(ExtraBlocks(), 0u) << "allocation " << failing;
        EXPECT_EQ(port.TimerPending, 0) << "allocation " << failing;
        EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    }
}

// Borrows the port's TxCount as its expiry counter, so the record that carries the pending bit
// also shows whether the handler ran.
void CountExpiry(PVOID object, ZAN_TIMER)
{
    ++static_cast<lacpPort *>(object)->TxCount;
}

TEST_F(ZanTimerTest, PendingBitIsSetInTheRecordOfItsKindUntilTheHandlerReturned)
{
    lacpPort port{};
    lacpAggr aggr{};
    ASSERT_NE(ZANTimeout(CountExpiry, &port, WAIT_WHILE_TIME, TIMER_KIND_WAIT_WHILE), nullptr);
    ASSERT_NE(ZANTimeout(+[](PVOID, ZAN_TIMER) {}, &aggr, RESHUFFLE_TIME, TIMER_KIND_RESHUFFLE), nullptr);
    EXPECT_EQ(port.TimerPending, TIMER_PENDING_WAIT_WHILE);
    EXPECT_EQ(aggr.TimerPending, TIMER_PENDING_RESHUFFLE);

    // At 15 seconds only the reshuffle timer is due. Its bit goes while the port's stays, so the
    // end of one timer leaves the other record alone.
    ntsim::AdvanceSeconds(15);
    EXPECT_EQ(aggr.TimerPending, 0);
    EXPECT_EQ(port.TimerPending, TIMER_PENDING_WAIT_WHILE);
    // 15 + 45 = 60 seconds, when the wait_while timer is due.
    ntsim::AdvanceSeconds(45);
    EXPECT_EQ(port.TxCount, 1);
    EXPECT_EQ(port.TimerPending, 0);
    EXPECT_EQ(ExtraBlocks(), 0u);
}

TEST_F(ZanTimerTest, WaitWhileTimerCancelledBeforeExpiryIsGoneWithItsBlocks)
{
    lacpPort port{};
    ZAN_TIMER timer = ZANTimeout(CountExpiry, &port, WAIT_WHILE_TIME, TIMER_KIND_WAIT_WHILE);
    ASSERT_NE(timer, nullptr);
    ntsim::AdvanceSeconds(30);

    // Halfway through its 60 seconds the timer is still queued, so no timer routine will run for
    // it and the cancel itself has to free the three blocks.
    ZANUntimeout(timer, &port);
    EXPECT_EQ(port.TimerPending & TIMER_PENDING_WAIT_WHILE, 0);
    EXPECT_EQ(ExtraBlocks(), 0u);
    EXPECT_EQ(Frees(), 3u);
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);

    // Moves the clock to 90 seconds, past the original due time of 60, to show that neither a late
    // handler call nor a second free follows.
    ntsim::AdvanceSeconds(60);
    EXPECT_EQ(port.TxCount, 0);
    EXPECT_EQ(Frees(), 3u);
}

// Passed to the handler as its object, so that the handler can find the handle of the very timer
// it is running for.
struct SelfCancel {
    ZAN_TIMER timer = nullptr;
    int calls = 0;
    uint64_t blocks_during_cancel = 0;
};

TEST_F(ZanTimerTest, PlainTimerCancelledAfterExpiryReturnsAtOnceAndFreesNothing)
{
    // Cancelled from its own handler: expired, blocks still the routine's.
    static uint64_t baseline_outstanding;
    // The handler is a lambda without captures, turned into a plain function pointer by the unary
    // plus. It cannot reach the fixture, so the baseline travels through a static.
    baseline_outstanding = baseline_.outstanding;
    SelfCancel s;
    s.timer = ZANTimeout(
        +[](PVOID object, ZAN_TIMER) {
            auto *self = static_cast<SelfCancel *>(object);
            ++self->calls;
            // A cancel that waited for the handler would never return here, since it is called
            // from that handler. It must also leave the blocks alone, because the timer routine
            // frees them afterwards.
            ZANUntimeout(self->timer, self);
            self->blocks_during_cancel = ntsim::Stats().outstanding - baseline_outstanding;
        },
        &s, 100, TIMER_KIND_OTHER);
    ASSERT_NE(s.timer, nullptr);

    ntsim::AdvanceSeconds(1);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.blocks_during_cancel, 3u) << "the cancel freed blocks of an expired timer";
    EXPECT_EQ(ExtraBlocks(), 0u);
    EXPECT_EQ(Frees(), 3u) << "freed exactly once";
}

TEST_F(ZanTimerTest, PlainTimerExpiredButNotYetRunCancelsWithoutFreeing)
{
    // Two timers due at once: the first one's handler cancels the second,
    // whose expiry is queued behind it.
    struct Pair {
        ZAN_TIMER second = nullptr;
        int first_calls = 0;
        int second_calls = 0;
    };
    static Pair p;
    // A static keeps its values if the test is repeated in one process, so the counters and the
    // handle are reset first.
    p = Pair{};
    ZAN_TIMER first = ZANTimeout(
        +[](PVOID, ZAN_TIMER) {
            ++p.first_calls;
            // By now the second timer has left the timer queue and only its deferred call is
            // pending, so this cancel neither stops the handler nor frees anything.
            ZANUntimeout(p.second, &p);
        },
        &p, 0, TIMER_KIND_OTHER);
    // Armed after the first with the same zero delay, so it expires behind it. Handlers do not run
    // before RunUntilIdle, so p.second is filled in when the first handler reads it.
    p.second = ZANTimeout(+[](PVOID, ZAN_TIMER) { ++p.second_calls; }, &p, 0, TIMER_KIND_OTHER);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(p.second, nullptr);

    ntsim::RunUntilIdle();
    EXPECT_EQ(p.first_calls, 1);
    EXPECT_EQ(p.second_calls, 1) << "an expired timer runs its handler";
    EXPECT_EQ(ExtraBlocks(), 0u);
    // Two timers of three blocks each, all freed by their own routines.
    EXPECT_EQ(Frees(), 6u);
}

// A wait_while handler that re-arms its own kind, as handlers do: it stores
// the new handle in the record's slot.
void RearmWaitWhile(PVOID object, ZAN_TIMER expired)
{
    auto *port = static_cast<lacpPort *>(object);
    ++port->TxCount;  // counts the expiries
    // Only the first expiry re-arms; the second empties the slot and ends the chain. An expiry
    // that finds another timer in the slot is counted but leaves the slot alone.
    if (port->hWaitWhileTimer == expired && port->TxCount == 1) {
        port->hWaitWhileTimer = ZANTimeout(RearmWaitWhile, port, WAIT_WHILE_TIME, TIMER_KIND_WAIT_WHILE);
    } else if (port->hWaitWhileTimer == expired) {
        port->hWaitWhileTimer = nullptr;
    }
}

TEST_F(ZanTimerTest, HandlerThatRearmsItsKindKeepsTheNewTimerArmedAndPending)
{
    lacpPort port{};
    ZAN_TIMER first = ZANTimeout(RearmWaitWhile, &port, WAIT_WHILE_TIME, TIMER_KIND_WAIT_WHILE);
    // The slot must name the timer before the clock moves, or the handler would not recognise its
    // own expiry and would not re-arm.
    port.hWaitWhileTimer = first;

    ntsim::AdvanceSeconds(60);
    EXPECT_EQ(port.TxCount, 1);
    ASSERT_NE(port.hWaitWhileTimer, nullptr);
    // The new timer is allocated inside the handler, before the routine frees the old blocks, so
    // the two handles cannot share an address.
    EXPECT_NE(port.hWaitWhileTimer, first);
    EXPECT_EQ(ExtraBlocks(), 3u) << "only the new timer's blocks remain";
    EXPECT_EQ(ntsim::Stats().timers_queued, 1u);
    // The new timer is armed, so a cancel must still find the bit set.
    EXPECT_EQ(port.TimerPending & TIMER_PENDING_WAIT_WHILE, TIMER_PENDING_WAIT_WHILE);

    // The second timer was armed at 60 seconds, so it expires at 120 and finds TxCount already at
    // 1.
    ntsim::AdvanceSeconds(60);
    EXPECT_EQ(port.TxCount, 2);
    EXPECT_EQ(port.hWaitWhileTimer, nullptr);
    EXPECT_EQ(port.TimerPending, 0);
    EXPECT_EQ(ExtraBlocks(), 0u);
}

TEST_F(ZanTimerTest, RearmedTimerCancelledBeforeExpiryClearsThePendingBit)
{
    lacpPort port{};
    port.hWaitWhileTimer = ZANTimeout(RearmWaitWhile, &port, WAIT_WHILE_TIME, TIMER_KIND_WAIT_WHILE);
    ntsim::AdvanceSeconds(60);
    ZAN_TIMER second = port.hWaitWhileTimer;
    ASSERT_NE(second, nullptr);

    // The slot is emptied before the cancel, so it does not go on naming a timer whose blocks are
    // gone.
    port.hWaitWhileTimer = nullptr;
    ZANUntimeout(second, &port);
    EXPECT_EQ(port.TimerPending, 0);
    EXPECT_EQ(ExtraBlocks(), 0u);
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
}

}  // namespace
