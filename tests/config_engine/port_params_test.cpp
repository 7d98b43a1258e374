// SPDX-License-Identifier: Apache-2.0
// UpdatePortParams, UpdateAggrParams and StopLACPTimers.
#include <cstring>

#include "config_steps.h"
#include "engine_fixture.h"
#include "portlock.h"
#include "tarn_internal.h"
#include "zan.h"

namespace enginetest {
namespace {

using PortParamsTest = EngineTest;

TEST_F(PortParamsTest, UpdatePortParamsWritesOnlyTheConfiguredBits)
{
    // A zeroed local that is in none of the driver's tables, so only what UpdatePortParams writes
    // can show up in it.
    lacpPort port;
    std::memset(&port, 0, sizeof port);

    // Every flag set (any nonzero byte counts), on a port with no bit set.
    PORT_CONFIG on = Unconfigured(1);
    on.lacpEnabled = 2;
    on.LACPActivity = 3;
    on.AggregatorPort = 4;
    on.Key = 0x1234;
    on.LACPTimeout = 5;
    on.Collecting = 6;
    on.Distributing = 7;
    on.Synchronization = 1;  // read back only
    on.Selected = SELECTED;  // read back only
    on.CompareKey = 9;
    UpdatePortParams(&port, &on);
    EXPECT_EQ(port.LacpEnabled, 1);
    EXPECT_EQ(port.AggregatorPort, 1);
    EXPECT_EQ(port.ActorKey, 0x1234);
    EXPECT_EQ(port.ActorOperState,
              STATE_ACTIVITY | STATE_TIMEOUT | STATE_COLLECTING | STATE_DISTRIBUTING);
    // The zeroed port already reads as UNSELECTED, so this shows that the SELECTED in the record
    // was not copied.
    EXPECT_EQ(port.Selected, static_cast<ULONG>(UNSELECTED));

    // Every flag clear, on a port with every bit set: the other bits stay.
    port.ActorOperState = 0xFF;
    // A nonzero value is needed here: the record's Selected is clear, and a port that was also
    // clear could not show whether it had been overwritten.
    port.Selected = STANDBY;
    PORT_CONFIG off = Unconfigured(1);
    UpdatePortParams(&port, &off);
    EXPECT_EQ(port.LacpEnabled, 0);
    EXPECT_EQ(port.AggregatorPort, 0);
    EXPECT_EQ(port.ActorKey, 0);
    // Activity, timeout, collecting and distributing make up 0x33, so clearing them in 0xFF leaves
    // 0xCC, which is the four bits named here.
    EXPECT_EQ(port.ActorOperState, STATE_AGGREGATION | STATE_SYNCHRONIZATION | STATE_DEFAULTED |
                                       STATE_EXPIRED);
    EXPECT_EQ(port.Selected, static_cast<ULONG>(STANDBY));
}

TEST_F(PortParamsTest, UpdateAggrParamsTakesTheAdaptersAddressInUse)
{
    // UpdateAggrParams receives no adapter and has to find it through ActorPortNumber, so port 5
    // must really be registered. The address in use is made to differ from the permanent one to
    // show which of the two is taken.
    adaptersim::SimAdapter &adapter = Registered(5);
    const UCHAR in_use[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(adapter.record.CurrentAddress, in_use, 6);
    lacpPort port;
    std::memset(&port, 0, sizeof port);
    port.ActorPortNumber = 5;
    port.ActorKey = 77;
    lacpAggr aggr;
    std::memset(&aggr, 0, sizeof aggr);

    UpdateAggrParams(&aggr, &port);

    EXPECT_EQ(Mac(aggr.AggregatorMAC), Mac(in_use));
    EXPECT_EQ(aggr.AggregatorIdentifier, 5);
    EXPECT_EQ(aggr.AggregatorKey, 77);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(PortParamsTest, StopLACPTimersWithoutTimersTakesNoLock)
{
    Registered(1);
    MakeStatic(1, {});
    // Read after the setup, which takes locks and arms the rebalancing timer itself; only what
    // StopLACPTimers does may count.
    uint64_t locks = ntsim::Stats().lock_acquisitions;
    uint64_t armed = ntsim::Stats().timers_armed;

    StopLACPTimers(LACPPortp[1]);

    EXPECT_EQ(ntsim::Stats().lock_acquisitions, locks);
    EXPECT_EQ(ntsim::Stats().timers_armed, armed);
    ExpectCleanAfterUnregisteringAll();
}

// Counts expiries of the timers armed in the next test. It is never reset, so another test that
// lets CountExpiry run would upset the zero expected there.
int g_fired = 0;
VOID CountExpiry(PVOID, ZAN_TIMER) { g_fired++; }

TEST_F(PortParamsTest, StopLACPTimersCancelsEveryTimerAndTheOutstandingMarker)
{
    Registered(1);
    Registered(2);
    MakeStatic(1, {2});
    PlacpPort port = LACPPortp[2];
    uint64_t outstanding = ntsim::Stats().outstanding;
    uint64_t queued = ntsim::Stats().timers_queued;

    port->hPeriodicTimer = ZANTimeout(CountExpiry, port, 100, TIMER_KIND_OTHER);
    port->hCurrentWhileTimer = ZANTimeout(CountExpiry, port, 300, TIMER_KIND_OTHER);
    port->hWaitWhileTimer = ZANTimeout(CountExpiry, port, 6000, TIMER_KIND_WAIT_WHILE);
    port->hActorChurnTimer = ZANTimeout(CountExpiry, port, 6000, TIMER_KIND_OTHER);
    port->hPartnerChurnTimer = ZANTimeout(CountExpiry, port, 6000, TIMER_KIND_OTHER);
    port->hTransmitTimer = ZANTimeout(CountExpiry, port, 100, TIMER_KIND_OTHER);
    PortLockAcquire(port);
    USHORT sent = SendMarker(2, 12);
    PortLockRelease(port);
    ASSERT_EQ(sent, 0);
    ASSERT_NE(port->hMarkerTimer, nullptr);
    ASSERT_EQ(ntsim::Stats().timers_queued, queued + 7);

    StopLACPTimers(port);

    EXPECT_EQ(port->hPeriodicTimer, nullptr);
    EXPECT_EQ(port->hCurrentWhileTimer, nullptr);
    EXPECT_EQ(port->hWaitWhileTimer, nullptr);
    EXPECT_EQ(port->hMarkerTimer, nullptr);
    EXPECT_EQ(port->hActorChurnTimer, nullptr);
    EXPECT_EQ(port->hPartnerChurnTimer, nullptr);
    EXPECT_EQ(port->hTransmitTimer, nullptr);
    EXPECT_EQ(port->TimerPending & TIMER_PENDING_WAIT_WHILE, 0);
    EXPECT_EQ(ntsim::Stats().timers_queued, queued);
    // The marker frame is still with the adapter; once it comes back, the
    // timers' blocks and the marker record are all gone.
    Adapter(2).CompletePendingFrames();
    EXPECT_EQ(ntsim::Stats().outstanding, outstanding);

    ntsim::AdvanceSeconds(120);
    EXPECT_EQ(g_fired, 0);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(PortParamsTest, StoppingSlowProtocolsDeletesTheSlowAddress)
{
    adaptersim::SimAdapter &adapter = Registered(3);
    const adaptersim::MacAddress slow = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};
    ADDRESS_LIST entry{};
    std::memcpy(entry.Address, slow.data(), 6);
    // The address has to be on the adapter first so that its removal can be seen. The call log is
    // cleared afterwards, leaving only what StopSlowProtocols does.
    adapter.record.MulticastAdd(adapter.get(), &entry, 0);
    net_.ClearCalls();

    StopSlowProtocols(adapter.get());  // the ring is empty: no wait

    auto deletes = net_.Calls(adaptersim::CallKind::MulticastDelete, 3);
    ASSERT_EQ(deletes.size(), 1u);
    ASSERT_EQ(deletes[0].addresses.size(), 1u);
    EXPECT_EQ(Mac(deletes[0].addresses[0]), Mac(slow));
    EXPECT_FALSE(adapter.HasMulticast(slow));
    ExpectCleanAfterUnregisteringAll();
}

}  // namespace
}  // namespace enginetest
