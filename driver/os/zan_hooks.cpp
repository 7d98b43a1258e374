// SPDX-License-Identifier: Apache-2.0
/*
 * zan_hooks.cpp - the two contexts the layer gives the LACP engine: delivery
 * of posted events and runs of the slow-protocol packet routine.
 *
 * Both run in a system worker thread at passive level, not in a deferred
 * call.  What they run may busy-wait (ZANUntimeout waiting for a running
 * timer handler, the wait_while handler's pauses); a deferred call queued
 * on the same processor could never run under a deferred call that waits
 * for it, whereas it preempts a passive thread.
 *
 * Posting must not allocate and is done with spin locks held, so events go
 * into a fixed ring under a spin lock of the layer's own, taken after every
 * other lock and never held while calling out.
 */
#include "atomics.h"
#include "zan.h"

#define ZAN_EVENT_QUEUE_LENGTH 1024

typedef struct _ZAN_POSTED_EVENT {
    PlacpPort Port;
    PVOID Argument;
    CHAR Event;
} ZAN_POSTED_EVENT;

static KSPIN_LOCK ZanHookLock;

/* Written under ZanHookLock; read without it for a quick refusal. */
static BOOLEAN ZanHooksStarted;

/* Under ZanHookLock. */
static ZAN_POSTED_EVENT ZanEventQueue[ZAN_EVENT_QUEUE_LENGTH];
static ULONG ZanEventHead;
static ULONG ZanEventCount;
static BOOLEAN ZanEventWorkerBusy; /* queued or draining */
static PlacpPort ZanDeliveringPort; /* the port of the event being delivered */

static WORK_QUEUE_ITEM ZanEventWorkItem;
static WORK_QUEUE_ITEM ZanPacketWorkItem;

/* Packet runs, without the lock: the receive path asks and signals. */
static volatile LONG ZanPacketRunning;   /* queued or running */
static volatile LONG ZanPacketSignalled; /* a run was asked for since the last one began */

/* Work-item runs queued or running; ZANStopHooks waits for 0. */
static volatile LONG ZanWorkItemRuns;
static KEVENT ZanHooksIdle;

/*
 * Contiguous buffers given back above APC level: MmFreeContiguousMemory must
 * be called below DISPATCH_LEVEL on NT 4.0 and Windows 2000, and the adapter
 * driver completes its sends at dispatch level.  The buffer itself carries
 * the link (its frame has left), so the completion path allocates nothing;
 * a third work item frees them at passive level.  Under ZanHookLock.
 */
static PVOID ZanBuffersToFree;
static BOOLEAN ZanFreeWorkerBusy;
static WORK_QUEUE_ITEM ZanFreeWorkItem;

static ZAN_EVENT_SINK ZanEventSink;
static ZAN_PACKET_ROUTINE ZanPacketRoutine;

static BOOLEAN ZanHooksAccepting(VOID)
{
    return TarnLoadAcquire(&ZanHooksStarted) != 0;
}

static VOID ZanWorkItemQueued(VOID)
{
    TarnAddFetch(&ZanWorkItemRuns, 1);
}

/* The last thing a worker routine does. */
static VOID ZanWorkItemDone(VOID)
{
    if (TarnAddFetch(&ZanWorkItemRuns, -1) == 0) {
        KeSetEvent(&ZanHooksIdle, 0, FALSE);
    }
}

static VOID NTAPI ZanDeliverEvents(PVOID Parameter)
{
    (void)Parameter;
    for (;;) {
        KIRQL OldIrql = KfAcquireSpinLock(&ZanHookLock);
        ZanDeliveringPort = NULL;
        if (ZanEventCount == 0) {
            ZanEventWorkerBusy = FALSE;
            KfReleaseSpinLock(&ZanHookLock, OldIrql);
            break;
        }
        ZAN_POSTED_EVENT Posted = ZanEventQueue[ZanEventHead];
        ZanEventHead = (ZanEventHead + 1) % ZAN_EVENT_QUEUE_LENGTH;
        ZanEventCount--;
        ZanDeliveringPort = Posted.Port;
        KfReleaseSpinLock(&ZanHookLock, OldIrql);

        /* No lock held: the sink takes the poster's locks itself and may
         * post again (that event joins the end of the queue). */
        ZAN_EVENT_SINK Sink = TarnLoadAcquire(&ZanEventSink);
        if (Sink != NULL) {
            Sink(Posted.Port, Posted.Event, Posted.Argument);
        }
    }
    ZanWorkItemDone();
}

VOID ZANPostEvent(PlacpPort Port, CHAR Event, PVOID Argument)
{
    BOOLEAN Running = FALSE;
    BOOLEAN Queued = FALSE;
    BOOLEAN QueueWorker = FALSE;

    if (ZanHooksAccepting()) {
        KIRQL OldIrql = KfAcquireSpinLock(&ZanHookLock);
        Running = TarnLoadRelaxed(&ZanHooksStarted);
        if (Running && ZanEventCount < ZAN_EVENT_QUEUE_LENGTH) {
            ZAN_POSTED_EVENT *Slot =
                &ZanEventQueue[(ZanEventHead + ZanEventCount) % ZAN_EVENT_QUEUE_LENGTH];
            Slot->Port = Port;
            Slot->Event = Event;
            Slot->Argument = Argument;
            ZanEventCount++;
            Queued = TRUE;
            if (!ZanEventWorkerBusy) {
                ZanEventWorkerBusy = TRUE;
                ZanWorkItemQueued();
                QueueWorker = TRUE;
            }
        }
        KfReleaseSpinLock(&ZanHookLock, OldIrql);
    }

    if (QueueWorker) {
        ExQueueWorkItem(&ZanEventWorkItem, DelayedWorkQueue);
    }
    if (!Queued) {
        unsigned PortNumber = Port != NULL ? (unsigned)Port->ActorPortNumber : 0u;
        if (Running) {
            DbgPrint("ZANPostEvent : event queue full, event %d for port 0x%x lost\n", Event,
                     PortNumber);
        } else {
            DbgPrint("ZANPostEvent : hooks not running, event %d for port 0x%x lost\n", Event,
                     PortNumber);
        }
    }
}

VOID ZANFlushEvents(PlacpPort Port)
{
    for (;;) {
        KIRQL OldIrql = KfAcquireSpinLock(&ZanHookLock);
        ULONG Kept = 0;
        for (ULONG i = 0; i < ZanEventCount; i++) {
            ZAN_POSTED_EVENT Posted = ZanEventQueue[(ZanEventHead + i) % ZAN_EVENT_QUEUE_LENGTH];
            if (Posted.Port != Port) {
                ZanEventQueue[(ZanEventHead + Kept) % ZAN_EVENT_QUEUE_LENGTH] = Posted;
                Kept++;
            }
        }
        ZanEventCount = Kept;
        BOOLEAN Delivering = ZanDeliveringPort == Port;
        KfReleaseSpinLock(&ZanHookLock, OldIrql);
        if (!Delivering) {
            return;
        }
        /* The worker is in the engine for this port; it takes no lock of ours. */
        KeStallExecutionProcessor(1);
    }
}

static BOOLEAN ZanClaimPacketRun(VOID)
{
    LONG Idle = 0;
    return TarnCompareExchange(&ZanPacketRunning, &Idle, 1) ? TRUE : FALSE;
}

static VOID NTAPI ZanRunPacketRoutine(PVOID Parameter)
{
    (void)Parameter;
    do {
        TarnExchange(&ZanPacketSignalled, 0);
        ZAN_PACKET_ROUTINE Routine = TarnLoadAcquire(&ZanPacketRoutine);
        if (Routine != NULL) {
            Routine();
        }
        TarnExchange(&ZanPacketRunning, 0);
        /* A signal, or a caller told "running", that came after the routine
         * looked for more work for the last time is served here. */
    } while (TarnLoadAcquire(&ZanPacketSignalled) != 0 && ZanClaimPacketRun());
    ZanWorkItemDone();
}

BOOLEAN ZANProcessPacketsRunning(VOID)
{
    /* A caller told "running" leaves its work for the current run (it sets
     * MorePackets); should that run be past its last look, the flag set
     * here makes it run once more. */
    TarnExchange(&ZanPacketSignalled, 1);
    return TarnLoadAcquire(&ZanPacketRunning) != 0 ? TRUE : FALSE;
}

VOID ZANWaitProcessPacketsIdle(VOID)
{
    /* Only looks: unlike ZANProcessPacketsRunning it asks for no further run. */
    while (TarnLoadAcquire(&ZanPacketRunning) != 0) {
        KeStallExecutionProcessor(20);
    }
}

VOID ZANSignalProcessPackets(VOID)
{
    TarnExchange(&ZanPacketSignalled, 1);
    if (!ZanClaimPacketRun()) {
        return; /* queued or running: it sees the signal before it stops */
    }

    BOOLEAN Accepted = FALSE;
    if (ZanHooksAccepting()) {
        KIRQL OldIrql = KfAcquireSpinLock(&ZanHookLock);
        if (TarnLoadRelaxed(&ZanHooksStarted)) {
            ZanWorkItemQueued();
            Accepted = TRUE;
        }
        KfReleaseSpinLock(&ZanHookLock, OldIrql);
    }
    if (!Accepted) {
        TarnExchange(&ZanPacketRunning, 0);
        DbgPrint("ZANSignalProcessPackets : hooks not running, signal lost\n");
        return;
    }
    ExQueueWorkItem(&ZanPacketWorkItem, DelayedWorkQueue);
}

/* Takes the whole list of buffers waiting to be freed. */
static PVOID ZanTakeBuffersToFree(VOID)
{
    KIRQL OldIrql = KfAcquireSpinLock(&ZanHookLock);
    PVOID List = ZanBuffersToFree;
    ZanBuffersToFree = NULL;
    KfReleaseSpinLock(&ZanHookLock, OldIrql);
    return List;
}

static VOID ZanFreeBufferList(PVOID List)
{
    while (List != NULL) {
        PVOID Next = *(PVOID *)List;
        MmFreeContiguousMemory(List);
        List = Next;
    }
}

static VOID NTAPI ZanFreeBuffers(PVOID Parameter)
{
    (void)Parameter;
    for (;;) {
        KIRQL OldIrql = KfAcquireSpinLock(&ZanHookLock);
        PVOID List = ZanBuffersToFree;
        ZanBuffersToFree = NULL;
        if (List == NULL) {
            ZanFreeWorkerBusy = FALSE;
        }
        KfReleaseSpinLock(&ZanHookLock, OldIrql);
        if (List == NULL) {
            break;
        }
        ZanFreeBufferList(List);
    }
    ZanWorkItemDone();
}

VOID ZanFreeContiguousLater(PVOID Buffer)
{
    KIRQL OldIrql = KfAcquireSpinLock(&ZanHookLock);
    *(PVOID *)Buffer = ZanBuffersToFree;
    ZanBuffersToFree = Buffer;
    /* Without the hooks (before the start, after the stop) the buffers wait
     * for ZANStopHooks, which frees them at passive level. */
    BOOLEAN Queue = ZanHooksStarted && !ZanFreeWorkerBusy;
    if (Queue) {
        ZanFreeWorkerBusy = TRUE;
        ZanWorkItemQueued();
    }
    KfReleaseSpinLock(&ZanHookLock, OldIrql);
    if (Queue) {
        ExQueueWorkItem(&ZanFreeWorkItem, DelayedWorkQueue);
    }
}

VOID ZANStartHooks(VOID)
{
    KeInitializeSpinLock(&ZanHookLock);
    KeInitializeEvent(&ZanHooksIdle, SynchronizationEvent, FALSE);
    ExInitializeWorkItem(&ZanEventWorkItem, ZanDeliverEvents, NULL);
    ExInitializeWorkItem(&ZanPacketWorkItem, ZanRunPacketRoutine, NULL);
    ExInitializeWorkItem(&ZanFreeWorkItem, ZanFreeBuffers, NULL);
    ZanFreeWorkerBusy = FALSE;
    ZanEventHead = 0;
    ZanEventCount = 0;
    ZanEventWorkerBusy = FALSE;
    ZanDeliveringPort = NULL;
    TarnStoreRelease(&ZanHooksStarted, (BOOLEAN)TRUE);
}

VOID ZANStopHooks(VOID)
{
    KIRQL OldIrql = KfAcquireSpinLock(&ZanHookLock);
    TarnStoreRelease(&ZanHooksStarted, (BOOLEAN)FALSE);
    KfReleaseSpinLock(&ZanHookLock, OldIrql);

    /* The idle event only wakes us; the count decides.  The time-out covers
     * a wake-up that went to an earlier look. */
    while (TarnLoadAcquire(&ZanWorkItemRuns) != 0) {
        LARGE_INTEGER Timeout;
        Timeout.QuadPart = -10000; /* 1 ms */
        KeWaitForSingleObject(&ZanHooksIdle, Executive, KernelMode, FALSE, &Timeout);
    }
    /* Buffers given back since the last run, or with no hooks to run one. */
    ZanFreeBufferList(ZanTakeBuffersToFree());
}

VOID ZANSetEventSink(ZAN_EVENT_SINK Sink)
{
    TarnStoreRelease(&ZanEventSink, Sink);
}

VOID ZANSetPacketRoutine(ZAN_PACKET_ROUTINE Routine)
{
    TarnStoreRelease(&ZanPacketRoutine, Routine);
}
