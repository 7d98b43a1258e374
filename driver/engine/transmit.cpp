/*
 * transmit.cpp - the transmit machine: one LACPDU per NTT, at most three per
 * tick of the system tick count, a fourth request deferred to a timer.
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
    PADAPTER adapter = AdapterArray[Port->ActorPortNumber];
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
    PADAPTER adapter = AdapterArray[Port->ActorPortNumber];
    if (SlowFrameSend(adapter, &memory) == 1) return LACPDU_REFUSED;
    ActivityCount(Port->ActorPortNumber, LacpdusSent);
    return LACPDU_SENT;
}

VOID LacpTransmitMachine(PlacpPort Port)
{
    if (Port->PortEnabled == 0) {
        Port->NTT = 0;
        return;
    }
    ULONG now = (ULONG)ZANGetPresentTimeInTicks();
    if (now < Port->TxWindowStart || now - Port->TxWindowStart >= 1) {
        Port->TxWindowStart = now;
        Port->TxCount = 1;
    } else if (Port->TxCount < LACPDU_RATE_LIMIT) {
        Port->TxCount++;
    } else {
        ActivityCount(Port->ActorPortNumber, LacpdusDeferred);
        if (Port->hTransmitTimer == NULL) {
            Port->hTransmitTimer = ZANTimeout(TransmitTimer, Port,
                                              1 - (now - Port->TxWindowStart), TIMER_KIND_OTHER);
        }
        Port->NTT = 0;
        return;
    }
    ULONG result = LacpduSend(Port);
    if (result == LACPDU_NO_BUFFER) {
        return; /* NTT stays set: a later dispatch tries again */
    }
    if (result == LACPDU_REFUSED) {
        Port->TxCount--; /* a refused frame does not count against the limit */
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
    port->hTransmitTimer = NULL;
    if (LacpduSend(port) == LACPDU_NO_BUFFER) {
        PortLockRelease(port);
        return;
    }
    port->TxCount = 1;
    port->TxWindowStart = (ULONG)ZANGetPresentTimeInTicks();
    PortLockRelease(port);
}
