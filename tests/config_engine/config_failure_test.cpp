// SPDX-License-Identifier: Apache-2.0
// Allocation failures inside LacpConfig: each is reported with its message
// and leaves the port as it was (or, for the rebalancing timer, creates the
// aggregation without it).
#include "engine_fixture.h"
#include "tarn_internal.h"

namespace enginetest {
namespace {

struct ConfigFailureCase {
    const char *name;
    bool member;                 // join port 1's aggregation instead of creating one
    uint64_t failing_allocation; // counted from the LacpConfig call
    const char *message;
    bool configured;
};
void PrintTo(const ConfigFailureCase &c, std::ostream *os) { *os << c.name; }

class ConfigFailureTest : public EngineTest,
                          public ::testing::WithParamInterface<ConfigFailureCase> {};

TEST_P(ConfigFailureTest, IsReportedAndLeavesNothingBehind)
{
    const ConfigFailureCase &c = GetParam();
    Registered(1);
    adaptersim::SimAdapter &adapter = Registered(2);
    if (c.member) MakeStatic(1, {});
    uint64_t outstanding = ntsim::Stats().outstanding;
    uint64_t queued = ntsim::Stats().timers_queued;
    net_.ClearCalls();
    ntsim::ClearDebug();
    ntsim::FailNthAllocation(c.failing_allocation);

    EXPECT_EQ(Apply(c.member ? StaticMember(2, 1) : StaticMaster(2)), 0);

    ntsim::ClearFaultInjection();
    EXPECT_TRUE(ntsim::DebugContains(c.message)) << ntsim::DebugText();
    EXPECT_EQ(LACPPortp[2] != nullptr, c.configured);
    EXPECT_EQ(adapter.record.LacpMode, c.configured ? 1 : 0);
    if (!c.configured) {
        EXPECT_EQ(ntsim::Stats().outstanding, outstanding);
        EXPECT_TRUE(net_.Calls().empty());
        EXPECT_EQ(adapter.record.pAggregatorAdapter, adapter.get());
    } else {
        // Created without its rebalancing timer.
        EXPECT_EQ(AggrOf(2)->hReshuffleTimer, nullptr);
        EXPECT_EQ(ntsim::Stats().timers_queued, queued);
        EXPECT_EQ(AggregatorTable().size(), 1u);
    }
    ExpectCleanAfterUnregisteringAll();
}

constexpr const char *kPortFailed = "LacpConfig: Memory allocation of lacpPort failed\n";
constexpr const char *kAggrFailed = "LacpConfig: Memory allocation of lacpAggr failed\n";
constexpr const char *kNoReshuffle = "LacpConfig : Not able to start AggrReshuffle";

// Allocation order of a new master: port record, its lock, aggregator
// record, its lock, the three blocks of the rebalancing timer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFailureTest,
    ::testing::Values(ConfigFailureCase{"MasterPortRecord", false, 1, kPortFailed, false},
                      ConfigFailureCase{"MasterPortLock", false, 2, kPortFailed, false},
                      ConfigFailureCase{"MasterAggregator", false, 3, kAggrFailed, false},
                      ConfigFailureCase{"MasterAggrLock", false, 4, kAggrFailed, false},
                      ConfigFailureCase{"ReshuffleTimer", false, 5, kNoReshuffle, true},
                      ConfigFailureCase{"ReshuffleDpc", false, 6, kNoReshuffle, true},
                      ConfigFailureCase{"ReshuffleContext", false, 7, kNoReshuffle, true},
                      ConfigFailureCase{"MemberPortRecord", true, 1, kPortFailed, false},
                      ConfigFailureCase{"MemberPortLock", true, 2, kPortFailed, false}),
    [](const ::testing::TestParamInfo<ConfigFailureCase> &info) { return info.param.name; });

TEST_F(EngineTest, EveryAllocationFailureOnTheWayToAConfiguredMasterIsSurvived)
{
    // The n-th allocation from registration to a configured master fails,
    // for every n until registering needs no more allocations than that;
    // each time the port is then unregistered and nothing may be left.
    WriteConfig({StaticMaster(1)});
    adaptersim::SimAdapter &first = Registered(9);  // GlobalLock exists from here on
    first.Unregister();
    adaptersim::SimAdapter &adapter = Add(1);
    std::string reported;
    bool completed = false;
    for (uint64_t n = 1; n < 64 && !completed; n++) {
        uint64_t injected = ntsim::InjectedFailures();
        ntsim::ClearDebug();
        ntsim::FailNthAllocation(n);
        adapter.Register();
        ntsim::ClearFaultInjection();
        if (ntsim::InjectedFailures() == injected) {
            completed = true;
            EXPECT_NE(LACPPortp[1], nullptr);
        }
        reported += ntsim::DebugText();
        if (AdapterArray[1] == adapter.get()) adapter.Unregister();
        EXPECT_EQ(ntsim::Stats().outstanding, 1u) << "allocation " << n << "\n"
                                                 << ntsim::UnloadReport();
        EXPECT_EQ(ntsim::Stats().timers_queued, 0u) << "allocation " << n;
    }
    ASSERT_TRUE(completed);
    for (const char *message :
         {"LacpRegister : Allocation of receive queue failed, port 0x1 not registered\n",
          kPortFailed, kAggrFailed, kNoReshuffle}) {
        EXPECT_NE(reported.find(message), std::string::npos) << message << "\n" << reported;
    }
    ExpectCleanAfterUnregisteringAll();
}

}  // namespace
}  // namespace enginetest
