// SPDX-License-Identifier: Apache-2.0
// Link changes reported by the adapter driver, and the number of links up
// in a port's aggregation.
#include <gtest/gtest.h>

#include "marker_fixture.h"
#include "tarn_exports.h"

namespace datapathtest {
namespace {

// Drives link changes through the simulated adapter and checks what the driver does to the port
// record, the class map and the load bases of a hand-built aggregation. SetLink reports a change
// with a valid status, while SetLinkFlags passes raw flags so that an invalid status can be
// reported too. Results are read from the shared aggregator and port records, the debug text and
// the recorded events. The last two tests ask GetNumberOfLinks for its count, on a lone adapter
// and on a group.
constexpr UCHAR kCollectingDistributing = STATE_COLLECTING | STATE_DISTRIBUTING;

class LinkStateTest : public DatapathTest {};

TEST_F(LinkStateTest, LinkDownReleasesThePortsClassesAndLinkUpRestartsItsLoad)
{
    // Port 2 starts with a counter of 40 and a LoadBase of 0, so the later value of 555 can only
    // come from the counter read at link up.
    Build(1, {{.port = 1}, {.port = 2, .counter = 40}});
    aggr_->MacClassMap[3] = 2;
    aggr_->MacClassMap[200] = 2;
    aggr_->MacClassMap[7] = 1;
    aggr_->MacClassMap[8] = MAC_CLASS_HELD + 2;  // held for a marker: left to the marker
    // Each class gets a load different from its base, so moving the base is visible: class 3 goes
    // from 10 to 30 and class 200 from 1500 to 2000 when port 2 loses them, while class 7 on port
    // 1 keeps 60.
    aggr_->MacClassLoad[0][3] = 30;
    aggr_->MacClassLoadBase[3] = 10;
    aggr_->MacClassLoad[0][200] = 2000;
    aggr_->MacClassLoadBase[200] = 1500;
    aggr_->MacClassLoad[0][7] = 70;
    aggr_->MacClassLoadBase[7] = 60;
    PlacpPort port = PortRecord(2);

    Adapter(2).SetLink(false);
    EXPECT_EQ(aggr_->MacClassMap[3], MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(aggr_->MacClassMap[200], MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(aggr_->MacClassLoadBase[3], 30u);
    EXPECT_EQ(aggr_->MacClassLoadBase[200], 2000u);
    EXPECT_EQ(aggr_->MacClassMap[7], 1);
    EXPECT_EQ(aggr_->MacClassLoadBase[7], 60u);
    EXPECT_EQ(aggr_->MacClassMap[8], MAC_CLASS_HELD + 2);
    EXPECT_EQ(port->ActorOperState & kCollectingDistributing, 0);
    EXPECT_EQ(port->PortEnabled, 0);
    EXPECT_EQ(ntsim::DebugText(), "LacpAdapterStatusCheck : Link is down, Port 0x2\n");

    // Drops the link-down line, so the comparison at the end sees only what link up prints.
    ntsim::ClearDebug();
    Adapter(2).record.TxLoadCounter = 555;
    Adapter(2).SetLink(true);
    EXPECT_EQ(port->LoadBase, 555u);
    EXPECT_EQ(port->ActorOperState & kCollectingDistributing, kCollectingDistributing);
    EXPECT_EQ(port->PortEnabled, 1);
    EXPECT_EQ(ntsim::DebugText(), "LacpAdapterStatusCheck : Link is up, Port 0x2\n");
}

TEST_F(LinkStateTest, StaticPortPostsNoEventWhileLacpPortPostsEnabledAndDisabled)
{
    Build(1, {{.port = 1}, {.port = 2}, {.port = 3}});
    MakeLacp(3);
    for (uint16_t p : {2, 3}) {
        Adapter(p).SetLink(false);
        EXPECT_EQ(PortRecord(p)->ActorOperState & kCollectingDistributing, 0) << "port " << p;
        Adapter(p).SetLink(true);
        // The LACP port's bits are its mux machine's.
        UCHAR expected = p == 3 ? 0 : kCollectingDistributing;
        // Link up gives a static port both bits back at once. An LACP port stays at 0 here,
        // because only its state machine may set them again.
        EXPECT_EQ(PortRecord(p)->ActorOperState & kCollectingDistributing, expected) << "port " << p;
    }
    // Both ports went down and up, but port 2 is static and adds nothing, so only port 3's pair
    // remains, in the order it happened.
    std::vector<PostedEvent> expected = {{3, EVENT_PORT_DISABLED}, {3, EVENT_PORT_ENABLED}};
    EXPECT_EQ(Events(), expected);
}

TEST_F(LinkStateTest, StatusNotValidChangesNothing)
{
    Build(1, {{.port = 1}, {.port = 2, .counter = 9}});
    aggr_->MacClassMap[3] = 2;
    // Makes the empty event list below meaningful: a static port would post nothing even for a
    // valid change.
    MakeLacp(2);
    Adapter(2).SetLinkFlags(0);                   // link down, status not valid
    Adapter(2).SetLinkFlags(LINK_FLAG_LINK_UP);   // link up, status not valid
    EXPECT_EQ(aggr_->MacClassMap[3], 2);
    EXPECT_EQ(PortRecord(2)->ActorOperState, kCollectingDistributing);
    EXPECT_EQ(PortRecord(2)->PortEnabled, 1);
    // The counter is 9, so a link up that was acted on would have moved LoadBase from 0 to 9.
    EXPECT_EQ(PortRecord(2)->LoadBase, 0u);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(ntsim::DebugText(), "");
}

TEST_F(LinkStateTest, UnconfiguredAdapterIsLeftAlone)
{
    Build(1, {{.port = 1}, {.port = 2}});
    // If the link-down report were handled as a member's, this entry would match port 9 and be
    // released.
    aggr_->MacClassMap[3] = 9;  // port 9 is no member; its link says nothing here
    AddUnconfigured(9).SetLink(false);
    Adapter(9).SetLink(true);
    EXPECT_EQ(aggr_->MacClassMap[3], 9);
    EXPECT_EQ(ntsim::DebugText(), "");
}

TEST_F(LinkStateTest, UnconfiguredAdapterCountsItsOwnLink)
{
    adaptersim::SimAdapter &adapter = AddUnconfigured(9);
    EXPECT_EQ(GetNumberOfLinks(adapter.get()), 1);
    adapter.SetLink(false);
    EXPECT_EQ(GetNumberOfLinks(adapter.get()), 0);
}

TEST_F(LinkStateTest, AggregationCountsItsMembersLinksUp)
{
    // A hole in the slots, the middle member's link down.
    Build(1, {{.port = 1}, {.port = 0}, {.port = 4, .link_up = false}, {.port = 5}});
    // Ports 1 and 5 are up and port 4 is down, so the count is 2. Each member gives the same
    // answer, even the one whose own link is down, because the count is for the group.
    for (uint16_t p : {1, 4, 5}) EXPECT_EQ(GetNumberOfLinks(Adapter(p).get()), 2) << "port " << p;
    Adapter(5).SetLink(false);
    for (uint16_t p : {1, 4, 5}) EXPECT_EQ(GetNumberOfLinks(Adapter(p).get()), 1) << "port " << p;
}

}  // namespace
}  // namespace datapathtest
