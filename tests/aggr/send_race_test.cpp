// SPDX-License-Identifier: Apache-2.0
// Class assignment racing with a map hold.  The send path reads the map
// without a lock and takes AggrLock only to assign a class; an entry held
// meanwhile (a reconfiguration holds the whole map under AggrLock) must not
// be overwritten with a port.  Runs on the real clock with two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "aggr_fixture.h"
#include "tarn_exports.h"
#include "zan.h"

namespace aggrtest {
namespace {

class RealClockAggregationTest : public AggregationTest {
protected:
    RealClockAggregationTest() { boot_.clock = ntsim::ClockMode::Real; }
};

TEST_F(RealClockAggregationTest, AssignmentNeverOverwritesAHeldEntry)
{
    constexpr uint8_t kClass = 0x33;
    constexpr int kToggles = 200000;
    Build(1, {{.port = 1}, {.port = 2}});
    USHORT *entry = &aggr_->MacClassMap[kClass];

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sends{0};
    std::thread sender([&] {
        adaptersim::PacketArray packets = adaptersim::PacketArray::WithClasses({kClass});
        PADAPTER master = Adapter(1).get();
        while (!stop.load(std::memory_order_relaxed)) {
            ULONG status = kStatusUntouched;
            AggrSendPackets(master, packets.get(), 0, &status);
            if ((sends.fetch_add(1, std::memory_order_relaxed) & 1023) == 0) ntsim::ClearDebug();
        }
    });

    // Alternately hold the class and release it; each time the entry must
    // still read held when the holder comes back.
    int overwritten = 0;
    for (int i = 0; i < kToggles; ++i) {
        KIRQL irql = ZANAcquireLock(aggr_->AggrLock, 0, 0);
        USHORT now = __atomic_load_n(entry, __ATOMIC_RELAXED);
        bool hold = i % 2 == 0;
        if (!hold && now != MAC_CLASS_HELD) ++overwritten;
        __atomic_store_n(entry, static_cast<USHORT>(hold ? MAC_CLASS_HELD : MAC_CLASS_UNASSIGNED),
                         __ATOMIC_RELAXED);
        ZANReleaseLock(aggr_->AggrLock, 0, irql);
    }
    stop = true;
    sender.join();

    EXPECT_GT(sends.load(), 0u);
    EXPECT_EQ(overwritten, 0);
}

}  // namespace
}  // namespace aggrtest
