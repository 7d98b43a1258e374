// SPDX-License-Identifier: Apache-2.0
// Events and waits.  A wait that has to block on the virtual clock runs
// queued DPCs and work items in the caller's thread until the object is
// signalled; when nothing is left that could signal it, that is a deadlock
// and a verifier stop.  Waits do not move virtual time: a wait with a
// time-out that finds nothing to run returns STATUS_TIMEOUT at once.
#include <chrono>

#include "host_threads.h"
#include "kernel_state.h"

namespace ntsim::detail {
namespace {

DISPATCHER_HEADER *Header(PVOID object) { return static_cast<DISPATCHER_HEADER *>(object); }

LONG State(DISPATCHER_HEADER *h) { return __atomic_load_n(&h->SignalState, __ATOMIC_ACQUIRE); }

// Satisfies a wait if the object is signalled; synchronization objects reset.
bool TrySatisfyLocked(DISPATCHER_HEADER *h)
{
    if (State(h) == 0) return false;
    if (h->Type == kEventSynchronizationObject || h->Type == kTimerSynchronizationObject) {
        __atomic_store_n(&h->SignalState, 0, __ATOMIC_RELEASE);
    }
    return true;
}

// How long a virtual-clock wait with nothing to run gives other host
// threads (a test's second client, say) to signal the object.
constexpr auto kOtherThreadGrace = std::chrono::seconds(20);

NTSTATUS WaitVirtual(DISPATCHER_HEADER *h, bool finite)
{
    Scheduler &s = Sched();
    auto deadline = std::chrono::steady_clock::now() + kOtherThreadGrace;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(s.mu);
            if (TrySatisfyLocked(h)) return STATUS_SUCCESS;
        }
        if (RunOneQueued()) continue;
        if (finite) return STATUS_TIMEOUT;
        if (!SingleThreadedProcess()) {
            std::unique_lock<std::mutex> guard(s.mu);
            bool changed = s.state_cv.wait_until(guard, deadline, [&] {
                return State(h) != 0 || !s.dpcs.empty() || !s.work.empty();
            });
            if (changed) continue;
        }
        Stop("deadlock: KeWaitForSingleObject on " + Hex(h) +
                 ", which is not signalled and nothing queued can signal it",
             "  waiting at " + DescribeSite(CaptureStack(), SiteKind::Lock));
    }
}

NTSTATUS WaitReal(DISPATCHER_HEADER *h, PLARGE_INTEGER timeout)
{
    Scheduler &s = Sched();
    std::unique_lock<std::mutex> guard(s.mu);
    auto ready = [&] { return State(h) != 0; };
    if (timeout == nullptr) {
        s.state_cv.wait(guard, ready);
    } else {
        uint64_t now = RealNow();
        uint64_t due = timeout->QuadPart < 0 ? now + static_cast<uint64_t>(-timeout->QuadPart)
                                             : static_cast<uint64_t>(timeout->QuadPart);
        auto wait = std::chrono::nanoseconds(RealHostNanoseconds(due > now ? due - now : 0));
        if (!s.state_cv.wait_for(guard, wait, ready)) return STATUS_TIMEOUT;
    }
    TrySatisfyLocked(h);
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace ntsim::detail

using namespace ntsim::detail;

// Any IRQL.
extern "C" VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    DISPATCHER_HEADER &h = Event->Header;
    h.Type = Type == SynchronizationEvent ? kEventSynchronizationObject : kEventNotificationObject;
    h.Absolute = 0;
    h.Size = sizeof(KEVENT) / 4;
    h.Inserted = 0;
    h.SignalState = State ? 1 : 0;
    h.WaitListHead.Flink = &h.WaitListHead;
    h.WaitListHead.Blink = &h.WaitListHead;
}

extern "C" LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    // With Wait the caller goes on to wait at once, which it may do below
    // DISPATCH_LEVEL only.
    RequireIrqlAtMost("KeSetEvent", Wait ? APC_LEVEL : DISPATCH_LEVEL);
    (void)Increment;
    Scheduler &s = Sched();
    std::lock_guard<std::mutex> guard(s.mu);
    LONG previous = __atomic_exchange_n(&Event->Header.SignalState, 1, __ATOMIC_ACQ_REL);
    s.state_cv.notify_all();
    return previous;
}

extern "C" VOID NTAPI KeClearEvent(PRKEVENT Event)
{
    RequireIrqlAtMost("KeClearEvent", DISPATCH_LEVEL);
    std::lock_guard<std::mutex> guard(Sched().mu);
    __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_RELEASE);
}

extern "C" LONG NTAPI KeReadStateEvent(PRKEVENT Event)
{
    RequireIrqlAtMost("KeReadStateEvent", DISPATCH_LEVEL);
    return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_ACQUIRE);
}

extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                                KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                PLARGE_INTEGER Timeout)
{
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    DISPATCHER_HEADER *h = Header(Object);
    bool poll = Timeout != nullptr && Timeout->QuadPart == 0;
    // A wait that may block is allowed below DISPATCH_LEVEL only; a zero
    // time-out, which only tests the state, up to it.
    RequireIrqlAtMost("KeWaitForSingleObject", poll ? DISPATCH_LEVEL : APC_LEVEL);
    {
        std::lock_guard<std::mutex> guard(Sched().mu);
        if (TrySatisfyLocked(h)) return STATUS_SUCCESS;
    }
    if (poll) return STATUS_TIMEOUT;
    return VirtualClock() ? WaitVirtual(h, Timeout != nullptr) : WaitReal(h, Timeout);
}
