// SPDX-License-Identifier: Apache-2.0
// Only links that lead to one partner aggregate aggregate: a link of the
// three whose partner uses another key, answers individual, is another
// system, or renegotiates to another speed or to half duplex stays out of
// the aggregation (it waits, and says why once) while the others carry the
// traffic, and joins once the mismatch ends.  The master's link names the
// aggregation's partner.
#include <functional>
#include <numeric>

#include "lacp_road_fixture.h"

namespace e2elacp {
namespace {

std::vector<uint8_t> AllClasses()
{
    // All 256 values of a uint8_t, 0 to 255, appear once each, so a send of this list offers every
    // class the driver can tell apart.
    std::vector<uint8_t> classes(256);
    std::iota(classes.begin(), classes.end(), static_cast<uint8_t>(0));
    return classes;
}

const adaptersim::MacAddress kSecondSwitch{0x02, 0x53, 0x57, 0x32, 0x00, 0x00};

// One way for a link to lead elsewhere. begin starts the mismatch and end must undo it fully,
// since the test expects all three links to join afterwards. Both get the partner and the adapter
// of port because some cases change the partner's side of the link and others our own speed or
// duplex.
struct MismatchCase {
    const char *name;
    uint16_t port;    // the link that leads elsewhere
    const char *reason;
    std::function<void(adaptersim::SimPartner &, adaptersim::SimAdapter &)> begin;
    std::function<void(adaptersim::SimPartner &, adaptersim::SimAdapter &)> end;
};

class PartnerMismatch : public LacpRoadTest, public ::testing::WithParamInterface<MismatchCase> {
protected:
    // Data frames the partner took in on each link since the last call.
    std::vector<uint64_t> DataSince()
    {
        std::vector<uint64_t> now;
        for (uint16_t port : kPorts) now.push_back(partner_->Link(port).data_frames_received);
        std::vector<uint64_t> delta(now.size());
        // The partner's counters only grow, so a delta needs the previous totals; on the first
        // call last_ is empty and the delta is the whole total.
        for (size_t i = 0; i < now.size(); ++i) delta[i] = now[i] - (last_.empty() ? 0 : last_[i]);
        last_ = now;
        return delta;
    }
    // Totals at the last DataSince call, indexed in kPorts order.
    std::vector<uint64_t> last_;
};

TEST_P(PartnerMismatch, TheLinkWaitsWhileItLeadsElsewhereAndJoinsWhenItNoLongerDoes)
{
    const MismatchCase &c = GetParam();
    // to_string writes decimal after the "0x", which matches a hexadecimal print only for ports
    // below 10, such as the 4 and 5 used here.
    const std::string waits = "SelectionLogic : port 0x" + std::to_string(c.port) + " waits, " + c.reason + "\n";
    StartStaticAggregation();
    // The mismatch begins while the group is still static, so it is already there when LACP starts
    // on the next line and the link never gets to join first.
    c.begin(*partner_, Port(c.port));
    SetPort(LacpRecord(kMaster, true));
    // Just past the 60 s a port waits before it first attaches.
    RunSeconds(61);

    std::vector<uint16_t> others;
    for (uint16_t port : kPorts) {
        if (port != c.port) others.push_back(port);
    }
    EXPECT_TRUE(AllDistributing(others));
    EXPECT_TRUE(PartnerSeesDistributing(others));
    EXPECT_EQ(MuxState(c.port), MUX_DETACHED);
    EXPECT_EQ(PortRecord(c.port)->Selected, static_cast<ULONG>(UNSELECTED));
    EXPECT_FALSE(partner_->Link(c.port).UsInSync()) << "the partner must not bundle it";
    // Two more minutes of LACPDUs give the driver many chances to repeat the message.
    RunSeconds(120);
    EXPECT_EQ(testkit::CountInDebugText(waits), 1u) << "the reason is named once";
    // The result is dropped on purpose: the call moves the baseline, so the next one counts only
    // the 256 frames sent in between.
    DataSince();
    ASSERT_EQ(SendClasses(kMaster, AllClasses()), 256);
    std::vector<uint64_t> carried = DataSince();
    for (size_t i = 0; i < kPorts.size(); ++i) {
        if (kPorts[i] == c.port) EXPECT_EQ(carried[i], 0u) << "nothing leaves on the link that leads elsewhere";
        else EXPECT_GT(carried[i], 0u) << kPorts[i];
    }

    c.end(*partner_, Port(c.port));
    // The link has not been attached yet, so it needs the full wait again, unlike a port that was
    // part of the running group.
    RunSeconds(61);
    EXPECT_TRUE(AllDistributing(kPorts));
    EXPECT_TRUE(PartnerSeesDistributing(kPorts));
    EXPECT_EQ(testkit::CountInDebugText(waits), 1u);
}

using adaptersim::SimAdapter;
using adaptersim::SimPartner;

// The partner lambdas name their link by number, which must equal the case's port field: the test
// watches that port and passes its adapter to the others.
INSTANTIATE_TEST_SUITE_P(
    Links, PartnerMismatch,
    ::testing::Values(
        MismatchCase{"OtherKey", 5, "partner key differs",
                     [](SimPartner &p, SimAdapter &) { p.SetLinkKey(5, 0x0055); },
                     [](SimPartner &p, SimAdapter &) { p.SetLinkKey(5, p.Config().key); }},
        MismatchCase{"IndividualLink", 4, "partner is individual",
                     [](SimPartner &p, SimAdapter &) { p.SetLinkAggregatable(4, false); },
                     [](SimPartner &p, SimAdapter &) { p.SetLinkAggregatable(4, true); }},
        MismatchCase{"SecondSystem", 5, "partner system differs",
                     [](SimPartner &p, SimAdapter &) { p.SetLinkSystem(5, kSecondSwitch); },
                     [](SimPartner &p, SimAdapter &) { p.SetLinkSystem(5, std::nullopt); }},
        MismatchCase{"OtherSpeed", 5, "link speed differs",
                     [](SimPartner &, SimAdapter &a) { a.Renegotiate(100, true); },
                     [](SimPartner &, SimAdapter &a) { a.Renegotiate(adaptersim::kDefaultLinkSpeed, true); }},
        MismatchCase{"HalfDuplex", 4, "link is half duplex",
                     [](SimPartner &, SimAdapter &a) { a.Renegotiate(adaptersim::kDefaultLinkSpeed, false); },
                     [](SimPartner &, SimAdapter &a) { a.Renegotiate(adaptersim::kDefaultLinkSpeed, true); }}),
    [](const ::testing::TestParamInfo<MismatchCase> &info) { return std::string(info.param.name); });

class RunningAggregation : public LacpRoadTest {};

TEST_F(RunningAggregation, ALinkThatRenegotiatesToAnotherSpeedLeavesAndComesBack)
{
    StartLacpAggregation();
    ASSERT_TRUE(PartnerSeesDistributing(kPorts));
    Port(4).Renegotiate(100, true);
    SetLink(4, true);
    RunSeconds(5);
    EXPECT_EQ(MuxState(4), MUX_DETACHED);
    EXPECT_TRUE(AllDistributing({3, 5}));
    EXPECT_EQ(testkit::CountInDebugText("SelectionLogic : port 0x4 waits, link speed differs\n"), 1u);
    Port(4).Renegotiate(adaptersim::kDefaultLinkSpeed, true);
    // Attached before, it passes WAITING at once.
    RunSeconds(5);
    EXPECT_TRUE(AllDistributing(kPorts));
}

// The master's link defines the partner, so changing its key to 0x0077 makes ports 4 and 5 the odd
// ones out, although their own links did not change.
TEST_F(RunningAggregation, AnotherKeyOnTheMasterLinkNamesTheAggregationAndTheOthersWait)
{
    StartLacpAggregation();
    partner_->SetLinkKey(kMaster, 0x0077);
    RunSeconds(10);
    EXPECT_EQ(MuxState(kMaster), MUX_DISTRIBUTING);
    for (uint16_t port : {4, 5}) {
        EXPECT_EQ(MuxState(port), MUX_DETACHED) << port;
        EXPECT_EQ(testkit::CountInDebugText("SelectionLogic : port 0x" + std::to_string(port) +
                                            " waits, partner key differs\n"),
                  1u);
    }
    EXPECT_EQ(AggregatorTable()[0]->PartnerKey, 0x0077);
    // With the configured key back on the master's link, all three partner keys agree again.
    partner_->SetLinkKey(kMaster, partner_->Config().key);
    RunSeconds(10);
    EXPECT_TRUE(AllDistributing(kPorts));
}

}  // namespace
}  // namespace e2elacp
