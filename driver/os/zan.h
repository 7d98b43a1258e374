// SPDX-License-Identifier: Apache-2.0
/*
 * zan.h - the ZAN service layer: the driver's porting boundary.
 *
 * Everything above this layer is plain logic over the records of lacp.h.
 * The implementation (zan_*.cpp) maps each service onto NT kernel routines.
 */
#ifndef TARN_ZAN_H
#define TARN_ZAN_H

#include "lacp.h"

#define ZAN_POOL_TAG 0x206B6444 /* "Ddk " */
#define ZAN_MALLOC_ZERO 1

/* Memory and bytes */
typedef struct _ZAN_CONTIGUOUS_MEMORY {
    PVOID VirtualAddress;   /* out */
    ULONG PhysicalAddress;  /* out: low 32 bits; callers preset 0 */
    USHORT Length;          /* in */
} ZAN_CONTIGUOUS_MEMORY, *PZAN_CONTIGUOUS_MEMORY;

PVOID ZANMalloc(ULONG Size, ULONG Flags);
ULONG ZANFree(PVOID Block, ULONG Size, ULONG Flags);
ULONGLONG ZANMallocContiguous(PZAN_CONTIGUOUS_MEMORY Memory, ULONG Flags);
VOID ZANFreeContiguousMemory(PZAN_CONTIGUOUS_MEMORY Memory, ULONG Flags);
ULONG ZANCopy(const VOID *Source, PVOID Destination, ULONG Length);
ULONG ZANMemCmp(const VOID *First, const VOID *Second, ULONG Length);
VOID ZANMemSet(PVOID Block, ULONG Value, ULONG Length);

/*
 * Locks.  When the lock's block cannot be allocated ZANInitializeLock
 * stores NULL (ZANMalloc prints why); acquiring a NULL handle faults,
 * which is preferred to running unguarded.  ZANUnInitializeLock accepts it.
 */
VOID ZANInitializeLock(ZAN_LOCK *Lock, ULONG Flags);
VOID ZANUnInitializeLock(ZAN_LOCK Lock, ULONG Flags);
_IRQL_raises_(DISPATCH_LEVEL)
KIRQL ZANAcquireLock(ZAN_LOCK Lock, ULONG Flags, ULONG Level) _Requires_lock_not_held_(*Lock) _Acquires_lock_(*Lock);
VOID ZANReleaseLock(ZAN_LOCK Lock, ULONG Flags, KIRQL OldIrql) _Requires_lock_held_(*Lock) _Releases_lock_(*Lock);

/* Time */
ULONGLONG ZANGetPresentTimeInTicks(VOID);
/* Clock interrupts per second (at least 1). */
ULONG ZANTicksPerSecond(VOID);

/*
 * Timers.  A handler is called with the object the timer was armed for and
 * the handle of the timer that expired, so that a handler can tell its own
 * expiry from that of a timer that was stopped and replaced while it waited.
 */
typedef VOID (*ZAN_TIMER_HANDLER)(PVOID Object, ZAN_TIMER Expired);

ZAN_TIMER ZANTimeout(ZAN_TIMER_HANDLER Handler, PVOID Object, ULONG Time, USHORT Kind);
/* A NULL handle is ignored.  Kinds 1 and 2 may busy-wait for a running
 * handler: call with no spin lock held, and not from a handler of the same
 * kind for the same record (it would wait for itself). */
VOID ZANUntimeout(ZAN_TIMER Timer, PVOID Object);

/*
 * A handler that finds its owner's slot no longer holding the timer that
 * expired (the owner took it out to stop it) calls this before it returns:
 * the owner's ZANUntimeout and the timer routine then hand the timer's
 * blocks over between them instead of both touching them.
 */
VOID ZANTimerDisowned(ZAN_TIMER Expired);

/*
 * ZANUntimeout that also waits, for a timer that already expired, until
 * its handler has returned; for tearing a record down.  Never with a lock
 * held that the handler takes.
 */
VOID ZANUntimeoutAndWait(ZAN_TIMER Timer, PVOID Object);

/*
 * Waits until the routine of every expired timer stopped with ZANUntimeout
 * (which does not wait) has returned: their handlers still use their
 * records.  For freeing records, at passive level with no lock held.
 */
VOID ZANWaitOrphanedTimers(VOID);

/*
 * Waits until no handler of a timer of kind Kind (TIMER_KIND_WAIT_WHILE or
 * TIMER_KIND_RESHUFFLE) runs for the record: one that emptied its own slot
 * is no longer found there, and may still let go of the record's lock and
 * take it again.  For tearing a record down, at passive level with no lock
 * held that the handler takes.
 */
VOID ZANWaitTimerHandlers(PVOID Object, USHORT Kind);

/*
 * Hooks between the adapter-facing code and the LACP engine.  Posted events
 * and packet runs are served at PASSIVE_LEVEL in a system worker thread,
 * events in posting order.  ZANPostEvent does not allocate; when its queue
 * (1024 events) is full the event is dropped with a message.
 */
VOID ZANPostEvent(PlacpPort Port, CHAR Event, PVOID Argument);
/* Drops every event still queued for Port and waits until none is being
 * delivered to it: for a port that stops running LACP or whose record is
 * about to be freed.  Passive level, no lock held. */
VOID ZANFlushEvents(PlacpPort Port);
BOOLEAN ZANProcessPacketsRunning(VOID);
VOID ZANSignalProcessPackets(VOID);
/* Waits until no slow-protocol run is queued or running; passive level, no
 * lock held.  For freeing a receive ring the consumer may still be reading. */
VOID ZANWaitProcessPacketsIdle(VOID);

/*
 * Start and stop of the hook contexts: called from DriverEntry and
 * zanUnload.  ZANStopHooks waits until no posted event or packet run is
 * queued or running.  Before start and after stop, posts and signals are
 * refused with a message.
 */
VOID ZANStartHooks(VOID);
VOID ZANStopHooks(VOID);

/* Where posted events are delivered.  The engine installs LacpStateMachine;
 * until then (and in tests) another routine may stand in. */
typedef VOID (*ZAN_EVENT_SINK)(PlacpPort Port, CHAR Event, PVOID Argument);
VOID ZANSetEventSink(ZAN_EVENT_SINK Sink);

/* The routine ZANSignalProcessPackets schedules (LacpProcessPackets). */
typedef VOID (*ZAN_PACKET_ROUTINE)(VOID);
VOID ZANSetPacketRoutine(ZAN_PACKET_ROUTINE Routine);

/*
 * Passes of the data path, which reads the records of a master port and its
 * aggregator without a lock.  A pass brackets its reads with Enter and
 * Leave, at DISPATCH_LEVEL or below: Enter raises to DISPATCH_LEVEL and
 * Leave lowers back to the caller's level, so a pass stays on one
 * processor and nothing else runs a pass there until it has ended.  A
 * record taken out of the tables is freed only after ZANWaitDataPath has
 * returned: every pass that may have found it has ended by then.  Passive
 * level, no lock held.  A pass counts itself on its processor's own cache
 * line with a plain load and store; zan_datapath.cpp says why that is
 * enough.
 */
#define ZAN_DATA_PATH_SLOTS 64

typedef struct alignas(64) _ZAN_DATA_PATH_SLOT {
    volatile LONG Passes[2];
} ZAN_DATA_PATH_SLOT;

/* zan_datapath.cpp's; in the header so that a pass's two steps compile
 * into the data path itself instead of two calls. */
extern volatile LONG ZanDataPathPhase;
extern ZAN_DATA_PATH_SLOT ZanDataPathSlots[ZAN_DATA_PATH_SLOTS];
/* Processors numbered ZAN_DATA_PATH_SLOTS and above share this one and
 * count with locked instructions.  The target has at most 32; the
 * stand-in, whose every host thread is a processor, may have more. */
extern ZAN_DATA_PATH_SLOT ZanDataPathSharedSlot;

/* The processor the caller runs on.  On the target out of line: the DDK
 * reads it through a segment-relative operand that GCC cannot always fit in
 * the registers a caller leaves free. */
#if defined(TARN_TARGET_NT)
ULONG ZANCurrentProcessor(VOID);
#else
#define ZANCurrentProcessor() KeGetCurrentProcessorNumber()
#endif

/*
 * Whether a pass counts with plain stores, which needs the waiter to be
 * able to order every processor's stores before it reads the slots.  The
 * target does so with a DPC on each processor; the stand-in when its host
 * has the barrier.  ThreadSanitizer does not know that barrier, so under it
 * passes take the locked way, which needs none.
 */
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZAN_DATA_PATH_LOCKED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZAN_DATA_PATH_LOCKED 1
#endif

#if defined(ZAN_DATA_PATH_LOCKED)
#define ZAN_PLAIN_PASSES() FALSE
#elif defined(TARN_TARGET_NT)
#define ZAN_PLAIN_PASSES() TRUE
#else
#define ZAN_PLAIN_PASSES() NtsimProcessorsFlushable
#endif

/* A pass: bit 0 the phase, bit 1 counted on the shared slot, bits 2-6 the
 * caller's IRQL, from bit 8 the processor. */
#define ZAN_PASS_SHARED 2u
#define ZAN_PASS_IRQL_SHIFT 2
#define ZAN_PASS_PROCESSOR_SHIFT 8

static inline ULONG ZANEnterDataPath(VOID)
{
    /* Raising to the level the caller already runs at is allowed, and
     * cheaper than asking first. */
    KIRQL OldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &OldIrql);
    ULONG Processor = ZANCurrentProcessor();
    ULONG Phase = (ULONG)__atomic_load_n(&ZanDataPathPhase, __ATOMIC_RELAXED) & 1;
    ULONG Pass = (Processor << ZAN_PASS_PROCESSOR_SHIFT) | ((ULONG)OldIrql << ZAN_PASS_IRQL_SHIFT) | Phase;
    if (Processor < ZAN_DATA_PATH_SLOTS && ZAN_PLAIN_PASSES()) {
        /* Only this processor writes its slot, and not from an interrupt. */
        volatile LONG *Count = &ZanDataPathSlots[Processor].Passes[Phase];
        __atomic_store_n(Count, __atomic_load_n(Count, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
        /* The count precedes the pass's reads in program order; the
         * hardware may still let them pass it (zan_datapath.cpp). */
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    } else {
        ZAN_DATA_PATH_SLOT *Slot = (Processor < ZAN_DATA_PATH_SLOTS) ? &ZanDataPathSlots[Processor]
                                                                     : &ZanDataPathSharedSlot;
        __atomic_add_fetch(&Slot->Passes[Phase], 1, __ATOMIC_SEQ_CST);
        if (Processor >= ZAN_DATA_PATH_SLOTS) {
            Pass |= ZAN_PASS_SHARED;
        }
    }
    return Pass;
}

/* The processor (number modulo the slots) that Pass ran on, for data a
 * pass keeps per processor. */
#define ZAN_PASS_PROCESSOR(Pass) (((Pass) >> ZAN_PASS_PROCESSOR_SHIFT) % ZAN_DATA_PATH_SLOTS)

static inline VOID ZANLeaveDataPath(ULONG Pass)
{
    ULONG Processor = Pass >> ZAN_PASS_PROCESSOR_SHIFT;
    ULONG Phase = Pass & 1;
    if ((Pass & ZAN_PASS_SHARED) != 0) {
        __atomic_add_fetch(&ZanDataPathSharedSlot.Passes[Phase], -1, __ATOMIC_SEQ_CST);
    } else if (ZAN_PLAIN_PASSES()) {
        /* Release: the pass's reads are done before the count drops. */
        volatile LONG *Count = &ZanDataPathSlots[Processor].Passes[Phase];
        __atomic_store_n(Count, __atomic_load_n(Count, __ATOMIC_RELAXED) - 1, __ATOMIC_RELEASE);
    } else {
        __atomic_add_fetch(&ZanDataPathSlots[Processor].Passes[Phase], -1, __ATOMIC_SEQ_CST);
    }
    KIRQL OldIrql = (KIRQL)((Pass >> ZAN_PASS_IRQL_SHIFT) & 0x1F);
    if (OldIrql < DISPATCH_LEVEL) {
        KeLowerIrql(OldIrql);
    }
}

VOID ZANWaitDataPath(VOID);

#endif
