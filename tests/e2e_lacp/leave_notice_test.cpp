// SPDX-License-Identifier: Apache-2.0
// A port that leaves LACP or its aggregation tells the partner first: its
// next LACPDU has Synchronization, Collecting and Distributing clear, and
// where LACP stops the partner takes the link out of its aggregation at
// once instead of sending to it until its own current_while runs out.
#include "lacp_road_fixture.h"
#include "sim_partner.h"

namespace e2elacp {
namespace {

constexpr uint8_t kInAggregation =
    adaptersim::lacp_state::kSynchronization | adaptersim::lacp_state::kCollecting |
    adaptersim::lacp_state::kDistributing;

struct LeaveCase {
    const char *name;
    bool group;        // port 4 of the LACP group 3, 4, 5; else port 4 individual
    int mode;          // requested of port 4; -1: it unregisters
    bool lacp_stops;   // the port runs no LACP afterwards
};

class LeaveNotice : public LacpRoadTest, public ::testing::WithParamInterface<LeaveCase> {
protected:
    std::vector<adaptersim::Lacpdu> LacpdusSince(size_t first)
    {
        std::vector<adaptersim::Lacpdu> out;
        const auto &frames = Port(4).wire.Frames();
        for (size_t i = first; i < frames.size(); ++i) {
            adaptersim::Lacpdu pdu;
            if (frames[i].via == adaptersim::CallKind::SendFrame && adaptersim::DecodeLacpdu(frames[i].bytes, pdu))
                out.push_back(pdu);
        }
        return out;
    }
};

TEST_P(LeaveNotice, ThePartnerHearsItAtOnce)
{
    const LeaveCase &c = GetParam();
    LacpOptions options;
    options.key = 7;
    if (c.group) StartLacpAggregation(options);
    else StartIndividualPorts(options);
    ASSERT_TRUE(PartnerSeesDistributing({4}));
    ASSERT_TRUE(partner_->Link(4).collecting);

    size_t before = Port(4).wire.Frames().size();
    if (c.mode < 0) {
        Port(4).Unregister();
    } else if (c.mode == 0) {
        SetPort(Unconfigured(4));
    } else if (c.mode == 1) {
        SetPort(StaticMaster(4));
    } else {
        SetPort(LacpRecord(4, c.mode == 3, options));
    }
    std::vector<adaptersim::Lacpdu> sent = LacpdusSince(before);
    ASSERT_FALSE(sent.empty()) << "the port left without a word";
    EXPECT_EQ(sent.front().actor.state & kInAggregation, 0) << "its first LACPDU after the change";

    if (c.lacp_stops) {
        Run(kSecond);
        EXPECT_FALSE(partner_->Link(4).UsInSync()) << "within a second the partner knows";
        EXPECT_FALSE(partner_->Link(4).collecting) << "and takes in nothing more on the link";
        EXPECT_EQ(LacpdusSince(before).size(), sent.size()) << "nothing after the last word";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, LeaveNotice,
    ::testing::Values(LeaveCase{"GroupPortTo0", true, 0, true}, LeaveCase{"GroupPortTo1", true, 1, true},
                      LeaveCase{"GroupPortTo2", true, 2, false}, LeaveCase{"GroupPortUnregisters", true, -1, true},
                      LeaveCase{"IndividualTo0", false, 0, true}, LeaveCase{"IndividualTo1", false, 1, true},
                      LeaveCase{"IndividualUnregisters", false, -1, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A port whose last second already carried three LACPDUs keeps to the
// standard's rate when it leaves: its last word is not a fourth, the log
// says it went without it, and the partner takes the link out only when its
// own current_while ends (its long timeout here, 90 s).
TEST_F(LeaveNotice, AtAFullWindowThePortKeepsTheRate)
{
    LacpOptions options;
    options.key = 7;
    StartLacpAggregation(options);
    ASSERT_TRUE(PartnerSeesDistributing({4}));

    // Same-key updates: each sends an LACPDU at once while the window allows.
    PORT_CONFIG same = LacpRecord(4, true, options);
    same.AggregatorIdentifier = kMaster;
    same.CompareKey = options.key;
    Run(kSecond);
    size_t before = Port(4).wire.Frames().size();
    for (int i = 0; i < 3; ++i) SetPort(same);
    ASSERT_EQ(LacpdusSince(before).size(), 3u) << "three at once fill the window";
    ASSERT_EQ(partner_->Link(4).collecting, true);

    SetPort(Unconfigured(4));
    EXPECT_EQ(LacpdusSince(before).size(), 3u) << "no fourth LACPDU within the second";
    EXPECT_EQ(CountInDebugText("LacpSendLeave : port 0x4 leaves without its last LACPDU (rate limit)\n"), 1u);
    EXPECT_NE(RunUntil([&] { return !partner_->Link(4).UsInSync(); }, 91 * kSecond, 100 * kMs), 0u)
        << "the partner's timeout takes the link out";
    EXPECT_EQ(LacpdusSince(before).size(), 3u) << "nothing after the port left";
    EXPECT_TRUE(AllDistributing({3, 5}));
}

}  // namespace
}  // namespace e2elacp
