// SPDX-License-Identifier: Apache-2.0
// Ports unregistering and registering again (with tarnconfig.dat in the
// system root) while the rest of the system runs: senders, link flaps and
// the control device on the static aggregations, and the LACP group with
// its partner.  The adapter driver never acts for a port while that port
// (un)registers; everything else goes on.
#include <chrono>
#include <cstdio>
#include <thread>

#include "stress_fixture.h"
#include "tarn_exports.h"

namespace stress {
namespace {

using namespace std::chrono_literals;

const std::vector<uint16_t> kStaticPorts = {1, 2, 3, 4, 6, 7};

class RegistrationStressTest : public StressTest {
protected:
    // Unregisters and registers again ports drawn from `ports`, now and then
    // two at once (a member with its master, say).
    std::function<void()> RegistrationThread(std::vector<uint16_t> ports, unsigned seed, unsigned cycles,
                                             std::chrono::microseconds pause)
    {
        return [this, ports, seed, cycles, pause] {
            std::mt19937 rng(seed);
            for (unsigned i = 0; i < cycles; ++i) {
                uint16_t first = ports[rng() % ports.size()];
                uint16_t second = ports[rng() % ports.size()];
                bool both = rng() % 4 == 0 && second != first;
                Unregister(first);
                if (both) Unregister(second);
                std::this_thread::sleep_for(pause);
                // Either order: a member may come back before its master.
                if (both && (rng() & 1)) std::swap(first, second);
                EXPECT_EQ(Register(first), STATUS_SUCCESS) << "port " << first;
                if (both) {
                    EXPECT_EQ(Register(second), STATUS_SUCCESS) << "port " << second;
                }
                std::this_thread::sleep_for(pause);
            }
        };
    }
};

TEST_F(RegistrationStressTest, StaticPortsComeAndGoUnderTraffic)
{
    for (uint16_t port : kStaticPorts) AddPort(port);
    WriteConfig({StaticMaster(1), StaticMember(2, 1), StaticMember(3, 1), StaticMember(4, 1), StaticMaster(6),
                 StaticMember(7, 6)});
    for (uint16_t port : kStaticPorts) ASSERT_EQ(Register(port), STATUS_SUCCESS) << port;

    AllAtOnce({
        SenderThread(1, 81, 2000),
        SenderThread(1, 82, 2000),
        SenderThread(6, 83, 2000),
        FlapperThread(kStaticPorts, 84, 3000),
        RegistrationThread(kStaticPorts, 85, 300, 50us),
        [&] {
            // Members move while they and their masters come and go.
            std::mt19937 rng(86);
            for (int i = 0; i < 400; ++i) {
                uint16_t member = (rng() & 1) ? 3 : 4;
                switch (rng() % 3) {
                case 0: SetPort(Unconfigured(member)); break;
                case 1: SetPort(StaticMember(member, 1)); break;
                default: SetPort(StaticMember(member, 6)); break;
                }
                if (i % 20 == 0) ReadAllPorts();
            }
        },
    });

    ntsim::WaitIdle();
    CheckMembership(true);
    CheckPortTable();
    EXPECT_TRUE(MembersOf(1).count(1) && MembersOf(6).count(6)) << "each master in its own aggregation";
    ExpectEverythingAccepted(1);
    ExpectEverythingAccepted(6);
    CheckDelivery();
    FinishAndUnload();
}

TEST_F(RegistrationStressTest, LacpGroupPortsComeAndGo)
{
    time_scale_ = 30;
    const std::vector<uint16_t> group = {1, 2, 3};
    for (uint16_t port : group) AddPort(port);
    adaptersim::PartnerConfig config;
    config.short_timeout = true;
    StartPartner(group, config);
    WriteConfig({StaticMaster(1), StaticMember(2, 1), StaticMember(3, 1)});
    for (uint16_t port : group) ASSERT_EQ(Register(port), STATUS_SUCCESS) << port;
    SetPort(LacpAggregatable(1));
    // As the applet saves it afterwards: every port of the group in mode 3,
    // naming the group's aggregation.
    WriteConfig({LacpInAggregation(1, 1), LacpInAggregation(2, 1), LacpInAggregation(3, 1)});
    bool converged = AwaitDistributing(group, 1000);

    AllAtOnce({
        SenderThread(1, 91, 1500, 500, 16),
        SenderThread(1, 92, 1500, 500, 16),
        FlapperThread(group, 93, 100, 10000),
        // The master stays: the senders go through it.
        RegistrationThread({2, 3}, 94, 40, 10ms),
        [&] {
            std::mt19937 rng(95);
            for (int i = 0; i < 200; ++i) {
                uint16_t port = group[rng() % group.size()];
                if (rng() % 3 == 0) {
                    SetPort(LacpAggregatable(port));
                } else {
                    ReadAllPorts();
                }
                WithPort(port, [&] {
                    adaptersim::MarkerPdu marker;
                    marker.requester_port = port;
                    marker.requester_system = adaptersim::AddressForPort(1);
                    marker.transaction_id = static_cast<uint32_t>(rng() % 16);
                    marker.response = (rng() & 1) != 0;
                    Port(port).Receive(adaptersim::EncodeMarker(adaptersim::AddressForPort(port), marker));
                });
                std::this_thread::sleep_for(2ms);
            }
        },
    });

    ntsim::WaitIdle();
    CheckMembership(false);
    CheckPortTable();
    std::printf("[ stress   ] the group distributed before the ports began to come and go: %s\n",
                converged ? "yes" : "no");
    CheckDelivery();
    FinishAndUnload();
}

}  // namespace
}  // namespace stress
