// SPDX-License-Identifier: Apache-2.0
// A timer stopped after it expired: its handler, finding its slot no longer
// naming it, disowns it, and the handler's routine and the canceller hand
// the timer's blocks over between them, whichever comes first.  And a
// timer cancelled while its expiry is being delivered to a handler that
// does not disown it: a waiting cancel returns after the handler, and the
// blocks are freed once.
#include <string>
#include <utility>
#include <vector>

#include "testkit.h"
#include "zan.h"

namespace {

// The record's one slot, as the engine's records keep their timers.
struct Owner {
    lacpPort port{};
    lacpAggr aggr{};
    ZAN_TIMER slot = nullptr;
    int current_expiries = 0;  // expiries that found their own timer in the slot
    int stale_expiries = 0;
};

Owner *owner;

void SlotHandler(PVOID, ZAN_TIMER expired)
{
    if (owner->slot != expired) {
        ++owner->stale_expiries;
        ZANTimerDisowned(expired);
        return;
    }
    owner->slot = nullptr;
    ++owner->current_expiries;
}

struct HandoverCase {
    const char *name;
    USHORT kind;
    bool canceller_first;
    bool wait;      // ZANUntimeoutAndWait
    bool disowned;  // the owner took it out of the slot; else the handler finds it there
};

class ZanTimerHandoverTest : public testkit::VirtualKernelTest,
                             public ::testing::WithParamInterface<HandoverCase> {};

TEST_P(ZanTimerHandoverTest, BlocksAreFreedExactlyOnce)
{
    const HandoverCase &c = GetParam();
    Owner o;
    owner = &o;
    PVOID object = c.kind == TIMER_KIND_RESHUFFLE ? static_cast<PVOID>(&o.aggr) : static_cast<PVOID>(&o.port);
    ntsim::PoolStats before = ntsim::Stats();

    // Expired at once: its deferred call is queued but has not run.
    ZAN_TIMER timer = ZANTimeout(SlotHandler, object, 0, c.kind);
    ASSERT_NE(timer, nullptr);
    o.slot = timer;
    ZAN_TIMER taken = o.slot;
    if (c.disowned) o.slot = nullptr;  // the owner stops it: out of the slot first

    auto cancel = [&] {
        if (c.wait) {
            ZANUntimeoutAndWait(taken, object);
        } else {
            ZANUntimeout(taken, object);
        }
    };
    if (c.canceller_first) {
        cancel();
        if (c.wait || c.kind != TIMER_KIND_OTHER) {
            EXPECT_EQ(o.stale_expiries + o.current_expiries, 1) << "waited for the handler";
            EXPECT_EQ(ntsim::Stats().outstanding, before.outstanding) << "the canceller freed them";
        } else {
            EXPECT_EQ(o.stale_expiries + o.current_expiries, 0) << "a plain cancel of kind 0 does not wait";
            EXPECT_EQ(ntsim::Stats().outstanding - before.outstanding, 3u) << "left to the routine";
        }
        ntsim::RunUntilIdle();
    } else {
        ntsim::RunUntilIdle();
        EXPECT_EQ(o.stale_expiries, 1);
        EXPECT_EQ(ntsim::Stats().outstanding - before.outstanding, 3u) << "left to the canceller";
        cancel();
    }

    EXPECT_EQ(o.stale_expiries, c.disowned ? 1 : 0);
    EXPECT_EQ(o.current_expiries, c.disowned ? 0 : 1);
    EXPECT_EQ(o.slot, nullptr);
    EXPECT_EQ(ntsim::Stats().outstanding, before.outstanding);
    EXPECT_EQ(ntsim::Stats().frees - before.frees, 3u) << "each block freed once";
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    EXPECT_EQ(o.port.TimerPending, 0);
    EXPECT_EQ(o.aggr.TimerPending, 0);
    EXPECT_EQ(ntsim::UnloadReport(), "");
}

std::vector<HandoverCase> AllOrders()
{
    const std::pair<const char *, USHORT> kinds[] = {
        {"Plain", TIMER_KIND_OTHER}, {"WaitWhile", TIMER_KIND_WAIT_WHILE}, {"Reshuffle", TIMER_KIND_RESHUFFLE}};
    std::vector<HandoverCase> out;
    for (const auto &[name, kind] : kinds) {
        for (bool wait : {false, true}) {
            out.push_back({name, kind, true, wait, true});
            out.push_back({name, kind, false, wait, true});
            // Not disowned: the routine frees the blocks right after the
            // handler, so only a cancel made before that is valid.
            out.push_back({name, kind, true, wait, false});
        }
    }
    return out;
}

std::string OrderName(const ::testing::TestParamInfo<HandoverCase> &info)
{
    return std::string(info.param.name) + (info.param.disowned ? "Disowned" : "Current") +
           (info.param.canceller_first ? "CancellerFirst" : "HandlerFirst") + (info.param.wait ? "Waiting" : "");
}

INSTANTIATE_TEST_SUITE_P(Orders, ZanTimerHandoverTest, ::testing::ValuesIn(AllOrders()), OrderName);

class ZanTimerTeardownTest : public testkit::VirtualKernelTest {};

TEST_F(ZanTimerTeardownTest, WaitingCancelOfATimerNotYetExpiredFreesItAtOnce)
{
    Owner o;
    owner = &o;
    ntsim::PoolStats before = ntsim::Stats();
    o.slot = ZANTimeout(SlotHandler, &o.port, 100, TIMER_KIND_OTHER);
    ZAN_TIMER taken = o.slot;
    o.slot = nullptr;
    ZANUntimeoutAndWait(taken, &o.port);
    EXPECT_EQ(ntsim::Stats().outstanding, before.outstanding);
    ntsim::AdvanceSeconds(2);
    EXPECT_EQ(o.stale_expiries + o.current_expiries, 0) << "a cancelled timer never runs";
    EXPECT_EQ(ntsim::UnloadReport(), "");
}

}  // namespace
