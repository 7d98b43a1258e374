// SPDX-License-Identifier: Apache-2.0
// The queues of DPCs and work items and how one of them is run: a DPC at
// DISPATCH_LEVEL, a work item at PASSIVE_LEVEL, each checked for leaving a
// spin lock held behind.
#include "kernel_state.h"

namespace ntsim::detail {
namespace {

// Marks a DPC as queued; cleared before its routine runs, as the kernel
// does, so that a DPC may queue itself again.
void *QueuedMarker() { return &Sched(); }

// Must be called while the caller's IrqlScope is still alive, so that it sees the IRQL the routine
// left. The lock count is compared with the one taken before the routine ran, not with zero, so
// locks the running thread already held are not blamed on the routine.
void CheckReturnedClean(const char *what, const void *routine, size_t held_before, KIRQL expected)
{
    ThreadState &thread = Thread();
    if (thread.held.size() != held_before) {
        Stop(std::string(what) + " returned with a spin lock held",
             "  routine " + DescribeRoutine(routine) + "\n  lock acquired at " +
                 DescribeSite(thread.held.back().acquired_at, SiteKind::Lock));
    }
    if (thread.irql != expected) {
        Stop(std::string(what) + " returned at IRQL " + std::to_string(thread.irql),
             "  routine " + DescribeRoutine(routine) + " was entered at IRQL " +
                 std::to_string(expected));
    }
}

}  // namespace

Scheduler &Sched()
{
    static Scheduler &scheduler = *new Scheduler;  // never destroyed: used until exit
    return scheduler;
}

// Both queues, the timers and the clock are reset under one hold of s.mu, so no other holder of
// the lock sees a half-reset state. The published tick count goes back together with virtual_now,
// as the two must agree.
void ResetScheduler()
{
    Scheduler &s = Sched();
    std::lock_guard<std::mutex> guard(s.mu);
    s.timers.clear();
    s.timer_sequence = 0;
    s.dpcs.clear();
    s.work.clear();
    s.running = 0;
    s.stopping = false;
    s.virtual_now = 0;
    PublishTickCount(0);
}

// Caller holds s.mu. A non-null DpcData means the DPC is already queued: the call then returns
// FALSE and the arguments of the first insertion stay in force. The marker is set in the same
// critical section as the push, which keeps a DPC in the queue at most once.
BOOLEAN QueueDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2)
{
    Scheduler &s = Sched();
    if (dpc->DpcData != nullptr) return FALSE;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = QueuedMarker();
    s.dpcs.push_back(dpc);
    s.work_cv.notify_one();
    // Waiters on state_cv need this too: WaitVirtual sleeps until its object is signalled or a
    // queue has something it can run itself.
    s.state_cv.notify_all();
    return TRUE;
}

// Caller holds s.mu. Signals the timer and queues its DPC, if it has one; the entry in s.timers is
// not touched here.
void ExpireTimerLocked(PKTIMER timer)
{
    Scheduler &s = Sched();
    timer->Header.Inserted = FALSE;
    __atomic_store_n(&timer->Header.SignalState, 1, __ATOMIC_RELEASE);
    if (timer->Dpc != nullptr) {
        // The DPC gets the due time as two 32-bit halves: a due time of 0x100000002 arrives as
        // argument1 = 2 and argument2 = 1. The cast through ULONG keeps a negative HighPart from
        // being sign-extended in a 64-bit pointer.
        QueueDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(static_cast<uintptr_t>(timer->DueTime.LowPart)),
                       reinterpret_cast<PVOID>(static_cast<uintptr_t>(static_cast<ULONG>(timer->DueTime.HighPart))));
    }
    s.state_cv.notify_all();
}

void RunDpc(PKDPC dpc)
{
    // The routine may free the DPC object; nothing is read from it afterwards.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    size_t held_before = Thread().held.size();
    IrqlScope level(DISPATCH_LEVEL);
    routine(dpc, context, argument1, argument2);
    CheckReturnedClean("DPC routine", reinterpret_cast<const void *>(routine), held_before,
                       DISPATCH_LEVEL);
}

void RunWorkItem(PWORK_QUEUE_ITEM item)
{
    // Both fields are read before the call because the routine receives only the parameter and may
    // free or requeue the item that holds them.
    PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    size_t held_before = Thread().held.size();
    IrqlScope level(PASSIVE_LEVEL);
    routine(parameter);
    CheckReturnedClean("work item routine", reinterpret_cast<const void *>(routine), held_before,
                       PASSIVE_LEVEL);
}

// Runs at most one entry in the calling thread and returns false only if both queues were empty.
// DPCs go first: a work item is taken only when no DPC is queued. Call it without s.mu held.
bool RunOneQueued()
{
    Scheduler &s = Sched();
    PKDPC dpc = nullptr;
    PWORK_QUEUE_ITEM item = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.mu);
        if (!s.dpcs.empty()) {
            dpc = s.dpcs.front();
            s.dpcs.pop_front();
            dpc->DpcData = nullptr;
        } else if (!s.work.empty()) {
            item = s.work.front();
            s.work.pop_front();
            // Cleared under the lock and before the routine runs, like DpcData above, so the item
            // no longer looks queued while its routine executes.
            item->List.Flink = nullptr;
        } else {
            return false;
        }
        // Counted in the same critical section as the pop, so a holder of s.mu never finds the
        // queues empty and running at 0 while a taken entry has yet to finish.
        ++s.running;
    }
    // Runs without s.mu: the routine may call KeInsertQueueDpc or KeSetEvent, which lock this
    // non-recursive mutex themselves.
    if (dpc != nullptr) RunDpc(dpc);
    else RunWorkItem(item);
    {
        std::lock_guard<std::mutex> guard(s.mu);
        --s.running;
        s.state_cv.notify_all();
    }
    return true;
}

// Also runs whatever the routines queue meanwhile. An entry taken by another thread may still be
// running when this returns.
void DrainQueues()
{
    while (RunOneQueued()) {
    }
}

void CheckTimersInFreedBlock(const void *begin, SIZE_T size)
{
    Scheduler &s = Sched();
    auto first = reinterpret_cast<uintptr_t>(begin);
    auto last = first + size;
    // The range is half open and only an object's start address is tested: a block at 0x1000 of
    // size 0x40 contains 0x103f but not 0x1040.
    auto inside = [&](const void *p) {
        auto a = reinterpret_cast<uintptr_t>(p);
        return a >= first && a < last;
    };
    std::unique_lock<std::mutex> guard(s.mu);
    for (const auto &[key, armed] : s.timers) {
        if (inside(armed.timer)) {
            CallStack at = armed.armed_at;
            // Released first, so that Stop and the stack capture do not run with the scheduler
            // locked.
            guard.unlock();
            Stop("pool block " + Hex(begin) + " freed while it contains armed timer " + Hex(armed.timer),
                 "  armed at " + DescribeSite(at, SiteKind::Timer) + "\n  freed at " +
                     DescribeSite(CaptureStack(), SiteKind::Allocation));
        }
    }
    for (PKDPC dpc : s.dpcs) {
        if (inside(dpc)) {
            guard.unlock();
            Stop("pool block " + Hex(begin) + " freed while it contains queued DPC " + Hex(dpc),
                 "  freed at " + DescribeSite(CaptureStack(), SiteKind::Allocation));
        }
    }
    for (PWORK_QUEUE_ITEM item : s.work) {
        if (inside(item)) {
            guard.unlock();
            Stop("pool block " + Hex(begin) + " freed while it contains queued work item " + Hex(item),
                 "  freed at " + DescribeSite(CaptureStack(), SiteKind::Allocation));
        }
    }
}

void ReportTimers(std::vector<std::string> &lines)
{
    Scheduler &s = Sched();
    std::vector<ArmedTimer> timers;
    std::vector<std::pair<const void *, const void *>> dpcs, work;
    {
        std::lock_guard<std::mutex> guard(s.mu);
        for (const auto &[key, armed] : s.timers) timers.push_back(armed);
        // The routine address is copied along with the pointer, so the report below prints the
        // DPC's address without reading the object, which may be dequeued and freed once the lock
        // is gone. Work items are handled the same way.
        for (PKDPC dpc : s.dpcs) dpcs.emplace_back(dpc, reinterpret_cast<const void *>(dpc->DeferredRoutine));
        for (PWORK_QUEUE_ITEM item : s.work) work.emplace_back(item, reinterpret_cast<const void *>(item->WorkerRoutine));
    }
    for (const ArmedTimer &armed : timers) {
        lines.push_back("timer " + Hex(armed.timer) + " still armed, due at " +
                        std::to_string(armed.timer->DueTime.QuadPart) + "; armed at " +
                        DescribeSite(armed.armed_at, SiteKind::Timer));
    }
    for (const auto &[dpc, routine] : dpcs) {
        lines.push_back("DPC " + Hex(dpc) + " still queued, routine " + DescribeRoutine(routine));
    }
    for (const auto &[item, routine] : work) {
        lines.push_back("work item " + Hex(item) + " still queued, routine " + DescribeRoutine(routine));
    }
}

}  // namespace ntsim::detail
