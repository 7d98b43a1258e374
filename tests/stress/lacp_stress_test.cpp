// SPDX-License-Identifier: Apache-2.0
// An LACP group on the real clock: a static aggregation of three ports is
// converted to LACP through the control device and runs against the
// simulated partner while several threads send through it, links flap,
// extra LACPDUs, marker PDUs and marker responses arrive on the ports, and
// the control device updates the ports and converts the group back and
// forth.
#include <chrono>
#include <cstdio>
#include <thread>

#include "aggregator_ownership.h"
#include "stress_fixture.h"
#include "tarn_exports.h"

namespace stress {
namespace {

using namespace std::chrono_literals;

const std::vector<uint16_t> kGroup = {1, 2, 3};
constexpr uint16_t kMaster = 1;

class LacpStressTest : public StressTest {
protected:
    LacpStressTest() { time_scale_ = 30; }

    void StartGroup()
    {
        for (uint16_t port : kGroup) AddPort(port);
        adaptersim::PartnerConfig config;
        config.short_timeout = true;
        StartPartner(kGroup, config);
        WriteConfig({StaticMaster(1), StaticMember(2, 1), StaticMember(3, 1)});
        for (uint16_t port : kGroup) ASSERT_EQ(Register(port), STATUS_SUCCESS) << port;
        SetPort(LacpAggregatable(kMaster));
        for (uint16_t port : kGroup) ASSERT_EQ(Port(port).record.LacpMode, LACP_MODE_LACP_AGGREGATE) << port;
    }

    // What arrives on a port besides the partner's own frames.
    std::function<void()> InjectorThread(unsigned seed, unsigned frames)
    {
        return [this, seed, frames] {
            std::mt19937 rng(seed);
            const adaptersim::MacAddress partner_system{0x02, 0x50, 0x52, 0x54, 0x4E, 0x00};
            const adaptersim::MacAddress our_system = adaptersim::AddressForPort(kGroup.front());
            for (unsigned i = 0; i < frames; ++i) {
                uint16_t port = kGroup[rng() % kGroup.size()];
                std::vector<uint8_t> frame;
                switch (rng() % 8) {
                case 0: {
                    // The partner's identity with a state of its own.
                    adaptersim::Lacpdu pdu;
                    pdu.actor = {0x8000, partner_system, 0x0021, 0x0080, partner_port_.at(port),
                                 static_cast<uint8_t>(rng() & 0x3F)};
                    pdu.partner = {0x8000, our_system, 0x0033, port, port, static_cast<uint8_t>(rng() & 0x3F)};
                    frame = adaptersim::EncodeLacpdu(partner_system, pdu);
                    break;
                }
                case 1:
                case 2: {
                    adaptersim::MarkerPdu marker;
                    marker.requester_port = partner_port_.at(port);
                    marker.requester_system = partner_system;
                    marker.transaction_id = static_cast<uint32_t>(rng());
                    frame = adaptersim::EncodeMarker(partner_system, marker);
                    break;
                }
                case 3:
                case 4:
                case 5: {
                    // A response that may complete the port's outstanding marker.
                    adaptersim::MarkerPdu response;
                    response.response = true;
                    response.requester_port = port;
                    response.requester_system = our_system;
                    response.transaction_id = (rng() % 4 == 0) ? 0xFFFF : static_cast<uint32_t>(rng() % 16);
                    frame = adaptersim::EncodeMarker(partner_system, response);
                    break;
                }
                default:
                    frame = RuntSlowFrame();
                    break;
                }
                WithPort(port, [&] { Port(port).Receive(std::move(frame)); });
                std::this_thread::sleep_for(200us);
            }
        };
    }

    // Updates of the ports and conversions of the whole group.
    std::function<void()> ControlThread(unsigned seed, unsigned steps, std::atomic<bool> *converged)
    {
        return [this, seed, steps, converged] {
            std::mt19937 rng(seed);
            for (unsigned i = 0; i < steps; ++i) {
                switch (rng() % 10) {
                case 0:
                    if (i > steps / 2) {
                        // 3 -> 1 and back: the group stops and starts LACP.
                        SetPort(StaticMaster(kMaster));
                        SetPort(LacpAggregatable(kMaster));
                    }
                    break;
                case 1: {
                    // A new key, then the old one again.
                    uint16_t port = kGroup[rng() % kGroup.size()];
                    SetPort(LacpInAggregation(port, kMaster, 0x0044));
                    SetPort(LacpInAggregation(port, kMaster));
                    break;
                }
                case 2:
                case 3:
                    SetPort(LacpInAggregation(kGroup[rng() % kGroup.size()], kMaster));
                    break;
                default:
                    if (AllDistributing(kGroup)) *converged = true;
                    break;
                }
                std::this_thread::sleep_for(2ms);
            }
        };
    }
};

TEST_F(LacpStressTest, GroupWithPartnerUnderTrafficFlapsAndSlowFrames)
{
    StartGroup();
    // The group gets the chance to distribute before the storm.
    std::atomic<bool> converged{AwaitDistributing(kGroup, 1000)};
    AllAtOnce({
        SenderThread(kMaster, 41, 1500, 800, 16),
        SenderThread(kMaster, 42, 1500, 800, 16),
        SenderThread(kMaster, 43, 1500, 800, 8),
        InjectorThread(51, 1500),
        ControlThread(61, 300, &converged),
        [&] {
            std::this_thread::sleep_for(100ms);
            FlapperThread(kGroup, 71, 60, 20000)();
        },
    });

    CheckMembership(false);
    CheckPortTable();
    bool distributing_at_end = AwaitDistributing(kGroup, 400);
    CheckMembership(false);

    uint64_t lacpdus = 0, markers = 0, responses = 0, data = 0;
    for (const adaptersim::PartnerLinkView &link : partner_->Links()) {
        lacpdus += link.lacpdus_received;
        markers += link.markers_received;
        responses += link.marker_responses_sent;
        data += link.data_frames_received;
    }
    std::printf("[ stress   ] converged during the run: %s, at the end: %s; the partner got %llu LACPDUs, "
                "%llu markers (answered %llu) and %llu data frames\n",
                converged.load() ? "yes" : "no", distributing_at_end ? "yes" : "no",
                static_cast<unsigned long long>(lacpdus), static_cast<unsigned long long>(markers),
                static_cast<unsigned long long>(responses), static_cast<unsigned long long>(data));
    RecordProperty("converged", converged.load() ? "yes" : "no");
    CheckDelivery();
    FinishAndUnload();
}

// One port of the group after another leaves it (mode 0, static, LACP on
// its own, an aggregation of its own) and joins it again, while the master
// carries traffic and links flap: every aggregator keeps its owner, the
// others go on, and at the end the whole group distributes again.
TEST_F(LacpStressTest, GroupPortsLeaveAndJoinAgainUnderTraffic)
{
    StartGroup();
    AwaitDistributing(kGroup, 1000);
    AllAtOnce({
        SenderThread(kMaster, 81, 1500, 800, 16),
        SenderThread(kMaster, 82, 1500, 800, 16),
        [&] {
            std::mt19937 rng(83);
            for (int i = 0; i < 120; ++i) {
                uint16_t port = kGroup[1 + rng() % 2];
                switch (rng() % 4) {
                case 0: SetPort(Unconfigured(port)); break;
                case 1: SetPort(StaticMaster(port)); break;
                case 2: {
                    PORT_CONFIG individual = LacpAggregatable(port);
                    individual.aggregationEnabled = 0;
                    SetPort(individual);
                    break;
                }
                default: SetPort(LacpAggregatable(port)); break;  // an aggregation of its own
                }
                std::this_thread::sleep_for(1ms);
                SetPort(LacpInAggregation(port, kMaster));
                std::this_thread::sleep_for(2ms);
            }
        },
        [&] {
            std::this_thread::sleep_for(50ms);
            FlapperThread(kGroup, 84, 30, 20000)();
        },
    });

    ntsim::WaitIdle();
    CheckMembership(true);
    CheckPortTable();
    // Only the ports' own timers run now; none of them changes who owns what.
    for (const std::string &problem : testkit::AggregatorOwnershipProblems()) ADD_FAILURE() << problem;
    for (uint16_t port : kGroup) EXPECT_EQ(Port(port).record.LacpMode, LACP_MODE_LACP_AGGREGATE) << port;
    EXPECT_TRUE(AwaitDistributing(kGroup, 2000)) << "the group did not come together again";
    CheckMembership(true);
    CheckDelivery();
    FinishAndUnload();
}

}  // namespace
}  // namespace stress
