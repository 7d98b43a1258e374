// SPDX-License-Identifier: Apache-2.0
// The rebalancing run and the marker time-out use a port record or an
// aggregator after letting go of the lock they found it under.  A record or
// aggregator is freed only after the data path's grace period
// (ZANWaitDataPath), so each run must count as a pass of the data path
// until it is done with them.  A second processor holds the lock the run
// waits for next, stopping it inside that window; the grace period must not
// end until the run has left it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "marker_fixture.h"
#include "tarn_exports.h"

namespace datapathtest {
namespace {

using namespace std::chrono_literals;

constexpr USHORT Held(uint16_t port) { return static_cast<USHORT>(MAC_CLASS_HELD + port); }

// How long a grace period that is not held off gets to end.  A slow machine
// can only make a fault pass unseen, never a sound driver fail.
constexpr auto kGraceEnds = 200ms;

class ReaderWindowTest : public DatapathTest {
protected:
    // Another processor takes `lock` and keeps it until Let go.
    void HoldElsewhere(ZAN_LOCK lock)
    {
        holder_ = std::thread([this, lock] {
            KIRQL irql = ZANAcquireLock(lock, 0, 0);
            held_.store(true);
            while (!let_go_.load()) std::this_thread::sleep_for(1ms);
            ZANReleaseLock(lock, 0, irql);
        });
        while (!held_.load()) std::this_thread::sleep_for(1ms);
    }
    void LetGo()
    {
        let_go_.store(true);
        holder_.join();
    }

    // Time moves on a third processor, which runs the handler that expires.
    void AdvanceElsewhere(uint64_t ms)
    {
        advancer_ = std::thread([ms] { ntsim::AdvanceMs(ms); });
    }

    // The grace period a free waits for, begun on a fourth processor once the
    // handler is inside its window; true when it ended within kGraceEnds.
    bool GraceEndsWhileTheRunWaits()
    {
        grace_ = std::thread([this] {
            ZANWaitDataPath();
            grace_over_.store(true);
        });
        auto until = std::chrono::steady_clock::now() + kGraceEnds;
        while (!grace_over_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return grace_over_.load();
    }

    void Finish()
    {
        LetGo();
        advancer_.join();
        grace_.join();
        EXPECT_TRUE(grace_over_.load()) << "the grace period ends once the run is done";
    }

    template <typename T>
    static T Load(const T *field)
    {
        return __atomic_load_n(field, __ATOMIC_ACQUIRE);
    }

    static void AwaitTrue(const std::function<bool()> &condition)
    {
        while (!condition()) std::this_thread::sleep_for(1ms);
    }

    std::thread holder_, advancer_, grace_;
    std::atomic<bool> held_{false}, let_go_{false}, grace_over_{false};
};

TEST_F(ReaderWindowTest, RebalancingHoldsTheBusiestPortsRecordUntilItHasSentTheMarker)
{
    // Port 2 carries far more than port 1: class 11 is moved off it behind a
    // marker, which the run sends under port 2's PortLock after letting go of
    // AggrLock.
    Build(1, {{.port = 1, .counter = 100}, {.port = 2, .counter = 400}});
    for (int c = 0; c < MAC_CLASSES; ++c) aggr_->MacClassLoadBase[c] = aggr_->MacClassLoad[0][c] = 1000;
    aggr_->MacClassMap[10] = 2;
    aggr_->MacClassLoad[0][10] = 1250;
    aggr_->MacClassMap[11] = 2;
    aggr_->MacClassLoad[0][11] = 1140;
    MakeLacp(1);
    MakeLacp(2);
    ArmReshuffle();

    HoldElsewhere(PortRecord(2)->PortLock);
    AdvanceElsewhere(15000);
    // The class is held once AggrLock is let go; the run then waits for
    // PortLock with the record in hand.
    AwaitTrue([&] { return Load(&aggr_->MacClassMap[11]) == Held(2); });
    EXPECT_FALSE(GraceEndsWhileTheRunWaits()) << "port 2's record could be freed under the rebalancing run";
    Finish();
    EXPECT_EQ(SentFrames(2).size(), 1u) << "the marker";
}

TEST_F(ReaderWindowTest, MarkerTimeOutHoldsTheAggregatorUntilItHasReleasedTheClass)
{
    // A marker for class 11 on port 3 that is never answered: the time-out
    // takes the aggregator from the record under PortLock and releases the
    // class under AggrLock.
    Build(1, {{.port = 1}, {.port = 3}});
    MakeLacp(1);
    MakeLacp(3);
    aggr_->MacClassMap[11] = Held(3);
    PlacpPort port = PortRecord(3);
    ASSERT_EQ(SendMarkerLocked(3, 11), 0);

    HoldElsewhere(aggr_->AggrLock);
    AdvanceElsewhere(1000);
    // The timer's slot is cleared under PortLock; the handler then waits for
    // AggrLock with the aggregator in hand.
    AwaitTrue([&] { return Load(&port->hMarkerTimer) == nullptr; });
    EXPECT_FALSE(GraceEndsWhileTheRunWaits()) << "the aggregator could be freed under the marker time-out";
    Finish();
    EXPECT_EQ(aggr_->MacClassMap[11], MAC_CLASS_UNASSIGNED) << "the class is released";
}

}  // namespace
}  // namespace datapathtest
