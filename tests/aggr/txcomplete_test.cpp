// SPDX-License-Identifier: Apache-2.0
// LacpTxCompleted gives a slow-protocol frame buffer back at whatever level
// the adapter driver completes its sends: MmFreeContiguousMemory may be
// called below DISPATCH_LEVEL only (NT 4.0, Windows 2000), so a buffer given
// back at dispatch level is freed at passive level by a work item, and the
// completion path allocates nothing.
#include <gtest/gtest.h>

#include "ntstandin.h"
#include "tarn_exports.h"
#include "testkit.h"
#include "zan.h"

namespace {

class TxCompletedTest : public testkit::VirtualKernelTest {
protected:
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        ZANStartHooks();
    }
    void TearDown() override
    {
        ZANStopHooks();
        VirtualKernelTest::TearDown();
    }

    static PUCHAR Buffer()
    {
        ZAN_CONTIGUOUS_MEMORY memory{};
        memory.Length = SLOW_FRAME_BUFFER_SIZE;
        EXPECT_NE(ZANMallocContiguous(&memory, 0), 0u);
        return static_cast<PUCHAR>(memory.VirtualAddress);
    }
};

TEST_F(TxCompletedTest, BufferGivenBackAtDispatchLevelIsFreedAtPassiveLevelWithoutAllocating)
{
    TX_BLOCK blocks[3]{};
    for (TX_BLOCK &block : blocks) {
        block.pBuffer = Buffer();
        block.InUse = 1;
    }
    ASSERT_EQ(ntsim::Stats().contiguous_outstanding, 3u);
    uint64_t allocations = ntsim::Stats().allocations;

    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql = KfAcquireSpinLock(&lock);  // the adapter driver's send-complete level
    for (TX_BLOCK &block : blocks) LacpTxCompleted(nullptr, &block);
    KfReleaseSpinLock(&lock, irql);

    for (const TX_BLOCK &block : blocks) EXPECT_EQ(block.InUse, 0);
    EXPECT_EQ(ntsim::Stats().allocations, allocations) << "nothing allocated on the completion path";
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 3u) << "not freed at dispatch level";
    ntsim::RunUntilIdle();
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 0u) << "freed by the work item";
}

TEST_F(TxCompletedTest, BufferGivenBackAtPassiveLevelIsFreedAtOnce)
{
    TX_BLOCK block{};
    block.pBuffer = Buffer();
    block.InUse = 1;
    LacpTxCompleted(nullptr, &block);
    EXPECT_EQ(block.InUse, 0);
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 0u);
}

TEST_F(TxCompletedTest, BuffersStillWaitingAreFreedWhenTheHooksStop)
{
    TX_BLOCK block{};
    block.pBuffer = Buffer();
    block.InUse = 1;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql = KfAcquireSpinLock(&lock);
    LacpTxCompleted(nullptr, &block);
    KfReleaseSpinLock(&lock, irql);
    ZANStopHooks();  // before its work item ran
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 0u);
    ZANStartHooks();
}

}  // namespace
