// SPDX-License-Identifier: Apache-2.0
// Pool, contiguous memory, RtlCompareMemory and allocation fault injection.
#include <gtest/gtest.h>

#include <cstring>

#include "testkit.h"

namespace platform_test {

// Checks the pool and contiguous allocators and the faults injected into them. The tests make real
// allocations and compare what they got with the counters in ntsim::Stats and
// ntsim::InjectedFailures. Pool and contiguous blocks have separate counters, but
// FailNthAllocation counts requests of both kinds in one sequence.
constexpr ULONG kTag = 0x206B6444;  // "Ddk "

// Two distinct allocation sites, as two callers of the driver's allocator would be.
__attribute__((noinline)) PVOID AllocateAtSiteA() { return ExAllocatePoolWithTag(NonPagedPool, 16, kTag); }
// Asks for the same block as site A, so the place of the call is all that tells the two apart.
// Inlining could blur that, hence noinline.
__attribute__((noinline)) PVOID AllocateAtSiteB() { return ExAllocatePoolWithTag(NonPagedPool, 16, kTag); }

}  // namespace platform_test

using namespace platform_test;

class MemoryTest : public testkit::VirtualKernelTest {};

TEST_F(MemoryTest, PoolBlocksAreFilledAndCountedExactly)
{
    auto *block = static_cast<unsigned char *>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
    ASSERT_NE(block, nullptr);
    // A new block must not look zeroed, so code that relies on zeroes it never wrote shows up.
    for (int i = 0; i < 64; ++i) ASSERT_NE(block[i], 0) << "byte " << i;
    // A request for zero bytes still yields a block that is counted and has to be freed.
    PVOID other = ExAllocatePoolWithTag(NonPagedPool, 0, kTag);
    ASSERT_NE(other, nullptr);

    ntsim::PoolStats stats = ntsim::Stats();
    EXPECT_EQ(stats.allocations, 2u);
    EXPECT_EQ(stats.outstanding, 2u);
    EXPECT_EQ(stats.frees, 0u);
    ExFreePool(block);
    ExFreePool(other);
    stats = ntsim::Stats();
    EXPECT_EQ(stats.frees, 2u);
    EXPECT_EQ(stats.outstanding, 0u);
    EXPECT_EQ(ntsim::UnloadReport(), "");
}

TEST_F(MemoryTest, ContiguousMemoryLiesBelowTheHighestAcceptableAddress)
{
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0x00FFFFFF;
    std::vector<PVOID> blocks;
    uint64_t previous_end = 0;
    for (int i = 0; i < 3; ++i) {
        PVOID block = MmAllocateContiguousMemory(132, highest);
        ASSERT_NE(block, nullptr);
        PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(block);
        EXPECT_GT(physical.QuadPart, 0);
        // The limit is inclusive: the last of the 132 bytes, at physical + 131, may lie on it.
        EXPECT_LE(physical.QuadPart + 132 - 1, 0x00FFFFFF);
        // previous_end is one past the last byte, so blocks may touch. The check also expects
        // addresses to rise from one block to the next.
        EXPECT_GE(static_cast<uint64_t>(physical.QuadPart), previous_end) << "ranges overlap";
        previous_end = static_cast<uint64_t>(physical.QuadPart) + 132;
        // An address inside the block maps to the same offset.
        EXPECT_EQ(MmGetPhysicalAddress(static_cast<char *>(block) + 100).QuadPart, physical.QuadPart + 100);
        blocks.push_back(block);
    }
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 3u);
    EXPECT_EQ(ntsim::Stats().allocations, 0u) << "contiguous memory is not pool";
    for (PVOID block : blocks) MmFreeContiguousMemory(block);
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 0u);
}

TEST_F(MemoryTest, ContiguousMemoryFailsWhenNoRangeFits)
{
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0x000FFFFF;  // below the simulated physical memory
    EXPECT_EQ(MmAllocateContiguousMemory(132, highest), nullptr);
    highest.QuadPart = 0x00FFFFFF;
    // 32 << 20 is 33554432 bytes, more than the whole range up to 0x00FFFFFF.
    EXPECT_EQ(MmAllocateContiguousMemory(32u << 20, highest), nullptr) << "more than 16 MB";
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 0u);
}

TEST_F(MemoryTest, CompareMemoryCountsTheLeadingEqualBytes)
{
    const unsigned char a[] = {1, 2, 3, 4, 5, 6, 7};
    const unsigned char b[] = {1, 2, 3, 4, 5, 6, 8};
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
    EXPECT_EQ(RtlCompareMemory(a, b, 6), 6u);
    // The result is a count and not a sign as from memcmp: six bytes match, then 7 meets 8.
    EXPECT_EQ(RtlCompareMemory(a, b, 7), 6u);
    EXPECT_EQ(RtlCompareMemory(a, a, 7), 7u);
}

TEST_F(MemoryTest, FailNthAllocationFailsExactlyThatOne)
{
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0x00FFFFFF;
    // Counting starts here: the pool block is request 1, the contiguous block 2, and the next pool
    // block 3, which fails.
    ntsim::FailNthAllocation(3);
    PVOID first = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    PVOID second = MmAllocateContiguousMemory(64, highest);
    PVOID third = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    PVOID fourth = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);
    EXPECT_EQ(ntsim::InjectedFailures(), 1u);
    // These are the first and fourth requests; the second succeeded too but is contiguous memory.
    EXPECT_EQ(ntsim::Stats().allocations, 2u) << "failed allocations are not counted";

    // Arming again restarts the count, so the very next request fails and the total of injected
    // failures goes from 1 to 2.
    ntsim::FailNthAllocation(1);
    EXPECT_EQ(MmAllocateContiguousMemory(64, highest), nullptr) << "applies to contiguous memory";
    EXPECT_EQ(ntsim::InjectedFailures(), 2u);
    ExFreePool(first);
    ExFreePool(fourth);
    MmFreeContiguousMemory(second);
}

TEST_F(MemoryTest, FailEachCallSiteOnceFailsEverySiteTheFirstTimeOnly)
{
    ntsim::FailEachCallSiteOnce(true);
    std::vector<PVOID> got;
    for (int round = 0; round < 3; ++round) {
        got.push_back(AllocateAtSiteA());
        got.push_back(AllocateAtSiteB());
    }
    // Round 0 fills entries 0 and 1, the first call from each site. Entries 2 to 5 come from sites
    // that have already failed once.
    EXPECT_EQ(got[0], nullptr);
    EXPECT_EQ(got[1], nullptr);
    for (size_t i = 2; i < got.size(); ++i) EXPECT_NE(got[i], nullptr) << i;
    EXPECT_EQ(ntsim::InjectedFailures(), 2u);

    ntsim::ClearFaultInjection();
    EXPECT_EQ(ntsim::InjectedFailures(), 2u) << "the count survives clearing";
    PVOID again = AllocateAtSiteA();
    EXPECT_NE(again, nullptr) << "injection is off after clearing";
    got.push_back(again);
    for (PVOID p : got) {
        if (p != nullptr) ExFreePool(p);
    }
}
