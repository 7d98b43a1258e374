// SPDX-License-Identifier: Apache-2.0
// Static aggregation through LacpConfig: creating masters and members,
// dissolving, leaving, moving, the eight-port limit, the first-link
// indication, and the requests this driver leaves without effect.
#include <cstring>

#include "engine_fixture.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace enginetest {
namespace {

using adaptersim::CallKind;
using adaptersim::MacAddress;

using StaticAggregationTest = EngineTest;

// Goes through the adapter's own MulticastAdd entry with one address per call, so the simulated
// table fills as it would in use. The entry is zeroed first, which leaves nothing undefined beside
// the six address bytes.
void AddMulticast(adaptersim::SimAdapter &adapter, const std::vector<MacAddress> &addresses)
{
    for (const MacAddress &address : addresses) {
        ADDRESS_LIST entry{};
        std::memcpy(entry.Address, address.data(), 6);
        adapter.record.MulticastAdd(adapter.get(), &entry, 0);
    }
}

// The OS set a station address on the master: its CurrentAddress is no
// longer its permanent one.
void GiveOsAddress(adaptersim::SimAdapter &adapter, uint8_t last)
{
    // The first byte 0x02 marks a locally administered address with the group bit clear, so it is
    // a proper station address. The last byte lets a test tell masters apart.
    const UCHAR address[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, last};
    // Written straight into the record, so no SetMacAddress call is made that a test would have to
    // filter out.
    std::memcpy(adapter.record.CurrentAddress, address, 6);
}

TEST_F(StaticAggregationTest, MemberBeforeItsMasterIsRefusedWithOne)
{
    // Port 1 has an adapter but was never configured as a master, so there is no aggregator to
    // join.
    Registered(1);
    adaptersim::SimAdapter &member = Registered(2);
    net_.ClearCalls();
    ntsim::ClearDebug();
    uint64_t outstanding = ntsim::Stats().outstanding;

    // This refusal returns 1, so the caller can tell that the member has to wait. A join to a full
    // aggregation is refused as well, but returns 0.
    EXPECT_EQ(Apply(StaticMember(2, 1)), 1);

    EXPECT_EQ(ntsim::DebugText(), "LacpConfig: Aggregator structure not allocated");
    EXPECT_EQ(member.record.LacpMode, 0);
    EXPECT_EQ(LACPPortp[2], nullptr);
    EXPECT_TRUE(net_.Calls().empty());
    // An unchanged count shows that nothing allocated on the way to the refusal is left behind.
    EXPECT_EQ(ntsim::Stats().outstanding, outstanding);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StaticAggregationTest, MasterOwnsANewAggregatorWithItsRebalancingTimer)
{
    adaptersim::SimAdapter &master = Registered(1);
    PORT_CONFIG record = StaticMaster(1);
    record.Key = 100;          // key, activity and timeout do not apply in static mode
    record.LACPActivity = 1;
    record.LACPTimeout = 1;
    ntsim::ClearDebug();

    EXPECT_EQ(Apply(record), 0);

    PlacpPort port = LACPPortp[1];
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->ActorPortNumber, 1);
    EXPECT_EQ(port->ActorPortPriority, 1);
    EXPECT_EQ(port->LacpEnabled, 0);
    EXPECT_EQ(port->AggregatorPort, 1);
    EXPECT_EQ(port->ActorKey, 0);
    // A static port has no partner exchange to wait for, so it collects and distributes as soon as
    // it is configured.
    EXPECT_EQ(port->ActorOperState, STATE_COLLECTING | STATE_DISTRIBUTING);
    PlacpAggr aggr = port->pAggr;
    ASSERT_NE(aggr, nullptr);
    EXPECT_EQ(aggr->AggregatorIdentifier, 1);
    EXPECT_EQ(Members(aggr), (std::vector<USHORT>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(aggr->MemberCount, 1);
    // ASSERT stops at the first wrong entry; EXPECT would report a failure for each one in the
    // map.
    for (USHORT entry : aggr->MacClassMap) ASSERT_EQ(entry, MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(AggregatorTable(), std::vector<PlacpAggr>{aggr});
    EXPECT_NE(aggr->hReshuffleTimer, nullptr);
    EXPECT_EQ(master.record.LacpMode, 1);
    EXPECT_EQ(master.record.pAggregatorAdapter, master.get());
    // The configuration ends with the link check.
    EXPECT_EQ(testkit::DebugLinesWith("LacpAdapterStatusCheck : Link is up, Port 0x1").size(), 1u);

    // The rebalancing runs every 15 seconds.
    ntsim::ClearDebug();
    ntsim::AdvanceSeconds(15);
    EXPECT_EQ(testkit::DebugLinesWith("Load on Port 0x1 = 0x0").size(), 1u);
    // The text is not cleared between the two periods, so the count is cumulative: 1 after 15
    // seconds and 2 after 30. A timer that fired only once would stay at 1.
    ntsim::AdvanceSeconds(15);
    EXPECT_EQ(testkit::DebugLinesWith("Load on Port 0x1 = 0x0").size(), 2u);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StaticAggregationTest, MemberTakesOverTheMastersSettingsInOrder)
{
    adaptersim::SimAdapter &master = Registered(1);
    adaptersim::SimAdapter &member = Registered(2);
    ASSERT_EQ(Apply(StaticMaster(1)), 0);
    // Makes the master's current address differ from its permanent one; otherwise the test could
    // not tell which of the two the member takes.
    GiveOsAddress(master, 0x01);
    master.record.RxFilter = 0x2F;
    master.record.PhyCapabilities = 0x08;
    const std::vector<MacAddress> groups = {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01},
                                            {0x01, 0x00, 0x5E, 0x00, 0x08, 0x01},
                                            {0x01, 0x00, 0x5E, 0x00, 0x00, 0x09}};
    AddMulticast(master, groups);
    net_.ClearCalls();

    EXPECT_EQ(Apply(StaticMember(2, 1)), 0);

    std::vector<adaptersim::CallRecord> calls = net_.Calls();
    std::vector<adaptersim::CallRecord> on_member;
    // A join can also make calls on the master, such as its link report. Only those on port 2
    // belong to the order checked here.
    for (const auto &call : calls) {
        if (call.port == 2) on_member.push_back(call);
    }
    // Three single calls plus one per group address: with three groups, six in all, in the order
    // address, filter, groups, capabilities.
    ASSERT_EQ(on_member.size(), 3u + groups.size());
    EXPECT_EQ(on_member[0].kind, CallKind::SetMacAddress);
    EXPECT_EQ(Mac(on_member[0].address), Mac(master.record.CurrentAddress));
    EXPECT_EQ(on_member[1].kind, CallKind::SetRxFilter);
    EXPECT_EQ(on_member[1].value, 0x2Fu);
    // One address per call, flag 0, in the master's table order.
    std::vector<MacAddress> master_order = master.MulticastAddresses();
    for (size_t i = 0; i < groups.size(); i++) {
        const auto &call = on_member[2 + i];
        EXPECT_EQ(call.kind, CallKind::MulticastAdd);
        EXPECT_EQ(call.flag, 0);
        ASSERT_EQ(call.addresses.size(), 1u);
        EXPECT_EQ(Mac(call.addresses[0]), Mac(master_order[i]));
    }
    EXPECT_EQ(on_member.back().kind, CallKind::SetPhyCapabilities);
    EXPECT_EQ(on_member.back().value, 0x08u);
    EXPECT_EQ(on_member.back().value2, 0u);

    // The calls alone do not prove the outcome, so the member's own record is compared as well.
    EXPECT_EQ(Mac(member.record.CurrentAddress), Mac(master.record.CurrentAddress));
    EXPECT_EQ(member.record.PhyCapabilities, 0x08u);
    EXPECT_EQ(member.record.RxFilter, 0x2Fu);
    EXPECT_EQ(member.MulticastAddresses().size(), groups.size());
    EXPECT_EQ(member.record.pAggregatorAdapter, master.get());
    EXPECT_EQ(member.record.LacpMode, 1);
    PlacpPort port = LACPPortp[2];
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->AggregatorPort, 0);
    // Master and member share one aggregator structure; only the AggregatorPort flag tells their
    // roles apart.
    EXPECT_EQ(port->pAggr, AggrOf(1));
    EXPECT_EQ(Members(AggrOf(1)), (std::vector<USHORT>{1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(AggrOf(1)->MemberCount, 2);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StaticAggregationTest, EighthPortJoinsAndNinthIsRefused)
{
    for (uint16_t port = 1; port <= 9; port++) Registered(port);
    // The master and six members make seven ports, so port 8 takes the last free slot and port 9
    // is the first to find none.
    MakeStatic(1, {2, 3, 4, 5, 6, 7});
    ASSERT_EQ(Apply(StaticMember(8, 1)), 0);
    EXPECT_EQ(AggrOf(1)->MemberCount, 8);
    EXPECT_EQ(Adapter(8).record.LacpMode, 1);

    net_.ClearCalls();
    ntsim::ClearDebug();
    uint64_t outstanding = ntsim::Stats().outstanding;
    // The refusal returns 0, so it shows only in the debug text and in the untouched state of port
    // 9.
    EXPECT_EQ(Apply(StaticMember(9, 1)), 0);

    EXPECT_EQ(ntsim::DebugText(), "LacpConfig: Already max no. of ports in aggregation");
    EXPECT_EQ(LACPPortp[9], nullptr);
    EXPECT_EQ(Adapter(9).record.LacpMode, 0);
    // A port outside any aggregation is its own aggregator adapter, so the pointer must still lead
    // to port 9 itself.
    EXPECT_EQ(Adapter(9).record.pAggregatorAdapter, Adapter(9).get());
    EXPECT_TRUE(net_.Calls().empty());
    EXPECT_EQ(AggrOf(1)->MemberCount, 8);
    EXPECT_EQ(ntsim::Stats().outstanding, outstanding);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StaticAggregationTest, DissolvingFreesEveryRecordAndGivesMembersTheirAddressBack)
{
    adaptersim::SimAdapter &master = Registered(1);
    Registered(2);
    Registered(3);
    // Taken after the adapters exist but before the master is configured. Coming back to this
    // count means that the port structures, the aggregator and whatever came with them have all
    // been freed.
    uint64_t before_aggregation = ntsim::Stats().outstanding;
    ASSERT_EQ(Apply(StaticMaster(1)), 0);
    GiveOsAddress(master, 0x01);
    ASSERT_EQ(Apply(StaticMember(2, 1)), 0);
    ASSERT_EQ(Apply(StaticMember(3, 1)), 0);
    // The members must carry the master's address first, or finding their permanent one later
    // would prove nothing.
    ASSERT_EQ(Mac(Adapter(2).record.CurrentAddress), Mac(master.record.CurrentAddress));
    net_.ClearCalls();

    // Removing the master's configuration dissolves the whole aggregation; the members get no
    // request of their own.
    EXPECT_EQ(Apply(Unconfigured(1)), 0);

    for (uint16_t port : {1, 2, 3}) {
        EXPECT_EQ(LACPPortp[port], nullptr) << port;
        EXPECT_EQ(Adapter(port).record.LacpMode, 0) << port;
        EXPECT_EQ(Adapter(port).record.pAggregatorAdapter, Adapter(port).get()) << port;
    }
    for (uint16_t port : {2, 3}) {
        adaptersim::SimAdapter &member = Adapter(port);
        auto calls = net_.Calls(CallKind::SetMacAddress, port);
        ASSERT_EQ(calls.size(), 1u) << port;
        EXPECT_EQ(Mac(calls[0].address), Mac(member.record.PermanentAddress));
        EXPECT_EQ(Mac(member.record.CurrentAddress), Mac(member.record.PermanentAddress));
    }
    // The master keeps the address set on it. Only the members had borrowed one, so only they get
    // a call.
    EXPECT_TRUE(net_.Calls(CallKind::SetMacAddress, 1).empty());
    EXPECT_TRUE(AggregatorTable().empty());
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    EXPECT_EQ(ntsim::Stats().outstanding, before_aggregation);

    ntsim::ClearDebug();
    // Two rebalancing periods pass. A timer that outlived the aggregator would run on freed memory
    // and print its load lines.
    ntsim::AdvanceSeconds(30);
    EXPECT_TRUE(testkit::DebugLinesWith("Load on Port").empty());
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StaticAggregationTest, LeavingMemberLeavesAHoleThatTheNextJoinFills)
{
    for (uint16_t port = 1; port <= 5; port++) Registered(port);
    MakeStatic(1, {2, 3, 4});
    PlacpAggr aggr = AggrOf(1);
    // Two classes are assigned by hand: 7 to port 3, which leaves, and 9 to port 2, which stays.
    // Only class 7 may be reset, so that no traffic is still steered to the departed port while
    // the other assignment holds.
    aggr->MacClassMap[7] = 3;
    aggr->MacClassMap[9] = 2;
    net_.ClearCalls();

    EXPECT_EQ(Apply(Unconfigured(3)), 0);

    // Port 3 held the third slot, which becomes 0. Port 4 is not moved up, so code that walks the
    // members must skip zeros and cannot stop after MemberCount entries.
    EXPECT_EQ(Members(aggr), (std::vector<USHORT>{1, 2, 0, 4, 0, 0, 0, 0}));
    EXPECT_EQ(aggr->MemberCount, 3);
    EXPECT_EQ(aggr->MacClassMap[7], MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(aggr->MacClassMap[9], 2);
    adaptersim::SimAdapter &left = Adapter(3);
    EXPECT_EQ(LACPPortp[3], nullptr);
    EXPECT_EQ(left.record.LacpMode, 0);
    EXPECT_EQ(left.record.pAggregatorAdapter, left.get());
    auto restored = net_.Calls(CallKind::SetMacAddress, 3);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(Mac(restored[0].address), Mac(left.record.PermanentAddress));
    EXPECT_EQ(Mac(left.record.CurrentAddress), Mac(left.record.PermanentAddress));
    // The others run on.
    EXPECT_EQ(Adapter(2).record.LacpMode, 1);
    EXPECT_NE(aggr->hReshuffleTimer, nullptr);

    ASSERT_EQ(Apply(StaticMember(5, 1)), 0);
    // The first free slot is used, so port 5 lands between 2 and 4 and not behind port 4.
    EXPECT_EQ(Members(aggr), (std::vector<USHORT>{1, 2, 5, 4, 0, 0, 0, 0}));
    EXPECT_EQ(aggr->MemberCount, 4);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StaticAggregationTest, RemovingAnAggregatorKeepsTheTablePacked)
{
    for (uint16_t port = 1; port <= 4; port++) Registered(port);
    MakeStatic(1, {});
    MakeStatic(2, {});
    MakeStatic(3, {});
    // The pointers are kept because AggrOf(2) has nothing to find once port 2 is dissolved, and
    // the later comparisons need the identity of the survivors.
    PlacpAggr first = AggrOf(1), second = AggrOf(2), third = AggrOf(3);
    ASSERT_EQ(AggregatorTable(), (std::vector<PlacpAggr>{first, second, third}));

    ASSERT_EQ(Apply(Unconfigured(2)), 0);
    EXPECT_EQ(AggregatorTable(), (std::vector<PlacpAggr>{first, third}));
    // The third aggregator moved from slot 2 to slot 1, so its old slot has to be cleared;
    // otherwise the same pointer would stand in the table twice. Unlike the member list, this
    // table keeps no holes.
    EXPECT_EQ(LACPAggrp[2], nullptr);

    MakeStatic(4, {});
    // The new aggregator goes directly behind the last one, into the slot just cleared.
    EXPECT_EQ(AggregatorTable(), (std::vector<PlacpAggr>{first, third, AggrOf(4)}));
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StaticAggregationTest, MovedMemberTakesTheNewMastersSettings)
{
    adaptersim::SimAdapter &old_master = Registered(1);
    adaptersim::SimAdapter &new_master = Registered(2);
    adaptersim::SimAdapter &member = Registered(3);
    MakeStatic(1, {3});
    MakeStatic(2, {});
    GiveOsAddress(new_master, 0x02);
    // Filter, capabilities and address are all set to values of their own, so each call can be
    // traced to the new master.
    new_master.record.RxFilter = 0x21;
    new_master.record.PhyCapabilities = 0x04;
    const std::vector<MacAddress> groups = {{0x01, 0x00, 0x5E, 0x7F, 0x00, 0x02},
                                            {0x01, 0x00, 0x5E, 0x7F, 0x00, 0x03}};
    AddMulticast(new_master, groups);
    PlacpAggr old_aggr = AggrOf(1), new_aggr = AggrOf(2);
    // Class 5 belongs to the member that moves and class 6 to the old master. The move may clear
    // only the first.
    old_aggr->MacClassMap[5] = 3;
    old_aggr->MacClassMap[6] = 1;
    net_.ClearCalls();

    EXPECT_EQ(Apply(StaticMember(3, 2)), 0);

    auto calls = net_.Calls();
    std::vector<adaptersim::CallRecord> on_member;
    for (const auto &call : calls) {
        if (call.port == 3) on_member.push_back(call);
    }
    // Two address calls, one call for each of the two groups, then capabilities and filter: six in
    // all. On a move the filter comes last, whereas a first join sets it before the groups.
    ASSERT_EQ(on_member.size(), 2u + groups.size() + 2u);
    EXPECT_EQ(on_member[0].kind, CallKind::SetMacAddress);  // its own address first
    EXPECT_EQ(Mac(on_member[0].address), Mac(member.record.PermanentAddress));
    EXPECT_EQ(on_member[1].kind, CallKind::SetMacAddress);
    EXPECT_EQ(Mac(on_member[1].address), Mac(new_master.record.CurrentAddress));
    for (size_t i = 0; i < groups.size(); i++) {
        EXPECT_EQ(on_member[2 + i].kind, CallKind::MulticastAdd);
        ASSERT_EQ(on_member[2 + i].addresses.size(), 1u);
        EXPECT_EQ(Mac(on_member[2 + i].addresses[0]), Mac(groups[i]));
    }
    EXPECT_EQ(on_member[2 + groups.size()].kind, CallKind::SetPhyCapabilities);
    EXPECT_EQ(on_member[2 + groups.size()].value, 0x04u);
    EXPECT_EQ(on_member[3 + groups.size()].kind, CallKind::SetRxFilter);
    EXPECT_EQ(on_member[3 + groups.size()].value, 0x21u);

    EXPECT_EQ(Mac(member.record.CurrentAddress), Mac(new_master.record.CurrentAddress));
    EXPECT_EQ(member.record.PhyCapabilities, 0x04u);
    EXPECT_EQ(member.record.pAggregatorAdapter, new_master.get());
    EXPECT_EQ(member.record.LacpMode, 1);
    EXPECT_EQ(LACPPortp[3]->pAggr, new_aggr);
    // Leaving and joining are both complete: the old aggregation is down to its master, and port 3
    // stands in the new one only.
    EXPECT_EQ(Members(old_aggr), (std::vector<USHORT>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(old_aggr->MemberCount, 1);
    EXPECT_EQ(Members(new_aggr), (std::vector<USHORT>{2, 3, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(new_aggr->MemberCount, 2);
    EXPECT_EQ(old_aggr->MacClassMap[5], MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(old_aggr->MacClassMap[6], 1);
    // Losing its only member does not dissolve an aggregation; the master goes on alone.
    EXPECT_EQ(old_master.record.LacpMode, 1);
    ExpectCleanAfterUnregisteringAll();
}

// Requests to a static port that must leave everything as it is.
struct UnchangedCase {
    const char *name;
    PORT_CONFIG record;
};
// Lets a failing case print its name instead of the raw bytes of the structure.
void PrintTo(const UnchangedCase &c, std::ostream *os) { *os << c.name; }

class StaticRequestWithoutEffectTest : public EngineTest,
                                       public ::testing::WithParamInterface<UnchangedCase> {};

// The cases rely on this layout: ports 1 and 3 form one aggregation, port 2 is a master alone,
// port 4 has an adapter but no configuration, and ports 0 and 9 have no adapter.
TEST_P(StaticRequestWithoutEffectTest, ChangesNothing)
{
    for (uint16_t port = 1; port <= 4; port++) Registered(port);
    MakeStatic(1, {3});
    MakeStatic(2, {});
    PlacpAggr first = AggrOf(1), second = AggrOf(2);
    std::vector<USHORT> first_members = Members(first), second_members = Members(second);
    // Full copies are taken so that the comparison below covers the whole structure, including
    // fields that no single check names.
    lacpPort member_before = *LACPPortp[3];
    lacpPort master_before = *LACPPortp[1];
    uint64_t outstanding = ntsim::Stats().outstanding;
    net_.ClearCalls();

    // Each of these requests returns 0, so the result alone does not say whether anything was
    // done.
    EXPECT_EQ(Apply(GetParam().record), 0);

    EXPECT_TRUE(net_.Calls().empty());
    EXPECT_EQ(Members(first), first_members);
    EXPECT_EQ(Members(second), second_members);
    ASSERT_NE(LACPPortp[1], nullptr);
    ASSERT_NE(LACPPortp[3], nullptr);
    EXPECT_EQ(std::memcmp(LACPPortp[3], &member_before, sizeof member_before), 0);
    EXPECT_EQ(std::memcmp(LACPPortp[1], &master_before, sizeof master_before), 0);
    EXPECT_EQ(LACPPortp[4], nullptr);
    for (uint16_t port : {1, 2, 3}) EXPECT_EQ(Adapter(port).record.LacpMode, 1) << port;
    EXPECT_EQ(Adapter(4).record.LacpMode, 0);
    EXPECT_EQ(Adapter(3).record.pAggregatorAdapter, Adapter(1).get());
    EXPECT_EQ(ntsim::Stats().outstanding, outstanding);
    ExpectCleanAfterUnregisteringAll();
}

// Port 3 is already a member of aggregation 1, so only key, activity and timeout differ from its
// present state, and static mode takes no notice of them.
PORT_CONFIG KeyedMember()
{
    PORT_CONFIG r = StaticMember(3, 1);
    r.Key = 7;
    r.LACPActivity = 1;
    r.LACPTimeout = 1;
    return r;
}

// Asks an existing master to become a member. The case passes 2, which has an aggregator with
// room, so the request fails on the port's role and not on its target.
PORT_CONFIG MasterAsMemberOf(USHORT other)
{
    PORT_CONFIG r = StaticMember(1, other);
    return r;
}

// The reverse request: port 3 is a member and would have to leave its aggregation first to become
// a master.
PORT_CONFIG MemberAsMaster()
{
    PORT_CONFIG r = StaticMaster(3);
    return r;
}

// Each case fails for one reason. ModeAboveThree, for instance, names aggregation 2, which port 3
// could join with its normal mode, so the mode alone blocks it. Targets 4, 3 and 300 each name a
// port without an aggregator of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaticRequestWithoutEffectTest,
    ::testing::Values(
        UnchangedCase{"SameIdentifier", StaticMember(3, 1)},
        UnchangedCase{"KeyActivityTimeout", KeyedMember()},
        UnchangedCase{"MasterStaysAMaster", MasterAsMemberOf(2)},
        UnchangedCase{"MemberStaysAMember", MemberAsMaster()},
        UnchangedCase{"TargetNotConfigured", StaticMember(3, 4)},
        UnchangedCase{"TargetItself", StaticMember(3, 3)},
        UnchangedCase{"TargetBeyondTable", StaticMember(3, 300)},
        UnchangedCase{"ModeAboveThree", WithMode(StaticMember(3, 2), 1, 2)},
        UnchangedCase{"UnconfiguredModeAboveThree", WithMode(StaticMember(4, 1), 2, 1)},
        UnchangedCase{"UnconfiguredStaysUnconfigured", Unconfigured(4)},
        UnchangedCase{"NoAdapterForThePort", StaticMaster(9)},
        UnchangedCase{"PortZero", StaticMaster(0)}),
    [](const ::testing::TestParamInfo<UnchangedCase> &info) { return info.param.name; });

TEST_F(StaticAggregationTest, MoveIntoAFullAggregationIsRefused)
{
    for (uint16_t port = 1; port <= 10; port++) Registered(port);
    MakeStatic(1, {10});
    // The master and seven members fill all eight slots, while port 10 sits in the other
    // aggregation.
    MakeStatic(2, {3, 4, 5, 6, 7, 8, 9});
    net_.ClearCalls();
    ntsim::ClearDebug();

    EXPECT_EQ(Apply(StaticMember(10, 2)), 0);

    EXPECT_EQ(ntsim::DebugText(), "LacpConfig: Already max no. of ports in aggregation");
    // No call at all means that the room is checked before the port leaves its old aggregation.
    // Leaving first would restore its own address and then strand it without a place.
    EXPECT_TRUE(net_.Calls().empty());
    EXPECT_EQ(LACPPortp[10]->pAggr, AggrOf(1));
    EXPECT_EQ(Members(AggrOf(1)), (std::vector<USHORT>{1, 10, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(AggrOf(2)->MemberCount, 8);
    ExpectCleanAfterUnregisteringAll();
}

// The first-link indication on a join: the master is told about its link,
// with the link bit forced on, exactly when its aggregation has one link up.
struct FirstLinkCase {
    const char *name;
    bool master_up;
    std::vector<bool> members_up;  // members already joined
    // Expected number of link reports made by the last join alone.
    size_t reports;
};
void PrintTo(const FirstLinkCase &c, std::ostream *os) { *os << c.name; }

class FirstLinkIndicationTest : public EngineTest,
                                public ::testing::WithParamInterface<FirstLinkCase> {};

TEST_P(FirstLinkIndicationTest, ReportsOnlyTheFirstLink)
{
    const FirstLinkCase &c = GetParam();
    adaptersim::SimAdapter &master = Registered(1, c.master_up);
    ASSERT_EQ(Apply(StaticMaster(1)), 0);
    uint16_t port = 2;
    for (bool up : c.members_up) {
        Registered(port, up);
        ASSERT_EQ(Apply(StaticMember(port, 1)), 0);
        port++;
    }
    // The joining port is up in every case but does not count itself. With the master down and no
    // other member, one link is up after the join, yet no report is expected.
    Registered(port, true);
    UCHAR flags_before = master.record.LinkFlags;
    // Earlier joins may have reported already: with the master up, port 2 joining as the first
    // member causes a report. Clearing here leaves only those of the last join.
    net_.ClearCalls();

    ASSERT_EQ(Apply(StaticMember(port, 1)), 0);

    auto reports = net_.Calls(CallKind::ReportLinkState);
    ASSERT_EQ(reports.size(), c.reports);
    for (const auto &report : reports) {
        EXPECT_EQ(report.port, 1);
        // With the master down the bit is missing in flags_before, and the report must carry it
        // all the same, since the aggregation can be reached through a member.
        EXPECT_EQ(report.link_flags, flags_before | LINK_FLAG_LINK_UP);
    }
    // The bit is forced only for the report. The master's record must show its real link state
    // again afterwards, or later counts of links that are up would be wrong.
    EXPECT_EQ(master.record.LinkFlags, flags_before);
    ExpectCleanAfterUnregisteringAll();
}

// The links up before the last join decide: one gives a report, whether it is the master's or a
// member's. None gives no report, and neither do two, as with master and member both up.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstLinkIndicationTest,
    ::testing::Values(FirstLinkCase{"MasterAloneUp", true, {}, 1},
                      FirstLinkCase{"MasterAloneDown", false, {}, 0},
                      FirstLinkCase{"MasterDownOneMemberUp", false, {true}, 1},
                      FirstLinkCase{"MasterUpOneMemberUp", true, {true}, 0},
                      FirstLinkCase{"MasterDownMembersDown", false, {false, false}, 0}),
    [](const ::testing::TestParamInfo<FirstLinkCase> &info) { return info.param.name; });

TEST_F(StaticAggregationTest, AnyNonzeroMasterByteMakesAMaster)
{
    Registered(1);
    PORT_CONFIG master = StaticMaster(1);
    // 5 is neither 0 nor 1, so it tests for nonzero and not for equality with 1. The port
    // structure then stores 1, not the 5 from the record.
    master.AggregatorPort = 5;
    EXPECT_EQ(Apply(master), 0);
    ASSERT_NE(LACPPortp[1], nullptr);
    EXPECT_EQ(LACPPortp[1]->AggregatorPort, 1);
    EXPECT_EQ(AggrOf(1)->AggregatorIdentifier, 1);
    ExpectCleanAfterUnregisteringAll();
}

}  // namespace
}  // namespace enginetest
