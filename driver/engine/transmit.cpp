// SPDX-License-Identifier: Apache-2.0
/*
 * transmit.cpp - the transmit machine: one LACPDU per NTT, at most three in
 * any one second, a request beyond that deferred to a timer.
 */
#include "engine.h"
#include "lacpdu.h"
#include "portlock.h"

/* The actor and the partner information TLVs share one layout, at their
 * own offset in the frame. */
static VOID PutInformation(PUCHAR Tlv, UCHAR Type, USHORT SystemPriority, const UCHAR *System,
                           USHORT Key, USHORT PortPriority, USHORT PortNumber, UCHAR State)
{
    Tlv[0] = Type;
    Tlv[1] = LACPDU_ACTOR_INFO_LENGTH;
    SlowStore16(Tlv + (LACPDU_ACTOR_SYSTEM_PRIORITY - LACPDU_ACTOR_TLV), SystemPriority);
    ZANCopy(System, Tlv + (LACPDU_ACTOR_SYSTEM - LACPDU_ACTOR_TLV), 6);
    SlowStore16(Tlv + (LACPDU_ACTOR_KEY - LACPDU_ACTOR_TLV), Key);
    SlowStore16(Tlv + (LACPDU_ACTOR_PORT_PRIORITY - LACPDU_ACTOR_TLV), PortPriority);
    SlowStore16(Tlv + (LACPDU_ACTOR_PORT - LACPDU_ACTOR_TLV), PortNumber);
    Tlv[LACPDU_ACTOR_STATE - LACPDU_ACTOR_TLV] = State;
}

VOID LacpduBuild(PlacpPort Port, PUCHAR Frame)
{
    PADAPTER adapter = TarnLoadAcquire(&AdapterArray[Port->ActorPortNumber]);
    SlowFrameHeader(Frame, adapter->CurrentAddress, SLOW_SUBTYPE_LACP);

    PutInformation(Frame + LACPDU_ACTOR_TLV, LACPDU_TLV_ACTOR, Port->ActorSystemPriority,
                   Port->ActorSystem, Port->ActorKey, Port->ActorPortPriority,
                   Port->ActorPortNumber, Port->ActorOperState);
    PutInformation(Frame + LACPDU_PARTNER_TLV, LACPDU_TLV_PARTNER, Port->PartnerOperSystemPriority,
                   Port->PartnerOperSystem, Port->PartnerOperKey, Port->PartnerOperPortPriority,
                   Port->PartnerOperPortNumber, Port->PartnerOperState);

    Frame[LACPDU_COLLECTOR_TLV] = LACPDU_TLV_COLLECTOR;
    Frame[LACPDU_COLLECTOR_TLV + 1] = LACPDU_COLLECTOR_INFO_LENGTH;
    SlowStore16(Frame + LACPDU_COLLECTOR_MAX_DELAY, 1);
    /* terminator, reserved bytes and padding stay zero */
}

/* Results of one attempt to send */
#define LACPDU_NO_BUFFER 0
#define LACPDU_SENT 1
#define LACPDU_REFUSED 2

/* A buffer with the port's LACPDU as its state is now; FALSE when none
 * can be had. */
static BOOLEAN LacpduBuilt(PlacpPort Port, PZAN_CONTIGUOUS_MEMORY Memory)
{
    if (!SlowFrameAllocate(Memory)) return FALSE;
    LacpduBuild(Port, (PUCHAR)Memory->VirtualAddress);
    return TRUE;
}

/* Gives the adapter a built LACPDU; the buffer is the adapter's from here,
 * refused or not. */
static ULONG LacpduSendBuilt(USHORT Pn, PADAPTER Adapter, PZAN_CONTIGUOUS_MEMORY Memory)
{
    if (SlowFrameSend(Adapter, Memory) == 1) return LACPDU_REFUSED;
    ActivityCount(Pn, LacpdusSent);
    return LACPDU_SENT;
}

static ULONG LacpduSend(PlacpPort Port)
{
    ZAN_CONTIGUOUS_MEMORY memory;
    if (!LacpduBuilt(Port, &memory)) {
        return LACPDU_NO_BUFFER;
    }
    PADAPTER adapter = TarnLoadAcquire(&AdapterArray[Port->ActorPortNumber]);
    return LacpduSendBuilt(Port->ActorPortNumber, adapter, &memory);
}

/*
 * The rate limit is the standard's: at most three LACPDUs in any one-second
 * interval, whatever asks for them (a machine's NTT, the periodic timer, the
 * deferral timer).  A request beyond it is carried by the deferral timer,
 * which sends the port's state as it is then.
 */
static BOOLEAN WindowAllows(USHORT Pn, ULONG Now)
{
    LACPDU_TX_HISTORY *History = &LacpduTxHistory[Pn];
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    BOOLEAN Allows = TRUE;
    if (History->TxCount >= LACPDU_RATE_LIMIT) {
        ULONG Oldest = History->TxSentAt[History->TxOldest];
        /* A tick count that wrapped below the oldest send opens the window. */
        Allows = Now < Oldest || Now - Oldest >= ZANTicksPerSecond();
    }
    ZANReleaseLock(GlobalLock, 0, Irql);
    return Allows;
}

/* Port: the record that sent, or NULL for a leave sent after its record
 * stopped. */
static VOID RecordSent(USHORT Pn, PlacpPort Port, ULONG Now)
{
    LACPDU_TX_HISTORY *History = &LacpduTxHistory[Pn];
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    if (History->TxCount < LACPDU_RATE_LIMIT) {
        History->TxSentAt[(History->TxOldest + History->TxCount) % LACPDU_RATE_LIMIT] = Now;
        History->TxCount++;
    } else {
        History->TxSentAt[History->TxOldest] = Now;
        History->TxOldest = (USHORT)((History->TxOldest + 1) % LACPDU_RATE_LIMIT);
    }
    if (Port != NULL) {
        Port->TxCount = History->TxCount;
        Port->TxWindowStart = History->TxSentAt[History->TxOldest];
    }
    ZANReleaseLock(GlobalLock, 0, Irql);
}

/* One second: ZANTimeout counts whole seconds, and by then the oldest of
 * the three sends is at least a second old. */
#define TRANSMIT_DEFERRAL_TIME 100

static BOOLEAN Defer(PlacpPort Port)
{
    ActivityCount(Port->ActorPortNumber, LacpdusDeferred);
    if (Port->hTransmitTimer == NULL) {
        TarnStoreRelaxed(&Port->hTransmitTimer,
                         ZANTimeout(TransmitTimer, Port, TRANSMIT_DEFERRAL_TIME, TIMER_KIND_OTHER));
    }
    return Port->hTransmitTimer != NULL;
}

/*
 * Sends one LACPDU if the window allows, else leaves it to the deferral
 * timer.  FALSE when neither was possible (no buffer, no timer): the
 * request stays for a later dispatch, so that none is lost.
 */
static BOOLEAN SendLimited(PlacpPort Port)
{
    ULONG now = (ULONG)ZANGetPresentTimeInTicks();
    if (!WindowAllows(Port->ActorPortNumber, now)) {
        return Defer(Port);
    }
    ULONG result = LacpduSend(Port);
    if (result == LACPDU_NO_BUFFER) return FALSE;
    /* A refused frame does not count against the limit.  The time is taken
     * again once the frame is on its way: the window then never starts
     * before the frame itself, however long the send took. */
    if (result == LACPDU_SENT) RecordSent(Port->ActorPortNumber, Port, (ULONG)ZANGetPresentTimeInTicks());
    return TRUE;
}

/*
 * A leave held for the rate window: the last LACPDU of a port whose
 * machines stopped, built when it left and sent by LeaveTimer once the
 * window opens.  Kept by port number, as the history is: the record it was
 * built from may be freed before then.  Guarded by GlobalLock; the timer
 * stays in its slot while its handler sends, so that a cancel that waits
 * for the handler also waits for that send (the adapter must outlive it).
 */
typedef struct _LEAVE_PENDING {
    ZAN_TIMER Timer;
    ZAN_CONTIGUOUS_MEMORY Frame;
} LEAVE_PENDING;
static LEAVE_PENDING LeavePending[MAX_PORTS];

static VOID LeaveTimer(PVOID Object, ZAN_TIMER Expired);

static VOID FreeHeldFrame(PZAN_CONTIGUOUS_MEMORY Frame)
{
    if (Frame->VirtualAddress != NULL) ZANFreeContiguousMemory(Frame, 0);
}

/* Takes the held frame out of its slot; GlobalLock held. */
static ZAN_CONTIGUOUS_MEMORY TakeHeldFrame(LEAVE_PENDING *Held)
{
    ZAN_CONTIGUOUS_MEMORY Frame = Held->Frame;
    ZANMemSet(&Held->Frame, 0, sizeof(Held->Frame));
    return Frame;
}

/* Arms the slot's timer unless armed; FALSE when no timer can be had.
 * GlobalLock held. */
static BOOLEAN ArmLeaveTimer(LEAVE_PENDING *Held)
{
    if (Held->Timer == NULL)
        TarnStoreRelaxed(&Held->Timer, ZANTimeout(LeaveTimer, Held, TRANSMIT_DEFERRAL_TIME, TIMER_KIND_OTHER));
    return Held->Timer != NULL;
}

static VOID SayLeftWithoutIt(USHORT Pn)
{
    DbgPrint("LacpSendLeave : port 0x%x leaves without its last LACPDU (rate limit)\n", Pn);
}

/* Holds the port's last LACPDU, replacing one held before (the newer
 * state is the one to tell).  FALSE when it could not be held. */
static BOOLEAN HoldLeave(PlacpPort Port)
{
    USHORT Pn = Port->ActorPortNumber;
    ZAN_CONTIGUOUS_MEMORY Frame;
    if (!LacpduBuilt(Port, &Frame)) return FALSE;
    ActivityCount(Pn, LacpdusDeferred);
    LEAVE_PENDING *Held = &LeavePending[Pn];
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    ZAN_CONTIGUOUS_MEMORY Older = TakeHeldFrame(Held);
    Held->Frame = Frame;
    BOOLEAN Holding = ArmLeaveTimer(Held);
    if (!Holding) Frame = TakeHeldFrame(Held);
    ZANReleaseLock(GlobalLock, 0, Irql);
    FreeHeldFrame(&Older);
    if (!Holding) FreeHeldFrame(&Frame);
    return Holding;
}

BOOLEAN LacpduSendLast(PlacpPort Port)
{
    ULONG now = (ULONG)ZANGetPresentTimeInTicks();
    if (!WindowAllows(Port->ActorPortNumber, now)) return HoldLeave(Port);
    /* Timed once on its way, as in SendLimited. */
    if (LacpduSend(Port) == LACPDU_SENT)
        RecordSent(Port->ActorPortNumber, Port, (ULONG)ZANGetPresentTimeInTicks());
    return TRUE;
}

/*
 * Sends the held leave where the port's link is still up.  A window still
 * full (a tick count that lags the timer) holds it another round.
 */
static VOID LeaveTimer(PVOID Object, ZAN_TIMER Expired)
{
    LEAVE_PENDING *Held = (LEAVE_PENDING *)Object;
    USHORT Pn = (USHORT)(Held - LeavePending);
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    if (Held->Timer != Expired) {
        ZANReleaseLock(GlobalLock, 0, Irql);
        ZANTimerDisowned(Expired);
        return;
    }
    ZAN_CONTIGUOUS_MEMORY Frame = TakeHeldFrame(Held);
    ZANReleaseLock(GlobalLock, 0, Irql);

    PADAPTER adapter = TarnLoadAcquire(&AdapterArray[Pn]);
    BOOLEAN LinkUp = adapter != NULL && (TarnLoadRelaxed(&adapter->LinkFlags) & LINK_FLAG_LINK_UP) != 0;
    if (!LinkUp) {
        FreeHeldFrame(&Frame);
    } else if (Frame.VirtualAddress != NULL && WindowAllows(Pn, (ULONG)ZANGetPresentTimeInTicks())) {
        if (LacpduSendBuilt(Pn, adapter, &Frame) == LACPDU_SENT)
            RecordSent(Pn, NULL, (ULONG)ZANGetPresentTimeInTicks());
        ZANMemSet(&Frame, 0, sizeof(Frame));
    }

    BOOLEAN Dropped = FALSE;
    Irql = ZANAcquireLock(GlobalLock, 0, 0);
    BOOLEAN Mine = Held->Timer == Expired;
    if (Mine) {
        /* Another round for a frame not sent, or for a newer leave. */
        if (Frame.VirtualAddress != NULL && Held->Frame.VirtualAddress == NULL) Held->Frame = Frame;
        else FreeHeldFrame(&Frame);
        ZANMemSet(&Frame, 0, sizeof(Frame));
        TarnStoreRelaxed(&Held->Timer, (ZAN_TIMER)NULL);
        if (Held->Frame.VirtualAddress != NULL && !ArmLeaveTimer(Held)) {
            Frame = TakeHeldFrame(Held);
            Dropped = TRUE;
        }
    }
    ZANReleaseLock(GlobalLock, 0, Irql);
    /* Cancelled while it sent: the canceller freed what was held. */
    FreeHeldFrame(&Frame);
    if (Dropped) SayLeftWithoutIt(Pn);
    if (!Mine) ZANTimerDisowned(Expired);
}

VOID LacpLeaveCancel(USHORT Pn, ULONG Reason)
{
    if (Pn == 0 || Pn >= MAX_PORTS || TarnLoadAcquire(&GlobalLock) == NULL) return;
    LEAVE_PENDING *Held = &LeavePending[Pn];
    /* The first look takes no lock: a link check for every port that has
     * nothing held. */
    if (TarnLoadRelaxed(&Held->Timer) == NULL) return;
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    ZAN_TIMER Timer = Held->Timer;
    TarnStoreRelaxed(&Held->Timer, (ZAN_TIMER)NULL);
    ZAN_CONTIGUOUS_MEMORY Frame = TakeHeldFrame(Held);
    ZANReleaseLock(GlobalLock, 0, Irql);
    if (Reason == LEAVE_CANCEL_UNREGISTER && Frame.VirtualAddress != NULL) SayLeftWithoutIt(Pn);
    FreeHeldFrame(&Frame);
    if (Reason == LEAVE_CANCEL_LINK_DOWN) {
        ZANUntimeout(Timer, Held);
        return;
    }
    ZANUntimeoutAndWait(Timer, Held);
    /* A handler a link check let go of without waiting may still send on
     * the adapter. */
    if (Reason == LEAVE_CANCEL_UNREGISTER) ZANWaitOrphanedTimers();
}

VOID LacpTransmitMachine(PlacpPort Port)
{
    if (Port->PortEnabled == 0) {
        Port->NTT = 0;
        return;
    }
    /* A deferred LACPDU is under way: it carries this request too. */
    if (Port->hTransmitTimer != NULL) {
        ActivityCount(Port->ActorPortNumber, LacpdusDeferred);
        Port->NTT = 0;
        return;
    }
    if (!SendLimited(Port)) {
        return; /* NTT stays set: a later dispatch tries again */
    }
    Port->NTT = 0;
}

VOID TransmitTimer(PVOID Object, ZAN_TIMER Expired)
{
    PlacpPort port = (PlacpPort)Object;
    PortLockAcquire(port);
    if (port->hTransmitTimer != Expired) {
        ZANTimerDisowned(Expired);
        PortLockRelease(port);
        return;
    }
    TarnStoreRelaxed(&port->hTransmitTimer, (ZAN_TIMER)NULL);
    /* A port that left LACP meanwhile says nothing more; one whose link went
     * down says nothing on it (its machines start again when it comes up). */
    if (TarnLoadRelaxed(&port->LacpEnabled) == 1 && port->PortEnabled == 1 && !SendLimited(port)) {
        port->NTT = 1; /* the next dispatch tries again */
    }
    PortLockRelease(port);
}
