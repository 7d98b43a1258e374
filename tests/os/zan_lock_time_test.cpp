// SPDX-License-Identifier: Apache-2.0
// Spin locks and the tick count of the ZAN layer.
#include <atomic>
#include <chrono>
#include <thread>

#include "testkit.h"
#include "zan.h"

namespace {

using ZanLockTest = testkit::VirtualKernelTest;
using ZanTimeTest = testkit::VirtualKernelTest;

TEST_F(ZanLockTest, LockLivesInABlockOfItsOwnAndRaisesToDispatchLevel)
{
    ZAN_LOCK lock = nullptr;
    ZANInitializeLock(&lock, 0);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(ntsim::Stats().outstanding, 1u);

    KIRQL previous = ZANAcquireLock(lock, 0, 0);
    EXPECT_EQ(previous, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    ZANReleaseLock(lock, 0, previous);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    ZANUnInitializeLock(lock, 0);
    EXPECT_EQ(ntsim::Stats().outstanding, 0u);
}

TEST_F(ZanLockTest, LockWhoseBlockCannotBeAllocatedIsNullAndMayBeUninitialised)
{
    ZAN_LOCK lock = reinterpret_cast<ZAN_LOCK>(0x1);
    ntsim::FailNthAllocation(1);
    ZANInitializeLock(&lock, 0);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(ntsim::DebugText(), "ZANMalloc : Not able to allocate memory ");
    ZANUnInitializeLock(lock, 0);  // the owner's teardown path stays safe
    EXPECT_EQ(ntsim::Stats().outstanding, 0u);
}

TEST_F(ZanTimeTest, TickCountFollowsVirtualTime)
{
    EXPECT_EQ(ZANGetPresentTimeInTicks(), ntsim::TickCount());
    ULONGLONG start = ZANGetPresentTimeInTicks();
    // One second is 64 clock intervals of 15.625 ms.
    ntsim::AdvanceSeconds(1);
    EXPECT_EQ(ZANGetPresentTimeInTicks() - start, 64u);
    ntsim::Advance(156250 - 1);
    EXPECT_EQ(ZANGetPresentTimeInTicks() - start, 64u);
    ntsim::Advance(1);
    EXPECT_EQ(ZANGetPresentTimeInTicks() - start, 65u);
}

// Writes the tick count the way the clock interrupt does.
void StoreTicks(LONG high, ULONG low)
{
    __atomic_store_n(&KeTickCount.High2Time, high, __ATOMIC_RELEASE);
    __atomic_store_n(&KeTickCount.LowPart, low, __ATOMIC_RELEASE);
    __atomic_store_n(&KeTickCount.High1Time, high, __ATOMIC_RELEASE);
}

TEST_F(ZanTimeTest, TickCountJoinsTheHighWordToTheLowWord)
{
    StoreTicks(1, 7);
    EXPECT_EQ(ZANGetPresentTimeInTicks(), 0x100000007ull);
}

TEST_F(ZanTimeTest, TornTickCountIsReadAgainUntilTheHighCopiesAgree)
{
    // Half way through an update from 0x1_FFFFFFFF to 0x2_00000000: the
    // writer has stored High2Time only.
    __atomic_store_n(&KeTickCount.High1Time, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&KeTickCount.LowPart, 0xFFFFFFFFu, __ATOMIC_RELEASE);
    __atomic_store_n(&KeTickCount.High2Time, 2, __ATOMIC_RELEASE);

    std::thread clock([] {
        // Gives the reader time to meet the torn value; a reader that does
        // not retry answers before the update completes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        __atomic_store_n(&KeTickCount.LowPart, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&KeTickCount.High1Time, 2, __ATOMIC_RELEASE);
    });
    ULONGLONG ticks = ZANGetPresentTimeInTicks();
    clock.join();
    EXPECT_EQ(ticks, 0x200000000ull);
}

}  // namespace
