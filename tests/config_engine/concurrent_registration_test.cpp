// SPDX-License-Identifier: Apache-2.0
// Registration and unregistration of the ports of one static aggregation
// running at the same time on the real clock: the deferred list is never
// changed by two at once, and no member is left waiting for a master that
// is already configured.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "lacpdu_rate.h"
#include "all_at_once.h"
#include "engine_fixture.h"
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "zan.h"

namespace enginetest {
namespace {

class ConcurrentRegistrationTest : public ::testing::Test {
protected:
    ConcurrentRegistrationTest()
    {
        // Port 5 belongs to an aggregation whose master (6) never comes.
        root_.WriteConfig({StaticMaster(1), StaticMember(2, 1), StaticMember(3, 1), StaticMember(4, 1),
                           StaticMember(5, 6), StaticMaster(6)});
    }
    void SetUp() override
    {
        ntsim::BootOptions options;
        options.clock = ntsim::ClockMode::Real;
        options.processors = 4;
        options.system_root = root_.string();
        ntsim::Boot(options);
        testkit::WatchLacpduRate();
        ZANStartHooks();
    }
    void TearDown() override
    {
        ZANStopHooks();
        ntsim::Shutdown();
    }

    static void AllAtOnce(const std::vector<std::function<void()>> &actions) { testkit::AllAtOnce(actions); }

    testkit::TempSystemRoot root_{"engine-real"};
    adaptersim::SimNetwork net_;
};

std::vector<USHORT> SortedDeferredPorts()
{
    std::vector<USHORT> out;
    for (PPORT_CONFIG record : DeferPortInfoList) {
        if (record != nullptr) out.push_back(record->portnumber);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(ConcurrentRegistrationTest, PortsOfOneAggregationRegisteringTogetherAllJoin)
{
    std::vector<adaptersim::SimAdapter *> adapters;
    for (uint16_t port = 1; port <= 4; port++) adapters.push_back(&net_.AddAdapter(port));

    for (int round = 0; round < 200; round++) {
        std::vector<std::function<void()>> registrations;
        for (auto *adapter : adapters) registrations.push_back([adapter] { adapter->Register(); });
        AllAtOnce(registrations);

        ASSERT_TRUE(SortedDeferredPorts().empty()) << "round " << round;
        ASSERT_NE(LACPPortp[1], nullptr) << "round " << round;
        ASSERT_EQ(LACPPortp[1]->pAggr->MemberCount, 4) << "round " << round;

        // Members first, then the master: nothing goes to the list.
        for (int i = 3; i >= 0; i--) adapters[i]->Unregister();
        ASSERT_EQ(ntsim::Stats().outstanding, 1u) << "round " << round;
    }
}

TEST_F(ConcurrentRegistrationTest, MasterLeavingWhileAnotherPortDefersKeepsEveryRecord)
{
    // The leaving master puts its members into the list while another
    // port's registration puts its own record there.
    std::vector<adaptersim::SimAdapter *> adapters;
    for (uint16_t port = 1; port <= 6; port++) adapters.push_back(&net_.AddAdapter(port));
    adaptersim::SimAdapter &master = *adapters[0];
    adaptersim::SimAdapter &stranger = *adapters[4];
    adaptersim::SimAdapter &strangers_master = *adapters[5];

    for (int round = 0; round < 200; round++) {
        for (int i = 0; i < 4; i++) adapters[i]->Register();
        ASSERT_EQ(LACPPortp[1]->pAggr->MemberCount, 4);

        AllAtOnce({[&] { master.Unregister(); }, [&] { stranger.Register(); }});

        ASSERT_EQ(SortedDeferredPorts(), (std::vector<USHORT>{2, 3, 4, 5})) << "round " << round;
        for (uint16_t port = 1; port <= 5; port++) ASSERT_EQ(LACPPortp[port], nullptr);

        master.Register();
        strangers_master.Register();
        ASSERT_TRUE(SortedDeferredPorts().empty()) << "round " << round;
        ASSERT_EQ(LACPPortp[1]->pAggr->MemberCount, 4) << "round " << round;
        ASSERT_EQ(LACPPortp[6]->pAggr->MemberCount, 2) << "round " << round;
        for (int i : {4, 5, 3, 2, 1, 0}) adapters[i]->Unregister();
        ASSERT_EQ(ntsim::Stats().outstanding, 1u) << "round " << round;
    }
}

}  // namespace
}  // namespace enginetest
