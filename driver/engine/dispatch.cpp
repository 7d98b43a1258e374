// SPDX-License-Identifier: Apache-2.0
/*
 * dispatch.cpp - LACP start on a port and the per-port event dispatcher that
 * runs the machines in their fixed order under the port's lock.
 */
#include "atomics.h"
#include "engine.h"
#include "portlock.h"

ULONG LacpInit(ULONG PortNumber)
{
    PlacpPort port = (PortNumber < MAX_PORTS) ? TarnLoadAcquire(&LACPPortp[PortNumber]) : NULL;
    if (port == NULL || TarnLoadRelaxed(&port->LacpEnabled) == 0) {
        DbgPrint("LacpInit: LACP not enabled for port %d", (int)PortNumber);
        return 1;
    }
    PADAPTER adapter = TarnLoadAcquire(&AdapterArray[PortNumber]);
    ADDRESS_LIST list;
    ZANMemSet(&list, 0, sizeof(list));
    list.pNext = NULL;
    ZANCopy(SlowProtocolMulticast, list.Address, 6);
    if (adapter == NULL || adapter->MulticastAdd(adapter, &list, 0) == 1) {
        DbgPrint(" !LacpInit : HsmMulticast Enable failed for port %d", (int)PortNumber);
        return 1;
    }
    /* The new machines speak for the port from here: a leave it still
     * holds for the rate window would follow their first LACPDU. */
    LacpLeaveCancel((USHORT)PortNumber, LEAVE_CANCEL_RESTART);
    LacpStateMachine(port, EVENT_INITIALIZE, NULL);
    return 0;
}

static VOID ReleaseDescriptor(PRX_DESCRIPTOR Descriptor)
{
    if (Descriptor != NULL) {
        TarnStoreRelease(&Descriptor->InUse, (UCHAR)0);
    }
}

/*
 * The dispatcher.  FromTimer marks a current_while expiry handed over from
 * its timer through the event queue: if a new current_while was armed
 * before it got here (an LACPDU came in meanwhile), or the receive machine
 * has left EXPIRED and CURRENT (a link event queued first), the expiry is
 * stale and the receive machine does not see it.
 */
static VOID Dispatch(PlacpPort pPort, CHAR Event, PRX_DESCRIPTOR Descriptor, BOOLEAN FromTimer)
{
    if (pPort == NULL) {
        DbgPrint("LacpStateMachine : pPort is null.Cannot call the state machines");
        ReleaseDescriptor(Descriptor);
        return;
    }
    PortLockAcquire(pPort);
    /* The consumer looks at LacpEnabled before it waits for the lock: a
     * frame it took just before the port left LACP (EndLacpEvents) must not
     * start the machines again, arming timers nobody stops. */
    if (Event == EVENT_PDU_RECEIVED && TarnLoadRelaxed(&pPort->LacpEnabled) == 0) {
        PortLockRelease(pPort);
        ReleaseDescriptor(Descriptor);
        return;
    }
    if (Event == EVENT_INITIALIZE) {
        /* Initialising a port's machines also resets its mux and churn machines. */
        pPort->Begin = 1;
    }
    if (Event == EVENT_RESELECT) {
        TarnStoreRelaxed(&pPort->Selected, (ULONG)UNSELECTED);
    }
    BOOLEAN staleExpiry = FromTimer && Event == EVENT_CURRENT_WHILE_EXPIRED &&
                          (pPort->hCurrentWhileTimer != NULL ||
                           (pPort->RxState != RX_EXPIRED && pPort->RxState != RX_CURRENT));
    if (Event >= 0 && Event < RX_EVENTS && pPort->RxState < RX_STATES && !staleExpiry) {
        lacpRcvStaMc[pPort->RxState][(int)Event](pPort, Descriptor);
    }
    LacpPeriodicTransmissionMachine(pPort);
    LacpCheckSelected(pPort);
    if (pPort->MuxState == MUX_DETACHED && pPort->Selected == UNSELECTED) {
        SelectionLogic(pPort);
        if (pPort->Selected == UNSELECTED) {
            /* A port that waits for its aggregation still answers its
             * partner, which must learn that it is out of sync. */
            if (pPort->NTT == 1 && pPort->AggregatorPort == 1) LacpTransmitMachine(pPort);
            PortLockRelease(pPort);
            ReleaseDescriptor(Descriptor);
            return;
        }
    }
    if (Event >= 0 && Event < 11) {
        LacpMuxMachineState(pPort);
    }
    LacpActorChurnDetectionMachine(pPort);
    LacpPartnerChurnDetectionMachine(pPort);
    pPort->Begin = 0;
    if (pPort->NTT == 1) {
        LacpTransmitMachine(pPort);
    }
    PortLockRelease(pPort);
    ReleaseDescriptor(Descriptor);
}

VOID LacpStateMachine(PlacpPort pPort, CHAR Event, PRX_DESCRIPTOR Descriptor)
{
    Dispatch(pPort, Event, Descriptor, FALSE);
}

VOID LacpDeliverEvent(PlacpPort Port, CHAR Event, PVOID Argument)
{
    /* Posted before the port left LACP (another port's selection posts
     * under GlobalLock to any listed LACP port): its machines stay off. */
    if (Port != NULL && TarnLoadRelaxed(&Port->LacpEnabled) == 0) return;
    Dispatch(Port, Event, NULL, Argument == CURRENT_WHILE_EXPIRY);
}

VOID LacpStopPortTimer(PlacpPort Port, ZAN_TIMER *Slot)
{
    ZAN_TIMER timer = TarnLoadRelaxed(Slot);
    if (timer == NULL) {
        return;
    }
    TarnStoreRelaxed(Slot, (ZAN_TIMER)NULL);
    /* PortLock stays held: letting it go would let another dispatch of the
     * port in, which could arm this slot meanwhile, and the caller would
     * then overwrite that timer with its own and lose it. */
    ZANUntimeout(timer, Port);
}
