// SPDX-License-Identifier: Apache-2.0
/*
 * zan_datapath.cpp - the grace period of the lock-free data path.
 *
 * A pass runs at DISPATCH_LEVEL and counts itself on its processor's slot,
 * in one of two counters, the one the phase names when it begins.  Only
 * that processor writes the slot, so the count is a plain load and store.
 * A pass's reads of the tables may still be performed before its count
 * reaches memory (a store may pass a later load), so a waiter cannot
 * simply read the counts; before it reads them it orders every processor
 * against itself: on the target a DPC queued to each processor and waited
 * for, in the stand-in a membarrier.  Either puts a full barrier into each
 * processor's stream of instructions after the waiter took the record out
 * of the tables.  A pass that may have found the record read the tables
 * before that barrier, so its count, which precedes those reads in program
 * order, was also made visible by it: the waiter sees the count and waits
 * until the pass's release store takes it back.  A pass whose reads follow
 * the barrier sees the record gone.
 *
 * The waiter then waits for each of the two counters of every slot to be
 * seen empty once, first the one the phase does not name, then, after
 * turning the phase over, the other: passes that begin meanwhile count in
 * the counter not being waited for, so a steady stream of sends cannot
 * hold it off.  A pass that read the phase before an earlier waiter turned
 * it may count in either; being waited for in both, it is found in
 * whichever.  Waiters take turns.
 *
 * Without the barrier (ThreadSanitizer, or a host that lacks it) passes
 * count with locked instructions and the waiter reads the counts with
 * read-modify-writes: a pass whose count follows the waiter's in a
 * counter's order of modifications synchronises with it and reads the
 * tables after the record left them.  Processors numbered above the slots
 * always count that way, on a slot they share.
 */
#include "atomics.h"
#include "zan.h"

#define DATA_PATH_SLOTS ZAN_DATA_PATH_SLOTS

#if defined(TARN_TARGET_NT)
/* The DDK reads the processor number through a segment-relative operand at
 * a small constant offset, which GCC's bounds check takes for an access
 * through a null pointer. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
ULONG ZANCurrentProcessor(VOID)
{
    return KeGetCurrentProcessorNumber();
}
#pragma GCC diagnostic pop
#endif

volatile LONG ZanDataPathPhase;
ZAN_DATA_PATH_SLOT ZanDataPathSlots[DATA_PATH_SLOTS];
ZAN_DATA_PATH_SLOT ZanDataPathSharedSlot;
static volatile LONG ZanDataPathWaiter;

#if defined(TARN_TARGET_NT)
/* i386 numbers at most 32 processors. */
#define FLUSH_PROCESSORS 32

typedef struct _FLUSH_ROUND {
    KEVENT Done;
    volatile LONG Pending;
} FLUSH_ROUND, *PFLUSH_ROUND;

/* Used by one waiter at a time (they take turns). */
static KDPC FlushDpcs[FLUSH_PROCESSORS];

static VOID NTAPI FlushDpcRoutine(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    (VOID)Dpc;
    (VOID)Argument1;
    (VOID)Argument2;
    PFLUSH_ROUND Round = (PFLUSH_ROUND)Context;
    /* Locked: this processor's earlier stores are visible to the waiter. */
    if (TarnAddFetch(&Round->Pending, -1) == 0) {
        KeSetEvent(&Round->Done, 0, FALSE);
    }
}

/* A DPC runs on its processor only below DISPATCH_LEVEL, so once each has
 * run, every pass that was open when it was queued has ended as well. */
static VOID FlushProcessors(VOID)
{
    LONG Count = KeNumberProcessors;
    if (Count > FLUSH_PROCESSORS) {
        Count = FLUSH_PROCESSORS;
    }
    FLUSH_ROUND Round;
    KeInitializeEvent(&Round.Done, NotificationEvent, FALSE);
    TarnExchange(&Round.Pending, Count);
    for (LONG Number = 0; Number < Count; ++Number) {
        KeInitializeDpc(&FlushDpcs[Number], FlushDpcRoutine, &Round);
        KeSetTargetProcessorDpc(&FlushDpcs[Number], (CCHAR)Number);
        KeInsertQueueDpc(&FlushDpcs[Number], NULL, NULL);
    }
    KeWaitForSingleObject(&Round.Done, Executive, KernelMode, FALSE, NULL);
}
#else
static VOID FlushProcessors(VOID)
{
    if (ZAN_PLAIN_PASSES()) {
        NtsimFlushProcessors();
    }
}
#endif

static LONG ReadCount(volatile LONG *Count)
{
    /* A read-modify-write when passes count with locked instructions: see
     * the top of the file. */
    return ZAN_PLAIN_PASSES() ? TarnLoadAcquire(Count) : TarnAddFetch(Count, 0);
}

static VOID WaitForCounter(ULONG Phase)
{
    for (ULONG Slot = 0; Slot < DATA_PATH_SLOTS; ++Slot) {
        while (ReadCount(&ZanDataPathSlots[Slot].Passes[Phase]) != 0) {
            KeStallExecutionProcessor(1);
        }
    }
    while (TarnAddFetch(&ZanDataPathSharedSlot.Passes[Phase], 0) != 0) {
        KeStallExecutionProcessor(1);
    }
}

VOID ZANWaitDataPath(VOID)
{
    LONG Idle = 0;
    while (!TarnCompareExchange(&ZanDataPathWaiter, &Idle, 1)) {
        Idle = 0;
        KeStallExecutionProcessor(1);
    }
    FlushProcessors();
    ULONG Old = (ULONG)TarnLoadRelaxed(&ZanDataPathPhase) & 1;
    WaitForCounter(Old ^ 1);
    TarnExchange(&ZanDataPathPhase, (LONG)(Old ^ 1));
    WaitForCounter(Old);
    TarnExchange(&ZanDataPathWaiter, 0);
}
