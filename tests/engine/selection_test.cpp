// SPDX-License-Identifier: Apache-2.0
// The selection logic: a master port is always selected onto its own
// aggregator, whose partner record is the master's while it is selected,
// else that of the first port that selects it; another port is selected only
// while its link leads to that partner aggregate (same partner system, key
// and link speed, both ends aggregatable, full duplex), and otherwise waits
// with the reason named once; a port that joined another port's aggregator
// is never selected.
#include <cstring>

#include "actorstate.h"
#include "lacp_fixture.h"

namespace lacptest {
namespace {

// The helpers let a test write partner information straight into a port, run one engine decision
// on it, and read back what was decided. GivePartner only changes fields and runs no machine, so a
// new partner has no effect until the test calls Select or Check. The order of those calls is
// therefore part of each scenario.
class SelectionTest : public LacpTest {
protected:
    // Ports 1 and 2 of one LACP group, both masters on the shared aggregator;
    // port 1 owns it.
    PlacpAggr Group()
    {
        Registered(1);
        Registered(2);
        MakeStatic(1, {2});
        // An ASSERT macro returns without a value and would not compile in a function that returns
        // a pointer, so a failed Apply is recorded here and the test runs on.
        EXPECT_EQ(Apply(LacpRecord(1, LACP_MODE_LACP_AGGREGATE)), 0);
        return AggrOf(1);
    }

    // The partner as a received LACPDU records it: known, aggregatable
    // unless told otherwise.
    static void GivePartner(PlacpPort port, uint8_t last_system_byte, uint16_t key, uint16_t priority,
                            bool aggregatable = true)
    {
        Locked(port, [&] {
            std::memcpy(port->PartnerOperSystem, kSwitchSystem.data(), 6);
            // Partners share the first five bytes of kSwitchSystem and differ in the last one
            // only, so 0x55 against 0x56 passes as two systems only if all six bytes are compared.
            port->PartnerOperSystem[5] = last_system_byte;
            port->PartnerOperKey = key;
            port->PartnerOperSystemPriority = priority;
            if (aggregatable) port->PartnerOperState |= STATE_AGGREGATION;
            else port->PartnerOperState &= static_cast<UCHAR>(~STATE_AGGREGATION);
            // Without this the port would still count as one that has heard no partner, and the
            // values written above would not keep it apart from the others.
            ActorStateClear(port, STATE_DEFAULTED);
        });
    }

    // Decides afresh: Selected is reset first, so a SELECTED result comes from this run of
    // SelectionLogic and not from an earlier one. The result is read within the same Locked call,
    // before anything else can change it.
    static ULONG Select(PlacpPort port)
    {
        ULONG selected = 0;
        Locked(port, [&] {
            port->Selected = UNSELECTED;
            SelectionLogic(port);
            selected = port->Selected;
        });
        return selected;
    }

    // Asks whether a port may stay as it is. Unlike Select it leaves Selected alone beforehand, so
    // a port that was selected comes back UNSELECTED only if LacpCheckSelected took it off.
    static ULONG Check(PlacpPort port)
    {
        ULONG selected = 0;
        Locked(port, [&] {
            LacpCheckSelected(port);
            selected = port->Selected;
        });
        return selected;
    }
};

TEST_F(SelectionTest, MasterIsSelectedAndTheAggregatorTakesItsNewPartner)
{
    PlacpAggr aggr = Group();
    // Differs from the default speed, so finding 100 in the aggregator below proves that it was
    // copied from this port's link.
    Adapter(1).record.LinkSpeed = 100;
    // Cleared so that the later check sees the pointer being set by selection, not one left from
    // building the group.
    Adapter(1).record.pAggregatorAdapter = nullptr;
    GivePartner(Port(1), 0x55, 0x2A, 0x1234);
    EXPECT_EQ(Select(Port(1)), SELECTED);
    EXPECT_EQ(std::memcmp(aggr->PartnerSystem, Port(1)->PartnerOperSystem, 6), 0);
    EXPECT_EQ(aggr->PartnerSystemPriority, 0x1234);
    EXPECT_EQ(aggr->PartnerKey, 0x2A);
    EXPECT_EQ(aggr->LinkSpeed, 100);
    EXPECT_EQ(aggr->AggregatorIdentifier, 1);
    EXPECT_EQ(Adapter(1).record.pAggregatorAdapter, Adapter(1).get());
    Adapter(1).record.LinkSpeed = adaptersim::kDefaultLinkSpeed;
    ExpectCleanAfterUnregisteringAll();
}

// What port 2 looks like when it asks to join port 1's aggregation, whose partner has system byte
// 0x55 and key 0x2A. The reason must match the engine's debug text exactly, as the test builds its
// search string from it.
struct SecondPortCase {
    const char *name;
    uint8_t system_byte;
    uint16_t key;
    uint16_t speed;
    uint8_t full_duplex;
    bool partner_aggregatable;
    const char *reason;  // null: the port is selected
};

class SecondPortTest : public SelectionTest, public ::testing::WithParamInterface<SecondPortCase> {};

// Port 1 is selected first, so the aggregator already holds the master's partner when port 2 is
// tried. After a refusal the mismatch is removed and the same port must get in, which shows that
// waiting leaves no lasting mark.
TEST_P(SecondPortTest, SecondPortJoinsOnlyTheSamePartnerAggregate)
{
    const SecondPortCase &c = GetParam();
    PlacpAggr aggr = Group();
    GivePartner(Port(1), 0x55, 0x2A, 0x1234);
    ASSERT_EQ(Select(Port(1)), SELECTED);

    GivePartner(Port(2), c.system_byte, c.key, 0x9999, c.partner_aggregatable);  // the priority is not compared
    Adapter(2).record.LinkSpeed = c.speed;
    Adapter(2).record.FullDuplex = c.full_duplex;
    // Messages from building the group and selecting port 1 must not enter the counts below.
    ntsim::ClearDebug();
    EXPECT_EQ(Select(Port(2)), c.reason == nullptr ? SELECTED : UNSELECTED);
    // The repeat gives the engine a second chance to log its reason; the count of one further down
    // holds only if it stays silent this time.
    EXPECT_EQ(Select(Port(2)), c.reason == nullptr ? SELECTED : UNSELECTED);
    // The aggregation's record stays its master's.
    EXPECT_EQ(aggr->PartnerSystemPriority, 0x1234);
    EXPECT_EQ(aggr->PartnerSystem[5], 0x55);
    EXPECT_EQ(aggr->PartnerKey, 0x2A);
    EXPECT_EQ(aggr->LinkSpeed, adaptersim::kDefaultLinkSpeed);
    if (c.reason == nullptr) {
        EXPECT_EQ(aggr->AggregatorIdentifier, 1) << "the aggregation keeps its name";
        EXPECT_EQ(testkit::CountInDebugText("SelectionLogic : port 0x2 waits"), 0u);
    } else {
        EXPECT_EQ(aggr->AggregatorIdentifier, 1);
        // The closing newline ties the match to the whole reason, so a longer message that merely
        // starts the same way is not counted.
        EXPECT_EQ(testkit::CountInDebugText(std::string("SelectionLogic : port 0x2 waits, ") + c.reason + "\n"), 1u)
            << "named once";
        // The mismatch ends: the port joins.
        GivePartner(Port(2), 0x55, 0x2A, 0x9999);
        Adapter(2).record.LinkSpeed = adaptersim::kDefaultLinkSpeed;
        Adapter(2).record.FullDuplex = 1;
        EXPECT_EQ(Select(Port(2)), SELECTED);
        EXPECT_EQ(aggr->AggregatorIdentifier, 1) << "the aggregation keeps its name";
    }

    Adapter(2).record.LinkSpeed = adaptersim::kDefaultLinkSpeed;
    Adapter(2).record.FullDuplex = 1;
    ExpectCleanAfterUnregisteringAll();
}

// Each refused case departs from SamePartner in a single value, for example key 0x2B instead of
// 0x2A, so only one reason can apply and the tests do not depend on the order in which the engine
// compares.
INSTANTIATE_TEST_SUITE_P(
    Partners, SecondPortTest,
    ::testing::Values(
        SecondPortCase{"SamePartner", 0x55, 0x2A, adaptersim::kDefaultLinkSpeed, 1, true, nullptr},
        SecondPortCase{"HalfDuplex", 0x55, 0x2A, adaptersim::kDefaultLinkSpeed, 0, true, "link is half duplex"},
        SecondPortCase{"OtherSpeed", 0x55, 0x2A, 100, 1, true, "link speed differs"},
        SecondPortCase{"OtherKey", 0x55, 0x2B, adaptersim::kDefaultLinkSpeed, 1, true, "partner key differs"},
        SecondPortCase{"OtherSystem", 0x56, 0x2A, adaptersim::kDefaultLinkSpeed, 1, true, "partner system differs"},
        SecondPortCase{"IndividualPartner", 0x55, 0x2A, adaptersim::kDefaultLinkSpeed, 1, false,
                       "partner is individual"}),
    [](const ::testing::TestParamInfo<SecondPortCase> &info) { return std::string(info.param.name); });

TEST_F(SelectionTest, FirstPortNamesThePartnerWhileTheMasterIsNotSelected)
{
    PlacpAggr aggr = Group();
    // With the master out of the aggregation, port 2 is the first to select it and its partner
    // fills the record.
    Locked(Port(1), [&] { Port(1)->Selected = UNSELECTED; });
    GivePartner(Port(2), 0x66, 0x2B, 0x1111);
    ASSERT_EQ(Select(Port(2)), SELECTED);
    EXPECT_EQ(aggr->PartnerKey, 0x2B);
    EXPECT_EQ(aggr->PartnerSystem[5], 0x66);
    ExpectCleanAfterUnregisteringAll();
}

// The record goes from port 2's partner (0x66, key 0x2B) to the master's (0x55, key 0x2A) while
// port 2 is still selected. Port 2 leaves when it is next checked, because its own partner no
// longer matches the record.
TEST_F(SelectionTest, MasterTakesTheRecordOverAndAPortThatNoLongerMatchesLeaves)
{
    PlacpAggr aggr = Group();
    Locked(Port(1), [&] { Port(1)->Selected = UNSELECTED; });
    GivePartner(Port(2), 0x66, 0x2B, 0x1111);
    ASSERT_EQ(Select(Port(2)), SELECTED);
    GivePartner(Port(1), 0x55, 0x2A, 0x1234);
    EXPECT_EQ(Select(Port(1)), SELECTED);
    EXPECT_EQ(aggr->PartnerKey, 0x2A);
    EXPECT_EQ(aggr->PartnerSystem[5], 0x55);
    EXPECT_EQ(Check(Port(2)), UNSELECTED);
    EXPECT_EQ(Check(Port(1)), SELECTED);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(SelectionTest, LinkThatRenegotiatesToAnotherSpeedLeavesUnlessAlone)
{
    PlacpAggr aggr = Group();
    GivePartner(Port(1), 0x55, 0x2A, 0x1234);
    GivePartner(Port(2), 0x55, 0x2A, 0x1234);
    ASSERT_EQ(Select(Port(1)), SELECTED);
    ASSERT_EQ(Select(Port(2)), SELECTED);
    // Changing the speed decides nothing by itself; port 2 stays selected until the check that
    // follows.
    Adapter(2).record.LinkSpeed = 100;
    EXPECT_EQ(Check(Port(2)), UNSELECTED);
    EXPECT_EQ(Check(Port(1)), SELECTED);
    // Alone on the aggregator, the port's link is the aggregation's.
    Locked(Port(1), [&] { Port(1)->Selected = UNSELECTED; });
    // Selected is set directly, since going through Select would already refresh the record. The
    // aggregator still holds the default speed here, so the 100 read below must come from Check.
    Locked(Port(2), [&] { Port(2)->Selected = SELECTED; });
    EXPECT_EQ(Check(Port(2)), SELECTED);
    EXPECT_EQ(aggr->LinkSpeed, 100);
    Adapter(2).record.LinkSpeed = adaptersim::kDefaultLinkSpeed;
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(SelectionTest, PortsWhosePartnerHasNotSpokenAreNotKeptApart)
{
    PlacpAggr aggr = Group();
    // Both defaulted, as after the start: both selected.
    EXPECT_EQ(Select(Port(1)), SELECTED);
    EXPECT_EQ(Select(Port(2)), SELECTED);
    // A partner heard on port 2 names the record afresh.
    GivePartner(Port(2), 0x66, 0x2B, 0x1111);
    // Port 1 is selected but still defaulted, so its record carries no real partner to compare
    // with, and port 2's partner replaces it although port 1 is the master.
    EXPECT_EQ(Select(Port(2)), SELECTED);
    EXPECT_EQ(aggr->PartnerKey, 0x2B);
    EXPECT_EQ(testkit::CountInDebugText("waits"), 0u);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(SelectionTest, PortThatJoinedAnotherAggregatorIsNeverSelected)
{
    PlacpPort port = LacpPort(3);
    // A zero here is what makes the port count as a member of another port's aggregator.
    Locked(port, [&] { port->AggregatorPort = 0; });
    Dispatch(port, EVENT_RESELECT);
    // Cleared after the first reselection, so the 1 expected at the end must have been set by the
    // later events.
    Locked(port, [&] { AggrOf(3)->Reselect = 0; });
    for (int event : {EVENT_RUN_MACHINES, EVENT_RESELECT, EVENT_RUN_MACHINES_TOO}) {
        Dispatch(port, event);
        EXPECT_EQ(port->Selected, UNSELECTED);
        EXPECT_EQ(port->MuxState, MUX_DETACHED);
    }
    Receive(3, Reply(port, kCollecting));
    // Runs past the standard's 90-second long timeout, so expiry of the partner's information is
    // covered as well as its arrival.
    ntsim::AdvanceSeconds(120);
    EXPECT_EQ(port->Selected, UNSELECTED);
    EXPECT_EQ(port->MuxState, MUX_DETACHED);
    EXPECT_EQ(AggrOf(3)->Reselect, 1) << "its aggregator is marked for reselection";
    // Put back before unregistering, so that the clean-up check runs on a port that owns its
    // aggregator again.
    Locked(port, [&] { port->AggregatorPort = 1; });
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(SelectionTest, StandbyPortsAreSortedByPortPriorityThenNumber)
{
    lacpPort a{}, b{}, c{}, d{};
    // a and b tie on priority 5, so number 4 goes before 9. c comes first despite number 200 and d
    // last despite number 1; sorting by number alone would give d, b, a, c.
    a.ActorPortPriority = 5, a.ActorPortNumber = 9;
    b.ActorPortPriority = 5, b.ActorPortNumber = 4;
    c.ActorPortPriority = 1, c.ActorPortNumber = 200;
    d.ActorPortPriority = 7, d.ActorPortNumber = 1;
    // The sort rearranges this array of pointers and the ports stay where they are, so the results
    // are compared by address.
    PlacpPort ports[] = {&a, &b, &c, &d};
    LacpSortPorts(ports, 4);
    EXPECT_EQ(ports[0], &c);
    EXPECT_EQ(ports[1], &b);
    EXPECT_EQ(ports[2], &a);
    EXPECT_EQ(ports[3], &d);
}

}  // namespace
}  // namespace lacptest
