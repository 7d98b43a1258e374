// SPDX-License-Identifier: Apache-2.0
/*
 * portparams.cpp - copying a configuration record into the port and
 * aggregator records, and stopping every timer of a port.
 */
#include "actorstate.h"
#include "atomics.h"
#include "portlock.h"
#include "tarn_internal.h"
#include "zan.h"

static UCHAR WithBit(UCHAR State, UCHAR Bit, UCHAR Set)
{
    return Set ? (UCHAR)(State | Bit) : (UCHAR)(State & ~Bit);
}

VOID UpdatePortParams(PlacpPort Port, PPORT_CONFIG Record)
{
    UCHAR State = Port->ActorOperState;

    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)(Record->lacpEnabled ? 1 : 0));
    State = WithBit(State, STATE_ACTIVITY, Record->LACPActivity);
    Port->AggregatorPort = Record->AggregatorPort ? 1 : 0;
    Port->ActorKey = Record->Key;
    State = WithBit(State, STATE_TIMEOUT, Record->LACPTimeout);
    State = WithBit(State, STATE_COLLECTING, Record->Collecting);
    State = WithBit(State, STATE_DISTRIBUTING, Record->Distributing);
    ActorStateStore(Port, State);
}

VOID UpdateAggrParams(PlacpAggr Aggr, PlacpPort Port)
{
    PADAPTER Adapter = Port->ActorPortNumber < MAX_PORTS ? AdapterArray[Port->ActorPortNumber] : NULL;

    if (Adapter != NULL)
        ZANCopy(Adapter->CurrentAddress, Aggr->AggregatorMAC, sizeof(Aggr->AggregatorMAC));
    TarnStoreRelaxed(&Aggr->AggregatorIdentifier, Port->ActorPortNumber); /* shown without AggrLock */
    Aggr->AggregatorKey = Port->ActorKey;
}

/* Empties one timer slot under the port's lock and cancels the timer with
 * no lock held; a slot found empty costs no lock.  That first look is
 * taken without the lock, so every writer of a slot stores it as a single
 * relaxed atomic access (under PortLock, as ever).  A timer that expired
 * meanwhile is waited for: the record is about to be converted or freed. */
static VOID StopPortTimer(PlacpPort Port, ZAN_TIMER *Slot)
{
    if (TarnLoadRelaxed(Slot) == NULL)
        return;

    PortLockAcquire(Port);
    ZAN_TIMER Timer = TarnLoadRelaxed(Slot);
    TarnStoreRelaxed(Slot, (ZAN_TIMER)NULL);
    PortLockRelease(Port);

    if (Timer != NULL)
        ZANUntimeoutAndWait(Timer, Port);
}

/* A timer armed in one of the port's own slots (the marker's aside). */
static BOOLEAN AnySlotTimer(PlacpPort Port)
{
    return TarnLoadRelaxed(&Port->hPeriodicTimer) != NULL ||
           TarnLoadRelaxed(&Port->hCurrentWhileTimer) != NULL ||
           TarnLoadRelaxed(&Port->hWaitWhileTimer) != NULL ||
           TarnLoadRelaxed(&Port->hActorChurnTimer) != NULL ||
           TarnLoadRelaxed(&Port->hPartnerChurnTimer) != NULL ||
           TarnLoadRelaxed(&Port->hTransmitTimer) != NULL;
}

static BOOLEAN AnyPortTimer(PlacpPort Port)
{
    return AnySlotTimer(Port) || TarnLoadRelaxed(&Port->hMarkerTimer) != NULL;
}

/* Sweeps that find a slot armed again give up after this many. */
#define STOP_TIMER_SWEEPS 16

/* A handler already past its own slot when the sweep began may arm a timer
 * in a slot that was swept; sweep again until none is armed.  The marker's
 * timer and record go by port number: only a port whose machines stop
 * takes them with it. */
static VOID SweepPortTimers(PlacpPort Port, BOOLEAN WithMarker)
{
    ULONG Sweep = 0;
    do {
        StopPortTimer(Port, &Port->hPeriodicTimer);
        StopPortTimer(Port, &Port->hCurrentWhileTimer);
        StopPortTimer(Port, &Port->hWaitWhileTimer);
        /* The marker's own cancel also frees the marker record its timer owns. */
        if (WithMarker)
            MarkerCancel(Port);
        StopPortTimer(Port, &Port->hActorChurnTimer);
        StopPortTimer(Port, &Port->hPartnerChurnTimer);
        StopPortTimer(Port, &Port->hTransmitTimer);
        /* A wait_while handler empties its slot first and lets go of the
         * lock while it waits for standby ports: found in no slot, it may
         * still run the mux machine (and arm the transmit timer) once the
         * sweep has passed. */
        ZANWaitTimerHandlers(Port, TIMER_KIND_WAIT_WHILE);
    } while ((WithMarker ? AnyPortTimer(Port) : AnySlotTimer(Port)) && ++Sweep < STOP_TIMER_SWEEPS);
}

VOID StopLeftoverPortTimers(PlacpPort Port)
{
    SweepPortTimers(Port, FALSE);
}

VOID StopLACPTimers(PlacpPort Port)
{
    SweepPortTimers(Port, TRUE);
}
