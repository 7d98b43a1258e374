// SPDX-License-Identifier: Apache-2.0
// A static aggregation converted to LACP individual ports (1 -> 2) keeps
// what the record asked for on every port, whichever port it names: the key,
// active LACP and the short timeout.  Against a passive partner, only an
// active port brings its link up.
#include "aggregator_ownership.h"
#include "lacp_road_fixture.h"

namespace e2elacp {
namespace {

class IndividualConversion : public LacpRoadTest, public ::testing::WithParamInterface<uint16_t> {
protected:
    IndividualConversion() { partner_config_.active = false; }
};

TEST_P(IndividualConversion, EveryPortTakesTheRecordsKeyActivityAndTimeout)
{
    StartStaticAggregation();
    LacpOptions options;
    options.key = 7;
    options.active = true;
    options.short_timeout = true;
    SetPort(LacpRecord(GetParam(), false, options));
    for (uint16_t port : kPorts) {
        ASSERT_NE(PortRecord(port), nullptr) << port;
        EXPECT_EQ(Port(port).record.LacpMode, LACP_MODE_LACP_INDIVIDUAL) << port;
        EXPECT_EQ(PortRecord(port)->ActorKey, 7) << port;
        EXPECT_TRUE(PortRecord(port)->ActorOperState & STATE_ACTIVITY) << port;
        EXPECT_TRUE(PortRecord(port)->ActorOperState & STATE_TIMEOUT) << port;
    }
    EXPECT_TRUE(testkit::AggregatorOwnershipProblems().empty());
    EXPECT_NE(RunUntil([&] { return AllDistributing(kPorts); }, 70 * kSecond), 0u)
        << "a passive partner never brings up a passive port";
    for (const PORT_CONFIG &record : ReadAllPorts()) {
        EXPECT_EQ(record.Key, 7) << record.portnumber;
        EXPECT_EQ(record.LACPActivity, 1) << record.portnumber;
        EXPECT_EQ(record.LACPTimeout, 1) << record.portnumber;
    }
}

INSTANTIATE_TEST_SUITE_P(RequestedOn, IndividualConversion, ::testing::Values(3, 4),
                         [](const auto &info) { return info.param == 3 ? "Master" : "Member"; });

}  // namespace
}  // namespace e2elacp
