// SPDX-License-Identifier: Apache-2.0
// Spin locks with the verifier's checks.  The lock word holds the owning
// thread's token, so a second acquisition by the owner and a release by a
// thread that is not the owner are recognised without any shared table;
// each thread keeps the locks it holds with the IRQL saved at acquisition.
#include <set>

#include "lock_order.h"

namespace ntsim::detail {

void ResetLockOrder();

namespace {

struct Registry {
    std::mutex mu;
    // Addresses of locks passed to KeInitializeSpinLock and not freed since. Kept in order, so
    // that the locks inside a block are found as a range.
    std::set<uintptr_t> initialised;
};

Registry &TheRegistry()
{
    static Registry &registry = *new Registry;  // never destroyed: used until exit
    return registry;
}

// The address of the thread's state is never null, so a lock word of 0 can mean free.
ULONG_PTR Token() { return reinterpret_cast<ULONG_PTR>(&Thread()); }

// The word is a plain integer in the caller's memory. While threads share the lock, each access
// has to go through this, since mixing in plain ones would be a data race.
std::atomic_ref<ULONG_PTR> Word(PKSPIN_LOCK lock) { return std::atomic_ref<ULONG_PTR>(*lock); }

bool Registered(PKSPIN_LOCK lock)
{
    Registry &r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.mu);
    return r.initialised.count(reinterpret_cast<uintptr_t>(lock)) != 0;
}

}  // namespace

// Lock words are not touched, so a lock that is held stays held; it merely counts as never
// initialised from here on.
void ResetLocks()
{
    {
        Registry &r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.mu);
        r.initialised.clear();
    }
    ResetLockOrder();
}

void CheckLocksInFreedBlock(const void *begin, SIZE_T size)
{
    Registry &r = TheRegistry();
    auto first = reinterpret_cast<uintptr_t>(begin);
    auto last = first + size;
    std::unique_lock<std::mutex> guard(r.mu);
    // Covers addresses from `first` up to but not including `last`: a block at 0x1000 of size 0x40
    // ends before 0x1040. A lock that was never initialised is not seen.
    for (auto it = r.initialised.lower_bound(first); it != r.initialised.end() && *it < last;) {
        auto *lock = reinterpret_cast<PKSPIN_LOCK>(*it);
        if (Word(lock).load() != 0) {
            std::string held_here;
            // The acquisition site is known only when the freeing thread is the holder, as each
            // thread records just its own locks.
            for (const HeldLock &h : Thread().held) {
                if (h.lock == lock) held_here = "\n  acquired at " + DescribeSite(h.acquired_at, SiteKind::Lock);
            }
            guard.unlock();
            Stop("pool block " + Hex(begin) + " freed while it contains held spin lock " + Hex(lock),
                 "  freed at " + DescribeSite(CaptureStack(), SiteKind::Allocation) + held_here);
        }
        // Forgotten with the block. Otherwise a later lock at this address would count as known,
        // and leftover bytes in its word would be reported as a held lock.
        it = r.initialised.erase(it);
    }
}

}  // namespace ntsim::detail

using namespace ntsim::detail;

// Any IRQL.
extern "C" VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    Registry &r = TheRegistry();
    {
        std::unique_lock<std::mutex> guard(r.mu);
        bool known = !r.initialised.insert(reinterpret_cast<uintptr_t>(SpinLock)).second;
        // The word of a lock seen for the first time may hold anything, so it is tested only when
        // the address was registered before.
        if (known && Word(SpinLock).load() != 0) {
            guard.unlock();
            Stop("KeInitializeSpinLock of held spin lock " + Hex(SpinLock),
                 "  initialised at " + DescribeSite(CaptureStack(), SiteKind::Lock));
        }
    }
    Word(SpinLock).store(0);
    ForgetLockOrder(SpinLock, sizeof *SpinLock);
}

extern "C" NTSIM_LOCK_IMPLEMENTATION KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock)
{
    RequireIrqlAtMost("KfAcquireSpinLock", DISPATCH_LEVEL);
    Count().lock_acquisitions.fetch_add(1, std::memory_order_relaxed);
    ThreadState &thread = Thread();
    const ULONG_PTR token = Token();
    CallStack stack = CaptureStack();
    // Relaxed order is enough: only this thread stores its own token, so it cannot see a stale
    // match.
    if (Word(SpinLock).load(std::memory_order_relaxed) == token) {
        std::string first = "(unknown)";
        for (const HeldLock &h : thread.held) {
            if (h.lock == SpinLock) first = DescribeSite(h.acquired_at, SiteKind::Lock);
        }
        Stop("spin lock " + Hex(SpinLock) + " acquired twice by the same thread",
             "  first acquired at " + first + "\n  acquired again at " +
                 DescribeSite(stack, SiteKind::Lock));
    }
    // Recorded before the wait, so the order is known even if the wait turns into a deadlock.
    if (!thread.held.empty()) RecordLockOrder(thread.held, SpinLock, stack);
    const KIRQL previous = thread.irql;
    // Raised before the first attempt, so the thread is at DISPATCH_LEVEL both while it spins and
    // while it holds the lock.
    if (thread.irql < DISPATCH_LEVEL) thread.irql = DISPATCH_LEVEL;
    uint64_t spins = 0;
    for (;;) {
        // Set anew on each turn, because a failed exchange writes the value it saw into
        // `expected`. Kept, that would be the owner's token, and the next exchange would take over
        // a held lock.
        ULONG_PTR expected = 0;
        if (Word(SpinLock).compare_exchange_weak(expected, token, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
            break;
        }
        // True on one turn only, the 4194304th, so the registry's mutex stays out of normal
        // contention. An initialised lock is waited for without limit.
        if (++spins == (1u << 22) && !Registered(SpinLock)) {
            Stop("KfAcquireSpinLock of " + Hex(SpinLock) +
                     ", which is not free and was never initialised",
                 "  acquired at " + DescribeSite(stack, SiteKind::Lock));
        }
        __builtin_ia32_pause();
    }
    thread.held.push_back(HeldLock{SpinLock, previous, stack});
    return previous;
}

extern "C" NTSIM_LOCK_IMPLEMENTATION VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    // The holder runs at DISPATCH_LEVEL; a release from a raised section
    // would lower the IRQL under it.
    RequireIrqlAtMost("KfReleaseSpinLock", DISPATCH_LEVEL);
    ThreadState &thread = Thread();
    auto it = thread.held.end();
    for (auto h = thread.held.begin(); h != thread.held.end(); ++h) {
        if (h->lock == SpinLock) it = h;
    }
    // The lines below use `it`, so they rely on Stop not returning.
    if (it == thread.held.end()) {
        bool held_elsewhere = Word(SpinLock).load() != 0;
        Stop(held_elsewhere ? "spin lock " + Hex(SpinLock) +
                                  " released by a thread that does not hold it"
                            : "spin lock " + Hex(SpinLock) + " released but not held",
             "  released at " + DescribeSite(CaptureStack(), SiteKind::Lock));
    }
    // With locks nested from IRQL 0, the outer acquisition returns 0 and the inner one 2; each
    // must be handed back with its own lock.
    if (NewIrql != it->previous_irql) {
        Stop("spin lock " + Hex(SpinLock) + " released with the wrong previous IRQL",
             "  acquired at IRQL " + std::to_string(it->previous_irql) + " at " +
                 DescribeSite(it->acquired_at, SiteKind::Lock) + "\n  released to IRQL " +
                 std::to_string(NewIrql) + " at " + DescribeSite(CaptureStack(), SiteKind::Lock));
    }
    thread.held.erase(it);
    // Pairs with the acquire exchange in KfAcquireSpinLock, so the next owner sees what was
    // written under the lock. The IRQL drops only after the lock is free.
    Word(SpinLock).store(0, std::memory_order_release);
    thread.irql = NewIrql;
}
