// SPDX-License-Identifier: Apache-2.0
// Churn detection: the actor machine as the system fixes it, with its one
// message, and the partner machine (reset as fixed, the rest as the
// standard's partner churn machine).
#include "lacp_fixture.h"

namespace lacptest {
namespace {

using ChurnTest = LacpTest;

const std::string kChurn = "ActorChurntimer : Inform the administrator, that ACTOR CHURN is TRUE";

// Counts how often the message occurs in the debug text gathered since the last ClearDebug. The
// count is cumulative, so a test that clears once and later reads 1 again knows that no further
// message was printed in between.
size_t ChurnMessages()
{
    std::string text = ntsim::DebugText();
    size_t n = 0;
    for (size_t at = text.find(kChurn); at != std::string::npos; at = text.find(kChurn, at + 1)) n++;
    return n;
}

TEST_F(ChurnTest, FirstDispatchWithTheLinkUpStartsMonitoringBothEnds)
{
    PlacpPort port = LacpPort(3);  // event 0 resets, the link event that follows starts them
    EXPECT_EQ(port->ActorChurnState, CHURN_MONITORING);
    EXPECT_NE(port->hActorChurnTimer, nullptr);
    EXPECT_EQ(port->PartnerChurnState, CHURN_MONITORING);
    EXPECT_NE(port->hPartnerChurnTimer, nullptr);
    EXPECT_EQ(port->ActorChurn, 0);
    EXPECT_EQ(port->PartnerChurn, 0);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ChurnTest, ActorInSyncWithinSixtySecondsSettlesAndTheLateExpiryPrintsNothing)
{
    PlacpPort port = LacpPort(3);
    ntsim::ClearDebug();
    ntsim::AdvanceSeconds(60);  // wait_while, then the churn timer, at the same time
    ASSERT_EQ(port->MuxState, MUX_ATTACHED);
    // This dispatch lets the churn machine see the port attached, and so in sync, which takes it
    // to CHURN_SETTLED without ActorChurn being raised.
    Dispatch(port, EVENT_RUN_MACHINES);
    EXPECT_EQ(port->ActorChurnState, CHURN_SETTLED);
    EXPECT_EQ(port->ActorChurn, 0);
    // Two more churn periods of 60 s pass, so a timer left armed or restarted by the dispatch
    // would run out here and print the message.
    ntsim::AdvanceSeconds(120);
    EXPECT_EQ(ChurnMessages(), 0u);
    EXPECT_EQ(port->ActorChurn, 0);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ChurnTest, ActorOutOfSyncForSixtySecondsIsReportedOnceUntilItReachesSync)
{
    PlacpPort port = LacpPort(3);
    StopTimer(port, &lacpPort::hWaitWhileTimer);  // the port stays WAITING, out of sync
    ntsim::ClearDebug();
    // The two steps bracket the limit: at 59.9 s nothing may be printed, and at 60.1 s the message
    // must be there once.
    ntsim::AdvanceMs(59900);
    EXPECT_EQ(ChurnMessages(), 0u);
    ntsim::AdvanceMs(200);
    EXPECT_EQ(ChurnMessages(), 1u);
    EXPECT_EQ(port->ActorChurn, 1);
    EXPECT_EQ(port->ActorChurnState, CHURN_SETTLED);
    EXPECT_EQ(port->hActorChurnTimer, nullptr);

    // Each round waits 61 s, longer than the churn period. If a dispatch put the settled port back
    // into monitoring, the timer would run out within the round and the count would rise above 1.
    for (int i = 0; i < 3; i++) {
        Dispatch(port, EVENT_RUN_MACHINES);
        ntsim::AdvanceSeconds(61);
    }
    EXPECT_EQ(ChurnMessages(), 1u) << "a settled port out of sync stays settled";
    EXPECT_EQ(port->ActorChurn, 1);

    // With wait_while stopped, nothing in this scenario raises Ready, so the test sets it under
    // the lock. The next dispatch can then take the mux out of WAITING, and reaching sync is what
    // clears ActorChurn.
    Locked(port, [&] { port->Ready = 1; });
    Dispatch(port, EVENT_RUN_MACHINES);  // attaches: in sync
    EXPECT_EQ(port->MuxState, MUX_ATTACHED);
    EXPECT_EQ(port->ActorChurn, 0);
    EXPECT_EQ(port->ActorChurnState, CHURN_SETTLED);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ChurnTest, LinkDownResetsBothMachinesAndStopsTheirTimers)
{
    PlacpPort port = LacpPort(3);
    StopTimer(port, &lacpPort::hWaitWhileTimer);
    ASSERT_NE(port->hActorChurnTimer, nullptr);
    ASSERT_NE(port->hPartnerChurnTimer, nullptr);
    Adapter(3).SetLink(false);
    // The link change is only posted by SetLink; the machines see it when the queued work runs
    // here.
    ntsim::RunUntilIdle();
    EXPECT_EQ(port->ActorChurnState, CHURN_RESET);
    EXPECT_EQ(port->ActorChurn, 0);
    EXPECT_EQ(port->hActorChurnTimer, nullptr);
    // The partner machine's reset state has its own constant, while its monitoring and settled
    // states are compared with the same CHURN_ constants as the actor's.
    EXPECT_EQ(port->PartnerChurnState, PARTNER_CHURN_RESET);
    EXPECT_EQ(port->PartnerChurn, 0);
    EXPECT_EQ(port->hPartnerChurnTimer, nullptr);
    ntsim::ClearDebug();
    // 100 s is longer than a churn period, so a timer that survived the reset would set a churn
    // flag or print in this time.
    ntsim::AdvanceSeconds(100);
    EXPECT_EQ(ChurnMessages(), 0u);
    EXPECT_EQ(port->ActorChurn, 0);
    EXPECT_EQ(port->PartnerChurn, 0);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ChurnTest, StandbyPortRestartsItsTimerAtEveryDispatchAndIsNeverReported)
{
    PlacpPort port = LacpPort(3);
    StopTimer(port, &lacpPort::hWaitWhileTimer);
    Locked(port, [&] { port->Selected = STANDBY; });
    ntsim::ClearDebug();
    for (int i = 0; i < 4; i++) {
        // timers_armed is a running total, so a higher value after the dispatch shows a newly
        // armed timer even though the state stays CHURN_MONITORING.
        uint64_t armed = ntsim::Stats().timers_armed;
        Dispatch(port, EVENT_RUN_MACHINES);
        EXPECT_EQ(port->ActorChurnState, CHURN_MONITORING);
        EXPECT_GT(ntsim::Stats().timers_armed, armed) << "the churn timer restarts";
        // Each wait ends 1 s short of the limit. The four rounds add up to 236 s, so without the
        // restart at each dispatch the timer would expire in the second round.
        ntsim::AdvanceSeconds(59);
    }
    EXPECT_EQ(ChurnMessages(), 0u);

    // A STANDBY port in the reset state stays there.
    StopTimer(port, &lacpPort::hActorChurnTimer);
    // The state is set by hand after the timer was stopped, so that the record holds a consistent
    // pair: reset, with an empty timer slot.
    Locked(port, [&] { port->ActorChurnState = CHURN_RESET; });
    Dispatch(port, EVENT_RUN_MACHINES);
    EXPECT_EQ(port->ActorChurnState, CHURN_RESET);
    EXPECT_EQ(port->hActorChurnTimer, nullptr);
    ntsim::AdvanceSeconds(100);
    EXPECT_EQ(ChurnMessages(), 0u);
    Locked(port, [&] { port->Selected = SELECTED; });
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ChurnTest, PartnerMachineSettlesOnSyncAndDetectsAPartnerOutOfSyncForSixtySeconds)
{
    PlacpPort port = LacpPort(3);
    Receive(3, Reply(port, kInSync));
    EXPECT_EQ(port->PartnerChurnState, CHURN_SETTLED);
    EXPECT_EQ(port->PartnerChurn, 0);

    Receive(3, Reply(port, kActive | kAggregatable));  // loses sync: monitored again
    EXPECT_EQ(port->PartnerChurnState, CHURN_MONITORING);
    ASSERT_NE(port->hPartnerChurnTimer, nullptr);
    ntsim::AdvanceSeconds(59);
    // A second LACPDU without sync must not restart the timer. Monitoring began 59 s ago and 2 s
    // follow, which makes 61 s and reports churn; a restart here would leave only 2 s on the timer
    // and PartnerChurn at 0.
    Receive(3, Reply(port, kActive | kAggregatable));
    EXPECT_EQ(port->PartnerChurn, 0);
    ntsim::AdvanceSeconds(2);
    EXPECT_EQ(port->PartnerChurn, 1);
    Dispatch(port, EVENT_RUN_MACHINES);
    EXPECT_EQ(port->PartnerChurn, 1) << "churn stays while the partner is out of sync";

    // Sync from the partner is what ends its churn: one LACPDU clears the flag and settles the
    // machine.
    Receive(3, Reply(port, kInSync));
    EXPECT_EQ(port->PartnerChurn, 0);
    EXPECT_EQ(port->PartnerChurnState, CHURN_SETTLED);
    EXPECT_EQ(port->ActorChurn, 0) << "the partner machine writes no actor field";
    ExpectCleanAfterUnregisteringAll();
}

}  // namespace
}  // namespace lacptest
