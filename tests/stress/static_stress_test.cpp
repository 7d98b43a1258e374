// SPDX-License-Identifier: Apache-2.0
// Two static aggregations on the real clock: several threads send through
// the masters and change their settings while another flaps every link and
// the control device moves members in and out of the aggregations and
// between them, and dissolves and rebuilds one of them.
#include <chrono>
#include <cstring>
#include <thread>

#include "stress_fixture.h"
#include "tarn_exports.h"

namespace stress {
namespace {

constexpr uint16_t kMasterA = 1;
constexpr uint16_t kMasterB = 6;
const std::vector<uint16_t> kStaticPorts = {1, 2, 3, 4, 6, 7};
const std::vector<uint16_t> kMovable = {3, 4};

class StaticStressTest : public StressTest {
protected:
    // 1 with members 2, 3, 4 and 6 with member 7, from the file.
    void StartAggregations()
    {
        for (uint16_t port : kStaticPorts) AddPort(port);
        WriteConfig({StaticMaster(1), StaticMember(2, 1), StaticMember(3, 1), StaticMember(4, 1),
                     StaticMaster(6), StaticMember(7, 6)});
        for (uint16_t port : kStaticPorts) ASSERT_EQ(Register(port), STATUS_SUCCESS) << port;
        for (uint16_t port : kMovable) home_[port] = kMasterA;
        ASSERT_EQ(MembersOf(kMasterA), (std::set<USHORT>{1, 2, 3, 4}));
        ASSERT_EQ(MembersOf(kMasterB), (std::set<USHORT>{6, 7}));
    }

    // One change of a movable member through the control device: it leaves,
    // joins one of the masters or moves to the other.
    void MembershipStep(std::mt19937 &rng)
    {
        uint16_t member = kMovable[rng() % kMovable.size()];
        uint16_t &home = home_[member];
        if (home == 0) {
            home = (rng() & 1) ? kMasterA : kMasterB;
            SetPort(StaticMember(member, home));
        } else if (rng() % 3 == 0) {
            home = 0;
            SetPort(Unconfigured(member));
        } else {
            home = home == kMasterA ? kMasterB : kMasterA;
            SetPort(StaticMember(member, home));
        }
    }

    // Master B's aggregation dissolves (its members return to mode 0) and is
    // built again, while a sender keeps sending through B.
    void RebuildMasterB()
    {
        SetPort(Unconfigured(kMasterB));
        for (auto &[member, home] : home_) {
            if (home == kMasterB) home = 0;
        }
        SetPort(StaticMaster(kMasterB));
        SetPort(StaticMember(7, kMasterB));
    }

    // What the operating system does on a master besides sending: it asks
    // for the number of links and changes settings the members repeat.
    std::function<void()> SettingsThread(unsigned seed, unsigned steps)
    {
        return [this, seed, steps] {
            std::mt19937 rng(seed);
            for (unsigned i = 0; i < steps; ++i) {
                uint16_t master = (rng() & 1) ? kMasterA : kMasterB;
                WithPort(master, [&] {
                    PADAPTER adapter = Port(master).get();
                    EXPECT_LE(GetNumberOfLinks(adapter), MAX_AGGR_PORTS);
                    ADDRESS_LIST list{};
                    const UCHAR group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, static_cast<UCHAR>(rng() % 4)};
                    std::memcpy(list.Address, group, sizeof group);
                    switch (rng() % 3) {
                    case 0: LacpMulticastAdd(adapter, &list, 1, 0); break;
                    case 1: LacpMulticastDelete(adapter, &list); break;
                    default: LacpSetRxFilter(adapter, adaptersim::kDefaultRxFilter); break;
                    }
                });
            }
        };
    }

    std::set<USHORT> Expected(uint16_t master, std::set<USHORT> fixed) const
    {
        for (const auto &[member, home] : home_) {
            if (home == master) fixed.insert(member);
        }
        return fixed;
    }

    std::map<uint16_t, uint16_t> home_;  // movable member -> its master, 0 none
};

TEST_F(StaticStressTest, TrafficWhileLinksFlapAndMembersMove)
{
    StartAggregations();
    AllAtOnce({
        SenderThread(kMasterA, 11, 2500),
        SenderThread(kMasterA, 12, 2500),
        SenderThread(kMasterA, 13, 2500),
        SenderThread(kMasterB, 14, 2500),
        FlapperThread(kStaticPorts, 21, 4000),
        SettingsThread(22, 3000),
        [&] {
            std::mt19937 rng(31);
            for (int i = 0; i < 600; ++i) {
                MembershipStep(rng);
                if (i % 40 == 39) RebuildMasterB();
                // Only this thread frees aggregator records, so the lists
                // can be looked at between its requests.
                if (i % 5 == 0) CheckMembership(true);
                if (i % 25 == 0) CheckPortTable();
            }
        },
    });

    ntsim::WaitIdle();
    std::map<USHORT, std::set<USHORT>> members = CheckMembership(true);
    EXPECT_EQ(members[kMasterA], Expected(kMasterA, {1, 2}));
    EXPECT_EQ(members[kMasterB], Expected(kMasterB, {6, 7}));
    CheckPortTable();
    ExpectEverythingAccepted(kMasterA);
    ExpectEverythingAccepted(kMasterB);
    CheckDelivery();
    FinishAndUnload();
}

}  // namespace
}  // namespace stress
