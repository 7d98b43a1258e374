// SPDX-License-Identifier: Apache-2.0
// Pool: every block is tracked by tag and allocation call site, filled with
// a pattern when handed out, and kept in quarantine for a while after it is
// freed so that a second free of it is recognised as such.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "kernel_state.h"

namespace ntsim {
namespace detail {
namespace {

constexpr unsigned char kAllocatedPattern = 0xCD;
constexpr unsigned char kFreedPattern = 0xDD;
constexpr size_t kQuarantineBlocks = 4096;
constexpr size_t kQuarantineBytes = 16u << 20;

struct PoolBlock {
    SIZE_T size = 0;
    ULONG tag = 0;
    POOL_TYPE type = NonPagedPool;
    CallStack allocated_at;
    CallStack freed_at;
};

struct Pool {
    std::mutex mu;
    std::unordered_map<const void *, PoolBlock> live;
    std::map<uintptr_t, SIZE_T> paged;  // live paged-pool blocks by address
    std::atomic<size_t> paged_blocks{0};  // paged.size(), read without the lock
    std::unordered_map<const void *, PoolBlock> quarantined;
    std::deque<void *> quarantine_order;
    size_t quarantine_bytes = 0;
};

Pool &ThePool()
{
    // Never destroyed: the quarantined blocks stay reachable at exit, so a
    // leak checker reports only blocks the driver really lost.
    static Pool &pool = *new Pool;
    return pool;
}

std::string TagText(ULONG tag)
{
    std::string text = "'";
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '.';
    }
    return text + "'";
}

void EvictLocked(Pool &pool)
{
    while (pool.quarantine_order.size() > kQuarantineBlocks ||
           (pool.quarantine_bytes > kQuarantineBytes && !pool.quarantine_order.empty())) {
        void *oldest = pool.quarantine_order.front();
        pool.quarantine_order.pop_front();
        auto it = pool.quarantined.find(oldest);
        if (it != pool.quarantined.end()) {
            pool.quarantine_bytes -= it->second.size;
            pool.quarantined.erase(it);
        }
        std::free(oldest);
    }
}

}  // namespace

void ResetPool()
{
    Pool &pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.mu);
    // Live blocks of an earlier boot are forgotten, not freed: the driver
    // that owned them may still point at them.  Quarantined ones were freed
    // by their owner and go back to the host, or a process that boots once
    // per input (a fuzzer) grows without bound.
    pool.live.clear();
    for (void *block : pool.quarantine_order) std::free(block);
    pool.paged.clear();
    pool.paged_blocks.store(0);
    pool.quarantined.clear();
    pool.quarantine_order.clear();
    pool.quarantine_bytes = 0;
}

bool InPagedPool(const void *p, SIZE_T length)
{
    Pool &pool = ThePool();
    auto first = reinterpret_cast<uintptr_t>(p);
    auto last = first + (length == 0 ? 1 : length);  // exclusive
    // The driver allocates none: the compares of its data path take no lock.
    if (pool.paged_blocks.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> guard(pool.mu);
    auto it = pool.paged.lower_bound(last);
    if (it == pool.paged.begin()) return false;
    --it;  // the last block that starts before the range ends
    return it->first + (it->second == 0 ? 1 : it->second) > first;
}

void ReportPool(std::vector<std::string> &lines)
{
    Pool &pool = ThePool();
    std::vector<std::pair<const void *, PoolBlock>> blocks;
    {
        std::lock_guard<std::mutex> guard(pool.mu);
        blocks.assign(pool.live.begin(), pool.live.end());
    }
    for (const auto &[address, block] : blocks) {
        lines.push_back("pool block " + Hex(address) + " of " + std::to_string(block.size) +
                        " bytes, tag " + TagText(block.tag) + ", still allocated; allocated at " +
                        DescribeSite(block.allocated_at, SiteKind::Allocation));
    }
}

}  // namespace detail
}  // namespace ntsim

using namespace ntsim::detail;

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    // Paged pool below DISPATCH_LEVEL only; non-paged up to it.
    if (PoolType == PagedPool) {
        RequireIrqlAtMost("ExAllocatePoolWithTag(PagedPool)", APC_LEVEL);
    } else {
        RequireIrqlAtMost("ExAllocatePoolWithTag(NonPagedPool)", DISPATCH_LEVEL);
    }
    CallStack stack = CaptureStack();
    if (ShouldFailAllocation(stack)) return nullptr;
    void *block = std::malloc(NumberOfBytes == 0 ? 1 : NumberOfBytes);
    if (block == nullptr) return nullptr;
    std::memset(block, kAllocatedPattern, NumberOfBytes);
    Pool &pool = ThePool();
    {
        std::lock_guard<std::mutex> guard(pool.mu);
        PoolBlock &entry = pool.live[block];
        entry.size = NumberOfBytes;
        entry.tag = Tag;
        entry.type = PoolType;
        entry.allocated_at = stack;
        if (PoolType == PagedPool) {
            pool.paged[reinterpret_cast<uintptr_t>(block)] = NumberOfBytes;
            pool.paged_blocks.store(pool.paged.size(), std::memory_order_relaxed);
        }
    }
    Count().allocations.fetch_add(1);
    Count().outstanding.fetch_add(1);
    return block;
}

extern "C" VOID NTAPI ExFreePool(PVOID P)
{
    RequireIrqlAtMost("ExFreePool", DISPATCH_LEVEL);
    CallStack stack = CaptureStack();
    Pool &pool = ThePool();
    PoolBlock block;
    {
        std::unique_lock<std::mutex> guard(pool.mu);
        auto it = pool.live.find(P);
        if (it == pool.live.end()) {
            auto old = pool.quarantined.find(P);
            if (old != pool.quarantined.end()) {
                PoolBlock first = old->second;
                guard.unlock();
                Stop("double free of pool block " + Hex(P),
                     "  block of " + std::to_string(first.size) + " bytes, tag " +
                         TagText(first.tag) + "\n  allocated at " +
                         DescribeSite(first.allocated_at, SiteKind::Allocation) +
                         "\n  first freed at " + DescribeSite(first.freed_at, SiteKind::Allocation) +
                         "\n  freed again at " + DescribeSite(stack, SiteKind::Allocation));
            }
            guard.unlock();
            Stop("free of an unknown pool block " + Hex(P),
                 "  freed at " + DescribeSite(stack, SiteKind::Allocation));
        }
        block = it->second;
        if (block.type == PagedPool && Thread().irql > APC_LEVEL) {
            guard.unlock();
            // A block of paged pool is freed below DISPATCH_LEVEL only.
            RequireIrqlAtMost("ExFreePool(PagedPool)", APC_LEVEL);
        }
        block.freed_at = stack;
        pool.live.erase(it);
        if (block.type == PagedPool) {
            pool.paged.erase(reinterpret_cast<uintptr_t>(P));
            pool.paged_blocks.store(pool.paged.size(), std::memory_order_relaxed);
        }
        // Claimed at once, so that a racing second free is caught as one.
        pool.quarantined[P] = block;
    }
    CheckLocksInFreedBlock(P, block.size);
    CheckTimersInFreedBlock(P, block.size);
    ForgetLockOrder(P, block.size);
    std::memset(P, kFreedPattern, block.size);
    {
        std::lock_guard<std::mutex> guard(pool.mu);
        pool.quarantine_order.push_back(P);
        pool.quarantine_bytes += block.size;
        EvictLocked(pool);
    }
    Count().frees.fetch_add(1);
    Count().outstanding.fetch_sub(1);
}
