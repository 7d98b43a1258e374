// SPDX-License-Identifier: Apache-2.0
// LACP start on a port, the dispatcher's steps and event codes, and how
// timer expiries come back: current_while, and stale expiries of timers
// that were stopped (and replaced) while their callback waited.
#include <cstring>

#include "lacp_fixture.h"

namespace lacptest {
namespace {

using DispatchTest = LacpTest;

// Lines searches the debug text for this string, so it has to match the engine's message letter
// for letter, spelling included. Three tests expect it to be absent and would pass without
// checking anything if it stopped matching; only the directly dispatched event 7 expects to find
// it.
const char kInvalid[] = "InvalidEvent : unhandled event occured.";

TEST_F(DispatchTest, LacpInitRefusesAPortWithoutLacp)
{
    Registered(3);
    Registered(4);
    // Port 3 gets a record in static mode while port 4 gets none, so LacpInit is refused once for
    // the mode and once for the missing record.
    MakeStatic(3, {});
    uint64_t timers = ntsim::Stats().timers_armed;
    ntsim::ClearDebug();
    EXPECT_EQ(LacpInit(3), 1u);
    EXPECT_EQ(LacpInit(4), 1u) << "no port record at all";
    // The messages carry no line break, so the two refusals run together in the debug text.
    EXPECT_EQ(ntsim::DebugText(), "LacpInit: LACP not enabled for port 3LacpInit: LACP not enabled for port 4");
    EXPECT_EQ(Port(3)->RxState, RX_INITIALIZE);
    EXPECT_EQ(ntsim::Stats().timers_armed, timers);
    EXPECT_TRUE(TakeSent(3).empty());
    EXPECT_TRUE(net_.Calls(adaptersim::CallKind::MulticastAdd, 3).empty());
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(DispatchTest, LacpInitEnablesTheSlowProtocolAddressAndStartsTheMachines)
{
    Registered(3);
    PORT_CONFIG record = LacpRecord(3, LACP_MODE_LACP_AGGREGATE);
    // LacpConfig is called directly instead of through Apply, which would also deliver posted
    // events. The checks below therefore see what the call itself did: address enabled, machines
    // started and Begin already cleared.
    ASSERT_EQ(LacpConfig(&record), 0);
    auto adds = net_.Calls(adaptersim::CallKind::MulticastAdd, 3);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].flag, 0);
    ASSERT_EQ(adds[0].addresses.size(), 1u);
    EXPECT_EQ(adds[0].addresses[0], (adaptersim::MacAddress{0x01, 0x80, 0xC2, 0x00, 0x00, 0x02}));
    PlacpPort port = Port(3);
    EXPECT_EQ(port->RxState, RX_EXPIRED);
    EXPECT_EQ(port->MuxState, MUX_WAITING);
    EXPECT_EQ(port->Begin, 0);
    ntsim::RunUntilIdle();
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(DispatchTest, LacpInitStopsWhenTheAdapterRefusesTheSlowProtocolAddress)
{
    // The failure is set before LacpConfig, because the multicast address is added within that
    // call. The value 1 makes a single add fail.
    Registered(3).fail_next_multicast_adds = 1;
    uint64_t timers = ntsim::Stats().timers_armed;
    ntsim::ClearDebug();
    PORT_CONFIG record = LacpRecord(3, LACP_MODE_LACP_AGGREGATE);
    // The configuration call still returns 0 although LACP did not start: the failure shows only
    // in the debug text and in the receive machine staying in RX_INITIALIZE.
    EXPECT_EQ(LacpConfig(&record), 0);
    EXPECT_EQ(Lines(" !LacpInit : HsmMulticast Enable failed for port 3").size(), 1u) << ntsim::DebugText();
    PlacpPort port = Port(3);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(Adapter(3).record.LacpMode, LACP_MODE_LACP_AGGREGATE) << "the port stays in its new mode";
    EXPECT_EQ(port->RxState, RX_INITIALIZE);
    EXPECT_EQ(ntsim::Stats().timers_armed, timers);
    EXPECT_TRUE(TakeSent(3).empty());
    ntsim::RunUntilIdle();
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(DispatchTest, NullPortIsReportedAndItsDescriptorReleased)
{
    Bytes frame(124, 0);
    // The descriptor points into frame and starts with InUse at 1, so the 0 checked below can only
    // come from the dispatcher releasing it.
    RX_DESCRIPTOR d = DescriptorOf(frame);
    ntsim::ClearDebug();
    LacpStateMachine(nullptr, EVENT_PDU_RECEIVED, &d);
    EXPECT_EQ(ntsim::DebugText(), "LacpStateMachine : pPort is null.Cannot call the state machines");
    EXPECT_EQ(d.InUse, 0);
}

TEST_F(DispatchTest, DispatchOfAnUnselectableDetachedPortStopsAfterTheSelection)
{
    PlacpPort port = LacpPort(3);
    // With AggregatorPort at 0 the selection finds no aggregator for the port, so the reselect
    // leaves it detached and unselected, which is the starting point for the early stop.
    Locked(port, [&] { port->AggregatorPort = 0; });
    Dispatch(port, EVENT_RESELECT);
    ASSERT_EQ(port->MuxState, MUX_DETACHED);
    ASSERT_EQ(port->Selected, UNSELECTED);
    ASSERT_EQ(port->Begin, 0);
    // These values serve as markers for the machines that should be skipped: the transmit machine
    // would clear NTT, and the churn machines would clear ActorChurn on Begin. The last dispatch
    // of the test shows both happening.
    Locked(port, [&] {
        port->NTT = 1;
        port->ActorChurnState = CHURN_SETTLED;
        port->ActorChurn = 1;
    });
    TakeSent(3);

    // Event 0 raises Begin; the dispatch ends at the selection and Begin stays.
    Bytes frame = Reply(port, kInSync);
    Dispatch(port, EVENT_INITIALIZE);
    EXPECT_EQ(port->RxState, RX_EXPIRED) << "the receive machine ran";
    EXPECT_EQ(port->Begin, 1);
    EXPECT_EQ(port->NTT, 1) << "the transmit machine did not run";
    EXPECT_TRUE(TakeSent(3).empty());
    EXPECT_EQ(port->ActorChurnState, CHURN_SETTLED) << "the churn machines did not run";
    EXPECT_EQ(port->ActorChurn, 1);
    // The aggregator's Reselect flag is still raised, since the dispatch ended without a
    // selection.
    EXPECT_EQ(AggrOf(3)->Reselect, 1);

    // The descriptor of a received LACPDU is released on this path too.
    adaptersim::ReceivedFrame &received = Receive(3, frame);
    EXPECT_FALSE(received.InUse());
    // An ordinary received LACPDU does not clear Begin either while the port is unselectable, so
    // the pending reset is not lost.
    EXPECT_EQ(port->Begin, 1);

    // Once selectable, the next dispatch honours Begin and clears it.
    Locked(port, [&] { port->AggregatorPort = 1; });
    Dispatch(port, EVENT_RUN_MACHINES);
    EXPECT_EQ(port->Begin, 0);
    EXPECT_EQ(port->Selected, SELECTED);
    // The churn machine ends in reset because Begin was still raised when it ran. Monitoring would
    // begin with a later dispatch, as it does on a normal start, where a link event follows event
    // 0.
    EXPECT_EQ(port->ActorChurnState, CHURN_RESET);
    EXPECT_EQ(port->ActorChurn, 0);
    EXPECT_EQ(port->NTT, 0);
    EXPECT_FALSE(TakeSent(3).empty());
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(DispatchTest, ReselectDetachesAnAttachedPortWhichThenPassesWaitingAtOnce)
{
    PlacpPort port = LacpPort(3);
    ntsim::AdvanceSeconds(60);
    ASSERT_EQ(port->MuxState, MUX_ATTACHED);
    // Earlier frames are discarded, so the two counted below belong to the reselect alone.
    TakeSent(3);
    Dispatch(port, EVENT_RESELECT);
    std::vector<Bytes> sent = TakeSent(3);
    // One dispatch sends twice: the detach clears the synchronization bit and is announced, then
    // the attach sets it and is announced again. The order tells the partner to stop before it is
    // told to resume.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ParseLacpdu(sent[0]).actor.state & STATE_SYNCHRONIZATION, 0) << "detached first";
    EXPECT_TRUE(ParseLacpdu(sent[1]).actor.state & STATE_SYNCHRONIZATION) << "then attached again";
    EXPECT_EQ(port->MuxState, MUX_ATTACHED);
    EXPECT_EQ(port->Selected, SELECTED);
    EXPECT_EQ(Members(AggrOf(3)), std::vector<uint16_t>{3});
    EXPECT_EQ(AggrOf(3)->MemberCount, 1);
    EXPECT_EQ(port->hWaitWhileTimer, nullptr) << "no second wait";
    ExpectCleanAfterUnregisteringAll();
}

// One event code and whether it runs the mux machine. The port is prepared so that a single mux
// run takes it from ATTACHED to COLLECTING, which makes the flag visible in MuxState.
struct EventCase {
    int event;
    bool runs_mux;
};

class OtherEventsTest : public LacpTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(OtherEventsTest, EventsWithoutReceiveMeaningRunTheOtherMachines)
{
    PlacpPort port = LacpPort(3);
    // The partner's LACPDU leaves out synchronization, so the port attaches after wait_while and
    // then stays there instead of moving on by itself. With the long timeout asked for by default,
    // 60 s is short enough for the receive machine to remain CURRENT.
    Receive(3, Reply(port, kActive | kAggregatable));
    ntsim::AdvanceSeconds(60);
    ASSERT_EQ(port->MuxState, MUX_ATTACHED);
    ASSERT_EQ(port->RxState, RX_CURRENT);
    TakeSent(3);
    // The partner in sync: a mux run moves the port on to COLLECTING.
    Locked(port, [&] {
        // The bit is written into the record because an LACPDU carrying it would start a dispatch
        // of its own and move the mux before the event under test.
        port->PartnerOperState |= STATE_SYNCHRONIZATION;
        // A pending transmission lets the transmit machine show itself by a sent frame and a
        // cleared NTT, even for the codes that skip the mux.
        port->NTT = 1;
    });
    ntsim::ClearDebug();
    Dispatch(port, GetParam().event);
    EXPECT_TRUE(Lines(kInvalid).empty());
    EXPECT_EQ(port->RxState, RX_CURRENT);
    EXPECT_EQ(port->MuxState, GetParam().runs_mux ? MUX_COLLECTING : MUX_ATTACHED);
    EXPECT_EQ(port->NTT, 0);
    EXPECT_FALSE(TakeSent(3).empty()) << "the transmit machine ran";
    ExpectCleanAfterUnregisteringAll();
}

// Codes 8 and 10 run the mux, the other three do not. 127 is the largest code that passes through
// Dispatch's cast to CHAR unchanged when CHAR is signed.
INSTANTIATE_TEST_SUITE_P(Codes, OtherEventsTest,
                         ::testing::Values(EventCase{8, true}, EventCase{10, true}, EventCase{11, false},
                                           EventCase{12, false}, EventCase{127, false}),
                         [](const ::testing::TestParamInfo<EventCase> &info) {
                             // Test names need to be unique and free of punctuation, so the code
                             // itself is used, giving Event8 or Event127.
                             return "Event" + std::to_string(info.param.event);
                         });

enum class DropState { PortDisabled, LacpDisabled, Defaulted };

class DroppedExpiryTest : public LacpTest, public ::testing::WithParamInterface<DropState> {};

// Each case brings the receive machine into a state where current_while has no meaning, lets the
// timer run out, and expects the slot to be emptied with no change of state and no invalid event.
TEST_P(DroppedExpiryTest, CurrentWhileExpiryOutsideExpiredAndCurrentOnlyEmptiesTheSlot)
{
    PlacpPort port = LacpPort(3);
    switch (GetParam()) {
    case DropState::PortDisabled:
        Adapter(3).SetLink(false);  // the 3 s current_while of EXPIRED keeps running
        ntsim::RunUntilIdle();
        break;
    case DropState::LacpDisabled:
        // The cleared flag and event 0 take the receive machine to its disabled state. The flag is
        // then set back, because a cleared LacpEnabled alone already keeps an expiry from being
        // posted, and this case is about the receive state.
        Locked(port, [&] { port->LacpEnabled = 0; });
        Dispatch(port, EVENT_INITIALIZE);
        Locked(port, [&] { port->LacpEnabled = 1; });
        break;
    case DropState::Defaulted:
        // Just past the 3 s that current_while runs in EXPIRED, so the machine falls to its
        // defaulted state and the timer is used up.
        ntsim::AdvanceMs(3100);
        break;
    }
    UCHAR state = port->RxState;
    // Where the way into the state left no timer running, a 100 ms one is armed, so that every
    // case has an expiry to drop. TIMER_KIND_OTHER is the kind used for this handler elsewhere in
    // these tests.
    if (port->hCurrentWhileTimer == nullptr) {
        Locked(port, [&] {
            port->hCurrentWhileTimer = ZANTimeout(CurrentWhileTimer, port, 100, TIMER_KIND_OTHER);
        });
    }
    ntsim::ClearDebug();
    // 4 s covers both the 3 s timer still running after the link went down and the 100 ms one.
    ntsim::AdvanceSeconds(4);
    EXPECT_EQ(port->hCurrentWhileTimer, nullptr);
    EXPECT_EQ(port->RxState, state);
    EXPECT_TRUE(Lines(kInvalid).empty()) << "the expiry was dispatched";
    Adapter(3).SetLink(true);
    ExpectCleanAfterUnregisteringAll();
}

INSTANTIATE_TEST_SUITE_P(States, DroppedExpiryTest,
                         ::testing::Values(DropState::PortDisabled, DropState::LacpDisabled, DropState::Defaulted));

TEST_F(DispatchTest, StaleCurrentWhileExpiryNeitherClearsTheReplacementNorDispatches)
{
    PlacpPort port = LacpPort(3);
    Receive(3, Reply(port, kActive | kAggregatable));
    ASSERT_EQ(port->RxState, RX_CURRENT);
    // The slot is emptied before the blocks are counted, so the baseline holds no current_while
    // timer and the comparison at the end shows just what the replacement adds.
    StopTimer(port, &lacpPort::hCurrentWhileTimer);
    uint64_t blocks = ntsim::Stats().outstanding;

    // current_while has expired and its callback waits to run...
    ZAN_TIMER expired = nullptr;
    Locked(port, [&] {
        // A delay of 0 makes the timer due at once, but its callback waits until the queued work
        // is run. That opens the window in which the owner can replace it.
        expired = ZANTimeout(CurrentWhileTimer, port, 0, TIMER_KIND_OTHER);
        port->hCurrentWhileTimer = expired;
    });
    // ...when an LACPDU's dispatch stops it and arms its replacement.
    Bytes frame = Reply(port, kActive | kAggregatable);
    RX_DESCRIPTOR d = DescriptorOf(frame);
    // The dispatcher is called directly, since Receive and Dispatch also run queued work and would
    // let the waiting callback go before the replacement could be read.
    LacpStateMachine(port, EVENT_PDU_RECEIVED, &d);
    ZAN_TIMER replacement = port->hCurrentWhileTimer;
    ASSERT_NE(replacement, nullptr);
    ASSERT_NE(replacement, expired);

    ntsim::ClearDebug();
    // Now the old callback runs and finds another timer in the slot. Clearing the slot would lose
    // the handle of a running timer, and dispatching would expire a partner that has just been
    // heard.
    ntsim::RunUntilIdle();
    EXPECT_EQ(port->hCurrentWhileTimer, replacement);
    EXPECT_EQ(port->RxState, RX_CURRENT) << "the stale expiry was dispatched";
    EXPECT_EQ(port->ActorOperState & STATE_EXPIRED, 0);
    // An armed timer accounts for three blocks. A larger number would mean that those of the
    // stopped timer were not freed.
    EXPECT_EQ(ntsim::Stats().outstanding, blocks + 3) << "only the replacement's blocks remain";
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(DispatchTest, CurrentWhileExpiryOfAPortLeavingLacpPostsNoEvent)
{
    // The port is between EndLacpEvents (LacpEnabled cleared, its events
    // flushed) and StopLACPTimers when current_while runs out: an event
    // posted now would outlive the flush and reach a record about to be freed.
    PlacpPort port = LacpPort(3);
    ASSERT_EQ(port->RxState, RX_EXPIRED);
    ASSERT_NE(port->hCurrentWhileTimer, nullptr);
    Locked(port, [&] { port->LacpEnabled = 0; });
    ntsim::ClearDebug();
    // The 3 s timer of EXPIRED runs out within these 4 s. The slot must still be emptied, while
    // the unchanged state and the empty debug text show that no event followed.
    ntsim::AdvanceSeconds(4);
    EXPECT_EQ(port->hCurrentWhileTimer, nullptr);
    EXPECT_EQ(port->RxState, RX_EXPIRED) << "the expiry was dispatched";
    EXPECT_EQ(ntsim::DebugText(), "");
    Locked(port, [&] { port->LacpEnabled = 1; });
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(DispatchTest, CurrentWhileExpiryQueuedBehindALinkDownIsSkippedSilently)
{
    PlacpPort port = LacpPort(3);
    ASSERT_EQ(port->RxState, RX_EXPIRED);
    // The link goes down; current_while runs out before that event is
    // delivered, so its expiry is queued behind it (as the timer posts it).
    Adapter(3).SetLink(false);
    StopTimer(port, &lacpPort::hCurrentWhileTimer);
    // Posting puts the expiry behind the link event already in the queue and sends it through the
    // installed event sink. When its turn comes the port is in PORT_DISABLED, and it must be
    // dropped without a message.
    ZANPostEvent(port, EVENT_CURRENT_WHILE_EXPIRED, CURRENT_WHILE_EXPIRY);
    ntsim::ClearDebug();
    ntsim::RunUntilIdle();
    EXPECT_EQ(port->RxState, RX_PORT_DISABLED);
    EXPECT_TRUE(Lines(kInvalid).empty()) << ntsim::DebugText();
    // Dispatched directly, event 7 in PORT_DISABLED is still an invalid event.
    Dispatch(port, EVENT_CURRENT_WHILE_EXPIRED);
    EXPECT_EQ(Lines(kInvalid).size(), 1u);
    Adapter(3).SetLink(true);
    ExpectCleanAfterUnregisteringAll();
}

// One way for a callback to come too late. The slot is a pointer to member, so a single test body
// can work on any of the record's timers.
struct StaleCase {
    const char *name;
    ZAN_TIMER lacpPort::*slot;
    ZAN_TIMER_HANDLER handler;
    USHORT kind;
    bool replaced;      // the owner armed a new timer in the slot
    bool cancel_first;  // the owner's cancel comes before the callback runs
};

class StaleExpiryTest : public LacpTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleExpiryTest, StaleCallbackLeavesTheRecordAloneAndTheBlocksAreFreedOnce)
{
    const StaleCase &c = GetParam();
    PlacpPort port = LacpPort(3);
    ntsim::AdvanceMs(100);
    // Whatever the slot held is stopped first, so that the block count below leaves this timer out
    // and can be compared again at the end.
    StopTimer(port, c.slot);
    TakeSent(3);
    lacpPort before;
    // The copy is taken under the lock so that its fields belong together. It serves only to
    // compare plain values; the pointers in it still belong to the live record.
    Locked(port, [&] { std::memcpy(&before, port, sizeof before); });
    uint64_t blocks = ntsim::Stats().outstanding;

    // The timer in the slot has expired; its callback has not run yet.
    ZAN_TIMER expired = nullptr;
    Locked(port, [&] {
        expired = ZANTimeout(c.handler, port, 0, c.kind);
        port->*c.slot = expired;
    });
    // Its owner takes it out of the slot (and arms another) ...
    ZAN_TIMER replacement = nullptr;
    Locked(port, [&] {
        // The replacement gets 6 s so that it stays armed while the queued callback runs, and the
        // slot can be checked for it afterwards.
        replacement = c.replaced ? ZANTimeout(c.handler, port, 6000, c.kind) : nullptr;
        port->*c.slot = replacement;
    });
    // ... and cancels it, before or after the callback runs.
    if (c.cancel_first) ZANUntimeout(expired, port);
    ntsim::ClearDebug();
    ntsim::RunUntilIdle();
    // Here the callback has finished before its owner cancels, so the handle must still be good
    // for that call. Callback and cancel both touch the timer's blocks in either order, yet these
    // may be released only once, which the final block count checks.
    if (!c.cancel_first) ZANUntimeout(expired, port);

    EXPECT_EQ(port->*c.slot, replacement);
    EXPECT_TRUE(TakeSent(3).empty()) << "a stale callback sent";
    EXPECT_EQ(ntsim::DebugText(), "");
    EXPECT_EQ(port->RxState, before.RxState);
    EXPECT_EQ(port->MuxState, before.MuxState);
    EXPECT_EQ(port->ReadyN, before.ReadyN);
    EXPECT_EQ(port->Ready, before.Ready);
    EXPECT_EQ(port->ActorChurn, before.ActorChurn);
    EXPECT_EQ(port->ActorChurnState, before.ActorChurnState);
    EXPECT_EQ(port->PartnerChurn, before.PartnerChurn);
    EXPECT_EQ(port->PartnerChurnState, before.PartnerChurnState);
    EXPECT_EQ(port->TxCount, before.TxCount);
    EXPECT_EQ(port->NTT, before.NTT);

    // For a replaced timer this cancels the 6 s one; for a stopped timer the slot is already null.
    // Both end with the slot empty, as when the blocks were counted.
    StopTimer(port, c.slot);
    EXPECT_EQ(ntsim::Stats().outstanding, blocks) << "the stale timer's blocks leaked";
    ExpectCleanAfterUnregisteringAll();
}

// Builds the full cross product: six timers, replaced or not, cancelled first or not, which gives
// 24 cases.
std::vector<StaleCase> StaleCases()
{
    struct Timer {
        const char *name;
        ZAN_TIMER lacpPort::*slot;
        ZAN_TIMER_HANDLER handler;
        USHORT kind;
    };
    // Slot, handler and kind have to belong together, because the callback is judged against the
    // slot named here. Only wait_while has a kind of its own.
    const Timer timers[] = {
        {"CurrentWhile", &lacpPort::hCurrentWhileTimer, CurrentWhileTimer, TIMER_KIND_OTHER},
        {"Periodic", &lacpPort::hPeriodicTimer, LacpPeriodicTimer, TIMER_KIND_OTHER},
        {"ActorChurn", &lacpPort::hActorChurnTimer, ActorChurnTimer, TIMER_KIND_OTHER},
        {"PartnerChurn", &lacpPort::hPartnerChurnTimer, PartnerChurnTimer, TIMER_KIND_OTHER},
        {"Transmit", &lacpPort::hTransmitTimer, TransmitTimer, TIMER_KIND_OTHER},
        {"WaitWhile", &lacpPort::hWaitWhileTimer, LacpWaitWhileTimer, TIMER_KIND_WAIT_WHILE},
    };
    std::vector<StaleCase> out;
    for (const Timer &t : timers) {
        for (int replaced = 0; replaced < 2; replaced++) {
            for (int first = 0; first < 2; first++) {
                out.push_back({t.name, t.slot, t.handler, t.kind, replaced != 0, first != 0});
            }
        }
    }
    return out;
}

// Joins the three parts into a unique name, for example WaitWhileReplacedCancelFirst.
std::string StaleName(const ::testing::TestParamInfo<StaleCase> &info)
{
    return std::string(info.param.name) + (info.param.replaced ? "Replaced" : "Stopped") +
           (info.param.cancel_first ? "CancelFirst" : "CallbackFirst");
}

INSTANTIATE_TEST_SUITE_P(Timers, StaleExpiryTest, ::testing::ValuesIn(StaleCases()), StaleName);

}  // namespace
}  // namespace lacptest
