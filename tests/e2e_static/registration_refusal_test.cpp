// SPDX-License-Identifier: Apache-2.0
// Ports the tables cannot hold are refused at registration, and the members
// of an aggregation that is taken apart answer to their own address again,
// never to the departed master's.
#include <cstring>

#include "static_road_fixture.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace e2estatic {
namespace {

using RegistrationRefusalTest = StaticRoadTest;

adaptersim::MacAddress AddressEndingIn(uint8_t last, uint8_t second = 0x54)
{
    return adaptersim::MacAddress{0x02, second, 0x41, 0x52, 0x4E, last};
}

TEST_F(RegistrationRefusalTest, PortNumber256AndDuplicateNumbersAreRefused)
{
    WriteConfig({StaticMaster(kMaster), StaticMember(4, kMaster), StaticMember(5, kMaster)});
    for (uint16_t port : kPorts) RegisterPort(port);
    ExpectAggregation({3, 4, 5});
    PlacpAggr aggr = AggrOf(kMaster);
    PlacpPort member = LACPPortp[4];

    struct Refused {
        const char *what;
        adaptersim::MacAddress address;
        USHORT number;  // the number the address would give
    };
    const Refused cases[] = {
        {"address ending in 0xFF", AddressEndingIn(0xFF), 256},
        {"a second port 3", AddressEndingIn(0x02, 0x99), 3},
        {"a second port 4", AddressEndingIn(0x03, 0x99), 4},
    };
    for (const Refused &refused : cases) {
        SCOPED_TRACE(refused.what);
        adaptersim::SimAdapter &adapter = net_.AddAdapter(refused.address);
        NTSTATUS status = adapter.Register();
        EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
        EXPECT_EQ(AdapterCount, 3u);
        EXPECT_EQ(adapter.record.pRxQueue, nullptr);
        if (refused.number < MAX_PORTS) {
            EXPECT_EQ(AdapterArray[refused.number], Port(refused.number).get());
        }
        for (const adaptersim::CallRecord &call : net_.Calls())
            EXPECT_NE(call.adapter, &adapter) << "a refused adapter is never called";

        // The adapter driver unbinds what it bound, refused or not: the port
        // that holds the number stays.
        adapter.Unregister();
        EXPECT_EQ(AdapterCount, 3u);
        EXPECT_EQ(LACPPortp[4], member);
        EXPECT_EQ(AggrOf(kMaster), aggr);
    }
    ExpectAggregation({3, 4, 5});

    // The aggregation carries on over its three wires only.
    const Mark mark = MarkNow();
    SendAll(SixtyFourClassesTwice());
    std::map<uint8_t, std::set<uint16_t>> wires = ExpectDeliveredInOrder(mark);
    EXPECT_EQ(wires.size(), 64u);
}

enum class Dissolve { UnregisterMaster, MasterToModeZero };

class DissolvedMembersTest : public StaticRoadTest, public ::testing::WithParamInterface<Dissolve> {};

TEST_P(DissolvedMembersTest, MembersAnswerToTheirOwnAddressAgain)
{
    for (uint16_t port : kPorts) RegisterPort(port);
    BuildAggregationByControlDevice();
    ExpectAggregation({3, 4, 5});
    OpenControl();
    WriteConfig(ReadAllPorts());
    CloseControl();
    net_.ClearCalls();

    if (GetParam() == Dissolve::UnregisterMaster) {
        UnregisterPort(kMaster);
    } else {
        OpenControl();
        SetPort(Unconfigured(kMaster));
        CloseControl();
        ExpectOnItsOwn(kMaster);
        EXPECT_TRUE(DeferredRecords().empty());
    }

    for (uint16_t member : {4, 5}) {
        SCOPED_TRACE("member " + std::to_string(member));
        ExpectOnItsOwn(member);
        std::vector<adaptersim::CallRecord> calls = net_.Calls(adaptersim::CallKind::SetMacAddress, member);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().address, adaptersim::AddressForPort(member));
    }
    EXPECT_EQ(LACPAggrp[0], nullptr);
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u) << "the rebalancing stopped with the aggregation";

    // The members can be joined again, to a master that is back.
    if (GetParam() == Dissolve::UnregisterMaster) RegisterPort(kMaster);
    else BuildAggregationByControlDevice();
    ExpectAggregation({3, 4, 5});
}

INSTANTIATE_TEST_SUITE_P(BothWays, DissolvedMembersTest,
                         ::testing::Values(Dissolve::UnregisterMaster, Dissolve::MasterToModeZero),
                         [](const auto &info) {
                             return info.param == Dissolve::UnregisterMaster ? "UnregisterMaster"
                                                                             : "MasterToModeZero";
                         });

}  // namespace
}  // namespace e2estatic
