// SPDX-License-Identifier: Apache-2.0
// The group against partners of other kinds: one that asks for the short or
// the long timeout, one that runs one link with another key, an individual
// one, a static trunk, and one that does or does not answer markers.
#include <map>
#include <numeric>
#include <set>

#include "lacp_road_fixture.h"

namespace e2elacp {
namespace {

using adaptersim::PartnerLinkView;

std::vector<uint8_t> Classes(unsigned first, unsigned count)
{
    std::vector<uint8_t> classes(count);
    std::iota(classes.begin(), classes.end(), static_cast<uint8_t>(first));
    return classes;
}

size_t LacpdusOn(adaptersim::SimAdapter &adapter)
{
    size_t n = 0;
    for (const adaptersim::WireFrame &frame : adapter.wire.TakeNew()) {
        adaptersim::Lacpdu pdu;
        if (frame.via == adaptersim::CallKind::SendFrame && adaptersim::DecodeLacpdu(frame.bytes, pdu)) ++n;
    }
    return n;
}

// ---- periodic rates ------------------------------------------------------------

struct RateCase {
    const char *name;
    bool our_short;
    bool partner_short;
    UCHAR our_periodic;          // what our periodic machine runs
    size_t ours_per_minute;      // LACPDUs our port 3 sends in a quiet minute
    size_t partners_per_minute;  // LACPDUs the partner sends on link 3
};

class PeriodicRate : public LacpRoadTest, public ::testing::WithParamInterface<RateCase> {
protected:
    PeriodicRate() { partner_config_.short_timeout = GetParam().partner_short; }
};

TEST_P(PeriodicRate, EachEndSendsAsFastAsTheOtherAsks)
{
    const RateCase &c = GetParam();
    LacpOptions options;
    options.short_timeout = c.our_short;
    StartLacpAggregation(options);
    RunSeconds(40);  // past the changes of the start
    EXPECT_EQ(PortRecord(kMaster)->PeriodicState, c.our_periodic);
    LacpdusOn(Port(kMaster));
    uint64_t partner_before = partner_->Link(kMaster).lacpdus_sent;
    RunSeconds(60);
    EXPECT_EQ(LacpdusOn(Port(kMaster)), c.ours_per_minute);
    EXPECT_EQ(partner_->Link(kMaster).lacpdus_sent - partner_before, c.partners_per_minute);
    EXPECT_TRUE(AllDistributing(kPorts));
    // Each end's current_while matches what it asked of the other.
    EXPECT_EQ(RxState(kMaster), RX_CURRENT);
    EXPECT_EQ(partner_->Link(kMaster).rx, adaptersim::PartnerRxState::Current);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, PeriodicRate,
                         ::testing::Values(RateCase{"BothShort", true, true, 1, 60, 60},
                                           RateCase{"BothLong", false, false, 2, 2, 2},
                                           RateCase{"OnlyWeShort", true, false, 2, 2, 60},
                                           RateCase{"OnlyPartnerShort", false, true, 1, 60, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- partners that group the links differently -----------------------------------

class IndividualPartner : public LacpRoadTest {
protected:
    IndividualPartner() { partner_config_.aggregatable = false; }
};

TEST_F(IndividualPartner, OnlyTheMasterLinkCarriesTheAggregationAndTheOthersWait)
{
    StartStaticAggregation();
    SetPort(LacpRecord(kMaster, true));
    RunSeconds(61);
    for (uint16_t port : kPorts) {
        // An individual partner in sync is in sync, whatever it says of us.
        EXPECT_TRUE(PortRecord(port)->PartnerOperState & STATE_SYNCHRONIZATION) << port;
        EXPECT_FALSE(PortRecord(port)->PartnerOperState & STATE_AGGREGATION) << port;
    }
    std::set<uint16_t> aggregators;
    for (uint16_t port : kPorts) aggregators.insert(partner_->Link(port).aggregator);
    EXPECT_EQ(aggregators.size(), 3u);
    // An individual link cannot share our aggregation: the master's alone does.
    EXPECT_EQ(MuxState(kMaster), MUX_DISTRIBUTING);
    EXPECT_TRUE(PartnerSeesDistributing({kMaster}));
    for (uint16_t port : {4, 5}) {
        EXPECT_EQ(MuxState(port), MUX_DETACHED) << port;
        EXPECT_FALSE(partner_->Link(port).UsDistributing()) << port;
    }
}

// ---- a static trunk ------------------------------------------------------------------

class StaticTrunkPartner : public LacpRoadTest {
protected:
    StaticTrunkPartner() { partner_config_.static_mode = true; }
};

TEST_F(StaticTrunkPartner, CarriesAStaticGroupAndNeverAgreesToLacp)
{
    StartStaticAggregation();
    ASSERT_EQ(SendClasses(kMaster, Classes(0, 64)), 64);
    for (uint16_t port : kPorts) {
        PartnerLinkView link = partner_->Link(port);
        EXPECT_GT(link.data_frames_received, 0u) << port;
        EXPECT_EQ(link.data_frames_not_collecting, 0u) << port;
        EXPECT_EQ(link.lacpdus_sent, 0u) << port;
    }

    // Turned to LACP the group hears nobody: it expires, defaults and never
    // distributes, whatever it sends.
    SetPort(LacpRecord(kMaster, true));
    RunSeconds(70);
    for (uint16_t port : kPorts) {
        EXPECT_EQ(RxState(port), RX_DEFAULTED) << port;
        EXPECT_NE(MuxState(port), MUX_DISTRIBUTING) << port;
        PartnerLinkView link = partner_->Link(port);
        EXPECT_GT(link.lacpdus_received, 0u) << port;
        EXPECT_EQ(link.lacpdus_sent, 0u) << port;
        EXPECT_EQ(link.marker_responses_sent, 0u) << port;
    }
    EXPECT_EQ(SendClasses(kMaster, Classes(64, 8)), 0);
}

// ---- the marker responder ----------------------------------------------------------------

struct MarkerCase {
    const char *name;
    bool answers;
    uint64_t released_within;  // after port 4 leaves DISTRIBUTING
    uint64_t not_before;
};

class MarkerRelease : public LacpRoadTest, public ::testing::WithParamInterface<MarkerCase> {
protected:
    MarkerRelease() { partner_config_.answer_markers = GetParam().answers; }
};

TEST_P(MarkerRelease, ClassesOfPortsLeavingDistributingWaitForTheAnswerOrASecond)
{
    const MarkerCase &c = GetParam();
    StartLacpAggregation();
    ASSERT_EQ(SendClasses(kMaster, Classes(0, 64)), 64);
    PlacpAggr aggr = PortRecord(kMaster)->pAggr;
    std::map<unsigned, USHORT> port_of;
    for (unsigned cls = 0; cls < 64; ++cls) port_of[cls] = aggr->MacClassMap[cls];

    // The partner leaves sync on every link: our ports fall back to
    // COLLECTING, each with a marker for all its classes, and stay attached.
    partner_->SetNeverSync(true);
    const uint64_t left = ntsim::Now();
    ntsim::RunUntilIdle();
    for (uint16_t port : kPorts) EXPECT_EQ(MuxState(port), MUX_ATTACHED) << port;
    if (!c.answers) {
        for (auto [cls, port] : port_of) EXPECT_EQ(aggr->MacClassMap[cls], MAC_CLASS_HELD + port) << "class " << cls;
    }
    uint64_t released = RunUntil(
        [&] {
            for (unsigned cls = 0; cls < 64; ++cls) {
                if (aggr->MacClassMap[cls] != MAC_CLASS_UNASSIGNED) return false;
            }
            return true;
        },
        3 * kSecond, 10 * kMs);
    ASSERT_NE(released, 0u);
    EXPECT_LE(released - left, c.released_within);
    EXPECT_GE(released - left, c.not_before);
    for (uint16_t port : kPorts) {
        PartnerLinkView link = partner_->Link(port);
        ASSERT_EQ(link.markers.size(), 1u) << port;
        EXPECT_EQ(link.markers[0].requester_port, port);
        EXPECT_EQ(link.markers[0].transaction_id, 0xFFFFu);
        EXPECT_EQ(link.markers[0].requester_system, adaptersim::AddressForPort(kMaster));
        EXPECT_EQ(link.marker_responses_sent, c.answers ? 1u : 0u) << port;
    }
}

INSTANTIATE_TEST_SUITE_P(Responders, MarkerRelease,
                         ::testing::Values(MarkerCase{"Answers", true, 0, 0},
                                           MarkerCase{"Silent", false, 1 * kSecond + 10 * kMs, 1 * kSecond}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2elacp
