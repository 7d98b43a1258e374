// SPDX-License-Identifier: Apache-2.0
// The per-port counters and change ticks behind the diagnostics request:
// each counts what it names once, on the path where it happens, and a
// registration starts them again.
#include <cstring>

#include "lacp_fixture.h"
#include "portactivity.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace lacptest {
namespace {

class ActivityTest : public LacpTest {
protected:
    static const PORT_COUNTERS &Counters(uint16_t port) { return PortActivity[port].Counters; }
    static ULONG Now() { return static_cast<ULONG>(ntsim::TickCount()); }

    void Request(PlacpPort port)
    {
        Locked(port, [&] {
            port->NTT = 1;
            LacpTransmitMachine(port);
        });
    }
};

TEST_F(ActivityTest, LacpdusSentAndReceivedAreCountedOncePerFrame)
{
    PlacpPort port = LacpPort(3);
    const ULONG sent = Counters(3).LacpdusSent;
    EXPECT_EQ(sent, TakeSent(3).size() + 0u) << "every LACPDU that left since registration";
    Receive(3, Reply(port, kInSync));
    Receive(3, Reply(port, kInSync));
    EXPECT_EQ(Counters(3).LacpdusReceived, 2u);
    EXPECT_EQ(PortActivity[3].LastHeardTick, Now());
    EXPECT_EQ(Counters(3).LacpdusSent, sent + TakeSent(3).size());
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ActivityTest, RefusedLacpduIsNotCountedAsSent)
{
    PlacpPort port = LacpPort(3);
    ntsim::AdvanceSeconds(2);
    TakeSent(3);
    const ULONG sent = Counters(3).LacpdusSent;
    Adapter(3).refuse_next_frames = 1;
    Request(port);
    EXPECT_EQ(Adapter(3).refuse_next_frames, 0u) << "the request reached SendFrame";
    EXPECT_EQ(Counters(3).LacpdusSent, sent);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ActivityTest, RequestsBeyondTheRateLimitAreCountedAsDeferred)
{
    PlacpPort port = LacpPort(3);
    ntsim::AdvanceSeconds(2);
    TakeSent(3);
    const ULONG sent = Counters(3).LacpdusSent;
    const ULONG deferred = Counters(3).LacpdusDeferred;
    for (int i = 0; i < 5; i++) Request(port);  // at most three in a second; the rest wait for the deferral
    const size_t at_once = TakeSent(3).size();
    ASSERT_LE(at_once, 3u);
    EXPECT_EQ(Counters(3).LacpdusDeferred - deferred, 5u - at_once);
    EXPECT_EQ(Counters(3).LacpdusSent, sent + at_once);
    ntsim::AdvanceSeconds(2);
    EXPECT_EQ(Counters(3).LacpdusSent, sent + at_once + TakeSent(3).size()) << "the deferred one counts when it leaves";
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ActivityTest, QueueFullAndMalformedFramesAreCountedOnTheirPort)
{
    PlacpPort port = LacpPort(3);
    LacpPort(4);
    adaptersim::SimAdapter &adapter = Adapter(3);
    for (int i = 0; i < 10; i++) adapter.Receive(Reply(port, kActive | kAggregatable));
    EXPECT_EQ(Counters(3).SlowDroppedQueueFull, 1u) << "the tenth frame finds the ring full";
    ntsim::RunUntilIdle();
    EXPECT_EQ(Counters(3).LacpdusReceived, 9u);

    Bytes bad = Reply(port, kInSync);
    bad[16] = 9;  // not the actor information TLV
    Receive(3, bad);
    EXPECT_EQ(Counters(3).SlowDroppedMalformed, 1u);
    EXPECT_EQ(Counters(3).LacpdusReceived, 9u);
    EXPECT_EQ(Counters(4).SlowDroppedMalformed, 0u);
    EXPECT_EQ(Counters(4).SlowDroppedQueueFull, 0u);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ActivityTest, MarkerAnsweredCountsOneMarkerReceivedAndOneResponseSent)
{
    LacpPort(3);
    Bytes marker = SwitchMarker();
    Receive(3, marker);
    EXPECT_EQ(Counters(3).MarkersReceived, 1u);
    EXPECT_EQ(Counters(3).MarkerResponsesSent, 1u);
    EXPECT_EQ(Counters(3).MarkersSent, 0u);
    EXPECT_EQ(Counters(3).MarkerResponsesReceived, 0u);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ActivityTest, LinkChangesCountEachChangeNotEachReport)
{
    adaptersim::SimAdapter &adapter = Registered(3);
    EXPECT_EQ(Counters(3).LinkChanges, 0u);
    LacpAdapterStatusCheck(&adapter.record);  // a report of the same state
    EXPECT_EQ(Counters(3).LinkChanges, 0u);
    adapter.SetLink(false);
    adapter.SetLink(true);
    ntsim::RunUntilIdle();
    EXPECT_EQ(Counters(3).LinkChanges, 2u);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ActivityTest, MachineChangesAreStampedWithTheirTick)
{
    ntsim::AdvanceSeconds(2);
    const ULONG start = Now();
    PlacpPort port = LacpPort(3);  // selected at once, WAITING
    EXPECT_EQ(port->MuxState, MUX_WAITING);
    EXPECT_EQ(PortActivity[3].ChangeTick[ACTIVITY_MUX], start);
    EXPECT_EQ(PortActivity[3].WaitWhileStartTick, start);
    ntsim::AdvanceSeconds(5);
    const ULONG before = Now();
    Receive(3, Reply(port, kInSync));  // EXPIRED -> CURRENT
    EXPECT_EQ(port->RxState, RX_CURRENT);
    EXPECT_EQ(PortActivity[3].ChangeTick[ACTIVITY_RX], before);
    EXPECT_EQ(PortActivity[3].ChangeTick[ACTIVITY_MUX], start);
    ntsim::AdvanceSeconds(1);
    Receive(3, Reply(port, kInSync));  // nothing changes state
    EXPECT_EQ(PortActivity[3].ChangeTick[ACTIVITY_RX], before);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ActivityTest, RegistrationStartsTheCountersAgain)
{
    PlacpPort port = LacpPort(3);
    Receive(3, Reply(port, kInSync));
    ASSERT_GT(Counters(3).LacpdusReceived, 0u);
    adaptersim::SimAdapter &adapter = Adapter(3);
    adapter.Unregister();
    ntsim::AdvanceSeconds(2);
    adapter.Register();
    EXPECT_EQ(Counters(3).LacpdusReceived, 0u);
    EXPECT_EQ(Counters(3).LacpdusSent, 0u);
    EXPECT_EQ(PortActivity[3].SinceTick, Now());
    ExpectCleanAfterUnregisteringAll();
}

}  // namespace
}  // namespace lacptest
