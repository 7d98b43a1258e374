// SPDX-License-Identifier: Apache-2.0
// The virtual clock: time moves only in Advance.  Timers due within the
// step expire one at a time in due-time order (ties in arming order); after
// each expiry the queued DPCs and work items run to completion before the
// next one, with Now() at that timer's due time.
#include "kernel_state.h"

namespace ntsim {

void Advance(uint64_t hundred_ns)
{
    using namespace detail;
    if (!VirtualClock()) Stop("Advance called on the real clock");
    Scheduler &s = Sched();
    DrainQueues();
    uint64_t target;
    {
        std::lock_guard<std::mutex> guard(s.mu);
        target = s.virtual_now.load() + hundred_ns;
    }
    for (;;) {
        if (RunNextHostTimer(target)) {
            DrainQueues();
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(s.mu);
            PKTIMER timer = TakeDueTimerLocked(target);
            if (timer == nullptr) break;
            auto due = static_cast<uint64_t>(timer->DueTime.QuadPart);
            if (due > s.virtual_now.load()) {
                s.virtual_now = due;
                PublishTickCount(due);
            }
            ExpireTimerLocked(timer);
        }
        DrainQueues();
    }
    {
        std::lock_guard<std::mutex> guard(s.mu);
        s.virtual_now = target;
        PublishTickCount(target);
    }
    DrainQueues();
}

void RunUntilIdle()
{
    if (detail::VirtualClock()) detail::DrainQueues();
    else WaitIdle();
}

uint64_t Now() { return detail::VirtualClock() ? detail::Sched().virtual_now.load() : detail::RealNow(); }

}  // namespace ntsim
