// SPDX-License-Identifier: Apache-2.0
/*
 * zan_timer.cpp - one-shot timers of the ZAN layer.
 *
 * An armed timer owns three pool blocks: the platform timer, the deferred
 * call it queues on expiry and a context block.  Exactly one party frees
 * them: the timer routine after the handler has returned, or ZANUntimeout
 * when it took the timer off the platform's queue before it expired.
 *
 * Kinds 1 (a port's wait_while) and 2 (an aggregator's reshuffle) keep a
 * pending bit in their record's TimerPending while the timer is armed or its
 * handler runs, so that ZANUntimeout can wait for a running handler before
 * its caller changes or frees the record.
 */
#include "atomics.h"
#include "zan.h"

typedef struct _ZAN_TIMER_CONTEXT {
    USHORT Kind;
    PVOID Object;
    ZAN_TIMER_HANDLER Handler;
    PKTIMER Timer; /* handed to the handler, which may compare it with its slot */
    PKDPC Dpc;
    volatile UCHAR Disowned;  /* the handler found its slot taken (ZANTimerDisowned) */
    volatile LONG Handover;   /* who frees the blocks of a disowned timer, below */
} ZAN_TIMER_CONTEXT, *PZAN_TIMER_CONTEXT;

/*
 * The platform timer object, with the way back to its context block: only
 * documented members of the platform's objects are ever read.
 */
typedef struct _ZAN_TIMER_OBJECT {
    KTIMER Timer;
    PZAN_TIMER_CONTEXT Context;
} ZAN_TIMER_OBJECT, *PZAN_TIMER_OBJECT;

/*
 * A timer stopped after it expired is met twice: by its routine and by the
 * canceller that took its handle out of the owner's slot.  The handler of
 * such a timer sees that the slot no longer names it and says so
 * (ZANTimerDisowned); the second of the two parties to arrive frees the
 * blocks, so neither reads them after the other freed them.  A canceller
 * that waits for the handler says so before it waits: the routine then
 * leaves the blocks to it even when the handler did not disown the timer.
 */
#define ZAN_HANDOVER_NONE 0             /* neither finished */
#define ZAN_HANDOVER_ROUTINE_LEFT 1     /* routine done; the canceller frees */
#define ZAN_HANDOVER_CANCELLER_GONE 2   /* canceller done; the routine frees */
#define ZAN_HANDOVER_CANCELLER_WAITS 3  /* canceller waits for the routine */
#define ZAN_HANDOVER_ROUTINE_DONE 4     /* routine done while the canceller waits */
#define ZAN_HANDOVER_ROUTINE_FREES 5    /* routine done, no canceller: it frees */

/*
 * A handler may arm the next timer of its own kind for the same record (the
 * reshuffle timer re-arms itself on every expiry).  The pending bit then
 * stands for two timers at once; this companion bit records it, so that the
 * expired timer's routine leaves the pending bit to the new one instead of
 * clearing it under an armed timer.  Only this file uses these bits.
 */
#define ZAN_PENDING_SECOND_WAIT_WHILE 0x0100
#define ZAN_PENDING_SECOND_RESHUFFLE 0x0200

/*
 * How many handlers of the kind run for the record now (a field of four
 * bits each, also private to this file).  A canceller that took a timer
 * off the queue waits for these, not for the pending bit: another timer of
 * the kind may be armed for the record meanwhile (the rebalancing re-arms
 * itself for good), and the pending bit then never clears.
 */
#define ZAN_RUNNING_WAIT_WHILE_ONE 0x0010
#define ZAN_RUNNING_WAIT_WHILE_MASK 0x00F0
#define ZAN_RUNNING_RESHUFFLE_ONE 0x1000
#define ZAN_RUNNING_RESHUFFLE_MASK 0xF000

#define ZAN_HUNDRED_NS_PER_SECOND 10000000

/*
 * Routines of expired timers whose canceller did not wait (a kind 0 timer
 * stopped from inside a dispatch, with the port's lock held): each will
 * still call its handler with its record.  ZANWaitOrphanedTimers lets a
 * record's free wait for them, as it waits for the data path.
 */
static volatile LONG ZanOrphanedRoutines;

static volatile USHORT *ZanPendingWord(PVOID Object, USHORT Kind)
{
    if (Kind == TIMER_KIND_WAIT_WHILE) {
        return &((PlacpPort)Object)->TimerPending;
    }
    if (Kind == TIMER_KIND_RESHUFFLE) {
        return &((PlacpAggr)Object)->TimerPending;
    }
    return NULL;
}

static USHORT ZanPendingBit(USHORT Kind)
{
    return Kind == TIMER_KIND_WAIT_WHILE ? TIMER_PENDING_WAIT_WHILE : TIMER_PENDING_RESHUFFLE;
}

static USHORT ZanSecondBit(USHORT Kind)
{
    return Kind == TIMER_KIND_WAIT_WHILE ? ZAN_PENDING_SECOND_WAIT_WHILE
                                         : ZAN_PENDING_SECOND_RESHUFFLE;
}

/* A timer of the kind is armed for the record. */
static VOID ZanSetPending(PVOID Object, USHORT Kind)
{
    volatile USHORT *Word = ZanPendingWord(Object, Kind);
    if (Word == NULL) {
        return;
    }
    USHORT Pending = ZanPendingBit(Kind);
    USHORT Second = ZanSecondBit(Kind);
    USHORT Old = TarnLoadRelaxed(Word);
    USHORT New;
    do {
        New = (Old & Pending) ? (USHORT)(Old | Second) : (USHORT)(Old | Pending);
    } while (!TarnCompareExchange(Word, &Old, New));
}

static USHORT ZanRunningOne(USHORT Kind)
{
    return Kind == TIMER_KIND_WAIT_WHILE ? ZAN_RUNNING_WAIT_WHILE_ONE : ZAN_RUNNING_RESHUFFLE_ONE;
}

static USHORT ZanRunningMask(USHORT Kind)
{
    return Kind == TIMER_KIND_WAIT_WHILE ? ZAN_RUNNING_WAIT_WHILE_MASK : ZAN_RUNNING_RESHUFFLE_MASK;
}

/* A handler of the kind is about to run for the record. */
static VOID ZanHandlerStarts(PVOID Object, USHORT Kind)
{
    volatile USHORT *Word = ZanPendingWord(Object, Kind);
    if (Word == NULL) {
        return;
    }
    USHORT Old = TarnLoadRelaxed(Word);
    while (!TarnCompareExchange(Word, &Old, (USHORT)(Old + ZanRunningOne(Kind)))) {
    }
}

/* A timer of the kind is finished with the record: its handler returned
 * (HandlerDone; the last touch of the record) or it was cancelled before it
 * expired. */
static VOID ZanClearPending(PVOID Object, USHORT Kind, BOOLEAN HandlerDone)
{
    volatile USHORT *Word = ZanPendingWord(Object, Kind);
    if (Word == NULL) {
        return;
    }
    USHORT Pending = ZanPendingBit(Kind);
    USHORT Second = ZanSecondBit(Kind);
    USHORT Old = TarnLoadRelaxed(Word);
    USHORT New;
    do {
        New = (Old & Second) ? (USHORT)(Old & ~Second) : (USHORT)(Old & ~Pending);
        if (HandlerDone) {
            New = (USHORT)(New - ZanRunningOne(Kind));
        }
    } while (!TarnCompareExchange(Word, &Old, New));
}

/* Busy-waits until no handler of the kind runs for the record.  The handler
 * runs on another processor, or queued behind us on this one: the stall
 * lets the platform's deferred calls in. */
static VOID ZanWaitHandlers(PVOID Object, USHORT Kind)
{
    volatile USHORT *Word = ZanPendingWord(Object, Kind);
    if (Word == NULL) {
        return;
    }
    USHORT Running = ZanRunningMask(Kind);
    while (TarnLoadAcquire(Word) & Running) {
        KeStallExecutionProcessor(1);
    }
}

static VOID ZanFreeTimerBlocks(PZAN_TIMER_CONTEXT Context, PKDPC Dpc, PKTIMER Timer)
{
    if (Context != NULL) {
        ZANFree(Context, sizeof(ZAN_TIMER_CONTEXT), 0);
    }
    if (Dpc != NULL) {
        ZANFree(Dpc, sizeof(KDPC), 0);
    }
    if (Timer != NULL) {
        ZANFree(Timer, sizeof(ZAN_TIMER_OBJECT), 0);
    }
}

static PZAN_TIMER_CONTEXT ZanContextOf(ZAN_TIMER Timer)
{
    return ((PZAN_TIMER_OBJECT)Timer)->Context;
}

VOID ZANTimerDisowned(ZAN_TIMER Expired)
{
    if (Expired != NULL) {
        TarnStoreRelease(&ZanContextOf(Expired)->Disowned, (UCHAR)1);
    }
}

/* Runs at dispatch level when the timer expires. */
static VOID NTAPI ZanTimerRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                  PVOID SystemArgument2)
{
    (void)SystemArgument1;
    (void)SystemArgument2;
    PZAN_TIMER_CONTEXT Context = (PZAN_TIMER_CONTEXT)DeferredContext;
    USHORT Kind = Context->Kind;
    PVOID Object = Context->Object;
    PKTIMER Timer = Context->Timer;

    ZanHandlerStarts(Object, Kind);
    Context->Handler(Object, Timer);
    BOOLEAN Disowned = TarnLoadAcquire(&Context->Disowned) != 0;

    /* Only now: a caller waiting in ZANUntimeout resumes when the handler
     * is finished with the record. */
    ZanClearPending(Object, Kind, TRUE);
    LONG State = ZAN_HANDOVER_NONE;
    LONG Mine = Disowned ? ZAN_HANDOVER_ROUTINE_LEFT : ZAN_HANDOVER_ROUTINE_FREES;
    if (TarnCompareExchange(&Context->Handover, &State, Mine)) {
        if (Disowned) {
            return; /* the canceller, still to come, frees them */
        }
        ZanFreeTimerBlocks(Context, Dpc, Timer);
        return;
    }
    if (State == ZAN_HANDOVER_CANCELLER_WAITS) {
        TarnStoreRelease(&Context->Handover, (LONG)ZAN_HANDOVER_ROUTINE_DONE);
        return;
    }
    ZanFreeTimerBlocks(Context, Dpc, Timer);
    /* The canceller left without waiting: the handler's record may go now. */
    TarnAddFetch(&ZanOrphanedRoutines, -1);
}

ZAN_TIMER ZANTimeout(ZAN_TIMER_HANDLER Handler, PVOID Object, ULONG Time, USHORT Kind)
{
    PKTIMER Timer = (PKTIMER)ZANMalloc(sizeof(ZAN_TIMER_OBJECT), 0);
    PKDPC Dpc = Timer != NULL ? (PKDPC)ZANMalloc(sizeof(KDPC), 0) : NULL;
    PZAN_TIMER_CONTEXT Context =
        Dpc != NULL ? (PZAN_TIMER_CONTEXT)ZANMalloc(sizeof(ZAN_TIMER_CONTEXT), 0) : NULL;
    if (Context == NULL) {
        ZanFreeTimerBlocks(NULL, Dpc, Timer);
        return NULL;
    }

    ZanSetPending(Object, Kind);

    Context->Kind = Kind;
    Context->Object = Object;
    Context->Handler = Handler;
    Context->Timer = Timer;
    Context->Dpc = Dpc;
    Context->Disowned = 0;
    Context->Handover = ZAN_HANDOVER_NONE;
    ((PZAN_TIMER_OBJECT)Timer)->Context = Context;
    KeInitializeTimerEx(Timer, NotificationTimer);
    KeInitializeDpc(Dpc, ZanTimerRoutine, Context);

    /* Whole seconds only; a time below 100 expires at once.  Negative: a
     * due time relative to now. */
    LARGE_INTEGER DueTime;
    DueTime.QuadPart = -(LONGLONG)(Time / 100) * ZAN_HUNDRED_NS_PER_SECOND;
    KeSetTimer(Timer, DueTime, Dpc);
    return Timer;
}

/* Stops a timer; with Wait, an expired one's handler has returned too. */
static VOID ZanUntimeout(ZAN_TIMER Timer, PVOID Object, BOOLEAN Wait)
{
    if (Timer == NULL) {
        return;
    }
    PZAN_TIMER_CONTEXT Context = ZanContextOf(Timer);
    PKDPC Dpc = Context->Dpc;
    USHORT Kind = Context->Kind;

    /* A notification timer stays signalled once it expired. */
    if (!KeReadStateTimer(Timer) && KeCancelTimer(Timer)) {
        /* Taken off the queue before it expired: the routine never runs. */
        ZanFreeTimerBlocks(Context, Dpc, Timer);
        ZanClearPending(Object, Kind, FALSE);
        /* A handler that armed this timer may still be finishing; the
         * record is not the caller's until it has. */
        ZanWaitHandlers(Object, Kind);
        return;
    }

    /* Expired (perhaps just now): the deferred call is queued, running or
     * done.  Kinds 1 and 2 wait for the handler.  The wait is announced in
     * the context block before it begins, while the routine cannot yet have
     * freed it, and the routine answers there when the handler returned. */
    BOOLEAN WaitForHandler = Wait || ZanPendingWord(Object, Kind) != NULL;
    LONG State = ZAN_HANDOVER_NONE;
    LONG Mine = WaitForHandler ? ZAN_HANDOVER_CANCELLER_WAITS : ZAN_HANDOVER_CANCELLER_GONE;
    /* Counted before the routine can see us gone; taken back if it was done. */
    if (!WaitForHandler) TarnAddFetch(&ZanOrphanedRoutines, 1);
    if (TarnCompareExchange(&Context->Handover, &State, Mine)) {
        if (!WaitForHandler) {
            return; /* the routine frees them when it is done */
        }
        while (TarnLoadAcquire(&Context->Handover) != ZAN_HANDOVER_ROUTINE_DONE) {
            KeStallExecutionProcessor(1);
        }
    }
    /* Otherwise the routine of a disowned timer was done before us. */
    if (!WaitForHandler) TarnAddFetch(&ZanOrphanedRoutines, -1);
    ZanFreeTimerBlocks(Context, Dpc, Timer);
}

VOID ZANWaitOrphanedTimers(VOID)
{
    /* The routines are queued or running deferred calls; the stall lets
     * them in. */
    while (TarnLoadAcquire(&ZanOrphanedRoutines) != 0) {
        KeStallExecutionProcessor(1);
    }
}

VOID ZANWaitTimerHandlers(PVOID Object, USHORT Kind)
{
    volatile USHORT *Word = ZanPendingWord(Object, Kind);
    if (Word == NULL) {
        return;
    }
    while ((TarnLoadAcquire(Word) & ZanRunningMask(Kind)) != 0) {
        KeStallExecutionProcessor(1);
    }
}

VOID ZANUntimeout(ZAN_TIMER Timer, PVOID Object)
{
    ZanUntimeout(Timer, Object, FALSE);
}

VOID ZANUntimeoutAndWait(ZAN_TIMER Timer, PVOID Object)
{
    ZanUntimeout(Timer, Object, TRUE);
}
