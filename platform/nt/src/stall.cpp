// SPDX-License-Identifier: Apache-2.0
// KeStallExecutionProcessor.  On the real clock a busy wait.  On the
// virtual clock a stall does not move time and never expires a timer; when
// the caller holds no spin lock it runs the queued DPCs and work items, as
// other processors would while this one spins, so that a busy wait on a
// flag that queued work clears makes progress.  A stall loop that can never
// end (nothing queued, no other thread) is a verifier stop.
#include <chrono>

#include "host_threads.h"
#include "kernel_state.h"

using namespace ntsim::detail;

// Any IRQL.
extern "C" VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds)
{
    if (!VirtualClock()) {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
        while (std::chrono::steady_clock::now() < until) __builtin_ia32_pause();
        return;
    }
    thread_local uint64_t stalls_without_progress = 0;
    if (Thread().held.empty() && RunOneQueued()) {
        DrainQueues();
        stalls_without_progress = 0;
        return;
    }
    constexpr uint64_t kHopeless = 10000000;
    if (++stalls_without_progress % kHopeless == 0 && SingleThreadedProcess()) {
        Stop("KeStallExecutionProcessor busy-waits without progress",
             "  " + std::to_string(kHopeless) +
                 " stalls in a row found no queued DPC or work item to run and no other thread exists;"
                 " virtual time does not move while a processor stalls\n  stalling at " +
                 DescribeSite(CaptureStack(), SiteKind::Lock));
    }
}
