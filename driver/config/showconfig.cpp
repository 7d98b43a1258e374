// SPDX-License-Identifier: Apache-2.0
/*
 * showconfig.cpp - LacpShowConfig: one configuration record per registered
 * port, filled from the live adapter, port and aggregator records.
 *
 * Runs in the control-device dispatcher while the machines, the link checks
 * and registrations run on.  Each port is read under its PortLock (one
 * consistent record per port) and GlobalLock: a record in the tables is
 * freed only after it has left them under GlobalLock, and so is the
 * aggregator a listed record names.
 */
#include "atomics.h"
#include "config_steps.h"
#include "portlock.h"
#include "tarn_internal.h"
#include "zan.h"

static UCHAR FlagOf(ULONG Bits, ULONG Mask)
{
    return (UCHAR)((Bits & Mask) != 0 ? 1 : 0);
}

static VOID ShowPort(PPORT_CONFIG Next, PADAPTER Adapter, USHORT PortNumber, PlacpPort Port)
{
    PortLockAcquire(Port);
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    ULONG Mode = TarnLoadRelaxed(&Adapter->LacpMode);
    PlacpAggr Aggr = LACPPortp[PortNumber] == Port ? Port->pAggr : NULL;
    /* A detached member has no aggregator until it is selected again. */
    USHORT Identifier = Aggr != NULL ? TarnLoadRelaxed(&Aggr->AggregatorIdentifier) : 0;
    ZANReleaseLock(GlobalLock, 0, Irql);

    ULONG State = TarnLoadRelaxed(&Port->ActorOperState);
    Next->lacpEnabled = FlagOf(Mode, 0x02);
    Next->aggregationEnabled = FlagOf(Mode, 0x01);
    Next->Key = Port->ActorKey;
    Next->LACPActivity = FlagOf(State, STATE_ACTIVITY);
    Next->LACPTimeout = FlagOf(State, STATE_TIMEOUT);
    Next->AggregatorPort = FlagOf(Port->AggregatorPort, 0xFF);
    Next->Selected = Port->Selected;
    Next->Collecting = FlagOf(State, STATE_COLLECTING);
    Next->Distributing = FlagOf(State, STATE_DISTRIBUTING);
    Next->Synchronization = FlagOf(State, STATE_SYNCHRONIZATION);
    Next->AggregatorIdentifier = Identifier;
    PortLockRelease(Port);
}

USHORT RegisteredAdapterAt(ULONG Index, PADAPTER *Adapter)
{
    /* Each read balanced on its own path, as the lock analysis follows. */
    ZAN_LOCK Lock = GlobalLock;
    if (Lock == NULL) {
        *Adapter = AdapterArray[Index];
        return *Adapter != NULL ? (*Adapter)->PortNumber : 0;
    }
    KIRQL Irql = ZANAcquireLock(Lock, 0, 0);
    *Adapter = AdapterArray[Index];
    USHORT PortNumber = *Adapter != NULL ? (*Adapter)->PortNumber : 0;
    ZANReleaseLock(Lock, 0, Irql);
    return PortNumber;
}

VOID LacpShowConfig(PPORT_CONFIG Buffer)
{
    PPORT_CONFIG Next = Buffer;
    /* GlobalLock comes with the first registration; before it no port can
     * have been configured. */
    ZAN_LOCK Lock = GlobalLock;

    for (ULONG Index = 0; Index < MAX_PORTS; Index++) {
        PADAPTER Adapter = NULL;
        USHORT PortNumber = RegisteredAdapterAt(Index, &Adapter);
        if (Adapter == NULL || PortNumber == 0) {
            continue;
        }

        Next->portnumber = PortNumber;
        PlacpPort Port =
            Lock != NULL && PortNumber < MAX_PORTS ? ReferencePortRecord(PortNumber, FALSE) : NULL;
        if (Port != NULL) {
            ShowPort(Next, Adapter, PortNumber, Port);
            DereferencePortRecord(Port);
        }
        Next++;
    }
}
