// SPDX-License-Identifier: Apache-2.0
/*
 * marker.cpp - the marker protocol: before a class moves off a port of an
 * LACP aggregation, a marker goes out on that port and the class stays held
 * until the partner's response (or one second) shows that the frames handed
 * to the port before it have left.  Also the responder side: every marker a
 * partner sends is answered on the port it came in on.
 *
 * Ownership of a marker record.  The record of a port's outstanding marker
 * is kept in MarkerRecordOf[port] while its timer is armed (both under the
 * port's PortLock).  Whoever takes a record out of that table frees it:
 * the timer's own handler when the marker times out, the response handler
 * when the marker completes, SendMarker when a new marker replaces it, and
 * MarkerCancel when LACP stops on the port (StopLACPTimers calls it for
 * hMarkerTimer).  A timer stopped after it had already expired still runs
 * its handler; that handler finds its record gone (or another timer in
 * hMarkerTimer) and leaves everything alone.  Since its record may already
 * be freed, the handler compares the record's address with the table and
 * reads the record only after it has taken it from the table itself.
 *
 * The marker timer is stopped with PortLock held, and the record leaves the
 * table only after ZANUntimeout has returned.  Stopping a timer of kind 0
 * never waits for its handler, and a handler that expired meanwhile finds
 * its record still in the table and so waits for PortLock before it
 * returns: the timer's blocks cannot be freed under a ZANUntimeout that is
 * still looking at them.
 */
#include "tarn_internal.h"
#include "atomics.h"
#include "portlock.h"
#include "slowframe.h"
#include "zan.h"

typedef struct _MARKER_RECORD {
    USHORT Port;        /* port the marker was sent on */
    USHORT MacClass;    /* class 0..255, or MARKER_ALL_CLASSES */
} MARKER_RECORD, *PMARKER_RECORD;

static_assert(sizeof(MARKER_RECORD) == 4, "marker record is 4 bytes");

static PMARKER_RECORD MarkerRecordOf[MAX_PORTS];

static VOID FreeMarkerRecord(PMARKER_RECORD Record)
{
    ZANFree(Record, sizeof(MARKER_RECORD), 0);
}

/*
 * Stops the port's marker and takes its record out of the table; PortLock
 * held.  The record (null if there was none) is the caller's to free.
 */
static PMARKER_RECORD StopMarker(PlacpPort Port)
{
    USHORT n = Port->ActorPortNumber;
    ZAN_TIMER Timer = TarnLoadRelaxed(&Port->hMarkerTimer);
    TarnStoreRelaxed(&Port->hMarkerTimer, (ZAN_TIMER)NULL);
    PMARKER_RECORD Record = TarnLoadRelaxed(&MarkerRecordOf[n]);
    if (Timer != NULL) ZANUntimeout(Timer, Record);
    TarnStoreRelaxed(&MarkerRecordOf[n], (PMARKER_RECORD)NULL);
    return Record;
}

/*
 * Lets the classes a marker held for port n go: one class, or every class
 * held for the port.  Only entries held for this port are touched, so a hold
 * of another port (or the permanent hold of a dissolving aggregation) stays.
 */
static VOID ReleaseHeldClasses(PlacpAggr Aggr, USHORT PortNumber, USHORT MacClass)
{
    if (Aggr == NULL) return;
    USHORT Held = (USHORT)(MAC_CLASS_HELD + PortNumber);
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    if (MacClass == MARKER_ALL_CLASSES) {
        for (ULONG c = 0; c < MAC_CLASSES; c++) {
            if (TarnLoadRelaxed(&Aggr->MacClassMap[c]) == Held)
                TarnStoreRelaxed(&Aggr->MacClassMap[c], (USHORT)MAC_CLASS_UNASSIGNED);
        }
    } else if (MacClass < MAC_CLASSES) {
        if (TarnLoadRelaxed(&Aggr->MacClassMap[MacClass]) == Held)
            TarnStoreRelaxed(&Aggr->MacClassMap[MacClass], (USHORT)MAC_CLASS_UNASSIGNED);
    }
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
}

USHORT SendMarker(USHORT PortNumber, USHORT MacClass)
{
    PMARKER_RECORD Record = (PMARKER_RECORD)ZANMalloc(sizeof(MARKER_RECORD), 0);
    if (Record == NULL) {
        DbgPrint("!sendMarker : Allocation of MarkerId structure failed");
        return 1;
    }
    PlacpPort Port = (PortNumber != 0 && PortNumber < MAX_PORTS) ? TarnLoadAcquire(&LACPPortp[PortNumber]) : NULL;
    if (Port == NULL) {
        FreeMarkerRecord(Record);
        return 1;
    }
    PADAPTER Adapter = TarnLoadAcquire(&AdapterArray[Port->ActorPortNumber]);
    Record->Port = PortNumber;
    Record->MacClass = MacClass;

    /*
     * One marker per port: a new one replaces the outstanding one.  Its
     * classes stay held, and since the new marker follows them on the same
     * port its response covers them too; when the two markers name different
     * classes the new one therefore speaks for every class held for the port.
     */
    BOOLEAN Replaced = TarnLoadRelaxed(&Port->hMarkerTimer) != NULL;
    PMARKER_RECORD Earlier = StopMarker(Port);
    if (Earlier != NULL || Replaced) {
        Replaced = TRUE;
        if (Earlier == NULL || Earlier->MacClass != MacClass) Record->MacClass = MARKER_ALL_CLASSES;
        if (Earlier != NULL) FreeMarkerRecord(Earlier);
    }
    USHORT Class = Record->MacClass;

    /* The record is in the table before the timer can fire. */
    TarnStoreRelaxed(&MarkerRecordOf[PortNumber], Record);
    ZAN_TIMER Timer = ZANTimeout(CollectorMaxDelayTimer, Record, MARKER_TIMEOUT_TIME,
                                 TIMER_KIND_OTHER);
    if (Timer == NULL) {
        DbgPrint("!SendMarker : CollectorMaxDelayTimer could not scheduled");
        TarnStoreRelaxed(&MarkerRecordOf[PortNumber], (PMARKER_RECORD)NULL);
        FreeMarkerRecord(Record);
        /* Nothing will complete the replaced marker: its classes move now,
         * as the caller's class does. */
        if (Replaced) ReleaseHeldClasses(Port->pAggr, PortNumber, MARKER_ALL_CLASSES);
        return 1;
    }
    TarnStoreRelaxed(&Port->hMarkerTimer, Timer);

    /* Without a buffer no marker leaves; the timeout releases the classes. */
    ZAN_CONTIGUOUS_MEMORY Memory;
    if (Adapter == NULL || !SlowFrameAllocate(&Memory)) return 0;
    MarkerPduBuild((PUCHAR)Memory.VirtualAddress, Adapter->CurrentAddress, MARKER_TLV_INFORMATION,
                   PortNumber, Port->ActorSystem, Class);
    if (SlowFrameSend(Adapter, &Memory) == 0) ActivityCount(PortNumber, MarkersSent);
    return 0;
}

/* The port whose marker table holds Record, or 0.  Record is not read. */
static USHORT PortOfRecord(PVOID Record)
{
    for (USHORT n = 1; n < MAX_PORTS; n++) {
        if (TarnLoadRelaxed(&MarkerRecordOf[n]) == Record) return n;
    }
    return 0;
}

/*
 * The whole run is a pass of the data path: the port record found in the
 * table, and its aggregator, used after PortLock is let go, are freed only
 * after every pass that may have found them has ended (a dissolve or an
 * unregistration waits for the data path before it frees).
 */
static VOID MarkerTimedOut(PVOID MarkerRecord, ZAN_TIMER Expired)
{
    USHORT n = PortOfRecord(MarkerRecord);
    PlacpPort Port = n != 0 ? TarnLoadAcquire(&LACPPortp[n]) : NULL;
    if (Port == NULL) {
        /* completed, replaced or cancelled: not ours any more */
        ZANTimerDisowned(Expired);
        return;
    }

    PortLockAcquire(Port);
    ZAN_TIMER Current = TarnLoadRelaxed(&Port->hMarkerTimer);
    if (TarnLoadRelaxed(&MarkerRecordOf[n]) != MarkerRecord ||
        (Current != Expired && Current != NULL)) {
        /* taken meanwhile; the slots belong to a newer marker */
        PortLockRelease(Port);
        ZANTimerDisowned(Expired);
        return;
    }
    /* A slot cleared without the timer being stopped leaves the record to
     * its timer: it is freed, and changes no class. */
    BOOLEAN TimedOut = Current == Expired;
    TarnStoreRelaxed(&Port->hMarkerTimer, (ZAN_TIMER)NULL);
    TarnStoreRelaxed(&MarkerRecordOf[n], (PMARKER_RECORD)NULL);
    PMARKER_RECORD Record = (PMARKER_RECORD)MarkerRecord;
    PlacpAggr Aggr = Port->pAggr;
    PortLockRelease(Port);

    /* The partner did not answer in time. */
    if (TimedOut) ReleaseHeldClasses(Aggr, n, Record->MacClass);
    FreeMarkerRecord(Record);
}

VOID CollectorMaxDelayTimer(PVOID MarkerRecord, ZAN_TIMER Expired)
{
    ULONG Pass = ZANEnterDataPath();
    MarkerTimedOut(MarkerRecord, Expired);
    ZANLeaveDataPath(Pass);
}

VOID MarkerCancel(PlacpPort Port)
{
    if (Port == NULL) return;
    USHORT n = Port->ActorPortNumber;
    if (n == 0 || n >= MAX_PORTS) return;
    if (TarnLoadRelaxed(&Port->hMarkerTimer) == NULL && TarnLoadRelaxed(&MarkerRecordOf[n]) == NULL)
        return;

    PortLockAcquire(Port);
    PMARKER_RECORD Record = StopMarker(Port);
    PortLockRelease(Port);
    if (Record != NULL) FreeMarkerRecord(Record);
}

static const UCHAR *ReceivedFrame(PRX_DESCRIPTOR Descriptor)
{
    return Descriptor != NULL ? Descriptor->pFrame : NULL;
}

VOID SendMarkerResponse(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    const UCHAR *Frame = ReceivedFrame(Descriptor);
    if (Port == NULL || Frame == NULL) return;
    USHORT n = Port->ActorPortNumber;
    PADAPTER Adapter = (n != 0 && n < MAX_PORTS) ? TarnLoadAcquire(&AdapterArray[n]) : NULL;
    if (Adapter == NULL) return;

    /* A reconfiguration changes CurrentAddress under the PortLock. */
    UCHAR Source[sizeof(Adapter->CurrentAddress)];
    PortLockAcquire(Port);
    ZANCopy(Adapter->CurrentAddress, Source, sizeof(Source));
    PortLockRelease(Port);

    ZAN_CONTIGUOUS_MEMORY Memory;
    if (!SlowFrameAllocate(&Memory)) return;
    MarkerPduBuild((PUCHAR)Memory.VirtualAddress, Source, MARKER_TLV_RESPONSE,
                   SlowLoad16(Frame + MARKER_OFFSET_REQUESTER_PORT),
                   Frame + MARKER_OFFSET_REQUESTER_SYSTEM,
                   SlowLoad32(Frame + MARKER_OFFSET_TRANSACTION_ID));
    if (SlowFrameSend(Adapter, &Memory) == 0) ActivityCount(n, MarkerResponsesSent);
}

VOID MarkerPDUHandler(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    const UCHAR *Frame = ReceivedFrame(Descriptor);
    if (Port == NULL || Frame == NULL) return;
    if (Frame[MARKER_OFFSET_TLV_TYPE] != MARKER_TLV_INFORMATION) return;
    SendMarkerResponse(Port, Descriptor);
}

VOID MarkerResponseHandler(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    const UCHAR *Frame = ReceivedFrame(Descriptor);
    if (Port == NULL || Frame == NULL) return;
    if (Frame[MARKER_OFFSET_TLV_TYPE] != MARKER_TLV_RESPONSE) return;
    USHORT n = Port->ActorPortNumber;
    if (n == 0 || n >= MAX_PORTS) return;
    USHORT RequesterPort = SlowLoad16(Frame + MARKER_OFFSET_REQUESTER_PORT);
    ULONG TransactionId = SlowLoad32(Frame + MARKER_OFFSET_TRANSACTION_ID);

    /* A response completes the outstanding marker only if it answers that
     * very marker: our port, our system and the class it was sent for. */
    PortLockAcquire(Port);
    PMARKER_RECORD Outstanding = TarnLoadRelaxed(&MarkerRecordOf[n]);
    if (TarnLoadRelaxed(&Port->hMarkerTimer) == NULL || Outstanding == NULL ||
        RequesterPort != n ||
        !ZANMemCmp(Frame + MARKER_OFFSET_REQUESTER_SYSTEM, Port->ActorSystem, 6) ||
        TransactionId != Outstanding->MacClass) {
        PortLockRelease(Port);
        return;
    }
    PMARKER_RECORD Record = StopMarker(Port);
    PlacpAggr Aggr = Port->pAggr;
    PortLockRelease(Port);

    ReleaseHeldClasses(Aggr, n, Record->MacClass);
    FreeMarkerRecord(Record);
}
