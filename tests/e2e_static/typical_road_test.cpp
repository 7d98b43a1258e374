// SPDX-License-Identifier: Apache-2.0
// The typical road of a static aggregation: ports 3, 4 and 5 register,
// the administrator makes port 3 the master through the control device and
// joins 4 and 5, the applet rewrites tarnconfig.dat, the aggregation carries
// 64 destination classes over its three wires, and the rebalancing moves a
// class off the port that carries clearly more than the others.
#include <algorithm>
#include <cstring>

#include "static_road_fixture.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace e2estatic {
namespace {

using TypicalRoadTest = StaticRoadTest;

constexpr uint64_t kReshuffleSeconds = 15;

TEST_F(TypicalRoadTest, ThreePortsCarrySixtyFourClassesAndTheBusiestGivesOneUp)
{
    for (uint16_t port : kPorts) RegisterPort(port);
    ASSERT_EQ(AdapterCount, 3u);

    // The applet's dialog start: every port read back, none configured.
    OpenControl();
    ASSERT_EQ(PortCount(), 3u);
    std::vector<PORT_CONFIG> before = ReadAllPorts();
    ASSERT_EQ(before.size(), 3u);
    for (size_t i = 0; i < before.size(); ++i) {
        PORT_CONFIG only_number = Unconfigured(kPorts[i]);
        EXPECT_EQ(0, std::memcmp(&before[i], &only_number, sizeof only_number)) << "record " << i;
    }

    BuildAggregationByControlDevice();
    ExpectAggregation({3, 4, 5});

    // Read back, then written to the file as the applet does after a change.
    std::vector<PORT_CONFIG> after = ReadAllPorts();
    CloseControl();
    ASSERT_EQ(after.size(), 3u);
    for (const PORT_CONFIG &record : after) {
        SCOPED_TRACE("port " + std::to_string(record.portnumber));
        EXPECT_EQ(record.lacpEnabled, 0);
        EXPECT_EQ(record.aggregationEnabled, 1);
        EXPECT_EQ(record.AggregatorPort, record.portnumber == kMaster ? 1 : 0);
        EXPECT_EQ(record.AggregatorIdentifier, kMaster);
        EXPECT_EQ(record.Collecting, 1);
        EXPECT_EQ(record.Distributing, 1);
    }
    WriteConfig(after);
    EXPECT_EQ(ConfigLines(),
              (std::vector<std::string>{
                  ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier",
                  "003:001:000:0:0:1:003", "004:001:000:0:0:0:003", "005:001:000:0:0:0:003",
                  ";end of port details"}));

    // 64 classes, each met first in class order: every new class goes to the
    // least loaded port, the lowest slot winning a tie, so they come out
    // round the three ports in turn.
    const Mark start = MarkNow();
    SendAll(SixtyFourClassesTwice());
    std::map<uint8_t, std::set<uint16_t>> wires = ExpectDeliveredInOrder(start);
    PlacpAggr aggr = AggrOf(kMaster);
    ASSERT_NE(aggr, nullptr);
    ASSERT_EQ(wires.size(), 64u);
    std::set<uint16_t> used;
    for (const auto &[mac_class, ports] : wires) {
        SCOPED_TRACE("class " + std::to_string(mac_class));
        uint16_t expected = static_cast<uint16_t>(kMaster + mac_class % 3);
        EXPECT_EQ(ports, std::set<uint16_t>{expected});
        EXPECT_EQ(aggr->MacClassMap[mac_class], expected);
        used.insert(ports.begin(), ports.end());
    }
    EXPECT_EQ(used, (std::set<uint16_t>{3, 4, 5}));
    for (int c = 64; c < MAC_CLASSES; ++c) ASSERT_EQ(aggr->MacClassMap[c], MAC_CLASS_UNASSIGNED);

    // Port 3 gets busy: classes 0 and 3 carry 50 frames each, one class of
    // port 4 and one of port 5 ten each.  One class per array, so that each
    // class is counted for its own frames.
    const Mark busy = MarkNow();
    SendAll(Repeat(0, 50));
    SendAll(Repeat(3, 50));
    SendAll(Repeat(1, 10));
    SendAll(Repeat(2, 10));
    wires = ExpectDeliveredInOrder(busy);
    EXPECT_EQ(wires[0], std::set<uint16_t>{3});
    EXPECT_EQ(wires[3], std::set<uint16_t>{3});
    EXPECT_EQ(wires[1], std::set<uint16_t>{4});
    EXPECT_EQ(wires[2], std::set<uint16_t>{5});

    // 15 s after port 3 became master: loads 44 + 100, 42 + 10, 42 + 10.
    // The average is 48 + 17 + 17 = 82 and port 3 is 62 above it; of its
    // classes, 0 and 3 (50 each) are nearest that target, the lower one
    // moves, to the first of the two least loaded ports.
    ntsim::ClearDebug();
    ntsim::AdvanceSeconds(kReshuffleSeconds);
    EXPECT_EQ(CountInDebugText(LoadLine(3, 144)), 1u);
    EXPECT_EQ(CountInDebugText(LoadLine(4, 52)), 1u);
    EXPECT_EQ(CountInDebugText(LoadLine(5, 52)), 1u);
    EXPECT_EQ(CountInDebugText("Shifting"), 1u);
    EXPECT_EQ(CountInDebugText(ShiftLine(0, 3, 4)), 1u);
    EXPECT_EQ(aggr->MacClassMap[0], 4);
    for (int c = 1; c < 64; ++c) {
        EXPECT_EQ(aggr->MacClassMap[c], kMaster + c % 3) << "class " << c << " stays where it was";
    }

    // The moved class's next frames leave on its new wire; the others stay.
    const Mark moved = MarkNow();
    SendAll({0, 3, 0, 3, 1, 2});
    SendAll(Repeat(0, 5));
    wires = ExpectDeliveredInOrder(moved);
    EXPECT_EQ(wires[0], std::set<uint16_t>{4});
    EXPECT_EQ(wires[3], std::set<uint16_t>{3});
    EXPECT_EQ(wires[1], std::set<uint16_t>{4});
    EXPECT_EQ(wires[2], std::set<uint16_t>{5});

    // Over the whole road class 0 went to port 3 first and to port 4 after:
    // nothing of it left port 3 once port 4 had started carrying it.
    uint32_t last_on_old = 0, first_on_new = UINT32_MAX;
    for (const Carried &carried : CarriedSince(start)) {
        if (carried.mac_class != 0) continue;
        if (carried.port == 3) last_on_old = std::max(last_on_old, carried.sequence);
        if (carried.port == 4) first_on_new = std::min(first_on_new, carried.sequence);
    }
    EXPECT_LT(last_on_old, first_on_new);

    // Even traffic over the next period: 2 + 84, 8 + 88, 1 + 84 against an
    // average of 88 is no overload, and nothing moves.
    const Mark even = MarkNow();
    SendAll(SixtyFourClassesTwice());
    SendAll(SixtyFourClassesTwice());
    ExpectDeliveredInOrder(even);
    ntsim::ClearDebug();
    ntsim::AdvanceSeconds(kReshuffleSeconds);
    EXPECT_EQ(CountInDebugText(LoadLine(3, 86)), 1u);
    EXPECT_EQ(CountInDebugText(LoadLine(4, 96)), 1u);
    EXPECT_EQ(CountInDebugText(LoadLine(5, 85)), 1u);
    EXPECT_EQ(CountInDebugText("Shifting"), 0u);
    EXPECT_NE(aggr->hReshuffleTimer, nullptr) << "the rebalancing keeps running";
}

}  // namespace
}  // namespace e2estatic
