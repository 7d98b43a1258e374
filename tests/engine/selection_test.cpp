// The selection logic: a master port is always selected onto its own
// aggregator, which keeps the partner record of the last port that did not
// match it; a port that joined another port's aggregator is never selected.
#include <cstring>

#include "lacp_fixture.h"

namespace lacptest {
namespace {

class SelectionTest : public LacpTest {
protected:
    // Ports 1 and 2 of one LACP group, both masters on the shared aggregator.
    PlacpAggr Group()
    {
        Registered(1);
        Registered(2);
        MakeStatic(1, {2});
        EXPECT_EQ(Apply(LacpRecord(1, LACP_MODE_LACP_AGGREGATE)), 0);
        return AggrOf(1);
    }

    static void GivePartner(PlacpPort port, uint8_t last_system_byte, uint16_t key, uint16_t priority)
    {
        Locked(port, [&] {
            std::memcpy(port->PartnerOperSystem, kSwitchSystem.data(), 6);
            port->PartnerOperSystem[5] = last_system_byte;
            port->PartnerOperKey = key;
            port->PartnerOperSystemPriority = priority;
        });
    }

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
};

TEST_F(SelectionTest, MasterIsSelectedAndTheAggregatorTakesItsNewPartner)
{
    PlacpAggr aggr = Group();
    Adapter(1).record.LinkSpeed = 100;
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

struct SecondPortCase {
    const char *name;
    uint8_t system_byte;
    uint16_t key;
    uint16_t speed;
    uint8_t full_duplex;
    bool rewrites;
};

class SecondPortTest : public SelectionTest, public ::testing::WithParamInterface<SecondPortCase> {};

TEST_P(SecondPortTest, SecondPortIsSelectedAndTheAggregationKeepsItsIdentifier)
{
    const SecondPortCase &c = GetParam();
    PlacpAggr aggr = Group();
    GivePartner(Port(1), 0x55, 0x2A, 0x1234);
    ASSERT_EQ(Select(Port(1)), SELECTED);

    GivePartner(Port(2), c.system_byte, c.key, 0x9999);  // the priority is not compared
    Adapter(2).record.LinkSpeed = c.speed;
    Adapter(2).record.FullDuplex = c.full_duplex;
    EXPECT_EQ(Select(Port(2)), SELECTED);
    EXPECT_EQ(aggr->AggregatorIdentifier, 1) << "the aggregation keeps its name";
    EXPECT_EQ(aggr->PartnerSystemPriority, c.rewrites ? 0x9999 : 0x1234);
    EXPECT_EQ(aggr->PartnerSystem[5], c.rewrites ? c.system_byte : 0x55);
    EXPECT_EQ(aggr->PartnerKey, c.rewrites ? c.key : 0x2A);
    EXPECT_EQ(aggr->LinkSpeed, c.rewrites ? c.speed : adaptersim::kDefaultLinkSpeed);

    Adapter(2).record.LinkSpeed = adaptersim::kDefaultLinkSpeed;
    Adapter(2).record.FullDuplex = 1;
    ExpectCleanAfterUnregisteringAll();
}

INSTANTIATE_TEST_SUITE_P(
    Partners, SecondPortTest,
    ::testing::Values(SecondPortCase{"SamePartner", 0x55, 0x2A, adaptersim::kDefaultLinkSpeed, 1, false},
                      SecondPortCase{"HalfDuplex", 0x55, 0x2A, adaptersim::kDefaultLinkSpeed, 0, true},
                      SecondPortCase{"OtherSpeed", 0x55, 0x2A, 100, 1, true},
                      SecondPortCase{"OtherKey", 0x55, 0x2B, adaptersim::kDefaultLinkSpeed, 1, true},
                      SecondPortCase{"OtherSystem", 0x56, 0x2A, adaptersim::kDefaultLinkSpeed, 1, true}),
    [](const ::testing::TestParamInfo<SecondPortCase> &info) { return std::string(info.param.name); });

TEST_F(SelectionTest, PortThatJoinedAnotherAggregatorIsNeverSelected)
{
    PlacpPort port = LacpPort(3);
    Locked(port, [&] { port->AggregatorPort = 0; });
    Dispatch(port, EVENT_RESELECT);
    Locked(port, [&] { AggrOf(3)->Reselect = 0; });
    for (int event : {EVENT_RUN_MACHINES, EVENT_RESELECT, EVENT_RUN_MACHINES_TOO}) {
        Dispatch(port, event);
        EXPECT_EQ(port->Selected, UNSELECTED);
        EXPECT_EQ(port->MuxState, MUX_DETACHED);
    }
    Receive(3, Reply(port, kCollecting));
    ntsim::AdvanceSeconds(120);
    EXPECT_EQ(port->Selected, UNSELECTED);
    EXPECT_EQ(port->MuxState, MUX_DETACHED);
    EXPECT_EQ(AggrOf(3)->Reselect, 1) << "its aggregator is marked for reselection";
    Locked(port, [&] { port->AggregatorPort = 1; });
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(SelectionTest, StandbyPortsAreSortedByPortPriorityThenNumber)
{
    lacpPort a{}, b{}, c{}, d{};
    a.ActorPortPriority = 5, a.ActorPortNumber = 9;
    b.ActorPortPriority = 5, b.ActorPortNumber = 4;
    c.ActorPortPriority = 1, c.ActorPortNumber = 200;
    d.ActorPortPriority = 7, d.ActorPortNumber = 1;
    PlacpPort ports[] = {&a, &b, &c, &d};
    LacpSortPorts(ports, 4);
    EXPECT_EQ(ports[0], &c);
    EXPECT_EQ(ports[1], &b);
    EXPECT_EQ(ports[2], &a);
    EXPECT_EQ(ports[3], &d);
}

}  // namespace
}  // namespace lacptest
