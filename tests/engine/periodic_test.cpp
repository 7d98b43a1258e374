// SPDX-License-Identifier: Apache-2.0
// The periodic machine: no periodic transmission while LACP is off, the
// link is down or both ends are passive; every second while the partner
// asks for the short timeout, every 30 seconds otherwise; and its expiry
// reaches the transmit machine for a port whose dispatch stops early.
#include "lacp_fixture.h"

namespace lacptest {
namespace {

using PeriodicTest = LacpTest;

struct PeriodicCase {
    const char *name;
    uint8_t actor_activity;
    uint8_t partner_state;
    uint8_t port_enabled;
    uint8_t lacp_enabled;
    uint8_t expected_state;
};

class PeriodicStateTest : public LacpTest, public ::testing::WithParamInterface<PeriodicCase> {};

TEST_P(PeriodicStateTest, StateAndTimerFollowTheInputs)
{
    const PeriodicCase &c = GetParam();
    PlacpPort port = LacpPort(3);
    Locked(port, [&] {
        port->ActorOperState = static_cast<UCHAR>((port->ActorOperState & ~STATE_ACTIVITY) | c.actor_activity);
        port->PartnerOperState = c.partner_state;
        port->PortEnabled = c.port_enabled;
        port->LacpEnabled = c.lacp_enabled;
    });
    Dispatch(port, EVENT_RUN_MACHINES);
    EXPECT_EQ(port->PeriodicState, c.expected_state);
    EXPECT_EQ(port->hPeriodicTimer != nullptr, c.expected_state != PERIODIC_NONE);

    Locked(port, [&] {
        port->PortEnabled = 1;
        port->LacpEnabled = 1;
    });
    ExpectCleanAfterUnregisteringAll();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PeriodicStateTest,
    ::testing::Values(PeriodicCase{"ActiveActorLongPartner", STATE_ACTIVITY, 0, 1, 1, PERIODIC_SLOW},
                      PeriodicCase{"PassiveActorActivePartner", 0, STATE_ACTIVITY, 1, 1, PERIODIC_SLOW},
                      PeriodicCase{"BothPassive", 0, 0, 1, 1, PERIODIC_NONE},
                      PeriodicCase{"BothPassiveShortPartner", 0, STATE_TIMEOUT, 1, 1, PERIODIC_NONE},
                      PeriodicCase{"ShortPartner", STATE_ACTIVITY, STATE_TIMEOUT, 1, 1, PERIODIC_FAST},
                      PeriodicCase{"PassiveActorActiveShortPartner", 0, STATE_ACTIVITY | STATE_TIMEOUT, 1, 1,
                                   PERIODIC_FAST},
                      PeriodicCase{"LinkDown", STATE_ACTIVITY, STATE_TIMEOUT, 0, 1, PERIODIC_NONE},
                      PeriodicCase{"LacpOff", STATE_ACTIVITY, STATE_TIMEOUT, 1, 0, PERIODIC_NONE}),
    [](const ::testing::TestParamInfo<PeriodicCase> &info) { return std::string(info.param.name); });

TEST_F(PeriodicTest, SlowEveryThirtySecondsFastEverySecondAndTheChangeSendsAtOnce)
{
    PlacpPort port = LacpPort(3);
    StopTimer(port, &lacpPort::hWaitWhileTimer);  // the port stays WAITING: no other LACPDU
    // DEFAULTED at 3 s: the admin partner asks for the long timeout.
    ntsim::AdvanceMs(3500);
    ASSERT_EQ(port->RxState, RX_DEFAULTED);
    EXPECT_EQ(port->PeriodicState, PERIODIC_SLOW);
    TakeSent(3);
    ntsim::AdvanceMs(33000 - 3500 - 100);
    EXPECT_TRUE(TakeSent(3).empty()) << "before 30 s";
    ntsim::AdvanceMs(200);
    EXPECT_EQ(TakeSent(3).size(), 1u) << "at 30 s";

    // The partner asks for the short timeout: an LACPDU at once, then one a second.
    ntsim::AdvanceMs(500);
    Receive(3, Reply(port, kActive | kAggregatable | STATE_TIMEOUT));
    EXPECT_EQ(port->PeriodicState, PERIODIC_FAST);
    EXPECT_EQ(TakeSent(3).size(), 1u);
    ntsim::AdvanceMs(5000);
    EXPECT_EQ(TakeSent(3).size(), 5u);

    // And back to the long timeout: the next one comes 30 s later.
    Receive(3, Reply(port, kActive | kAggregatable));
    EXPECT_EQ(port->PeriodicState, PERIODIC_SLOW);
    TakeSent(3);
    ntsim::AdvanceMs(30000 - 100);
    EXPECT_TRUE(TakeSent(3).empty());
    ntsim::AdvanceMs(200);
    EXPECT_EQ(TakeSent(3).size(), 1u);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(PeriodicTest, ExpiryReachesTheTransmitMachineOfAnUnselectedPort)
{
    PlacpPort port = LacpPort(3);
    // A port that is never selected: every dispatch stops at the selection.
    Locked(port, [&] { port->AggregatorPort = 0; });
    Dispatch(port, EVENT_RESELECT);
    ASSERT_EQ(port->Selected, UNSELECTED);
    ASSERT_EQ(port->MuxState, MUX_DETACHED);

    Receive(3, Reply(port, kActive | kAggregatable | STATE_TIMEOUT));
    ASSERT_EQ(port->PeriodicState, PERIODIC_FAST);
    TakeSent(3);
    ntsim::AdvanceMs(5 * 1000 + 100);
    EXPECT_EQ(TakeSent(3).size(), 5u) << "the periodic expiry must send without a full dispatch";
    EXPECT_EQ(port->Selected, UNSELECTED);

    Locked(port, [&] { port->AggregatorPort = 1; });
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(PeriodicTest, LinkDownStopsPeriodicTransmissionAndLinkUpResumesIt)
{
    PlacpPort port = LacpPort(3);
    ntsim::AdvanceMs(100);
    Adapter(3).SetLink(false);
    ntsim::RunUntilIdle();
    EXPECT_EQ(port->PeriodicState, PERIODIC_NONE);
    EXPECT_EQ(port->hPeriodicTimer, nullptr);
    TakeSent(3);
    ntsim::AdvanceSeconds(100);
    EXPECT_TRUE(TakeSent(3).empty());

    Adapter(3).SetLink(true);
    ntsim::RunUntilIdle();
    EXPECT_NE(port->PeriodicState, PERIODIC_NONE);
    ntsim::AdvanceSeconds(31);
    EXPECT_FALSE(TakeSent(3).empty());
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(PeriodicTest, ExpiryOfAPortLeavingLacpSendsNothingAndStops)
{
    // Between EndLacpEvents and StopLACPTimers the slow protocols are
    // already stopped on the adapter: no LACPDU any more.
    PlacpPort port = LacpPort(3);
    ntsim::AdvanceMs(100);
    ASSERT_NE(port->hPeriodicTimer, nullptr);
    TakeSent(3);
    Locked(port, [&] { port->LacpEnabled = 0; });
    StopTimer(port, &lacpPort::hCurrentWhileTimer);  // keeps the receive machine out of it
    ntsim::AdvanceSeconds(31);
    EXPECT_TRUE(TakeSent(3).empty());
    EXPECT_EQ(port->hPeriodicTimer, nullptr) << "re-armed";
    EXPECT_EQ(port->PeriodicState, PERIODIC_NONE);
    Locked(port, [&] { port->LacpEnabled = 1; });
    ExpectCleanAfterUnregisteringAll();
}

}  // namespace
}  // namespace lacptest
