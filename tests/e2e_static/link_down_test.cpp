// SPDX-License-Identifier: Apache-2.0
// Link changes under traffic: a port whose link goes down gives up its
// classes, which find the other ports with their next frame, and carries
// nothing until its link comes back.
#include "static_road_fixture.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace e2estatic {
namespace {

class LinkDownTest : public StaticRoadTest, public ::testing::WithParamInterface<uint16_t> {
protected:
    // This time the aggregation comes from the file at registration.
    void BuildFromFile()
    {
        WriteConfig({StaticMaster(kMaster), StaticMember(4, kMaster), StaticMember(5, kMaster)});
        for (uint16_t port : kPorts) RegisterPort(port);
        ExpectAggregation({3, 4, 5});
    }
};

TEST_P(LinkDownTest, ClassesMoveToTheOtherPortsAndTheDownWireStaysSilent)
{
    const uint16_t down = GetParam();
    BuildFromFile();
    PlacpAggr aggr = AggrOf(kMaster);
    ASSERT_NE(aggr, nullptr);

    const Mark start = MarkNow();
    SendAll(SixtyFourClassesTwice());
    std::map<uint8_t, std::set<uint16_t>> before = ExpectDeliveredInOrder(start);
    ASSERT_EQ(before.size(), 64u);

    ntsim::ClearDebug();
    Port(down).SetLink(false);
    EXPECT_EQ(ntsim::DebugText(),
              "LacpAdapterStatusCheck : Link is down, Port 0x" + std::to_string(down) + "\n");
    EXPECT_EQ(GetNumberOfLinks(Port(kMaster).get()), 2);
    for (int c = 0; c < 64; ++c) {
        uint16_t was = *before[static_cast<uint8_t>(c)].begin();
        EXPECT_EQ(aggr->MacClassMap[c], was == down ? MAC_CLASS_UNASSIGNED : was) << "class " << c;
    }

    const Mark while_down = MarkNow();
    SendAll(SixtyFourClassesTwice());
    SendAll(SixtyFourClassesTwice());
    EXPECT_EQ(Port(down).wire.Size(), while_down.wire_sizes.at(down)) << "the down wire carried frames";
    std::map<uint8_t, std::set<uint16_t>> after = ExpectDeliveredInOrder(while_down);
    ASSERT_EQ(after.size(), 64u);
    std::set<uint16_t> used;
    for (const auto &[mac_class, ports] : after) {
        SCOPED_TRACE("class " + std::to_string(mac_class));
        ASSERT_EQ(ports.size(), 1u);
        uint16_t now = *ports.begin();
        EXPECT_NE(now, down);
        EXPECT_EQ(aggr->MacClassMap[mac_class], now);
        uint16_t was = *before[mac_class].begin();
        if (was != down) {
            EXPECT_EQ(now, was) << "classes of the other ports stay put";
        }
        used.insert(now);
    }
    EXPECT_EQ(used.size(), 2u) << "the released classes are shared by both remaining ports";

    // Back up: the port starts again from a load of zero, so the next new
    // class goes to it; the classes that moved stay where they went.
    ntsim::ClearDebug();
    Port(down).SetLink(true);
    EXPECT_TRUE(ntsim::DebugContains("LacpAdapterStatusCheck : Link is up, Port 0x" +
                                     std::to_string(down) + "\n"));
    const Mark up = MarkNow();
    SendAll({100, 100, 0, 1, 2});
    std::map<uint8_t, std::set<uint16_t>> back = ExpectDeliveredInOrder(up);
    EXPECT_EQ(back[100], std::set<uint16_t>{down});
    for (uint8_t c : {0, 1, 2}) EXPECT_EQ(back[c], after[c]) << "class " << int(c);
}

INSTANTIATE_TEST_SUITE_P(EachPort, LinkDownTest, ::testing::Values(3, 4, 5),
                         [](const auto &info) { return "Port" + std::to_string(info.param); });

using AllLinksDownTest = LinkDownTest;

TEST_F(AllLinksDownTest, NothingIsSentAndTheCallerIsTold)
{
    BuildFromFile();
    const Mark start = MarkNow();
    SendAll({7, 8, 9});

    for (uint16_t port : kPorts) Port(port).SetLink(false);
    EXPECT_EQ(GetNumberOfLinks(Port(kMaster).get()), 0);
    ntsim::ClearDebug();
    const Mark down = MarkNow();
    SendResult result = Send({7, 8, 9});
    EXPECT_EQ(result.accepted, 0);
    EXPECT_EQ(result.status, 0xFFFFFFFFu);
    EXPECT_EQ(ntsim::DebugText(), "!AggrSendPacket : All Ports Distributors Disabled\n");
    EXPECT_TRUE(CarriedSince(down).empty());

    // The first link back carries everything.
    Port(5).SetLink(true);
    const Mark one_up = MarkNow();
    SendAll({7, 8, 9, 7});
    std::map<uint8_t, std::set<uint16_t>> wires = ExpectDeliveredInOrder(one_up);
    for (uint8_t c : {7, 8, 9}) EXPECT_EQ(wires[c], std::set<uint16_t>{5}) << "class " << int(c);
    ExpectDeliveredInOrder(start);
}

}  // namespace
}  // namespace e2estatic
