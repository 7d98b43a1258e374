// SPDX-License-Identifier: Apache-2.0
// Kernel timers.  An armed timer sits in one queue ordered by due time and
// arming order; the clock that runs (virtual or real) takes it off and
// expires it.  A timer whose due time has passed when it is set expires at
// once: it is signalled and its DPC queued.
#include "kernel_state.h"

namespace ntsim::detail {
namespace {

std::pair<uint64_t, uint64_t> Key(PKTIMER timer)
{
    return {static_cast<uint64_t>(timer->DueTime.QuadPart), timer->Sequence};
}

// Whether this very timer is in the queue; its fields alone cannot tell,
// since a fresh pool block holds a fill pattern.
bool ArmedLocked(PKTIMER timer)
{
    auto &timers = Sched().timers;
    auto it = timers.find(Key(timer));
    return it != timers.end() && it->second.timer == timer;
}

void RemoveLocked(PKTIMER timer)
{
    Sched().timers.erase(Key(timer));
    timer->Header.Inserted = FALSE;
    Count().timers_queued.fetch_sub(1);
}

uint64_t NowLocked() { return VirtualClock() ? Sched().virtual_now.load() : RealNow(); }

}  // namespace
}  // namespace ntsim::detail

using namespace ntsim::detail;

extern "C" VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    RequireIrqlAtMost("KeInitializeTimerEx", DISPATCH_LEVEL);
    Scheduler &s = Sched();
    std::unique_lock<std::mutex> guard(s.mu);
    if (ArmedLocked(Timer)) {
        guard.unlock();
        Stop("KeInitializeTimerEx of armed timer " + Hex(Timer),
             "  initialised at " + DescribeSite(CaptureStack(), SiteKind::Timer));
    }
    Timer->Header.Type = Type == SynchronizationTimer ? kTimerSynchronizationObject
                                                      : kTimerNotificationObject;
    Timer->Header.Absolute = FALSE;
    Timer->Header.Size = sizeof(KTIMER) / 4;
    Timer->Header.Inserted = FALSE;
    Timer->Header.SignalState = 0;
    Timer->Header.WaitListHead.Flink = &Timer->Header.WaitListHead;
    Timer->Header.WaitListHead.Blink = &Timer->Header.WaitListHead;
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = nullptr;
    Timer->TimerListEntry.Blink = nullptr;
    Timer->Dpc = nullptr;
    Timer->Sequence = 0;
}

extern "C" BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    RequireIrqlAtMost("KeSetTimer", DISPATCH_LEVEL);
    CallStack stack = CaptureStack();
    Scheduler &s = Sched();
    std::lock_guard<std::mutex> guard(s.mu);
    BOOLEAN was_armed = ArmedLocked(Timer);
    if (was_armed) RemoveLocked(Timer);
    uint64_t now = NowLocked();
    uint64_t due = DueTime.QuadPart < 0 ? now + static_cast<uint64_t>(-DueTime.QuadPart)
                                        : static_cast<uint64_t>(DueTime.QuadPart);
    Timer->Header.Absolute = DueTime.QuadPart >= 0;
    __atomic_store_n(&Timer->Header.SignalState, 0, __ATOMIC_RELEASE);
    Timer->Dpc = Dpc;
    Timer->DueTime.QuadPart = static_cast<LONGLONG>(due);
    Timer->Sequence = ++s.timer_sequence;
    Count().timers_armed.fetch_add(1);
    if (due <= now) {
        ExpireTimerLocked(Timer);
        return was_armed;
    }
    Timer->Header.Inserted = TRUE;
    bool earliest = s.timers.empty() || Key(Timer) < s.timers.begin()->first;
    s.timers.emplace(Key(Timer), ArmedTimer{Timer, stack});
    Count().timers_queued.fetch_add(1);
    if (earliest) s.timer_cv.notify_one();
    return was_armed;
}

extern "C" BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer)
{
    RequireIrqlAtMost("KeCancelTimer", DISPATCH_LEVEL);
    Scheduler &s = Sched();
    std::lock_guard<std::mutex> guard(s.mu);
    if (!ArmedLocked(Timer)) return FALSE;
    RemoveLocked(Timer);
    return TRUE;
}

extern "C" BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer)
{
    RequireIrqlAtMost("KeReadStateTimer", DISPATCH_LEVEL);
    return __atomic_load_n(&Timer->Header.SignalState, __ATOMIC_ACQUIRE) != 0;
}

namespace ntsim::detail {

// The earliest armed timer if it is due at or before `limit`, taken off
// the queue; null otherwise.
PKTIMER TakeDueTimerLocked(uint64_t limit)
{
    auto &timers = Sched().timers;
    if (timers.empty() || timers.begin()->first.first > limit) return nullptr;
    PKTIMER timer = timers.begin()->second.timer;
    RemoveLocked(timer);
    return timer;
}

}  // namespace ntsim::detail
