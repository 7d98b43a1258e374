// SPDX-License-Identifier: Apache-2.0
// A partner that falls silent: our ports expire after the timeout they
// advertise (3 s short, 90 s long), fall back to the defaults 3 s later,
// hold their classes for a marker that nobody answers and release them
// after a second; when the partner speaks again the group distributes again
// without a second 60 s wait.  A wire that loses every frame from the
// partner is the same as silence; a slow wire is no problem.
#include <map>
#include <numeric>

#include "lacp_road_fixture.h"

namespace e2elacp {
namespace {

using adaptersim::Direction;
using adaptersim::WireImpairment;

struct SilenceCase {
    const char *name;
    bool short_timeout;
    uint64_t expiry;       // after the last LACPDU heard
    bool by_lost_frames;   // the wire from the partner loses everything instead
};

class SilentPartner : public LacpRoadTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentPartner, ExpiresDefaultsReleasesClassesAndRecoversWithoutASecondWait)
{
    const SilenceCase &c = GetParam();
    LacpOptions options;
    options.short_timeout = c.short_timeout;
    StartLacpAggregation(options);
    std::vector<uint8_t> classes(64);
    std::iota(classes.begin(), classes.end(), uint8_t{0});
    ASSERT_EQ(SendClasses(kMaster, classes), 64);
    PlacpAggr aggr = PortRecord(kMaster)->pAggr;
    std::map<uint16_t, std::vector<unsigned>> carried;  // classes of each port
    for (unsigned cls = 0; cls < 64; ++cls) carried[aggr->MacClassMap[cls]].push_back(cls);
    for (uint16_t port : kPorts) ASSERT_FALSE(carried[port].empty()) << port;

    std::map<uint16_t, uint64_t> last_heard;
    for (uint16_t port : kPorts) last_heard[port] = partner_->Link(port).last_lacpdu_sent_at;
    if (c.by_lost_frames) {
        WireImpairment lose;
        lose.drop_all = true;
        for (uint16_t port : kPorts) partner_->SetImpairment(port, Direction::FromPartner, lose);
    } else {
        partner_->SetSilent(true);
    }
    const uint64_t silent_since = ntsim::Now();
    for (uint16_t port : kPorts) ASSERT_LT(silent_since - last_heard[port], c.expiry) << port;

    const uint64_t step = 10 * kMs;
    std::map<uint16_t, uint64_t> expired_at, defaulted_at, released_at;
    std::map<uint16_t, bool> held_seen;
    RunUntil(
        [&] {
            for (uint16_t port : kPorts) {
                if (!expired_at.count(port) && RxState(port) == RX_EXPIRED) {
                    expired_at[port] = ntsim::Now();
                    // Leaving DISTRIBUTING holds the port's classes for a marker.
                    EXPECT_NE(MuxState(port), MUX_DISTRIBUTING) << port;
                    bool held = true;
                    for (unsigned cls : carried[port]) held &= aggr->MacClassMap[cls] == MAC_CLASS_HELD + port;
                    held_seen[port] = held;
                }
                if (!defaulted_at.count(port) && RxState(port) == RX_DEFAULTED) defaulted_at[port] = ntsim::Now();
                if (expired_at.count(port) && !released_at.count(port)) {
                    bool released = true;
                    for (unsigned cls : carried[port]) released &= aggr->MacClassMap[cls] == MAC_CLASS_UNASSIGNED;
                    if (released) released_at[port] = ntsim::Now();
                }
            }
            return defaulted_at.size() == kPorts.size() && released_at.size() == kPorts.size();
        },
        c.expiry + 10 * kSecond, step);

    for (uint16_t port : kPorts) {
        ASSERT_TRUE(expired_at.count(port)) << "port " << port << " never expired";
        ASSERT_TRUE(defaulted_at.count(port)) << "port " << port << " never defaulted";
        uint64_t expected = last_heard[port] + c.expiry;
        EXPECT_GE(expired_at[port], expected) << port;
        EXPECT_LT(expired_at[port], expected + step) << port;
        EXPECT_GE(defaulted_at[port] - expected, 3 * kSecond) << port;
        EXPECT_LT(defaulted_at[port] - expected, 3 * kSecond + step) << port;
        EXPECT_TRUE(held_seen[port]) << "classes of port " << port << " were not held for the marker";
        ASSERT_TRUE(released_at.count(port)) << port;
        EXPECT_GE(released_at[port] - expired_at[port], 1 * kSecond - step) << port;
        EXPECT_LE(released_at[port] - expired_at[port], 1 * kSecond + step) << port;
        // The partner heard the marker but gave no answer.
        EXPECT_GT(partner_->Link(port).markers_received, 0u) << port;
        EXPECT_NE(MuxState(port), MUX_DISTRIBUTING) << port;
    }
    EXPECT_EQ(SendClasses(kMaster, {0}), 0);
    EXPECT_TRUE(ntsim::DebugContains("!AggrSendPacket : All Ports Distributors Disabled\n"));

    // The partner speaks again.
    const uint64_t returned_at = ntsim::Now();
    if (c.by_lost_frames) {
        for (uint16_t port : kPorts) partner_->SetImpairment(port, Direction::FromPartner, WireImpairment{});
    } else {
        partner_->SetSilent(false);
    }
    uint64_t back = RunUntil([&] { return AllDistributing(kPorts); }, 40 * kSecond);
    ASSERT_NE(back, 0u) << "the group did not distribute again within 40 s";
    if (!c.by_lost_frames) {
        EXPECT_LT(back - returned_at, 5 * kSecond);
    }
    for (uint16_t port : kPorts) EXPECT_EQ(RxState(port), RX_CURRENT) << port;
    EXPECT_TRUE(PartnerSeesDistributing(kPorts));
    EXPECT_EQ(SendClasses(kMaster, classes), 64);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, SilentPartner,
    ::testing::Values(SilenceCase{"ShortTimeout", true, 3 * kSecond, false},
                      SilenceCase{"LongTimeout", false, 90 * kSecond, false},
                      SilenceCase{"ShortTimeoutWireLosesEverything", true, 3 * kSecond, true}),
    [](const auto &info) { return std::string(info.param.name); });

class SlowWire : public LacpRoadTest {};

TEST_F(SlowWire, AGroupAgreesOverWiresThatDelayEveryFrame)
{
    WireImpairment slow;
    slow.delay_100ns = 400 * kMs;
    StartStaticAggregation();
    for (uint16_t port : kPorts) {
        partner_->SetImpairment(port, Direction::ToPartner, slow);
        partner_->SetImpairment(port, Direction::FromPartner, slow);
    }
    SetPort(LacpRecord(kMaster, true));
    RunSeconds(65);
    EXPECT_TRUE(AllDistributing(kPorts));
    for (uint16_t port : kPorts) EXPECT_EQ(RxState(port), RX_CURRENT) << port;
    EXPECT_TRUE(PartnerSeesDistributing(kPorts));
}

}  // namespace
}  // namespace e2elacp
