// SPDX-License-Identifier: Apache-2.0
// The mux machine: wait_while, attaching to the aggregator (with the first
// member's class map and rebalancing timer), collecting and distributing as
// the partner allows, the marker on leaving DISTRIBUTING, detaching (master
// and joined ports), Begin, and standby when every member slot is taken.
#include <algorithm>
#include <cstring>

#include "lacp_fixture.h"
#include "tarn_exports.h"

namespace lacptest {
namespace {

using adaptersim::CallKind;
using adaptersim::MacAddress;

// Fixture for driving the mux state machine through received LACPDUs, simulated time and
// dispatched events, then reading the port and aggregator fields directly. Tests that change port
// fields do so inside Locked, and aggregator fields under AggrLock. A test that zeroes
// AggregatorPort or lets pAggr go must put both back before ExpectCleanAfterUnregisteringAll,
// which closes the tests.
class MuxTest : public LacpTest {
protected:
    // Port 3 attached to its own aggregator, the partner recorded but not
    // in sync.
    PlacpPort Attached()
    {
        PlacpPort port = LacpPort(3);
        // The reply leaves out the partner's synchronization bit, which is what keeps the port at
        // ATTACHED instead of moving on to COLLECTING.
        Receive(3, Reply(port, kActive | kAggregatable));
        // Sixty seconds is the whole wait_while period, so the port has just left WAITING when
        // this returns.
        ntsim::AdvanceSeconds(60);
        EXPECT_EQ(port->MuxState, MUX_ATTACHED);
        // Throws away the frames sent on the way here, so that a test counts just those its own
        // step causes.
        TakeSent(3);
        return port;
    }

    // Returns a copy of the whole class map, so a test can compare all MAC_CLASSES entries at once
    // or hold a snapshot while the aggregator goes on changing.
    static std::vector<USHORT> Map(const lacpAggr *aggr)
    {
        return std::vector<USHORT>(aggr->MacClassMap, aggr->MacClassMap + MAC_CLASSES);
    }

    // Writes one value to the half-open range [from, to): SetClasses(aggr, 3, 0, 10) gives classes
    // 0 to 9 to port 3 and leaves class 10 alone.
    static void SetClasses(PlacpAggr aggr, USHORT value, int from, int to)
    {
        KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
        for (int c = from; c < to; c++) aggr->MacClassMap[c] = value;
        ZANReleaseLock(aggr->AggrLock, 0, irql);
    }

    // A static aggregation of `ports` turned into one LACP group (1 -> 3):
    // every port its own master on the shared aggregator.
    PlacpAggr Group(const std::vector<uint16_t> &ports)
    {
        for (uint16_t p : ports) Registered(p);
        // The first number in the list becomes the master of the static aggregation and the rest
        // its members; the list must therefore not be empty.
        MakeStatic(ports[0], std::vector<uint16_t>(ports.begin() + 1, ports.end()));
        // The record goes to the first port alone, yet the loop below expects LACP to be enabled
        // on the whole group.
        EXPECT_EQ(Apply(LacpRecord(ports[0], LACP_MODE_LACP_AGGREGATE)), 0);
        PlacpAggr aggr = AggrOf(ports[0]);
        for (uint16_t p : ports) {
            EXPECT_EQ(Port(p)->LacpEnabled, 1);
            EXPECT_EQ(AggrOf(p), aggr);
            // With AggregatorPort at 1 a port can select the shared aggregator again after
            // detaching. Tests set it to 0 to make a detachment final.
            EXPECT_EQ(Port(p)->AggregatorPort, 1);
        }
        return aggr;
    }
};

TEST_F(MuxTest, FirstAttachmentWaitsSixtySecondsClearsTheMapAndArmsTheRebalancing)
{
    PlacpPort port = LacpPort(3);
    Adapter(3).record.TxLoadCounter = 1234;
    PlacpAggr aggr = AggrOf(3);
    EXPECT_EQ(port->MuxState, MUX_WAITING);
    ASSERT_NE(port->hWaitWhileTimer, nullptr);
    EXPECT_EQ(port->TimerPending & TIMER_PENDING_WAIT_WHILE, TIMER_PENDING_WAIT_WHILE) << "kind 1";
    EXPECT_EQ(aggr->hReshuffleTimer, nullptr);
    // Fills the map with a stale owner, so the later check proves that attaching cleared it and
    // not that it was unassigned from the start.
    SetClasses(aggr, 0x0042, 0, MAC_CLASSES);

    // 59.9 s is just short of the 60 s wait; the further 200 ms below ends at 60.1 s, just past
    // it. Together they pin the period from both sides.
    ntsim::AdvanceMs(59900);
    EXPECT_EQ(port->MuxState, MUX_WAITING);
    EXPECT_EQ(aggr->MemberCount, 0);
    // Empties the queue of frames sent while waiting, so the single LACPDU counted below is the
    // one sent on attaching.
    TakeSent(3);
    ntsim::AdvanceMs(200);
    EXPECT_EQ(port->MuxState, MUX_ATTACHED);
    EXPECT_EQ(port->ReadyN, 1);
    EXPECT_EQ(port->Ready, 1);
    EXPECT_EQ(port->Attached, 1);
    EXPECT_EQ(port->hWaitWhileTimer, nullptr);
    EXPECT_EQ(Members(aggr), std::vector<uint16_t>{3});
    EXPECT_EQ(aggr->MemberCount, 1);
    EXPECT_EQ(Map(aggr), std::vector<USHORT>(MAC_CLASSES, MAC_CLASS_UNASSIGNED));
    EXPECT_NE(aggr->hReshuffleTimer, nullptr);
    // Masking two bits and expecting one checks both halves: synchronization is set and collecting
    // is still clear.
    EXPECT_EQ(port->ActorOperState & (STATE_SYNCHRONIZATION | STATE_COLLECTING), STATE_SYNCHRONIZATION);
    std::vector<Bytes> sent = TakeSent(3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(ParseLacpdu(sent[0]).actor.state & STATE_SYNCHRONIZATION);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(MuxTest, InSyncCollectingPartnerTakesAnAttachedPortToDistributingInOneDispatch)
{
    PlacpPort port = Attached();
    Adapter(3).record.TxLoadCounter = 777;
    // One received LACPDU carries the machine through two states, COLLECTING and then
    // DISTRIBUTING, with no time passing in between.
    Receive(3, Reply(port, kCollecting));
    EXPECT_EQ(port->MuxState, MUX_DISTRIBUTING);
    EXPECT_EQ(port->ActorOperState & (STATE_SYNCHRONIZATION | STATE_COLLECTING | STATE_DISTRIBUTING),
              STATE_SYNCHRONIZATION | STATE_COLLECTING | STATE_DISTRIBUTING);
    // LoadBase takes the adapter's transmit counter as it stands on entering DISTRIBUTING, so load
    // is measured from 777 and not from zero.
    EXPECT_EQ(port->LoadBase, 777u);
    std::vector<Bytes> sent = TakeSent(3);
    ASSERT_EQ(sent.size(), 1u) << "one from COLLECTING, none from DISTRIBUTING";
    // The frame shows collecting without distributing although the port already has both bits, so
    // it was built before the second step.
    EXPECT_EQ(ParseLacpdu(sent[0]).actor.state & (STATE_COLLECTING | STATE_DISTRIBUTING), STATE_COLLECTING);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(MuxTest, LeavingDistributingHandsThePortsClassesToTheMarker)
{
    PlacpPort port = Attached();
    Receive(3, Reply(port, kCollecting));
    ASSERT_EQ(port->MuxState, MUX_DISTRIBUTING);
    PlacpAggr aggr = AggrOf(3);
    // Classes 0 to 9 belong to port 3, 10 and 11 to port 9, and from 12 on they are still
    // unassigned since the attachment. Leaving DISTRIBUTING must change the first group alone.
    SetClasses(aggr, 3, 0, 10);
    SetClasses(aggr, 0x0009, 10, 12);  // another port's
    TakeSent(3);

    Receive(3, Reply(port, kInSync));  // the partner stops collecting
    EXPECT_EQ(port->MuxState, MUX_COLLECTING);
    EXPECT_EQ(port->ActorOperState & (STATE_COLLECTING | STATE_DISTRIBUTING), STATE_COLLECTING);
    std::vector<Bytes> markers = TakeSent(3, SLOW_SUBTYPE_MARKER);
    ASSERT_EQ(markers.size(), 1u);
    // Byte 16 follows the 14-byte Ethernet header, the subtype and the version, so it is the type
    // of the first TLV: 1 for marker information, 2 for a marker response.
    EXPECT_EQ(markers[0][16], 1) << "a marker, not a response";
    std::vector<USHORT> map = Map(aggr);
    // A held entry still carries its port number, here MAC_CLASS_HELD + 3, so it stays clear whose
    // classes are waiting for the marker.
    for (int c = 0; c < 10; c++) EXPECT_EQ(map[c], MAC_CLASS_HELD + 3) << "class " << c;
    EXPECT_EQ(map[10], 0x0009);
    EXPECT_EQ(map[12], MAC_CLASS_UNASSIGNED);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(MuxTest, ClassesAreHeldBeforeTheMarkerLeaves)
{
    PlacpPort port = Attached();
    Receive(3, Reply(port, kCollecting));
    ASSERT_EQ(port->MuxState, MUX_DISTRIBUTING);
    PlacpAggr aggr = AggrOf(3);
    SetClasses(aggr, 3, 0, 10);
    TakeSent(3);
    // What the map says the moment the marker is on the wire: a frame of
    // these classes handed to port 3 after the marker could arrive after
    // its response.
    std::vector<USHORT> at_marker;
    Adapter(3).wire.AttachFarEnd([&](const adaptersim::WireFrame &frame) {
        if (frame.bytes.size() > 16 && frame.bytes[14] == SLOW_SUBTYPE_MARKER && at_marker.empty())
            at_marker = Map(aggr);
    });
    Receive(3, Reply(port, kInSync));  // the partner stops collecting
    Adapter(3).wire.AttachFarEnd(nullptr);
    ASSERT_FALSE(at_marker.empty());
    for (int c = 0; c < 10; c++) EXPECT_EQ(at_marker[c], MAC_CLASS_HELD + 3) << "class " << c;
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(MuxTest, ClassesBecomeUnassignedWhenTheMarkerCannotBeSent)
{
    PlacpPort port = Attached();
    Receive(3, Reply(port, kCollecting));
    ASSERT_EQ(port->MuxState, MUX_DISTRIBUTING);
    PlacpAggr aggr = AggrOf(3);
    SetClasses(aggr, 3, 0, 4);
    ntsim::ClearDebug();
    // Enters COLLECTING by a direct call, with the failure armed just before it under the same
    // lock, so that no earlier allocation uses the failure up.
    Locked(port, [&] {
        ntsim::FailNthAllocation(1);  // SendMarker's record
        MuxCollecting(port);
    });
    // Confirms that the injected failure really struck; without it the map check below could pass
    // or fail for another reason.
    EXPECT_EQ(ntsim::InjectedFailures(), 1u);
    EXPECT_EQ(Lines("!sendMarker : Allocation of MarkerId structure failed").size(), 1u);
    std::vector<USHORT> map = Map(aggr);
    // With no marker on its way nothing would ever release held classes, so they go straight to
    // unassigned instead.
    for (int c = 0; c < 4; c++) EXPECT_EQ(map[c], MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(port->MuxState, MUX_COLLECTING);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(MuxTest, RefusedMarkerBufferComesBack)
{
    PlacpPort port = Attached();
    Receive(3, Reply(port, kCollecting));
    Adapter(3).refuse_next_frames = 2;  // the marker and the COLLECTING LACPDU
    Receive(3, Reply(port, kInSync));
    EXPECT_EQ(port->MuxState, MUX_COLLECTING);
    ntsim::AdvanceSeconds(2);  // the marker times out
    Adapter(3).CompletePendingFrames();
    // No buffer may remain after the marker has timed out and the pending frames have completed,
    // including the two the adapter refused.
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 0u);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(MuxTest, MasterPortDetachingReleasesItsOwnClassesAndTheLastDetachmentStopsTheRebalancing)
{
    PlacpAggr aggr = Group({1, 2});
    ntsim::AdvanceSeconds(60);
    ASSERT_EQ(Members(aggr), (std::vector<uint16_t>{1, 2}));
    ZAN_TIMER reshuffle = aggr->hReshuffleTimer;
    ASSERT_NE(reshuffle, nullptr);
    SetClasses(aggr, 2, 0, MAC_CLASSES / 2);           // the lower half port 2's
    SetClasses(aggr, 1, MAC_CLASSES / 2, MAC_CLASSES);  // the upper half port 1's

    // Port 1 detaches and attaches again: its classes go, port 2's stay
    // where they are (moving them without a marker could reorder them).
    Dispatch(Port(1), EVENT_RESELECT);
    EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(aggr->MemberCount, 2);
    std::vector<USHORT> expected(MAC_CLASSES, MAC_CLASS_UNASSIGNED);
    std::fill(expected.begin(), expected.begin() + MAC_CLASSES / 2, USHORT{2});
    EXPECT_EQ(Map(aggr), expected);
    EXPECT_EQ(aggr->hReshuffleTimer, reshuffle);

    // Neither can select any more: each detaches for good, the second stops the timer.
    // LACPDUs beyond three in a second wait on a deferral timer of their port.
    auto deferrals = [&] { return int(Port(1)->hTransmitTimer != nullptr) + int(Port(2)->hTransmitTimer != nullptr); };
    uint64_t queued = ntsim::Stats().timers_queued - deferrals();
    for (uint16_t p : {1, 2}) {
        Locked(Port(p), [&] { Port(p)->AggregatorPort = 0; });
    }
    Dispatch(Port(1), EVENT_RESELECT);
    EXPECT_EQ(Members(aggr), std::vector<uint16_t>{2});
    EXPECT_EQ(aggr->hReshuffleTimer, reshuffle);
    Dispatch(Port(2), EVENT_RESELECT);
    EXPECT_TRUE(Members(aggr).empty());
    EXPECT_EQ(aggr->MemberCount, 0);
    EXPECT_EQ(aggr->hReshuffleTimer, nullptr);
    EXPECT_EQ(ntsim::Stats().timers_queued - deferrals(), queued - 1);
    EXPECT_EQ(aggr->TimerPending, 0);

    for (uint16_t p : {1, 2}) {
        Locked(Port(p), [&] {
            Port(p)->AggregatorPort = 1;
            Port(p)->pAggr = aggr;
        });
    }
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(MuxTest, LastDetachmentWaitsForARunningRebalancingWithPortLockReleased)
{
    PlacpPort port = Attached();
    PlacpAggr aggr = AggrOf(3);
    // The rebalancing timer has just expired; its handler waits to run.
    KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    // The handle is taken out of the field under AggrLock and cancelled once the lock is free, so
    // the field never shows a timer that is already cancelled.
    ZAN_TIMER armed = aggr->hReshuffleTimer;
    aggr->hReshuffleTimer = nullptr;
    ZANReleaseLock(aggr->AggrLock, 0, irql);
    ZANUntimeout(armed, aggr);
    irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    // A delay of zero makes the timer due at once, while its handler has not yet had a turn to
    // run.
    aggr->hReshuffleTimer = ZANTimeout(AggrReshuffle, aggr, 0, TIMER_KIND_RESHUFFLE);
    ZANReleaseLock(aggr->AggrLock, 0, irql);

    // The port detaches for good from the test thread: stopping the expired
    // timer waits for its handler, which can only run if PortLock is free.
    Locked(port, [&] { port->AggregatorPort = 0; });
    // Called directly from the test thread and outside Locked: holding PortLock around this call
    // would keep the handler from finishing and the wait from ending.
    LacpStateMachine(port, EVENT_RESELECT, nullptr);
    EXPECT_EQ(aggr->hReshuffleTimer, nullptr);
    EXPECT_EQ(aggr->TimerPending, 0);
    EXPECT_EQ(aggr->MemberCount, 0);
    ntsim::RunUntilIdle();
    Locked(port, [&] {
        port->AggregatorPort = 1;
        port->pAggr = aggr;
    });
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(MuxTest, PortAttachingWhileTheLastMemberStopsTheRebalancingKeepsItsTimer)
{
    PlacpAggr aggr = Group({1, 2});
    ntsim::AdvanceSeconds(60);
    ASSERT_EQ(Members(aggr), (std::vector<uint16_t>{1, 2}));
    // Port 2 detaches; its ready flags stay, so it attaches at once later.
    Locked(Port(2), [&] { Port(2)->AggregatorPort = 0; });
    // Takes port 2 out of the members while port 1 stays, so the rebalancing timer goes on
    // running.
    Dispatch(Port(2), EVENT_RESELECT);
    Locked(Port(2), [&] {
        // Makes port 2 able to select the aggregator again, but no event is given yet, so it stays
        // out until the one posted below.
        Port(2)->AggregatorPort = 1;
        Port(2)->pAggr = aggr;
    });
    ASSERT_EQ(Members(aggr), std::vector<uint16_t>{1});
    // The rebalancing timer has just expired, its handler not yet run.
    KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    ZAN_TIMER armed = aggr->hReshuffleTimer;
    aggr->hReshuffleTimer = nullptr;
    ZANReleaseLock(aggr->AggrLock, 0, irql);
    ZANUntimeout(armed, aggr);
    irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    aggr->hReshuffleTimer = ZANTimeout(AggrReshuffle, aggr, 0, TIMER_KIND_RESHUFFLE);
    ZANReleaseLock(aggr->AggrLock, 0, irql);
    // Port 2 is to select again, and port 1 leaves for good: while port 1
    // waits for the rebalancing with PortLock released, port 2 attaches.
    ZANPostEvent(Port(2), EVENT_RESELECT, nullptr);
    // Port 1 is now the last member, so its leaving is what stops the rebalancing and opens the
    // window.
    Locked(Port(1), [&] { Port(1)->AggregatorPort = 0; });
    LacpStateMachine(Port(1), EVENT_RESELECT, nullptr);
    ntsim::RunUntilIdle();
    // Guards the test itself: if port 2 had not attached, the timer check below would say nothing
    // about the race.
    ASSERT_EQ(Members(aggr), std::vector<uint16_t>{2}) << "port 2 did not attach in the window";
    // Port 2 attached to an empty aggregator and so armed a timer of its own. Port 1, coming back
    // from its wait, must not take that one for the timer it was stopping.
    EXPECT_NE(aggr->hReshuffleTimer, nullptr) << "the new member's rebalancing was stopped";
    Locked(Port(1), [&] {
        Port(1)->AggregatorPort = 1;
        Port(1)->pAggr = aggr;
    });
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(MuxTest, JoinedPortTakesOverTheMastersAddressesAndGivesThemBackOnDetaching)
{
    LacpPort(1);
    PlacpPort joined = LacpPort(2);
    ntsim::AdvanceSeconds(60);
    PlacpAggr aggr = AggrOf(1);
    // Remembers port 2's own aggregator, since joining overwrites pAggr and detaching sets it to
    // null.
    PlacpAggr own = AggrOf(2);
    adaptersim::SimAdapter &master = Adapter(1);
    const UCHAR os_address[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    // An address unlike either port's permanent one shows that the joined port takes the master's
    // current address.
    std::memcpy(master.record.CurrentAddress, os_address, 6);
    const MacAddress groups[] = {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x05}, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}};
    for (const MacAddress &g : groups) {
        ADDRESS_LIST one{};
        std::memcpy(one.Address, g.data(), 6);
        master.record.MulticastAdd(master.get(), &one, 0);
    }
    // The expected list is read back from the master, not taken from the groups above, so it has
    // the table's own order and whatever else the table holds.
    std::vector<MacAddress> master_groups = master.MulticastAddresses();
    net_.ClearCalls();

    // Port 2 as a port that joined port 1's aggregator.
    Locked(joined, [&] {
        joined->pAggr = aggr;
        joined->AggregatorPort = 0;
        joined->Attached = 0;
        joined->Selected = SELECTED;
        // Enters ATTACHED by a direct call, skipping selection and the wait, which is why the
        // fields above are set by hand first.
        MuxAttached(joined);
    });
    auto macs = net_.Calls(CallKind::SetMacAddress, 2);
    ASSERT_EQ(macs.size(), 1u);
    EXPECT_EQ(std::memcmp(macs[0].address.data(), os_address, 6), 0);
    auto adds = net_.Calls(CallKind::MulticastAdd, 2);
    // The groups are passed on one call at a time, each with a single address and flag 0, which
    // adds.
    ASSERT_EQ(adds.size(), master_groups.size());
    for (size_t i = 0; i < adds.size(); i++) {
        EXPECT_EQ(adds[i].flag, 0);
        ASSERT_EQ(adds[i].addresses.size(), 1u);
        EXPECT_EQ(adds[i].addresses[0], master_groups[i]) << "in the master's table order";
    }
    EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(joined->Attached, 1);
    EXPECT_TRUE(joined->ActorOperState & STATE_SYNCHRONIZATION);

    // Detaching: the map stays, the permanent address comes back, pAggr goes.
    SetClasses(aggr, 1, 0, MAC_CLASSES);
    net_.ClearCalls();
    Locked(joined, [&] {
        joined->Selected = UNSELECTED;
        // Runs the mux machine alone after clearing the selection. Going through an event could
        // let the selection logic choose an aggregator again before the checks.
        LacpMuxMachineState(joined);
    });
    EXPECT_EQ(Members(aggr), std::vector<uint16_t>{1});
    EXPECT_EQ(Map(aggr), std::vector<USHORT>(MAC_CLASSES, 1));
    auto calls = net_.Calls();
    std::vector<CallKind> kinds;
    for (const auto &c : calls) {
        // Sent frames are left out because the order under test is that of the address calls:
        // multicast list first, then the station address.
        if (c.port == 2 && c.kind != CallKind::SendFrame) kinds.push_back(c.kind);
    }
    ASSERT_EQ(kinds, (std::vector<CallKind>{CallKind::MulticastAdd, CallKind::SetMacAddress}));
    auto clear = net_.Calls(CallKind::MulticastAdd, 2);
    // A null list with flag 1 clears the whole multicast table, in contrast to the adds with flag
    // 0 above.
    EXPECT_TRUE(clear[0].null_list);
    EXPECT_EQ(clear[0].flag, 1);
    EXPECT_EQ(net_.Calls(CallKind::SetMacAddress, 2)[0].address, adaptersim::AddressForPort(2));
    // A joined port does not keep a pointer to another port's aggregator; compare the masters in
    // the other tests, which set pAggr back together with AggregatorPort.
    EXPECT_EQ(joined->pAggr, nullptr);
    EXPECT_EQ(joined->Selected, UNSELECTED);
    EXPECT_EQ(joined->Attached, 0);
    EXPECT_EQ(joined->MuxState, MUX_DETACHED);
    EXPECT_EQ(joined->ReadyN, 1) << "ReadyN and Ready are never cleared";
    EXPECT_EQ(joined->Ready, 1);

    Locked(joined, [&] {
        joined->pAggr = own;
        joined->AggregatorPort = 1;
    });
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(MuxTest, BeginDetachesAnAttachedPortWithoutTakingItOutOfTheMembers)
{
    PlacpAggr aggr = Group({1, 2});
    ntsim::AdvanceSeconds(60);
    PlacpPort port = Port(1);
    ASSERT_EQ(port->MuxState, MUX_ATTACHED);
    TakeSent(1);
    // Begin is just a flag here; the machines act on it when the event below runs them.
    Locked(port, [&] { port->Begin = 1; });
    Dispatch(port, EVENT_RUN_MACHINES);
    std::vector<Bytes> sent = TakeSent(1);
    ASSERT_GE(sent.size(), 1u);
    // The first frame tells of the detachment, with all three bits clear. More frames may follow
    // as the port attaches again, hence the check for at least one.
    EXPECT_EQ(ParseLacpdu(sent[0]).actor.state & (STATE_SYNCHRONIZATION | STATE_COLLECTING | STATE_DISTRIBUTING), 0);
    EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{1, 2}));
    // Begin skips the removal from the member table, so attaching again must not count the port
    // twice: the count stays 2, not 3.
    EXPECT_EQ(aggr->MemberCount, 2);
    EXPECT_EQ(port->MuxState, MUX_ATTACHED) << "selected again, it passes WAITING at once";
    EXPECT_EQ(port->Begin, 0);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(MuxTest, PortFindingEveryMemberSlotTakenWaitsInStandbyUntilOneIsFree)
{
    PlacpAggr aggr = Group({1, 2, 3});
    // Seven slots taken by other members before the group's ports attach.
    KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    // Numbers 200 to 206 stand for members that are not ports of this test, which lets the cleanup
    // at the end find them by value.
    for (int k = 0; k < 7; k++) aggr->MemberPorts[k] = static_cast<USHORT>(200 + k);
    // The count must agree with the table. Seven taken slots leave one for three ports, so one
    // attaches and two go to standby.
    aggr->MemberCount = 7;
    ZANReleaseLock(aggr->AggrLock, 0, irql);
    // A lower number is a higher priority, so port 3 comes before port 2 in the list despite its
    // higher port number.
    Locked(Port(3), [&] { Port(3)->ActorPortPriority = 1; });  // offered a slot first

    ntsim::AdvanceSeconds(60);
    ntsim::RunUntilIdle();
    EXPECT_EQ(Port(1)->MuxState, MUX_ATTACHED);
    for (uint16_t p : {2, 3}) {
        EXPECT_EQ(Port(p)->Selected, STANDBY) << "port " << p;
        EXPECT_EQ(Port(p)->MuxState, MUX_WAITING) << "port " << p;
        EXPECT_EQ(Port(p)->Attached, 0);
    }
    ASSERT_EQ(aggr->SelectedCount, 2u);
    EXPECT_EQ(aggr->pSelectedPorts[0], Port(3)) << "sorted by port priority";
    EXPECT_EQ(aggr->pSelectedPorts[1], Port(2));
    // The seven made-up members and port 1 make eight, so the table is full.
    EXPECT_EQ(aggr->MemberCount, 8);

    // STANDBY counts as settled for churn: no report however long it lasts.
    ntsim::ClearDebug();
    ntsim::AdvanceSeconds(200);
    EXPECT_TRUE(Lines("ACTOR CHURN").empty());

    // Port 1 leaves for good: every standby port reselects, port 3 first.
    Locked(Port(1), [&] { Port(1)->AggregatorPort = 0; });
    Dispatch(Port(1), EVENT_RESELECT);
    // One slot came free for two waiting ports: port 3 takes it, and port 2 finds the table full
    // again and goes back to standby.
    EXPECT_EQ(Port(3)->Selected, SELECTED);
    EXPECT_EQ(Port(3)->MuxState, MUX_ATTACHED);
    EXPECT_EQ(Port(2)->Selected, STANDBY);
    EXPECT_EQ(Port(2)->MuxState, MUX_WAITING);
    // Port 3 has left the list on attaching, so port 2 moves from index 1 to index 0.
    ASSERT_EQ(aggr->SelectedCount, 1u);
    EXPECT_EQ(aggr->pSelectedPorts[0], Port(2));
    std::vector<USHORT> slots(aggr->MemberPorts, aggr->MemberPorts + MAX_AGGR_PORTS);
    // Counted over the raw slots, since port 3 may sit anywhere in the table: it must be there
    // exactly once, and port 1 no longer.
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 3), 1);
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 1), 0);

    irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    // Removes the made-up members and lowers the count with each one, 8 down to 1, so that only
    // port 3 remains when the ports are unregistered.
    for (int k = 0; k < MAX_AGGR_PORTS; k++) {
        if (aggr->MemberPorts[k] >= 200) {
            aggr->MemberPorts[k] = 0;
            aggr->MemberCount--;
        }
    }
    ZANReleaseLock(aggr->AggrLock, 0, irql);
    Locked(Port(1), [&] {
        Port(1)->AggregatorPort = 1;
        Port(1)->pAggr = aggr;
    });
    ExpectCleanAfterUnregisteringAll();
}

}  // namespace
}  // namespace lacptest
