// SPDX-License-Identifier: Apache-2.0
// Who owns an aggregator when the ports of a group change mode one by one:
// every transition, requested on the master or on a member, of a static
// group and of an LACP group, in sequence.  After every step each
// aggregator has its owner and is freed only with its last user; at the end
// every port runs in the mode last asked for, the LACP ports agree with the
// partner, and the unload's leak check finds nothing.
#include <algorithm>
#include <numeric>

#include "aggregator_ownership.h"
#include "lacp_road_fixture.h"

namespace e2elacp {
namespace {

constexpr USHORT kGroupKey = 7;

// The record a client sends to put `port` into `mode`, as tarnctl builds it:
// LACP with aggregation stays in (or joins) the aggregation of port 3.
PORT_CONFIG RecordFor(uint16_t port, int mode)
{
    LacpOptions options;
    options.key = kGroupKey;
    switch (mode) {
    case 0: return Unconfigured(port);
    case 1: return StaticMaster(port);
    case 2: return LacpRecord(port, false, options);
    default: {
        PORT_CONFIG r = LacpRecord(port, true, options);
        r.AggregatorPort = port == 3 ? 1 : 0;
        r.AggregatorIdentifier = 3;
        return r;
    }
    }
}

std::string Problems()
{
    std::string text;
    for (const std::string &line : testkit::AggregatorOwnershipProblems()) text += "\n  " + line;
    return text;
}

class GroupOwnership : public LacpRoadTest {
protected:
    void Start(bool lacp)
    {
        if (lacp) {
            LacpOptions options;
            options.key = kGroupKey;
            StartLacpAggregation(options);
        } else {
            StartStaticAggregation();
        }
        ASSERT_EQ(Problems(), "");
    }

    // Applies the record and checks the records at once and once the
    // machines have run a while.
    void Step(uint16_t port, int mode)
    {
        SetPort(RecordFor(port, mode));
        EXPECT_EQ(Problems(), "") << "right after port " << port << " -> mode " << mode;
        RunSeconds(2);
        EXPECT_EQ(Problems(), "") << "2 s after port " << port << " -> mode " << mode;
    }

    void ExpectLacpPortsDistribute()
    {
        std::vector<uint16_t> lacp;
        for (uint16_t port : kPorts) {
            USHORT mode = Port(port).record.LacpMode;
            if (mode == LACP_MODE_LACP_INDIVIDUAL || mode == LACP_MODE_LACP_AGGREGATE) lacp.push_back(port);
        }
        if (lacp.empty()) return;
        EXPECT_NE(RunUntil([&] { return AllDistributing(lacp); }, 70 * kSecond), 0u)
            << "not every LACP port distributes";
        EXPECT_EQ(Problems(), "");
    }
};

// ---- the two sequences that left ports on a freed aggregator ----------------

TEST_F(GroupOwnership, MemberToIndividualThenMasterToNone)
{
    Start(false);
    Step(5, 2);  // 1 -> 2 requested on a member converts the whole group
    for (uint16_t port : kPorts) EXPECT_EQ(Port(port).record.LacpMode, LACP_MODE_LACP_INDIVIDUAL) << port;
    std::vector<PlacpAggr> own = {testkit::AggrOf(3), testkit::AggrOf(4), testkit::AggrOf(5)};
    std::sort(own.begin(), own.end());
    EXPECT_EQ(std::unique(own.begin(), own.end()), own.end()) << "1 -> 2 left two ports on one aggregator";
    Step(3, 0);
    EXPECT_EQ(Port(3).record.LacpMode, LACP_MODE_NONE);
    RunSeconds(70);  // the wait_while of a port on a freed aggregator took the freed lock
    EXPECT_EQ(Problems(), "");
    ExpectLacpPortsDistribute();
}

TEST_F(GroupOwnership, ConvertedBackAndForthThenMemberToNone)
{
    Start(false);
    LacpOptions options;
    options.key = kGroupKey;
    SetPort(LacpRecord(3, true, options));
    EXPECT_EQ(Problems(), "");
    Step(3, 1);
    Step(3, 2);
    Step(5, 0);
    RunSeconds(70);
    EXPECT_EQ(Problems(), "");
    ExpectLacpPortsDistribute();
}

TEST_F(GroupOwnership, AStaticMemberOfAnLacpPortIsRefused)
{
    Start(true);
    RegisterPorts({6});
    SetPort(StaticMember(6, 3));
    EXPECT_EQ(Port(6).record.LacpMode, LACP_MODE_NONE);
    EXPECT_EQ(CountInDebugText("LacpConfig: Aggregator structure not allocated"), 1u);
    EXPECT_EQ(Problems(), "");
    ExpectLacpPortsDistribute();
}

// ---- one port of an LACP group changes mode: the others go on ----------------

class OnePortLeaves : public GroupOwnership, public ::testing::WithParamInterface<int> {};

TEST_P(OnePortLeaves, TheOthersKeepTheirAggregation)
{
    const int mode = GetParam();
    Start(true);
    Step(3, mode);
    EXPECT_EQ(Port(3).record.LacpMode, mode);
    for (uint16_t port : {4, 5}) EXPECT_EQ(Port(port).record.LacpMode, LACP_MODE_LACP_AGGREGATE) << port;
    EXPECT_EQ(testkit::AggrOf(4), testkit::AggrOf(5));
    EXPECT_NE(testkit::AggrOf(3), testkit::AggrOf(4));
    EXPECT_TRUE(AllDistributing({4, 5}));
    EXPECT_TRUE(partner_->Link(4).collecting && partner_->Link(5).collecting);
    // What is sent through a remaining port still spreads over both.
    std::vector<uint8_t> classes(32);
    std::iota(classes.begin(), classes.end(), uint8_t{0});
    std::vector<size_t> before = DataFramesPerWire({4, 5});
    EXPECT_EQ(SendClasses(4, classes), 32);
    std::vector<size_t> after = DataFramesPerWire({4, 5});
    EXPECT_GT(after[0] - before[0], 0u);
    EXPECT_GT(after[1] - before[1], 0u);
    ExpectLacpPortsDistribute();
}

INSTANTIATE_TEST_SUITE_P(Modes, OnePortLeaves, ::testing::Values(0, 1, 2),
                         [](const auto &info) { return "To" + std::to_string(info.param); });

// ---- every transition on every port, in sequence ---------------------------------

struct SequenceCase {
    bool lacp;           // the group starts as LACP (converted) or static
    uint16_t first;      // the port asked first: 3 the master, 4 a member
    int first_mode;
    int second_mode;     // then port 5, then the first port again
};

class GroupSequence : public GroupOwnership, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(GroupSequence, EachAggregatorKeepsItsOwner)
{
    const SequenceCase &c = GetParam();
    Start(c.lacp);
    Step(c.first, c.first_mode);
    Step(5, c.second_mode);
    Step(c.first, c.second_mode);
    Step(c.first == 3 ? 4 : 3, c.first_mode);
    RunSeconds(70);
    EXPECT_EQ(Problems(), "");
    ExpectLacpPortsDistribute();
}

std::vector<SequenceCase> AllSequences()
{
    std::vector<SequenceCase> cases;
    for (bool lacp : {false, true})
        for (uint16_t first : {uint16_t{3}, uint16_t{4}})
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b) cases.push_back({lacp, first, a, b});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Transitions, GroupSequence, ::testing::ValuesIn(AllSequences()),
                         [](const auto &info) {
                             const SequenceCase &c = info.param;
                             return std::string(c.lacp ? "Lacp" : "Static") + "Port" + std::to_string(c.first) +
                                    "To" + std::to_string(c.first_mode) + "ThenPort5To" +
                                    std::to_string(c.second_mode);
                         });

}  // namespace
}  // namespace e2elacp
