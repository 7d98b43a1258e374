// SPDX-License-Identifier: Apache-2.0
// The configuration transitions into, out of and between the LACP modes:
// what each leaves behind, where the adapter is called with or without the
// locks, the failure paths (every allocation of each transition failed in
// turn), and that unregistering afterwards leaves nothing.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "lacp_fixture.h"
#include "tarn_exports.h"

namespace lacptest {
namespace {

using adaptersim::CallKind;

// The level each SetMacAddress / MulticastAdd call was made at.
struct CallLevel {
    uint16_t port;
    // Read on entry, before the real handler runs. Taking a spin lock raises the level to
    // DISPATCH_LEVEL, so PASSIVE_LEVEL here means the call came with no spin lock held.
    KIRQL irql;
};
// At namespace scope because the adapter record holds plain function pointers, which leave the
// wrappers no way to reach the fixture. WatchLevels empties the lists, so each holds what was
// called since then, in call order.
std::vector<CallLevel> mac_levels, multicast_levels, delete_levels;
// One saved pointer per handler serves all adapters, so the watched adapters must share the same
// handlers.
SET_MAC_ADDRESS_HANDLER real_set_mac;
MULTICAST_ADD_HANDLER real_multicast_add;
MULTICAST_DELETE_HANDLER real_multicast_delete;

// Notes the level, then passes the call on, so the simulated adapter still acts on it and the test
// sees the same effects as without the wrapper.
VOID SetMacAt(PADAPTER adapter, PUCHAR address)
{
    mac_levels.push_back({adapter->PortNumber, KeGetCurrentIrql()});
    real_set_mac(adapter, address);
}

UCHAR MulticastAddAt(PADAPTER adapter, PADDRESS_LIST list, UCHAR flag)
{
    multicast_levels.push_back({adapter->PortNumber, KeGetCurrentIrql()});
    return real_multicast_add(adapter, list, flag);
}

VOID MulticastDeleteAt(PADAPTER adapter, PADDRESS_LIST list)
{
    delete_levels.push_back({adapter->PortNumber, KeGetCurrentIrql()});
    real_multicast_delete(adapter, list);
}

// Adds to the LACP fixture a ready-made three-port group, the recording of call levels, and
// lookups in the driver's aggregator table. The parameterized suites below derive from it to share
// these.
class TransitionTest : public LacpTest {
protected:
    // Ports 1, 2 and 3 as one LACP group (1 -> 3), all attached.
    PlacpAggr Group()
    {
        // Built in two steps: a static aggregation of the three ports first, then one LACP record
        // for port 1 that converts the whole aggregation.
        for (uint16_t p : {1, 2, 3}) Registered(p);
        MakeStatic(1, {2, 3});
        // EXPECT rather than ASSERT, because the fatal macros return without a value and so do not
        // compile in a function that returns a pointer.
        EXPECT_EQ(Apply(LacpRecord(1, LACP_MODE_LACP_AGGREGATE)), 0);
        // Right after the record the member list is empty, since the ports attach only after a
        // wait. The simulated clock has to move before the members can be checked or the group
        // used.
        ntsim::AdvanceSeconds(61);
        PlacpAggr aggr = AggrOf(1);
        EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{1, 2, 3}));
        return aggr;
    }

    // Call after the adapters are registered, as it patches those in added_ at this moment. It
    // must be followed by UnwatchLevels before the next call: a second call in a row would save
    // the wrappers as the real handlers, and each wrapper would then call itself without end.
    void WatchLevels()
    {
        mac_levels.clear();
        multicast_levels.clear();
        delete_levels.clear();
        for (adaptersim::SimAdapter *a : added_) {
            real_set_mac = a->record.SetMacAddress;
            real_multicast_add = a->record.MulticastAdd;
            real_multicast_delete = a->record.MulticastDelete;
            a->record.SetMacAddress = SetMacAt;
            a->record.MulticastAdd = MulticastAddAt;
            a->record.MulticastDelete = MulticastDeleteAt;
        }
    }

    // Called right after the transition under test, so the lists hold the calls of that transition
    // and not those made later by the mux or by unregistering.
    void UnwatchLevels()
    {
        for (adaptersim::SimAdapter *a : added_) {
            a->record.SetMacAddress = real_set_mac;
            a->record.MulticastAdd = real_multicast_add;
            a->record.MulticastDelete = real_multicast_delete;
        }
    }

    // Counts entries up to the first null one, so it relies on the table being packed: with
    // entries A, B, null, C it gives 2. A full table stops the loop at MAX_PORTS.
    static size_t AggregatorCount()
    {
        size_t n = 0;
        while (n < MAX_PORTS && LACPAggrp[n] != nullptr) n++;
        return n;
    }

    // Searches the whole table, so unlike AggregatorCount it finds an entry that stands behind a
    // gap.
    static bool Listed(PlacpAggr aggr)
    {
        return std::find(LACPAggrp, LACPAggrp + MAX_PORTS, aggr) != LACPAggrp + MAX_PORTS;
    }

    // Judges by the handles, not by the timer queue: a timer counts as running while its handle is
    // non-null, so whatever stops a timer must also clear the handle.
    static bool AnyPortTimer(const lacpPort *p)
    {
        return p->hPeriodicTimer || p->hCurrentWhileTimer || p->hWaitWhileTimer || p->hMarkerTimer ||
               p->hActorChurnTimer || p->hPartnerChurnTimer || p->hTransmitTimer;
    }
};

// ---- from mode 0 --------------------------------------------------------------

TEST_F(TransitionTest, ZeroToTwoMakesAnIndividualPortTheOnlyMemberOfItsAggregator)
{
    adaptersim::SimAdapter &adapter = Registered(3);
    ASSERT_EQ(Apply(LacpRecord(3, LACP_MODE_LACP_INDIVIDUAL, 0x0102)), 0);
    PlacpPort port = Port(3);
    ASSERT_NE(port, nullptr);
    PlacpAggr aggr = port->pAggr;
    ASSERT_NE(aggr, nullptr);
    EXPECT_EQ(adapter.record.LacpMode, LACP_MODE_LACP_INDIVIDUAL);
    EXPECT_EQ(port->ActorPortNumber, 3);
    EXPECT_EQ(port->ActorPortPriority, 3);
    EXPECT_EQ(port->PortEnabled, 1);
    EXPECT_EQ(port->LacpEnabled, 1);
    EXPECT_EQ(port->AggregatorPort, 1);
    EXPECT_EQ(port->ActorKey, 0x0102);
    EXPECT_EQ(port->ActorOperState & STATE_AGGREGATION, 0) << "an individual port";
    EXPECT_EQ(aggr->AggregatorIdentifier, 3);
    EXPECT_EQ(aggr->AggregatorKey, 0x0102);
    // An individual port is in the member list at once, before any simulated time has passed. In
    // mode 3 the list stays empty until the mux attaches the port.
    EXPECT_EQ(Members(aggr), std::vector<uint16_t>{3});
    EXPECT_EQ(aggr->MemberCount, 1);
    // Set for an aggregator that belongs to an individual port; the aggregatable case below
    // expects 0.
    EXPECT_EQ(aggr->Reselect, 1);
    EXPECT_TRUE(Listed(aggr));
    EXPECT_EQ(adapter.record.pAggregatorAdapter, adapter.get());
    EXPECT_EQ(port->RxState, RX_EXPIRED) << "LACP runs on the port";
    ntsim::AdvanceSeconds(61);
    EXPECT_EQ(port->MuxState, MUX_ATTACHED);
    // Attaching must not enter the port a second time: the list is the same as before the clock
    // moved.
    EXPECT_EQ(Members(aggr), std::vector<uint16_t>{3});
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, ZeroToThreeLeavesAnEmptyAggregatorThatTheMuxFills)
{
    adaptersim::SimAdapter &adapter = Registered(3);
    ASSERT_EQ(Apply(LacpRecord(3, LACP_MODE_LACP_AGGREGATE, 0x0102)), 0);
    PlacpPort port = Port(3);
    PlacpAggr aggr = port->pAggr;
    EXPECT_EQ(adapter.record.LacpMode, LACP_MODE_LACP_AGGREGATE);
    EXPECT_EQ(port->AggregatorPort, 1);
    EXPECT_TRUE(port->ActorOperState & STATE_AGGREGATION);
    // The port already points at the aggregator but is not a member yet. The two are separate:
    // pAggr is set by the request, membership comes with the mux.
    EXPECT_TRUE(Members(aggr).empty());
    EXPECT_EQ(aggr->Reselect, 0);
    EXPECT_TRUE(Listed(aggr));
    ntsim::AdvanceSeconds(61);
    EXPECT_EQ(Members(aggr), std::vector<uint16_t>{3});
    ExpectCleanAfterUnregisteringAll();
}

struct CreateFailure {
    // The number of the mode asked for: 2 for an individual LACP port, 3 for an aggregatable one.
    uint8_t mode;
    uint64_t nth;  // 1, 2: the port record or its lock; 3, 4: the aggregator or its lock
};

class CreateFailureTest : public TransitionTest, public ::testing::WithParamInterface<CreateFailure> {};

// Each creation makes four allocations. Whichever fails, the ones before it must be given back:
// with nth 3, the port record and its lock already exist when the aggregator fails, yet Port(3)
// must be null and the block count unchanged.
TEST_P(CreateFailureTest, NothingChangesAndTheRecordIsNamed)
{
    adaptersim::SimAdapter &adapter = Registered(3);
    // Taken after the adapter is registered, so the blocks that registration holds are part of the
    // baseline.
    uint64_t blocks = ntsim::Stats().outstanding;
    ntsim::ClearDebug();
    // Armed after Registered, so that the count starts with the allocations of the request and not
    // with those of the registration.
    ntsim::FailNthAllocation(GetParam().nth);
    PORT_CONFIG record = LacpRecord(3, GetParam().mode);
    // The return value is 0 even when the allocation fails. The failure shows only in the debug
    // line and in the mode that stays unchanged.
    EXPECT_EQ(LacpConfig(&record), 0);
    // Proves that the fault was reached. Without this check, a request that made fewer allocations
    // would not be seen to have skipped the failure path.
    EXPECT_EQ(ntsim::InjectedFailures(), 1u);
    bool port_failed = GetParam().nth <= 2;
    EXPECT_EQ(Lines(port_failed ? "LacpConfig: Memory allocation of lacpPort failed"
                                : "LacpConfig: Memory allocation of lacpAggr failed")
                  .size(),
              1u)
        << ntsim::DebugText();
    EXPECT_EQ(Port(3), nullptr);
    EXPECT_EQ(adapter.record.LacpMode, LACP_MODE_NONE);
    EXPECT_EQ(AggregatorCount(), 0u);
    EXPECT_EQ(ntsim::Stats().outstanding, blocks);
    ExpectCleanAfterUnregisteringAll();
}

INSTANTIATE_TEST_SUITE_P(Allocations, CreateFailureTest,
                         ::testing::Values(CreateFailure{2, 1}, CreateFailure{2, 2}, CreateFailure{2, 3},
                                           CreateFailure{2, 4}, CreateFailure{3, 1}, CreateFailure{3, 2},
                                           CreateFailure{3, 3}, CreateFailure{3, 4}),
                         [](const ::testing::TestParamInfo<CreateFailure> &info) {
                             // Gives names such as Mode2Allocation3. Test names in GoogleTest may
                             // hold only letters, digits and underscores, and must be unique
                             // within the suite.
                             return "Mode" + std::to_string(info.param.mode) + "Allocation" +
                                    std::to_string(info.param.nth);
                         });

// ---- from mode 1 --------------------------------------------------------------

TEST_F(TransitionTest, StaticAggregationOfThreeBecomesThreeIndividualLacpPorts)
{
    for (uint16_t p : {1, 2, 3}) Registered(p);
    MakeStatic(1, {2, 3});
    // Kept to show below that port 1 stays on this aggregator, while ports 2 and 3 each get a new
    // one: one old and two new make the three counted.
    PlacpAggr old = AggrOf(1);
    WatchLevels();
    ASSERT_EQ(Apply(LacpRecord(1, LACP_MODE_LACP_INDIVIDUAL)), 0);
    UnwatchLevels();

    EXPECT_EQ(AggregatorCount(), 3u);
    EXPECT_TRUE(Members(old).empty()) << "individual ports carry no other port's traffic";
    for (uint16_t p : {1, 2, 3}) {
        PlacpPort port = Port(p);
        EXPECT_EQ(Adapter(p).record.LacpMode, LACP_MODE_LACP_INDIVIDUAL) << p;
        EXPECT_EQ(port->LacpEnabled, 1);
        EXPECT_EQ(port->AggregatorPort, 1);
        EXPECT_EQ(port->ActorOperState & STATE_AGGREGATION, 0);
        EXPECT_EQ(port->RxState, RX_EXPIRED) << "LACP runs on port " << p;
        EXPECT_EQ(Adapter(p).record.pAggregatorAdapter, Adapter(p).get());
        EXPECT_TRUE(Listed(port->pAggr));
        // Compares each port with the other two, so a pair that still shares an aggregator is
        // found whichever ports it consists of.
        for (uint16_t q : {1, 2, 3}) {
            if (q != p) {
                EXPECT_NE(port->pAggr, Port(q)->pAggr);
            }
        }
    }
    EXPECT_EQ(AggrOf(1), old);
    EXPECT_EQ(AggrOf(2)->AggregatorIdentifier, 2);
    EXPECT_EQ(AggrOf(2)->Reselect, 1);
    // Own addresses back under the locks; LACP started with none held.
    for (uint16_t p : {2, 3}) {
        // Only the last call matters: earlier ones may have set another address while the port was
        // part of the aggregation.
        auto macs = net_.Calls(CallKind::SetMacAddress, p);
        ASSERT_FALSE(macs.empty());
        EXPECT_EQ(macs.back().address, adaptersim::AddressForPort(p));
    }
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(mac_levels.empty());
    for (const CallLevel &c : mac_levels) EXPECT_EQ(c.irql, DISPATCH_LEVEL) << "port " << c.port;
    // One call per port: LACP is started once on each, not only on the port the record names.
    ASSERT_EQ(multicast_levels.size(), 3u);
    for (const CallLevel &c : multicast_levels) EXPECT_EQ(c.irql, PASSIVE_LEVEL) << "LacpInit of " << c.port;

    ntsim::AdvanceSeconds(61);
    for (uint16_t p : {1, 2, 3}) {
        EXPECT_EQ(Members(AggrOf(p)), std::vector<uint16_t>{p});
    }
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, StaticAggregationOfThreeBecomesOneLacpGroup)
{
    for (uint16_t p : {1, 2, 3}) Registered(p);
    MakeStatic(1, {2, 3});
    // The aggregator is reused: all three ports must still point at it after the change, and the
    // same pointer gets its members back once they attach.
    PlacpAggr aggr = AggrOf(1);
    WatchLevels();
    ASSERT_EQ(Apply(LacpRecord(1, LACP_MODE_LACP_AGGREGATE, 0x0055)), 0);
    UnwatchLevels();
    // The static members are taken out although the ports stay together; each has to come back
    // through its own mux.
    EXPECT_TRUE(Members(aggr).empty());
    EXPECT_EQ(aggr->MemberCount, 0);
    for (uint16_t p : {1, 2, 3}) {
        PlacpPort port = Port(p);
        EXPECT_EQ(Adapter(p).record.LacpMode, LACP_MODE_LACP_AGGREGATE);
        EXPECT_EQ(port->pAggr, aggr);
        EXPECT_EQ(port->AggregatorPort, 1);
        // The record names port 1 only, yet its key has to reach all three ports.
        EXPECT_EQ(port->ActorKey, 0x0055);
        EXPECT_TRUE(port->ActorOperState & STATE_AGGREGATION);
        EXPECT_EQ(port->RxState, RX_EXPIRED);
    }
    ASSERT_EQ(multicast_levels.size(), 3u);
    for (const CallLevel &c : multicast_levels) EXPECT_EQ(c.irql, PASSIVE_LEVEL);
    ntsim::AdvanceSeconds(61);
    EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{1, 2, 3}));
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, GroupFromARecordThatNamesNoMasterPortIsStillSelectedAndLeftPortByPort)
{
    for (uint16_t p : {1, 2, 3}) Registered(p);
    MakeStatic(1, {2, 3});
    PlacpAggr aggr = AggrOf(1);
    PORT_CONFIG record = LacpRecord(1, LACP_MODE_LACP_AGGREGATE);
    // Overrides what LacpRecord fills in. The group must form as if a master had been named, which
    // the member list after the wait shows.
    record.AggregatorPort = 0;
    ASSERT_EQ(Apply(record), 0);
    ntsim::AdvanceSeconds(61);
    EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{1, 2, 3}));

    // Each port leaves alone; the last one takes the aggregator along.
    ASSERT_EQ(Apply(ModeRecord(1, LACP_MODE_NONE)), 0);
    EXPECT_EQ(Port(1), nullptr);
    // Port 1 was the port the record named, but its leaving does not dissolve the group: the
    // aggregator lives on with 2 and 3, and goes with port 3.
    EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{2, 3}));
    ASSERT_EQ(Apply(ModeRecord(2, LACP_MODE_NONE)), 0);
    ASSERT_EQ(Apply(ModeRecord(3, LACP_MODE_NONE)), 0);
    for (uint16_t p : {1, 2, 3}) {
        EXPECT_EQ(Port(p), nullptr) << "port " << p;
        EXPECT_EQ(Adapter(p).record.LacpMode, LACP_MODE_NONE);
    }
    EXPECT_EQ(AggregatorCount(), 0u);
    ExpectCleanAfterUnregisteringAll();
}

// ---- from mode 2 --------------------------------------------------------------

TEST_F(TransitionTest, TwoToZeroLeavesNoRecord)
{
    LacpPort(3, LACP_MODE_LACP_INDIVIDUAL);
    ntsim::AdvanceSeconds(61);
    ASSERT_EQ(Apply(ModeRecord(3, LACP_MODE_NONE)), 0);
    EXPECT_EQ(Port(3), nullptr);
    EXPECT_EQ(Adapter(3).record.LacpMode, LACP_MODE_NONE);
    EXPECT_EQ(AggregatorCount(), 0u);
    // No timer may outlive the port record, because it would later fire for a record that is gone.
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, TwoToOneMakesAStaticMasterThatCarriesTrafficAtOnce)
{
    PlacpPort port = LacpPort(3, LACP_MODE_LACP_INDIVIDUAL);
    ntsim::AdvanceSeconds(61);
    PlacpAggr aggr = AggrOf(3);
    ASSERT_EQ(Apply(ModeRecord(3, LACP_MODE_STATIC)), 0);
    // The port record is kept and changed in place, which is why the old pointer may still be used
    // in the checks below.
    EXPECT_EQ(Port(3), port);
    EXPECT_EQ(Adapter(3).record.LacpMode, LACP_MODE_STATIC);
    EXPECT_EQ(port->LacpEnabled, 0);
    EXPECT_FALSE(AnyPortTimer(port));
    EXPECT_EQ(aggr->Reselect, 0);
    EXPECT_EQ(Members(aggr), std::vector<uint16_t>{3});
    EXPECT_EQ(aggr->MemberCount, 1);
    // The count equals the table size, so no class is held back or still assigned from the LACP
    // time; each can be given to the port when traffic comes.
    EXPECT_EQ(std::count(aggr->MacClassMap, aggr->MacClassMap + MAC_CLASSES, MAC_CLASS_UNASSIGNED), MAC_CLASSES);
    EXPECT_NE(aggr->hReshuffleTimer, nullptr);
    // Throws away what was sent while LACP ran, so the check below sees only later frames. The 100
    // s span more than three periods of 30 s, so periodic sending that went on would show.
    TakeSent(3);
    ntsim::AdvanceSeconds(100);
    EXPECT_TRUE(TakeSent(3).empty()) << "LACP stopped";
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, TwoToTwoOnlyUpdatesTheParameters)
{
    PlacpPort port = LacpPort(3, LACP_MODE_LACP_INDIVIDUAL, 7, true, false);
    PlacpAggr aggr = AggrOf(3);
    uint64_t allocations = ntsim::Stats().allocations;
    // Every parameter differs from the start: key 7 becomes 0x0099, active becomes passive, long
    // timeout becomes short. Of the two state bits masked below, STATE_TIMEOUT alone must remain.
    PORT_CONFIG record = LacpRecord(3, LACP_MODE_LACP_INDIVIDUAL, 0x0099, false, true);
    // A zero here must not reach the port: the check below expects its AggregatorPort still to be
    // 1.
    record.AggregatorPort = 0;
    ASSERT_EQ(LacpConfig(&record), 0);
    EXPECT_EQ(ntsim::Stats().allocations, allocations) << "no record created";
    EXPECT_EQ(Port(3), port);
    EXPECT_EQ(AggrOf(3), aggr);
    EXPECT_EQ(port->ActorKey, 0x0099);
    EXPECT_EQ(port->ActorOperState & (STATE_ACTIVITY | STATE_TIMEOUT), STATE_TIMEOUT);
    EXPECT_EQ(port->AggregatorPort, 1) << "an individual port is its own master";
    EXPECT_EQ(aggr->AggregatorKey, 0x0099);
    ntsim::RunUntilIdle();
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, TwoToThreeKeepsTheMachinesRunningAndSelectsAgain)
{
    PlacpPort port = LacpPort(3, LACP_MODE_LACP_INDIVIDUAL);
    ntsim::AdvanceSeconds(61);
    ASSERT_EQ(port->MuxState, MUX_ATTACHED);
    PlacpAggr aggr = AggrOf(3);
    // Saved to compare afterwards: the same handle means the receive machine's timer was left
    // alone and LACP was not started anew.
    ZAN_TIMER current_while = port->hCurrentWhileTimer;
    PORT_CONFIG record = LacpRecord(3, LACP_MODE_LACP_AGGREGATE);
    // Called directly so that the state between the request and the queued events can be checked:
    // the port is already unselected and off the member list, but not yet selected again.
    ASSERT_EQ(LacpConfig(&record), 0);
    EXPECT_EQ(Adapter(3).record.LacpMode, LACP_MODE_LACP_AGGREGATE);
    EXPECT_EQ(aggr->Reselect, 0);
    EXPECT_EQ(port->Selected, UNSELECTED);
    EXPECT_TRUE(Members(aggr).empty());
    EXPECT_TRUE(port->ActorOperState & STATE_AGGREGATION);
    EXPECT_EQ(port->hCurrentWhileTimer, current_while) << "no restart";
    ntsim::RunUntilIdle();
    // One run of the machines after the queue is empty must be enough to bring the port back to
    // attached, on the aggregator it had before.
    Dispatch(port, EVENT_RUN_MACHINES);
    EXPECT_EQ(port->MuxState, MUX_ATTACHED);
    EXPECT_EQ(Members(aggr), std::vector<uint16_t>{3});
    ExpectCleanAfterUnregisteringAll();
}

// ---- from mode 3 --------------------------------------------------------------

TEST_F(TransitionTest, ThreeToZeroTakesOnlyThatPortOutAndTheLastTakesTheAggregator)
{
    PlacpAggr aggr = Group();
    WatchLevels();
    ASSERT_EQ(Apply(ModeRecord(1, LACP_MODE_NONE)), 0);
    UnwatchLevels();
    EXPECT_EQ(Port(1), nullptr);
    EXPECT_EQ(Adapter(1).record.LacpMode, LACP_MODE_NONE);
    EXPECT_EQ(Adapter(1).record.pAggregatorAdapter, Adapter(1).get());
    for (uint16_t p : {2, 3}) {
        EXPECT_EQ(Adapter(p).record.LacpMode, LACP_MODE_LACP_AGGREGATE) << p;
        EXPECT_EQ(AggrOf(p), aggr) << p;
    }
    EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{2, 3}));
    // Passive here, while the change from static to individual LACP sets addresses at
    // DISPATCH_LEVEL: a single port leaves the group with no lock held during the adapter calls.
    // The loop also passes when no address was set.
    for (const CallLevel &c : mac_levels) EXPECT_EQ(c.irql, PASSIVE_LEVEL) << "port " << c.port;
    EXPECT_EQ(delete_levels.size(), 1u) << "slow protocols stopped on the port that left";
    for (const CallLevel &c : delete_levels) EXPECT_EQ(c.irql, PASSIVE_LEVEL) << "port " << c.port;
    ASSERT_EQ(Apply(ModeRecord(2, LACP_MODE_NONE)), 0);
    ASSERT_EQ(Apply(ModeRecord(3, LACP_MODE_NONE)), 0);
    EXPECT_EQ(AggregatorCount(), 0u);
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, ThreeToOneMakesThePortAStaticMasterAndTheLastTakesTheAggregator)
{
    PlacpAggr aggr = Group();
    ASSERT_EQ(Apply(ModeRecord(1, LACP_MODE_STATIC)), 0);
    EXPECT_EQ(Adapter(1).record.LacpMode, LACP_MODE_STATIC);
    EXPECT_EQ(Port(1)->LacpEnabled, 0);
    EXPECT_FALSE(AnyPortTimer(Port(1)));
    // Port 1 must get a new aggregator, because 2 and 3 still use the old one. The member list
    // goes from 1, 2, 3 to 2, 3 and then to 3 alone, and that last port has no need of a new one.
    EXPECT_NE(AggrOf(1), aggr);
    EXPECT_EQ(Members(AggrOf(1)), std::vector<uint16_t>{1});
    EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{2, 3}));
    ASSERT_EQ(Apply(ModeRecord(2, LACP_MODE_STATIC)), 0);
    ASSERT_EQ(Apply(ModeRecord(3, LACP_MODE_STATIC)), 0);
    EXPECT_EQ(AggrOf(3), aggr) << "the last port keeps the aggregator";
    for (uint16_t p : {1, 2, 3}) {
        EXPECT_EQ(Adapter(p).record.LacpMode, LACP_MODE_STATIC);
        EXPECT_EQ(Port(p)->LacpEnabled, 0);
        EXPECT_FALSE(AnyPortTimer(Port(p))) << "port " << p;
        EXPECT_EQ(Members(AggrOf(p)), std::vector<uint16_t>{p});
        // A class still held would keep its traffic waiting, and with LACP stopped no machine is
        // left on the port to release it.
        EXPECT_EQ(std::count(AggrOf(p)->MacClassMap, AggrOf(p)->MacClassMap + MAC_CLASSES, MAC_CLASS_HELD), 0);
    }
    TakeSent(1);
    ntsim::AdvanceSeconds(100);
    EXPECT_TRUE(TakeSent(1).empty());
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, ThreeToOneBeforeAnyPortAttachedLeavesAnAggregationThatCarriesTraffic)
{
    for (uint16_t p : {1, 2, 3}) Registered(p);
    MakeStatic(1, {2, 3});
    ASSERT_EQ(Apply(LacpRecord(1, LACP_MODE_LACP_AGGREGATE)), 0);
    PlacpAggr aggr = AggrOf(1);
    // Makes sure the request below really meets ports that have not attached. No simulated seconds
    // have been let pass since the LACP record.
    ASSERT_TRUE(Members(aggr).empty()) << "every port still waiting";
    ASSERT_EQ(Apply(ModeRecord(1, LACP_MODE_STATIC)), 0);
    // Fetched again after the request, since port 1 has moved off the aggregator that aggr names.
    PlacpAggr own = AggrOf(1);
    EXPECT_EQ(Members(own), std::vector<uint16_t>{1});
    EXPECT_EQ(std::count(own->MacClassMap, own->MacClassMap + MAC_CLASSES, MAC_CLASS_UNASSIGNED), MAC_CLASSES);
    EXPECT_NE(own->hReshuffleTimer, nullptr);
    // A static port has no mux to turn these on later, so both bits must be set by the transition
    // itself, even though the port had not reached that state under LACP.
    EXPECT_EQ(Port(1)->ActorOperState & (STATE_COLLECTING | STATE_DISTRIBUTING),
              STATE_COLLECTING | STATE_DISTRIBUTING);
    ntsim::AdvanceSeconds(100);
    EXPECT_EQ(Members(own), std::vector<uint16_t>{1});
    EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{2, 3})) << "the others attach once their wait is over";
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, ThreeToOneTakesThePortsOffTheStandbyList)
{
    for (uint16_t p : {1, 2, 3}) Registered(p);
    MakeStatic(1, {2, 3});
    ASSERT_EQ(Apply(LacpRecord(1, LACP_MODE_LACP_AGGREGATE)), 0);
    PlacpAggr aggr = AggrOf(1);
    // Seven slots taken by others: two of the group wait in standby.
    KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    // Slots 0 to 6 get the port numbers 200 to 206, which no registered adapter has, so they can
    // be told from the real ports later. MemberCount is set to match.
    for (int k = 0; k < 7; k++) aggr->MemberPorts[k] = static_cast<USHORT>(200 + k);
    aggr->MemberCount = 7;
    ZANReleaseLock(aggr->AggrLock, 0, irql);
    ntsim::AdvanceSeconds(61);
    // One slot is free for three ports: one attaches and two wait. Without ports in standby the
    // rest of the test would show nothing.
    ASSERT_EQ(aggr->SelectedCount, 2u);

    // With 1 and 2 gone, port 3 alone is left for the free slot, so the standby list must end up
    // empty whichever port had attached first.
    for (uint16_t p : {1, 2}) ASSERT_EQ(Apply(ModeRecord(p, LACP_MODE_STATIC)), 0);
    ntsim::RunUntilIdle();
    EXPECT_EQ(aggr->SelectedCount, 0u);
    // The count alone is not enough: a pointer left in the list would still name a port that has
    // moved to another aggregator.
    for (PlacpPort listed : aggr->pSelectedPorts) EXPECT_EQ(listed, nullptr);

    irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    // Looks through all slots for the numbers from 200 up instead of clearing slots 0 to 6, so a
    // real port is never removed, wherever it sits. The count drops by one for each entry taken
    // out, and this has to be done before the ports unregister.
    for (int k = 0; k < MAX_AGGR_PORTS; k++) {
        if (aggr->MemberPorts[k] >= 200) {
            aggr->MemberPorts[k] = 0;
            aggr->MemberCount--;
        }
    }
    ZANReleaseLock(aggr->AggrLock, 0, irql);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, ThreeToTwoThatCannotAllocateAnAggregatorLeavesThePortRunning)
{
    PlacpAggr aggr = Group();
    PlacpPort member = Port(2);
    // The check after the failure compares with this: the timer has to run beforehand for its
    // survival to mean anything.
    ASSERT_NE(member->hPeriodicTimer, nullptr);
    ntsim::ClearDebug();
    ntsim::FailNthAllocation(1);  // the port's own aggregator
    PORT_CONFIG record = LacpRecord(2, LACP_MODE_LACP_INDIVIDUAL);
    EXPECT_EQ(LacpConfig(&record), 0);
    // Switched off before time moves on, so that the periodic sending checked below has working
    // allocations.
    ntsim::ClearFaultInjection();
    EXPECT_EQ(Lines("LacpConfig: Memory allocation of lacpAggr failed").size(), 1u) << ntsim::DebugText();
    EXPECT_EQ(member->pAggr, aggr);
    EXPECT_EQ(Adapter(2).record.LacpMode, LACP_MODE_LACP_AGGREGATE);
    EXPECT_NE(member->hPeriodicTimer, nullptr) << "its machines were stopped";
    EXPECT_TRUE(Members(aggr) == (std::vector<uint16_t>{1, 2, 3}));
    TakeSent(2);
    // One second more than the 30 s period, so at least one periodic LACPDU is due if the port's
    // machines still run.
    ntsim::AdvanceSeconds(31);
    EXPECT_FALSE(TakeSent(2).empty()) << "LACP stopped on the port";
    ExpectCleanAfterUnregisteringAll();
}

// The counterpart of the failed attempt above: port 2 gets its own aggregator, while 1 and 3 stay
// members of the old one throughout, both right after the request and after port 2 has attached.
TEST_F(TransitionTest, ThreeToTwoTakesThePortOutOnItsOwnAggregator)
{
    PlacpAggr aggr = Group();
    const UCHAR station[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    std::memcpy(Adapter(1).record.CurrentAddress, station, 6);
    WatchLevels();
    ASSERT_EQ(Apply(LacpRecord(2, LACP_MODE_LACP_INDIVIDUAL)), 0);
    UnwatchLevels();
    EXPECT_EQ(AggregatorCount(), 2u);
    EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{1, 3}));
    PlacpPort port = Port(2);
    PlacpAggr own = port->pAggr;
    EXPECT_NE(own, aggr);
    EXPECT_EQ(Adapter(2).record.LacpMode, LACP_MODE_LACP_INDIVIDUAL);
    EXPECT_EQ(port->AggregatorPort, 1);
    EXPECT_EQ(port->ActorOperState & STATE_AGGREGATION, 0);
    EXPECT_EQ(own->AggregatorIdentifier, 2);
    EXPECT_EQ(own->Reselect, 1);
    for (const CallLevel &c : mac_levels) EXPECT_EQ(c.irql, PASSIVE_LEVEL);
    for (const CallLevel &c : multicast_levels) EXPECT_EQ(c.irql, PASSIVE_LEVEL);
    // Slow protocols are stopped once, on the port that moves. Ports 1 and 3 stay in LACP and must
    // not see a delete.
    EXPECT_EQ(delete_levels.size(), 1u);
    for (const CallLevel &c : delete_levels) EXPECT_EQ(c.irql, PASSIVE_LEVEL);
    ntsim::AdvanceSeconds(61);
    EXPECT_EQ(Members(own), std::vector<uint16_t>{2});
    EXPECT_EQ(Members(aggr), (std::vector<uint16_t>{1, 3}));
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, ThreeToThreeWithTheSameKeySendsAnLacpduAtOnce)
{
    Group();
    PlacpPort port = Port(1);
    TakeSent(1);
    PORT_CONFIG record = LacpRecord(1, LACP_MODE_LACP_AGGREGATE, 7, true, true);
    // The same value as the key in the record, which makes this the case where the key does not
    // change and the timeout does.
    record.CompareKey = 7;
    ASSERT_EQ(LacpConfig(&record), 0);
    // Taken before the queue is run, so the LACPDU must have been sent within the request itself
    // and not by a later event or timer.
    std::vector<Bytes> sent = TakeSent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(ParseLacpdu(sent[0]).actor.state & STATE_TIMEOUT);
    EXPECT_EQ(port->AggregatorPort, 1) << "still selectable";
    EXPECT_TRUE(port->ActorOperState & STATE_TIMEOUT);
    ntsim::RunUntilIdle();
    // A selection run after the change must still find an aggregator for the port. It depends on
    // AggregatorPort having stayed 1 in the check above.
    Dispatch(port, EVENT_RESELECT);
    EXPECT_EQ(port->Selected, SELECTED);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransitionTest, ThreeToThreeWithANewKeyOnAGroupPortTellsThePartnerAtOnce)
{
    PlacpAggr aggr = Group();
    TakeSent(1);
    PORT_CONFIG record = LacpRecord(1, LACP_MODE_LACP_AGGREGATE, 0x0123);
    ASSERT_EQ(LacpConfig(&record), 0);
    std::vector<Bytes> sent = TakeSent(1);
    ASSERT_EQ(sent.size(), 1u) << "the partner would hear the key only with the next periodic LACPDU";
    EXPECT_EQ(ParseLacpdu(sent[0]).actor.key, 0x0123);
    EXPECT_EQ(Port(1)->ActorKey, 0x0123);
    EXPECT_EQ(aggr->AggregatorIdentifier, 1) << "the aggregation keeps its name";
    // Port 1 got the new key, but none of the three may lose the mark that lets it be selected.
    for (uint16_t p : {1, 2, 3}) EXPECT_EQ(Port(p)->AggregatorPort, 1) << "port " << p;
    ntsim::RunUntilIdle();
    ExpectCleanAfterUnregisteringAll();
}

// ---- a running LACP port given new parameters ------------------------------------
// No partner speaks here, so the partner is the default one: passive, long
// timeout.  An active port sends its new state at once and keeps its 30 s
// period; a passive one faces a passive end and sends nothing at all.

struct ParamCase {
    const char *name;
    uint8_t mode;
    // The state before the change. The start is otherwise fixed in the test: key 7 and the long
    // timeout.
    bool was_active;
    // The key after the change; 7 leaves it as it was.
    uint16_t key;
    bool active;
    bool short_timeout;
};

class ParameterChangeTest : public TransitionTest, public ::testing::WithParamInterface<ParamCase> {};

// Starts LACP on a lone port, changes its parameters and looks at two things: what is sent at
// once, and whether periodic sending goes on at the right pace.
TEST_P(ParameterChangeTest, TheNewStateGoesOutAtOnceUnlessBothEndsArePassive)
{
    const ParamCase &c = GetParam();
    PlacpPort port = LacpPort(3, c.mode, 7, c.was_active, false);
    ntsim::AdvanceSeconds(5);  // the partner is defaulted
    // Empties the list of what the start of LACP sent, so the count after the request is that of
    // the request alone.
    TakeSent(3);
    ASSERT_EQ(Apply(LacpRecord(3, c.mode, c.key, c.active, c.short_timeout)), 0);
    std::vector<Bytes> sent = TakeSent(3);
    if (!c.active) {
        EXPECT_TRUE(sent.empty()) << "both ends passive";
        ntsim::AdvanceSeconds(100);
        EXPECT_EQ(port->hPeriodicTimer, nullptr) << "periodic transmission between two passive ends";
    } else {
        ASSERT_EQ(sent.size(), 1u);
        Lacpdu pdu = ParseLacpdu(sent[0]);
        EXPECT_EQ(pdu.actor.key, c.key);
        // The mask leaves out the other state bits, which depend on the machines. With
        // short_timeout set both bits must be there, otherwise STATE_ACTIVITY alone.
        EXPECT_EQ(pdu.actor.state & (STATE_ACTIVITY | STATE_TIMEOUT),
                  STATE_ACTIVITY | (c.short_timeout ? STATE_TIMEOUT : 0));
        EXPECT_NE(port->hPeriodicTimer, nullptr) << "periodic transmission not running";
        // The default partner asks for the long timeout: one periodic
        // LACPDU in the next 31 s, not one a second.
        ntsim::AdvanceSeconds(31);
        // Sending once a second would give about 31 here. The port's own short timeout must not
        // speed up its sending, since the pace follows what the partner asks for.
        EXPECT_EQ(TakeSent(3).size(), 1u);
    }
    ExpectCleanAfterUnregisteringAll();
}

// The same four changes in both modes, each case differing from its start in one parameter: the
// key, the timeout, or activity switched off or on.
INSTANTIATE_TEST_SUITE_P(
    Changes, ParameterChangeTest,
    ::testing::Values(ParamCase{"AggregatableNewKey", LACP_MODE_LACP_AGGREGATE, true, 0x0123, true, false},
                      ParamCase{"AggregatableShortTimeout", LACP_MODE_LACP_AGGREGATE, true, 7, true, true},
                      ParamCase{"AggregatableMadePassive", LACP_MODE_LACP_AGGREGATE, true, 7, false, false},
                      ParamCase{"AggregatableMadeActive", LACP_MODE_LACP_AGGREGATE, false, 7, true, false},
                      ParamCase{"IndividualNewKey", LACP_MODE_LACP_INDIVIDUAL, true, 0x0099, true, false},
                      ParamCase{"IndividualShortTimeout", LACP_MODE_LACP_INDIVIDUAL, true, 7, true, true},
                      ParamCase{"IndividualMadePassive", LACP_MODE_LACP_INDIVIDUAL, true, 7, false, false},
                      ParamCase{"IndividualMadeActive", LACP_MODE_LACP_INDIVIDUAL, false, 7, true, false}),
    [](const ::testing::TestParamInfo<ParamCase> &info) { return std::string(info.param.name); });

// ---- events still queued when a port leaves LACP --------------------------------

struct LeaveCase {
    const char *name;
    // The mode the port goes to; it starts as an aggregatable LACP port in both cases.
    uint8_t mode;
};

class QueuedEventTest : public TransitionTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(QueuedEventTest, LinkEventsPostedJustBeforeThePortLeavesLacpRunNoMachine)
{
    PlacpPort port = LacpPort(3, LACP_MODE_LACP_AGGREGATE);
    ntsim::AdvanceSeconds(61);
    // The link flaps; the events are still queued when the request comes.
    Adapter(3).SetLink(false);
    Adapter(3).SetLink(true);
    PORT_CONFIG record = ModeRecord(3, GetParam().mode);
    // Called directly with the queue still full. The link events are then delivered by
    // RunUntilIdle, when the port has already left LACP.
    ASSERT_EQ(LacpConfig(&record), 0);
    ntsim::RunUntilIdle();
    // Looked up anew because the record is gone after a change to mode 0, and the saved pointer
    // must not be read then. In that case the test relies on the later steps passing without
    // trouble.
    if (Port(3) != nullptr) {
        EXPECT_FALSE(AnyPortTimer(port)) << "a machine ran on a port without LACP";
    }
    // Gives a timer that was wrongly started the time to fire before the ports unregister.
    ntsim::AdvanceSeconds(100);
    ExpectCleanAfterUnregisteringAll();
}

INSTANTIATE_TEST_SUITE_P(Modes, QueuedEventTest,
                         ::testing::Values(LeaveCase{"ToNone", LACP_MODE_NONE}, LeaveCase{"ToStatic", LACP_MODE_STATIC}),
                         [](const ::testing::TestParamInfo<LeaveCase> &info) { return std::string(info.param.name); });

TEST_F(TransitionTest, LinkEventQueuedWhenThePortUnregistersIsNotDelivered)
{
    LacpPort(3, LACP_MODE_LACP_AGGREGATE);
    // The queue is not run between this and Unregister, so the event is still waiting when its
    // port goes away.
    Adapter(3).SetLink(false);
    Adapter(3).Unregister();
    ExpectCleanAfterUnregisteringAll();
}

// ---- every allocation of every transition failed in turn --------------------------

class TransitionFaultTest;

struct Transition {
    const char *name;
    // A pointer to a member, so the setup runs on the fixture object of the running test. The
    // forward declaration above is there for this type.
    void (TransitionFaultTest::*setup)();  // reaches the mode it starts from
    // Called when the test runs, after the setup. Lambdas without captures convert to this pointer
    // type.
    PORT_CONFIG (*record)();
};

struct FaultCase {
    // Points into kTransitions, which lives as long as the program, so the parameter stays valid
    // until the last test has run.
    const Transition *transition;
    int nth;  // 0: no fault; -1: each allocation site once
};

// The setups are public because the table below takes their addresses from outside the class.
class TransitionFaultTest : public TransitionTest, public ::testing::WithParamInterface<FaultCase> {
public:
    void SetupNone() { Registered(3); }
    // The same steps as Group(), but returning void to fit the pointer type in Transition, which
    // also allows ASSERT here.
    void SetupGroup()
    {
        for (uint16_t p : {1, 2, 3}) Registered(p);
        MakeStatic(1, {2, 3});
        ASSERT_EQ(Apply(LacpRecord(1, LACP_MODE_LACP_AGGREGATE)), 0);
        ntsim::AdvanceSeconds(61);
    }
    void SetupStatic()
    {
        for (uint16_t p : {1, 2, 3}) Registered(p);
        MakeStatic(1, {2, 3});
    }
    void SetupIndividual()
    {
        LacpPort(3, LACP_MODE_LACP_INDIVIDUAL);
        ntsim::AdvanceSeconds(61);
    }
};

// Does not check which mode the port ends up in, as that depends on the allocation that failed.
// What must hold for each fault is that the request returns 0, the records left behind can run on,
// and unregistering leaves nothing.
TEST_P(TransitionFaultTest, FailureLeavesRecordsThatUnregisterCleanly)
{
    const FaultCase &c = GetParam();
    (this->*c.transition->setup)();
    PORT_CONFIG record = c.transition->record();
    // Armed after the setup and the record are done, so number 1 is the first allocation of the
    // transition itself.
    if (c.nth > 0) ntsim::FailNthAllocation(static_cast<uint64_t>(c.nth));
    // Unlike a single numbered fault, this can make several allocations fail within one
    // transition, so a failure path may itself meet another failure.
    if (c.nth < 0) ntsim::FailEachCallSiteOnce(true);
    EXPECT_EQ(LacpConfig(&record), 0);
    // Run with the fault still armed, so allocations made by the queued events can fail as well.
    // Clearing comes after this, and the time that follows runs with working allocations.
    ntsim::RunUntilIdle();
    ntsim::ClearFaultInjection();
    // Whatever was left runs on, then goes.
    ntsim::AdvanceSeconds(121);
    ExpectCleanAfterUnregisteringAll();
}

// Each record must fit the ports its setup leaves: port 3 after SetupNone and SetupIndividual,
// port 1 of three after SetupStatic and SetupGroup. A new entry here gets the full set of faults
// without further changes.
const Transition kTransitions[] = {
    {"ZeroToTwo", &TransitionFaultTest::SetupNone,
     [] { return LacpRecord(3, LACP_MODE_LACP_INDIVIDUAL); }},
    {"ZeroToThree", &TransitionFaultTest::SetupNone,
     [] { return LacpRecord(3, LACP_MODE_LACP_AGGREGATE); }},
    {"OneToTwo", &TransitionFaultTest::SetupStatic,
     [] { return LacpRecord(1, LACP_MODE_LACP_INDIVIDUAL); }},
    {"OneToThree", &TransitionFaultTest::SetupStatic,
     [] { return LacpRecord(1, LACP_MODE_LACP_AGGREGATE); }},
    {"TwoToZero", &TransitionFaultTest::SetupIndividual,
     [] { return ModeRecord(3, LACP_MODE_NONE); }},
    {"TwoToOne", &TransitionFaultTest::SetupIndividual,
     [] { return ModeRecord(3, LACP_MODE_STATIC); }},
    {"TwoToTwo", &TransitionFaultTest::SetupIndividual,
     [] { return LacpRecord(3, LACP_MODE_LACP_INDIVIDUAL, 9); }},
    {"TwoToThree", &TransitionFaultTest::SetupIndividual,
     [] { return LacpRecord(3, LACP_MODE_LACP_AGGREGATE); }},
    {"ThreeToZero", &TransitionFaultTest::SetupGroup,
     [] { return ModeRecord(1, LACP_MODE_NONE); }},
    {"ThreeToOne", &TransitionFaultTest::SetupGroup,
     [] { return ModeRecord(1, LACP_MODE_STATIC); }},
    {"ThreeToTwo", &TransitionFaultTest::SetupGroup,
     [] { return LacpRecord(1, LACP_MODE_LACP_INDIVIDUAL); }},
    {"ThreeToThreeSameKey", &TransitionFaultTest::SetupGroup,
     [] {
         PORT_CONFIG r = LacpRecord(1, LACP_MODE_LACP_AGGREGATE, 7, true, true);
         r.CompareKey = 7;
         return r;
     }},
    {"ThreeToThreeNewKey", &TransitionFaultTest::SetupGroup,
     [] { return LacpRecord(1, LACP_MODE_LACP_AGGREGATE, 9); }},
};

// Enough to reach every allocation the transition makes (LacpInit of each
// converted port included); the last ones find nothing left to fail.
constexpr int kFaultPoints = 45;

// For each transition 47 cases: -1, 0 and 1 to 45. With the 13 transitions above that makes 611
// tests.
std::vector<FaultCase> FaultCases()
{
    std::vector<FaultCase> out;
    // The reference matters: the address of t is stored, and with a copy it would point at a loop
    // variable that is gone.
    for (const Transition &t : kTransitions) {
        for (int n = -1; n <= kFaultPoints; n++) out.push_back({&t, n});
    }
    return out;
}

// Gives names such as OneToTwoAllocation12. The value -1 is spelled out because a minus sign is
// not allowed in a test name.
std::string FaultName(const ::testing::TestParamInfo<FaultCase> &info)
{
    const FaultCase &c = info.param;
    std::string what = c.nth == 0 ? "NoFault" : c.nth < 0 ? "EachSiteOnce" : "Allocation" + std::to_string(c.nth);
    return std::string(c.transition->name) + what;
}

INSTANTIATE_TEST_SUITE_P(Transitions, TransitionFaultTest, ::testing::ValuesIn(FaultCases()), FaultName);

}  // namespace
}  // namespace lacptest
