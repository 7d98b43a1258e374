// SPDX-License-Identifier: Apache-2.0
// The diagnostics request against the simulated partner: the record of
// each port says truthfully, at each step of a bring-up and of a failure
// (link down, a silent partner, a partner that never comes into sync), why
// the port is or is not distributing; its counters agree with what the
// partner saw; short buffers are refused as for the port table.
#include <cmath>
#include <cstring>

#include "control.h"
#include "control_requests.h"
#include "distribution_reason.h"
#include "lacp_road_fixture.h"

namespace e2elacp {
namespace {

class DiagnosticsRoad : public LacpRoadTest {
protected:
    PORT_DIAGNOSTICS Diagnostics(uint16_t port) { return testkit::PortDiagnostics(device_, port); }
    std::string Reason(uint16_t port) { return tarn::view::DistributionReason(Diagnostics(port)); }

    // "PREFIX N s...": N, or -1 when the reason does not start with PREFIX.
    static long Number(const std::string &reason, const std::string &prefix)
    {
        if (reason.rfind(prefix, 0) != 0) return -1;
        return std::stol(reason.substr(prefix.size()));
    }
};

TEST_F(DiagnosticsRoad, BringUpSaysWhyEachPortWaitsUntilItDistributes)
{
    RegisterPorts(kPorts);
    for (uint16_t port : kPorts) EXPECT_EQ(Reason(port), "not configured") << port;

    WriteConfig({StaticMaster(3), StaticMember(4, 3), StaticMember(5, 3)});
    for (uint16_t port : kPorts) Port(port).Unregister();
    RegisterPorts(kPorts);
    for (uint16_t port : kPorts) EXPECT_EQ(Reason(port), "") << "a static port with link distributes: " << port;

    SetPort(LacpRecord(kMaster, true));
    Run(100 * kMs);
    for (uint16_t port : kPorts) EXPECT_EQ(Reason(port), "waiting: wait_while 60 s left") << port;
    RunSeconds(18);
    for (uint16_t port : kPorts) EXPECT_EQ(Reason(port), "waiting: wait_while 42 s left") << port;
    RunSeconds(43);
    ASSERT_TRUE(AllDistributing(kPorts));
    for (uint16_t port : kPorts) EXPECT_EQ(Reason(port), "") << port;
}

TEST_F(DiagnosticsRoad, LinkDownIsTheReasonUntilTheLinkReturns)
{
    StartLacpAggregation();
    SetLink(4, false);
    Run(10 * kMs);
    EXPECT_EQ(Reason(4), "link down");
    EXPECT_EQ(Reason(3), "");
    EXPECT_EQ(Reason(5), "");
    EXPECT_EQ(Diagnostics(4).Counters.LinkChanges, 1u);

    SetLink(4, true);
    Run(100 * kMs);
    EXPECT_NE(Reason(4), "link down");
    EXPECT_EQ(Diagnostics(4).Counters.LinkChanges, 2u);
    RunUntil([&] { return Reason(4).empty(); }, 62 * kSecond, 500 * kMs);
    EXPECT_EQ(Reason(4), "");
}

TEST_F(DiagnosticsRoad, SilentPartnerExpiresThenDefaultsAndTheSilenceIsCounted)
{
    StartLacpAggregation();  // our ports ask for the short timeout
    const uint64_t last_heard = partner_->Link(kMaster).last_lacpdu_sent_at;
    partner_->SetSilent(true);

    ASSERT_NE(RunUntil([&] { return RxState(kMaster) == RX_EXPIRED; }, 5 * kSecond), 0u);
    std::string expired = Reason(kMaster);
    long silence = Number(expired, "partner expired: no LACPDU for ");
    long expected = static_cast<long>((ntsim::Now() - last_heard) / kSecond);
    EXPECT_NEAR(silence, expected, 1) << expired;
    EXPECT_EQ(expired.substr(expired.size() - 2), " s");

    ASSERT_NE(RunUntil([&] { return RxState(kMaster) == RX_DEFAULTED; }, 5 * kSecond), 0u);
    RunSeconds(84);
    std::string defaulted = Reason(kMaster);
    expected = static_cast<long>((ntsim::Now() - last_heard) / kSecond);
    EXPECT_NEAR(Number(defaulted, "partner defaulted: no LACPDU for "), expected, 1) << defaulted;
    EXPECT_GE(expected, 90);
    EXPECT_TRUE(Diagnostics(kMaster).PartnerDefaulted);

    partner_->SetSilent(false);
    RunUntil([&] { return AllDistributing(kPorts); }, 65 * kSecond, 500 * kMs);
    for (uint16_t port : kPorts) EXPECT_EQ(Reason(port), "") << port;
}

TEST_F(DiagnosticsRoad, OtherKeyOnOneLinkIsNamedUntilTheKeysAgree)
{
    StartStaticAggregation();
    partner_->SetLinkKey(5, 0x0055);
    SetPort(LacpRecord(kMaster, true));
    Run(100 * kMs);
    RunSeconds(61);
    EXPECT_EQ(Reason(3), "");
    EXPECT_EQ(Reason(4), "");
    PORT_DIAGNOSTICS d = Diagnostics(5);
    EXPECT_EQ(tarn::view::DistributionReason(d), "partner key differs");
    EXPECT_EQ(d.SelectionWait, SELECTION_WAIT_KEY_DIFFERS);
    EXPECT_EQ(CountInDebugText("SelectionLogic : port 0x5 waits, partner key differs\n"), 1u);
    EXPECT_EQ(d.Partner.Key, 0x0055);
    ASSERT_TRUE(d.HasAggregator) << "the aggregator it waits for is shown";
    EXPECT_EQ(d.AggregatorPartnerKey, partner_config_.key);

    partner_->SetLinkKey(5, partner_config_.key);
    RunUntil([&] { return Reason(5).empty(); }, 65 * kSecond, 500 * kMs);
    EXPECT_EQ(Reason(5), "");
}

TEST_F(DiagnosticsRoad, PartnerThatNeverComesIntoSyncIsNamed)
{
    partner_config_.never_sync = true;
    partner_ = std::make_unique<adaptersim::SimPartner>(partner_config_);
    RegisterPorts(kPorts);
    for (uint16_t port : kPorts) SetPort(LacpRecord(port, false));
    RunSeconds(61);
    for (uint16_t port : kPorts) {
        EXPECT_EQ(MuxState(port), MUX_ATTACHED) << port;
        EXPECT_EQ(Reason(port), "partner not in sync") << port;
    }
}

TEST_F(DiagnosticsRoad, RecordCarriesBothSidesTheAggregatorAndCountsThePartnerAgreesWith)
{
    StartLacpAggregation();
    RunSeconds(30);
    PORT_DIAGNOSTICS d = Diagnostics(4);
    EXPECT_EQ(d.Version, PORT_DIAGNOSTICS_VERSION);
    EXPECT_EQ(d.Size, PORT_DIAGNOSTICS_SIZE);
    EXPECT_EQ(d.Mode, LACP_MODE_LACP_AGGREGATE);
    EXPECT_TRUE(d.Configured && d.LacpEnabled && d.LinkUp && d.FullDuplex);
    EXPECT_EQ(d.AggregatorPort, PortRecord(4)->AggregatorPort);
    EXPECT_EQ(d.LinkSpeed, adaptersim::kDefaultLinkSpeed);
    EXPECT_EQ(d.Actor.PortNumber, 4);
    EXPECT_EQ(d.Actor.Key, kKey);
    EXPECT_EQ(std::memcmp(d.Actor.System, PortRecord(4)->ActorSystem, 6), 0);
    EXPECT_EQ(d.Actor.State, PortRecord(4)->ActorOperState);
    EXPECT_TRUE(d.Actor.State & STATE_DISTRIBUTING);
    EXPECT_EQ(std::memcmp(d.Partner.System, partner_config_.system.data(), 6), 0);
    EXPECT_EQ(d.Partner.SystemPriority, partner_config_.system_priority);
    EXPECT_EQ(d.Partner.Key, partner_config_.key);
    EXPECT_EQ(d.Partner.PortNumber, partner_->Link(4).partner_port);
    EXPECT_FALSE(d.PartnerDefaulted);
    EXPECT_EQ(d.RxState, RX_CURRENT);
    EXPECT_EQ(d.MuxState, MUX_DISTRIBUTING);
    EXPECT_EQ(d.Selected, static_cast<ULONG>(PortRecord(4)->Selected));
    EXPECT_EQ(d.Attached, 1);
    ASSERT_TRUE(d.HasAggregator);
    EXPECT_EQ(d.MemberCount, 3);
    std::vector<USHORT> members;
    for (USHORT m : d.MemberPorts) {
        if (m != 0) members.push_back(m);
    }
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<USHORT>{3, 4, 5}));
    EXPECT_EQ(d.AggregatorKey, PortRecord(kMaster)->pAggr->AggregatorKey);
    EXPECT_GT(d.TickIncrement, 0u);

    for (uint16_t port : kPorts) {
        PORT_DIAGNOSTICS p = Diagnostics(port);
        const adaptersim::PartnerLinkView &link = partner_->Link(port);
        EXPECT_EQ(p.Counters.LacpdusSent, link.lacpdus_received) << port;
        // The partner's last one may still be on the wire.
        EXPECT_LE(link.lacpdus_sent - p.Counters.LacpdusReceived, 1u) << port;
        EXPECT_LE(p.Counters.LacpdusReceived, link.lacpdus_sent) << port;
        EXPECT_EQ(p.Counters.MarkersSent, link.markers_received) << port;
        EXPECT_EQ(p.Counters.MarkerResponsesReceived, link.marker_responses_sent) << port;
        EXPECT_EQ(p.Counters.SlowDroppedMalformed, 0u) << port;
        EXPECT_EQ(p.Counters.SlowDroppedQueueFull, 0u) << port;
    }
}

TEST_F(DiagnosticsRoad, ShortBufferAndNoPortsAsForThePortTable)
{
    ntsim::DeviceRequestResult none =
        ntsim::DeviceIoControl(device_, IOCTL_READ_PORT_DIAGNOSTICS, {}, 0);
    EXPECT_EQ(none.status, STATUS_SUCCESS);
    EXPECT_EQ(none.information, 0u);

    RegisterPorts(kPorts);
    ntsim::DeviceRequestResult shorter =
        ntsim::DeviceIoControl(device_, IOCTL_READ_PORT_DIAGNOSTICS, {}, 3 * PORT_DIAGNOSTICS_SIZE - 1);
    EXPECT_EQ(shorter.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shorter.information, 0u);
    EXPECT_TRUE(shorter.output.empty());

    // Input is not read; the exact size gives every port in order.
    ntsim::DeviceRequestResult exact = ntsim::DeviceIoControl(
        device_, IOCTL_READ_PORT_DIAGNOSTICS, std::vector<uint8_t>(5, 0xAB), 3 * PORT_DIAGNOSTICS_SIZE);
    ASSERT_EQ(exact.status, STATUS_SUCCESS);
    ASSERT_EQ(exact.information, 3u * PORT_DIAGNOSTICS_SIZE);
    for (size_t i = 0; i < 3; i++) {
        PORT_DIAGNOSTICS d;
        std::memcpy(&d, exact.output.data() + i * PORT_DIAGNOSTICS_SIZE, sizeof d);
        EXPECT_EQ(d.PortNumber, kPorts[i]);
        EXPECT_FALSE(d.Configured);
        EXPECT_FALSE(d.HasAggregator);
    }
}

}  // namespace
}  // namespace e2elacp
