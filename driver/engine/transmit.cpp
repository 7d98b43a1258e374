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

static ULONG LacpduSend(PlacpPort Port)
{
    ZAN_CONTIGUOUS_MEMORY memory;
    if (!SlowFrameAllocate(&memory)) {
        return LACPDU_NO_BUFFER;
    }
    LacpduBuild(Port, (PUCHAR)memory.VirtualAddress);
    PADAPTER adapter = TarnLoadAcquire(&AdapterArray[Port->ActorPortNumber]);
    if (SlowFrameSend(adapter, &memory) == 1) return LACPDU_REFUSED;
    ActivityCount(Port->ActorPortNumber, LacpdusSent);
    return LACPDU_SENT;
}

/*
 * The rate limit is the standard's: at most three LACPDUs in any one-second
 * interval, whatever asks for them (a machine's NTT, the periodic timer, the
 * deferral timer).  A request beyond it is carried by the deferral timer,
 * which sends the port's state as it is then.
 */
static BOOLEAN WindowAllows(PlacpPort Port, ULONG Now)
{
    LACPDU_TX_HISTORY *History = &LacpduTxHistory[Port->ActorPortNumber];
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

static VOID RecordSent(PlacpPort Port, ULONG Now)
{
    LACPDU_TX_HISTORY *History = &LacpduTxHistory[Port->ActorPortNumber];
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    if (History->TxCount < LACPDU_RATE_LIMIT) {
        History->TxSentAt[(History->TxOldest + History->TxCount) % LACPDU_RATE_LIMIT] = Now;
        History->TxCount++;
    } else {
        History->TxSentAt[History->TxOldest] = Now;
        History->TxOldest = (USHORT)((History->TxOldest + 1) % LACPDU_RATE_LIMIT);
    }
    Port->TxCount = History->TxCount;
    Port->TxWindowStart = History->TxSentAt[History->TxOldest];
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
    if (!WindowAllows(Port, now)) {
        return Defer(Port);
    }
    ULONG result = LacpduSend(Port);
    if (result == LACPDU_NO_BUFFER) return FALSE;
    /* A refused frame does not count against the limit.  The time is taken
     * again once the frame is on its way: the window then never starts
     * before the frame itself, however long the send took. */
    if (result == LACPDU_SENT) RecordSent(Port, (ULONG)ZANGetPresentTimeInTicks());
    return TRUE;
}

BOOLEAN LacpduSendLast(PlacpPort Port)
{
    ULONG now = (ULONG)ZANGetPresentTimeInTicks();
    if (!WindowAllows(Port, now)) return FALSE;
    /* Timed once on its way, as in SendLimited. */
    if (LacpduSend(Port) == LACPDU_SENT) RecordSent(Port, (ULONG)ZANGetPresentTimeInTicks());
    return TRUE;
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
