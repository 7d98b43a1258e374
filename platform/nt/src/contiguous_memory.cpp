// SPDX-License-Identifier: Apache-2.0
// Physically contiguous memory: host memory paired with simulated physical
// addresses handed out first-fit from a range between 1 MB and 16 MB, so
// that the highest acceptable address is honoured as the adapter needs.
#include <cstdlib>
#include <cstring>

#include "kernel_state.h"

namespace ntsim {
namespace detail {
namespace {

constexpr uint64_t kPageSize = 4096;
// The range starts above zero, which leaves physical address 0 free to mean that no range was
// found.
constexpr uint64_t kPhysicalBase = 0x00100000;
constexpr uint64_t kPhysicalLimit = 0x01000000;  // exclusive
constexpr unsigned char kAllocatedPattern = 0xCD;

struct ContiguousBlock {
    void *memory = nullptr;  // keeps an outstanding block reachable for leak checkers
    uint64_t physical = 0;
    SIZE_T size = 0;
    uint64_t reserved = 0;  // bytes of physical range, whole pages
    CallStack allocated_at;
};

// Both maps change together under mu: each block in by_virtual has its range in physical_used,
// keyed by the block's physical address.
struct Contiguous {
    std::mutex mu;
    std::map<uintptr_t, ContiguousBlock> by_virtual;
    std::map<uint64_t, uint64_t> physical_used;  // start -> length
};

Contiguous &TheContiguous()
{
    static Contiguous &c = *new Contiguous;  // never destroyed: used until exit
    return c;
}

// First fit below `limit` (exclusive); 0 when no range is free.
uint64_t FindPhysicalLocked(Contiguous &c, uint64_t length, uint64_t limit)
{
    // The map is sorted by start, so one pass sees the gaps in ascending order. With 0x2000 bytes
    // used at 0x100000 and 0x1000 at 0x105000, a request for 0x3000 moves the candidate to
    // 0x102000, which ends exactly at 0x105000 and fits.
    uint64_t candidate = kPhysicalBase;
    for (const auto &[start, used] : c.physical_used) {
        if (candidate + length <= start) break;
        if (start + used > candidate) candidate = start + used;
    }
    // The limit is checked once, after the walk: the candidate is the lowest fit, so if it ends
    // too high, every other gap does too.
    return candidate + length <= limit ? candidate : 0;
}

// The block that contains `address`, or end().
std::map<uintptr_t, ContiguousBlock>::iterator FindContainingLocked(Contiguous &c, const void *address)
{
    auto a = reinterpret_cast<uintptr_t>(address);
    // upper_bound gives the first block that starts above the address, so the one before it is the
    // only block that can contain it.
    auto it = c.by_virtual.upper_bound(a);
    if (it == c.by_virtual.begin()) return c.by_virtual.end();
    --it;
    // The bound is the size asked for, not the whole pages reserved: in a 5000-byte block offset
    // 4999 is found and offset 5000 is not.
    return a < it->first + (it->second.size == 0 ? 1 : it->second.size) ? it : c.by_virtual.end();
}

}  // namespace

void ResetContiguous()
{
    Contiguous &c = TheContiguous();
    std::lock_guard<std::mutex> guard(c.mu);
    // Only the records go. A block from before the reset is no longer known here, and freeing it
    // later is a verifier stop.
    c.by_virtual.clear();
    c.physical_used.clear();
}

void ReportContiguous(std::vector<std::string> &lines)
{
    Contiguous &c = TheContiguous();
    std::vector<std::pair<uintptr_t, ContiguousBlock>> blocks;
    {
        // The blocks are copied out so that the slow naming of call sites below runs without
        // holding the mutex.
        std::lock_guard<std::mutex> guard(c.mu);
        blocks.assign(c.by_virtual.begin(), c.by_virtual.end());
    }
    for (const auto &[address, block] : blocks) {
        lines.push_back("contiguous block " + Hex(reinterpret_cast<void *>(address)) + " of " +
                        std::to_string(block.size) + " bytes at physical " + Hex(block.physical) +
                        ", still allocated; allocated at " +
                        DescribeSite(block.allocated_at, SiteKind::Allocation));
    }
}

}  // namespace detail
}  // namespace ntsim

using namespace ntsim::detail;

extern "C" PVOID NTAPI MmAllocateContiguousMemory(SIZE_T NumberOfBytes,
                                                  PHYSICAL_ADDRESS HighestAcceptableAddress)
{
    // Up to DISPATCH_LEVEL; only the free has the lower limit.
    RequireIrqlAtMost("MmAllocateContiguousMemory", DISPATCH_LEVEL);
    // The stack is taken before any check, because fault injection decides by it and the block's
    // record keeps the same one for the leak report.
    CallStack stack = CaptureStack();
    if (ShouldFailAllocation(stack)) return nullptr;
    if (NumberOfBytes == 0) return nullptr;
    // Rounds up to whole pages: 5000 bytes reserve 8192.
    uint64_t reserved = (NumberOfBytes + kPageSize - 1) / kPageSize * kPageSize;
    uint64_t highest = static_cast<uint64_t>(HighestAcceptableAddress.QuadPart);
    // The caller's highest address is inclusive and the limit exclusive, so 0x7FFFFF becomes
    // 0x800000. Clamping first keeps the +1 from wrapping when the caller passes all ones for no
    // restriction.
    uint64_t limit = highest >= kPhysicalLimit - 1 ? kPhysicalLimit : highest + 1;
    Contiguous &c = TheContiguous();
    void *block = nullptr;
    {
        std::lock_guard<std::mutex> guard(c.mu);
        uint64_t physical = FindPhysicalLocked(c, reserved, limit);
        if (physical == 0) return nullptr;
        // aligned_alloc wants a size that is a multiple of the alignment, which the rounding
        // provides. The physical range is recorded only after this succeeds, so a failure leaves
        // nothing to undo.
        block = std::aligned_alloc(kPageSize, reserved);
        if (block == nullptr) return nullptr;
        c.physical_used[physical] = reserved;
        ContiguousBlock &entry = c.by_virtual[reinterpret_cast<uintptr_t>(block)];
        entry.memory = block;
        entry.physical = physical;
        entry.size = NumberOfBytes;
        entry.reserved = reserved;
        entry.allocated_at = stack;
    }
    // The fill covers the reserved pages to their end, so a driver that expects zeroed memory
    // reads 0xCD instead.
    std::memset(block, kAllocatedPattern, reserved);
    Count().contiguous_outstanding.fetch_add(1);
    return block;
}

extern "C" VOID NTAPI MmFreeContiguousMemory(PVOID BaseAddress)
{
    // Below DISPATCH_LEVEL on NT 4.0 and Windows 2000 (later systems allow it).
    RequireIrqlAtMost("MmFreeContiguousMemory", APC_LEVEL);
    Contiguous &c = TheContiguous();
    {
        std::unique_lock<std::mutex> guard(c.mu);
        // Only the exact start address matches; null or a pointer into the middle of a block ends
        // in the stop below.
        auto it = c.by_virtual.find(reinterpret_cast<uintptr_t>(BaseAddress));
        if (it == c.by_virtual.end()) {
            guard.unlock();
            Stop("MmFreeContiguousMemory of an unknown block " + Hex(BaseAddress),
                 "  freed at " + DescribeSite(CaptureStack(), SiteKind::Allocation));
        }
        // The physical range goes first, because its key is read from the record that the next
        // line destroys.
        c.physical_used.erase(it->second.physical);
        c.by_virtual.erase(it);
    }
    // The host memory is released only after its record is gone. Otherwise another thread could be
    // given the same address and have its new record erased here.
    std::free(BaseAddress);
    Count().contiguous_outstanding.fetch_sub(1);
}

// Any IRQL.
extern "C" PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID BaseAddress)
{
    Contiguous &c = TheContiguous();
    PHYSICAL_ADDRESS result;
    result.QuadPart = 0;
    std::unique_lock<std::mutex> guard(c.mu);
    auto it = FindContainingLocked(c, BaseAddress);
    if (it == c.by_virtual.end()) {
        guard.unlock();
        Stop("MmGetPhysicalAddress of " + Hex(BaseAddress) + ", which is not contiguous memory",
             "  the stand-in gives physical addresses to MmAllocateContiguousMemory blocks only");
    }
    // The offset into the block carries over: 0x10 bytes into a block at physical 0x102000 gives
    // 0x102010.
    result.QuadPart = static_cast<LONGLONG>(it->second.physical + (reinterpret_cast<uintptr_t>(BaseAddress) - it->first));
    return result;
}
