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

/* Locks */
VOID ZANInitializeLock(ZAN_LOCK *Lock, ULONG Flags);
VOID ZANUnInitializeLock(ZAN_LOCK Lock, ULONG Flags);
KIRQL ZANAcquireLock(ZAN_LOCK Lock, ULONG Flags, ULONG Level);
VOID ZANReleaseLock(ZAN_LOCK Lock, ULONG Flags, KIRQL OldIrql);

/* Time */
ULONGLONG ZANGetPresentTimeInTicks(VOID);

/*
 * Timers.  A handler is called with the object the timer was armed for and
 * the handle of the timer that expired, so that a handler can tell its own
 * expiry from that of a timer that was stopped and replaced while it waited.
 */
typedef VOID (*ZAN_TIMER_HANDLER)(PVOID Object, ZAN_TIMER Expired);

ZAN_TIMER ZANTimeout(ZAN_TIMER_HANDLER Handler, PVOID Object, ULONG Time, USHORT Kind);
VOID ZANUntimeout(ZAN_TIMER Timer, PVOID Object);

/* Hooks between the adapter-facing code and the LACP engine */
VOID ZANPostEvent(PlacpPort Port, CHAR Event, PVOID Argument);
BOOLEAN ZANProcessPacketsRunning(VOID);
VOID ZANSignalProcessPackets(VOID);

/*
 * Start and stop of the hook contexts: called from DriverEntry and
 * zanUnload.  ZANStopHooks waits until no posted event or packet run is
 * queued or running.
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

#endif
