// SPDX-License-Identifier: Apache-2.0
// Pool and contiguous memory, copies, comparisons and fills of the ZAN layer.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "testkit.h"
#include "zan.h"

namespace {

using ZanMemoryTest = testkit::VirtualKernelTest;

// Compared as the whole debug text, so the trailing space and the missing newline both count.
constexpr char kMallocFailure[] = "ZANMalloc : Not able to allocate memory ";

TEST_F(ZanMemoryTest, MallocWithoutZeroFlagLeavesThePoolFillInPlace)
{
    // Sizes that are not whole words catch a fill that stops short.
    for (ULONG size : {1u, 7u, 64u}) {
        auto *block = static_cast<UCHAR *>(ZANMalloc(size, 0));
        ASSERT_NE(block, nullptr);
        for (ULONG i = 0; i < size; ++i) EXPECT_NE(block[i], 0) << "size " << size << " byte " << i;
        EXPECT_EQ(ZANFree(block, size, 0), 0u);
    }
}

TEST_F(ZanMemoryTest, MallocWithZeroFlagZeroesEveryByte)
{
    // With four-byte words, 7 leaves a tail of three bytes and 13 a tail of one, while 1 has no
    // whole word at all.
    for (ULONG size : {1u, 7u, 13u, 64u}) {
        auto *block = static_cast<UCHAR *>(ZANMalloc(size, ZAN_MALLOC_ZERO));
        ASSERT_NE(block, nullptr);
        for (ULONG i = 0; i < size; ++i) EXPECT_EQ(block[i], 0) << "size " << size << " byte " << i;
        ZANFree(block, size, 0);
    }
    EXPECT_EQ(ntsim::Stats().outstanding, 0u);
}

TEST_F(ZanMemoryTest, PoolBlocksCarryTheDriversTag)
{
    void *block = ZANMalloc(16, 0);
    ASSERT_NE(block, nullptr);
    // The report lists blocks not yet freed, so the tag can be looked up only while the block is
    // held; after the free the report must be empty.
    EXPECT_NE(ntsim::UnloadReport().find("tag 'Ddk '"), std::string::npos) << ntsim::UnloadReport();
    ZANFree(block, 16, 0);
    EXPECT_EQ(ntsim::UnloadReport(), "");
}

TEST_F(ZanMemoryTest, MallocFailurePrintsItsMessageAndReturnsNull)
{
    // Makes the very next allocation fail.
    ntsim::FailNthAllocation(1);
    EXPECT_EQ(ZANMalloc(32, ZAN_MALLOC_ZERO), nullptr);
    EXPECT_EQ(ntsim::DebugText(), kMallocFailure);
    EXPECT_EQ(ntsim::Stats().outstanding, 0u);
}

TEST_F(ZanMemoryTest, ContiguousMemoryLiesBelowSixteenMegabytes)
{
    ZAN_CONTIGUOUS_MEMORY memory{};
    // The caller fills in Length before the call; both addresses come back in the same structure,
    // which is later handed whole to the free routine.
    memory.Length = 132;
    ULONGLONG physical = ZANMallocContiguous(&memory, 0);
    ASSERT_NE(memory.VirtualAddress, nullptr);
    ASSERT_NE(physical, 0u);
    EXPECT_EQ(memory.PhysicalAddress, static_cast<ULONG>(physical));
    // The last byte counts, not just the start: for 132 bytes the highest start allowed is
    // 0x00FFFF7C, which ends exactly at 0x00FFFFFF.
    EXPECT_LE(physical + memory.Length - 1, 0x00FFFFFFu);
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 1u);

    // The whole buffer is usable.
    ZANMemSet(memory.VirtualAddress, 0x5A, memory.Length);
    ZANFreeContiguousMemory(&memory, 0);
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 0u);
}

TEST_F(ZanMemoryTest, ContiguousFailureReturnsZeroAndLeavesThePhysicalAddressZero)
{
    // The injected failure applies to contiguous allocations as well as to pool blocks.
    ntsim::FailNthAllocation(1);
    ZAN_CONTIGUOUS_MEMORY memory{};
    memory.Length = 132;
    EXPECT_EQ(ZANMallocContiguous(&memory, 0), 0u);
    EXPECT_EQ(memory.VirtualAddress, nullptr);
    EXPECT_EQ(memory.PhysicalAddress, 0u);
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 0u);
}

// One row of the comparison table. The length is separate from the vectors so that a row can
// compare fewer bytes than they hold, and it must not exceed the shorter one.
struct CompareCase {
    const char *name;
    std::vector<UCHAR> first;
    std::vector<UCHAR> second;
    ULONG length;
    ULONG expected;
};

TEST_F(ZanMemoryTest, MemCmpIsAnEqualityTest)
{
    // The result is 1 for equal and 0 for different, the reverse of what memcmp callers test for,
    // and it gives no ordering. Zero bytes compare equal even where the blocks differ.
    const std::vector<CompareCase> cases = {
        {"zero bytes", {1}, {2}, 0, 1},
        {"equal", {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}, 7, 1},
        {"last byte differs", {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 8}, 7, 0},
        {"first byte differs", {9, 2, 3, 4}, {1, 2, 3, 4}, 4, 0},
        // Ordered the other way round: still just "different".
        {"first block smaller", {1, 2, 3, 4}, {9, 2, 3, 4}, 4, 0},
        {"difference past the length", {1, 2, 3, 4}, {1, 2, 3, 9}, 3, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZANMemCmp(c.first.data(), c.second.data(), c.length), c.expected) << c.name;
    }
}

TEST_F(ZanMemoryTest, CopyOfSevenBytesCopiesExactlySevenAndReturnsTheLength)
{
    // Offsets 0 and 1: the word copy must not depend on alignment.
    for (size_t offset : {size_t{0}, size_t{1}}) {
        std::array<UCHAR, 16> source{};
        std::array<UCHAR, 16> destination{};
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<UCHAR>(0x10 + i);
        destination.fill(0xEE);

        // The source comes first and the destination second, unlike memcpy.
        EXPECT_EQ(ZANCopy(source.data() + offset, destination.data() + offset, 7), 7u);
        for (size_t i = 0; i < destination.size(); ++i) {
            // Both blocks are shifted alike, so one index serves both. At offset 1, bytes 1 to 7
            // become 0x11 to 0x17, while byte 0 and bytes 8 to 15 keep 0xEE, which catches a write
            // on either side.
            UCHAR want = (i >= offset && i < offset + 7) ? source[i] : 0xEE;
            EXPECT_EQ(destination[i], want) << "offset " << offset << " byte " << i;
        }
    }
}

TEST_F(ZanMemoryTest, MemSetUsesTheLowByteAndStopsAtTheLength)
{
    std::array<UCHAR, 16> block{};
    block.fill(0xEE);
    // The value is wider than a byte on purpose: of 0x1A5 only 0xA5 may be stored. Starting at
    // byte 1 with length 7, the fill ends at byte 7, so bytes 0 and 8 act as guards.
    ZANMemSet(block.data() + 1, 0x1A5, 7);
    for (size_t i = 0; i < block.size(); ++i) {
        UCHAR want = (i >= 1 && i < 8) ? 0xA5 : 0xEE;
        EXPECT_EQ(block[i], want) << "byte " << i;
    }
}

}  // namespace
