// SPDX-License-Identifier: Apache-2.0
// Deferred procedure calls.  A DPC object is in the queue at most once.
// All four routines may be called at any IRQL.
#include "kernel_state.h"

using namespace ntsim::detail;

// Not for a DPC that is still queued: clearing DpcData would let QueueDpcLocked add it a second
// time.
extern "C" VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                      PVOID DeferredContext)
{
    Dpc->Type = 19;  // DpcObject
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = nullptr;
    Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

extern "C" BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    std::lock_guard<std::mutex> guard(Sched().mu);
    return QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2);
}

// TRUE only if the DPC was still queued. RunOneQueued clears DpcData before the routine starts, so
// FALSE can also mean that the routine is running right now.
extern "C" BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc)
{
    Scheduler &s = Sched();
    std::lock_guard<std::mutex> guard(s.mu);
    if (Dpc->DpcData == nullptr) return FALSE;
    for (auto it = s.dpcs.begin(); it != s.dpcs.end(); ++it) {
        if (*it == Dpc) {
            s.dpcs.erase(it);
            break;
        }
    }
    Dpc->DpcData = nullptr;
    s.state_cv.notify_all();
    return TRUE;
}

extern "C" VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number)
{
    // The cast through UCHAR stops sign extension: -1 is stored as 255, not 65535.
    Dpc->Number = static_cast<USHORT>(static_cast<UCHAR>(Number));
}
