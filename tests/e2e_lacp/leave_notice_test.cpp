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

class LeaveTest : public LacpRoadTest {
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

class LeaveNotice : public LeaveTest, public ::testing::WithParamInterface<LeaveCase> {};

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
// standard's rate when it leaves: its last word is not a fourth in that
// second but is held until the window opens, unless the port no longer has
// a link to say it on, or new machines of its own speak for it.
enum class WhileHeld { Nothing, RestartsLacp, Unregisters, LinkGoesDown };

struct HeldCase {
    const char *name;
    int mode;           // the change that leaves: 0, 1, or -1 (it unregisters)
    WhileHeld then;     // what happens before the window opens
    bool leave_sent;    // the held LACPDU goes out
};

class HeldLeave : public LeaveTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldLeave, KeepsTheRateAndIsSentOrDroppedCleanly)
{
    const HeldCase &c = GetParam();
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

    if (c.mode < 0) Port(4).Unregister();
    else if (c.mode == 0) SetPort(Unconfigured(4));
    else SetPort(StaticMaster(4));
    EXPECT_EQ(LacpdusSince(before).size(), 3u) << "no fourth LACPDU within the second";

    size_t held = Port(4).wire.Frames().size();
    switch (c.then) {
    case WhileHeld::Nothing: break;
    case WhileHeld::RestartsLacp: SetPort(LacpRecord(4, false, options)); break;
    case WhileHeld::Unregisters: Port(4).Unregister(); break;
    case WhileHeld::LinkGoesDown:
        SetLink(4, false);
        Run(100 * kMs);
        SetLink(4, true);
        break;
    }

    Run(kSecond);
    std::vector<adaptersim::Lacpdu> after = LacpdusSince(held);
    if (c.leave_sent) {
        ASSERT_EQ(after.size(), 1u) << "the held leave, once the window opened";
        EXPECT_EQ(after.front().actor.state & kInAggregation, 0);
        EXPECT_FALSE(partner_->Link(4).UsInSync()) << "within a second the partner knows";
        EXPECT_FALSE(partner_->Link(4).collecting) << "and takes in nothing more on the link";
    } else if (c.then == WhileHeld::RestartsLacp) {
        // The individual port's machines speak: every LACPDU is theirs
        // (Aggregation clear), none the aggregated port's held leave.
        ASSERT_FALSE(after.empty()) << "the new machines' first LACPDU, once the window opened";
        for (const adaptersim::Lacpdu &pdu : after) {
            EXPECT_EQ(pdu.actor.state & adaptersim::lacp_state::kAggregation, 0);
            EXPECT_EQ(pdu.actor.state & kInAggregation, 0);
        }
    } else {
        EXPECT_TRUE(after.empty()) << "nothing goes out once the leave is dropped";
    }
    bool unregistered = c.mode < 0 || c.then == WhileHeld::Unregisters;
    EXPECT_EQ(CountInDebugText("LacpSendLeave : port 0x4 leaves without its last LACPDU (rate limit)\n"),
              unregistered ? 1u : 0u);
    Run(2 * kSecond);
    if (c.then != WhileHeld::RestartsLacp) {
        EXPECT_EQ(LacpdusSince(held).size(), after.size()) << "nothing later";
    }
    EXPECT_TRUE(AllDistributing({3, 5}));
}

INSTANTIATE_TEST_SUITE_P(
    FullWindow, HeldLeave,
    ::testing::Values(HeldCase{"To0SentWhenTheWindowOpens", 0, WhileHeld::Nothing, true},
                      HeldCase{"To1SentWhenTheWindowOpens", 1, WhileHeld::Nothing, true},
                      HeldCase{"DroppedWhenLacpRestarts", 0, WhileHeld::RestartsLacp, false},
                      HeldCase{"DroppedWhenTheAdapterUnregisters", 0, WhileHeld::Unregisters, false},
                      HeldCase{"DroppedWhenTheLinkGoesDown", 0, WhileHeld::LinkGoesDown, false},
                      HeldCase{"UnregistrationLeavesWithoutIt", -1, WhileHeld::Nothing, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2elacp
