// SPDX-License-Identifier: Apache-2.0
// Every configuration transition out of a running LACP mode, applied over
// the control device to port 3 while the group runs against the partner (a
// change of one port of an LACP group takes only that port out):
// the modes that result, the ports that agree with the partner again, the
// wires that carry the master's traffic, and at the end an unregistration
// of every port and a driver unload whose leak check finds nothing.
#include <algorithm>
#include <numeric>

#include "lacp_road_fixture.h"

namespace e2elacp {
namespace {

constexpr USHORT kNewKey = 0x0044;

struct TransitionCase {
    const char *name;
    int from;                                // 2: ports 3, 4, 5 individual; 3: the converted group
    PORT_CONFIG (*record)();                 // applied to port 3
    std::vector<USHORT> modes;               // LacpMode of ports 3, 4, 5 afterwards
    std::vector<uint16_t> distributing;      // LACP ports that agree with the partner again
    std::vector<uint16_t> carrying;          // wires that carry port 3's traffic (empty: none sent)
};

PORT_CONFIG ToNone() { return Unconfigured(3); }
PORT_CONFIG ToStatic() { return StaticMaster(3); }
PORT_CONFIG ToIndividual() { return LacpRecord(3, false); }
PORT_CONFIG ToIndividualNewKey()
{
    LacpOptions options;
    options.key = kNewKey;
    return LacpRecord(3, false, options);
}
PORT_CONFIG ToAggregatable() { return LacpRecord(3, true); }
PORT_CONFIG ToAggregatableSameKey()
{
    LacpOptions options;
    options.compare_key = kKey;  // the client names the key the port has
    return LacpRecord(3, true, options);
}
PORT_CONFIG ToAggregatableNewKey()
{
    LacpOptions options;
    options.key = kNewKey;
    return LacpRecord(3, true, options);
}

class TransitionRoad : public LacpRoadTest, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(TransitionRoad, FromARunningStateAndThenAnUnloadThatFindsNothingLeft)
{
    const TransitionCase &c = GetParam();
    if (c.from == 3) StartLacpAggregation();
    else StartIndividualPorts();
    std::vector<uint8_t> classes(64);
    std::iota(classes.begin(), classes.end(), uint8_t{0});
    ASSERT_EQ(SendClasses(kMaster, classes), 64);

    SetPort(c.record());
    for (size_t i = 0; i < kPorts.size(); ++i) {
        EXPECT_EQ(Port(kPorts[i]).record.LacpMode, c.modes[i]) << "port " << kPorts[i];
    }
    if (!c.distributing.empty()) {
        uint64_t agreed = RunUntil([&] { return AllDistributing(c.distributing); }, 10 * kSecond);
        EXPECT_NE(agreed, 0u) << "not every expected port distributes again within 10 s";
        EXPECT_TRUE(PartnerSeesDistributing(c.distributing));
    }

    if (!c.carrying.empty()) {
        std::vector<size_t> before = DataFramesPerWire(kPorts);
        EXPECT_EQ(SendClasses(kMaster, classes), 64);
        std::vector<size_t> after = DataFramesPerWire(kPorts);
        size_t total = 0;
        for (size_t i = 0; i < kPorts.size(); ++i) {
            size_t carried = after[i] - before[i];
            total += carried;
            bool expected = std::find(c.carrying.begin(), c.carrying.end(), kPorts[i]) != c.carrying.end();
            if (expected) {
                EXPECT_GT(carried, 0u) << "port " << kPorts[i] << " carried nothing";
            } else {
                EXPECT_EQ(carried, 0u) << "port " << kPorts[i] << " carried port 3's traffic";
            }
        }
        EXPECT_EQ(total, 64u);
    }

    // Every timer the new state arms runs at least once.
    RunSeconds(70);
    for (size_t i = 0; i < kPorts.size(); ++i) {
        EXPECT_EQ(Port(kPorts[i]).record.LacpMode, c.modes[i]) << "port " << kPorts[i];
        bool configured = c.modes[i] != LACP_MODE_NONE;
        EXPECT_EQ(PortRecord(kPorts[i]) != nullptr, configured) << "port " << kPorts[i];
    }
    for (uint16_t port : c.distributing) EXPECT_EQ(MuxState(port), MUX_DISTRIBUTING) << port;
    if (std::all_of(c.modes.begin(), c.modes.end(), [](USHORT m) { return m == LACP_MODE_NONE; })) {
        EXPECT_TRUE(AggregatorTable().empty()) << "an aggregator record was left behind";
    }

    UnregisterAllAndUnload();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TransitionRoad,
    ::testing::Values(
        TransitionCase{"From3To0", 3, ToNone, {0, 3, 3}, {4, 5}, {}},
        TransitionCase{"From3To1", 3, ToStatic, {1, 3, 3}, {4, 5}, {3}},
        TransitionCase{"From3To2", 3, ToIndividual, {2, 3, 3}, {3, 4, 5}, {3}},
        TransitionCase{"From3To3SameKey", 3, ToAggregatableSameKey, {3, 3, 3}, {3, 4, 5}, {3, 4, 5}},
        TransitionCase{"From3To3NewKey", 3, ToAggregatableNewKey, {3, 3, 3}, {3, 4, 5}, {3, 4, 5}},
        TransitionCase{"From2To0", 2, ToNone, {0, 2, 2}, {4, 5}, {}},
        TransitionCase{"From2To1", 2, ToStatic, {1, 2, 2}, {4, 5}, {3}},
        TransitionCase{"From2To2", 2, ToIndividualNewKey, {2, 2, 2}, {3, 4, 5}, {3}},
        TransitionCase{"From2To3", 2, ToAggregatable, {3, 2, 2}, {3, 4, 5}, {3}}),
    [](const auto &info) { return std::string(info.param.name); });

class RemovedGroup : public LacpRoadTest {};

TEST_F(RemovedGroup, From3To0OnEveryPortLeavesNoRecordBehind)
{
    StartLacpAggregation();
    for (uint16_t port : kPorts) SetPort(Unconfigured(port));
    ntsim::RunUntilIdle();
    for (uint16_t port : kPorts) {
        EXPECT_EQ(PortRecord(port), nullptr) << port;
        EXPECT_EQ(Port(port).record.LacpMode, LACP_MODE_NONE) << port;
        EXPECT_EQ(Port(port).record.pAggregatorAdapter, Port(port).get()) << port;
        EXPECT_EQ(Port(port).station_address, adaptersim::AddressForPort(port)) << port;
    }
    EXPECT_TRUE(AggregatorTable().empty());
    // Nothing of the group runs on: no timer of the driver is armed.
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u) << ntsim::UnloadReport();
    // The partner hears no more LACPDUs and gives the links up.
    RunSeconds(100);
    for (uint16_t port : kPorts) EXPECT_EQ(partner_->Link(port).rx, adaptersim::PartnerRxState::Defaulted) << port;
    UnregisterAllAndUnload();
}

}  // namespace
}  // namespace e2elacp
