/* SPDX-License-Identifier: Apache-2.0 */
/*
 * diagnostics.cpp - IOCTL_READ_PORT_DIAGNOSTICS: one record per registered
 * port with its actor and partner, machine states, aggregator, link and
 * counters (portdiag.h).
 *
 * Runs in the control-device dispatcher, which holds the request event:
 * configuration changes, registrations and unregistrations wait for it, so
 * no port or aggregator record is created or freed during the walk.  Each
 * port is still read under its PortLock (one consistent record per port,
 * against the machines and timers that run on), its aggregator under
 * AggrLock, in the driver's lock order.
 */
#include "atomics.h"
#include "config_steps.h"
#include "portactivity.h"
#include "portlock.h"
#include "tarn_internal.h"
#include "zan.h"

#define DIAGNOSTICS_BUFFER_SIZE (MAX_PORTS * PORT_DIAGNOSTICS_SIZE)

static VOID ShowParty(PORT_PARTY *Party, const UCHAR *System, USHORT SystemPriority, USHORT Key,
                      USHORT PortNumber, USHORT PortPriority, UCHAR State)
{
    ZANCopy(System, Party->System, 6);
    Party->SystemPriority = SystemPriority;
    Party->Key = Key;
    Party->PortNumber = PortNumber;
    Party->PortPriority = PortPriority;
    Party->State = State;
}

static VOID ShowAggregator(PPORT_DIAGNOSTICS Next, PlacpAggr Aggr)
{
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    Next->HasAggregator = 1;
    Next->AggregatorIdentifier = TarnLoadRelaxed(&Aggr->AggregatorIdentifier);
    Next->AggregatorKey = Aggr->AggregatorKey;
    ZANCopy(Aggr->PartnerSystem, Next->AggregatorPartnerSystem, 6);
    Next->AggregatorPartnerSystemPriority = Aggr->PartnerSystemPriority;
    Next->AggregatorPartnerKey = Aggr->PartnerKey;
    Next->AggregatorLinkSpeed = Aggr->LinkSpeed;
    Next->MemberCount = TarnLoadRelaxed(&Aggr->MemberCount);
    for (ULONG i = 0; i < MAX_AGGR_PORTS; i++) {
        Next->MemberPorts[i] = TarnLoadRelaxed(&Aggr->MemberPorts[i]);
    }
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
}

static VOID ShowPortRecord(PPORT_DIAGNOSTICS Next, USHORT PortNumber, PlacpPort Port)
{
    PortLockAcquire(Port);
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    BOOLEAN Listed = LACPPortp[PortNumber] == Port;
    PlacpAggr Aggr = Listed ? Port->pAggr : NULL;
    BOOLEAN WaitedFor = FALSE;
    if (Listed && Aggr == NULL) {
        /* A detached member has no aggregator of its own: show the one its
         * selection waits for, while that one is still in the table. */
        PlacpAggr Awaited = TarnLoadRelaxed(&Port->pSelectionAggr);
        for (ULONG i = 0; Awaited != NULL && i < MAX_PORTS && LACPAggrp[i] != NULL; i++) {
            if (LACPAggrp[i] == Awaited) {
                Aggr = Awaited;
                WaitedFor = TRUE;
                break;
            }
        }
    }
    ZANReleaseLock(GlobalLock, 0, Irql);

    UCHAR State = TarnLoadRelaxed(&Port->ActorOperState);
    Next->Configured = 1;
    Next->LacpEnabled = TarnLoadRelaxed(&Port->LacpEnabled) != 0 ? 1 : 0;
    Next->AggregatorPort = Port->AggregatorPort != 0 ? 1 : 0;
    Next->PartnerDefaulted = (State & STATE_DEFAULTED) != 0 ? 1 : 0;
    ShowParty(&Next->Actor, Port->ActorSystem, Port->ActorSystemPriority, Port->ActorKey,
              Port->ActorPortNumber, Port->ActorPortPriority, State);
    ShowParty(&Next->Partner, Port->PartnerOperSystem, Port->PartnerOperSystemPriority,
              Port->PartnerOperKey, Port->PartnerOperPortNumber, Port->PartnerOperPortPriority,
              Port->PartnerOperState);
    Next->Selected = TarnLoadRelaxed(&Port->Selected);
    Next->RxState = Port->RxState;
    Next->MuxState = Port->MuxState;
    Next->PeriodicState = Port->PeriodicState;
    Next->ActorChurnState = Port->ActorChurnState;
    Next->PartnerChurnState = Port->PartnerChurnState;
    Next->ActorChurn = Port->ActorChurn;
    Next->PartnerChurn = Port->PartnerChurn;
    Next->Attached = Port->Attached;
    Next->Ready = Port->Ready;
    Next->ReadyN = TarnLoadRelaxed(&Port->ReadyN);
    Next->NTT = Port->NTT;
    Next->WaitWhileRunning = Port->hWaitWhileTimer != NULL ? 1 : 0;
    Next->CurrentWhileRunning = Port->hCurrentWhileTimer != NULL ? 1 : 0;
    Next->SelectionWait = TarnLoadRelaxed(&Port->SelectionWait);
    if (Aggr != NULL) {
        ShowAggregator(Next, Aggr);
        Next->AggregatorWaitedFor = WaitedFor ? 1 : 0;
    }
    PortLockRelease(Port);
}

static VOID ShowActivity(PPORT_DIAGNOSTICS Next, USHORT PortNumber)
{
    PPORT_ACTIVITY Activity = ActivityOf(PortNumber);
    if (Activity == NULL) return;
    const ULONG *From = (const ULONG *)&Activity->Counters;
    ULONG *To = (ULONG *)&Next->Counters;
    for (ULONG i = 0; i < sizeof(PORT_COUNTERS) / sizeof(ULONG); i++) To[i] = TarnLoadRelaxed(&From[i]);
    Next->SinceTick = TarnLoadRelaxed(&Activity->SinceTick);
    Next->RxChangeTick = TarnLoadRelaxed(&Activity->ChangeTick[ACTIVITY_RX]);
    Next->MuxChangeTick = TarnLoadRelaxed(&Activity->ChangeTick[ACTIVITY_MUX]);
    Next->PeriodicChangeTick = TarnLoadRelaxed(&Activity->ChangeTick[ACTIVITY_PERIODIC]);
    Next->SelectedChangeTick = TarnLoadRelaxed(&Activity->ChangeTick[ACTIVITY_SELECTED]);
    Next->ActorChurnChangeTick = TarnLoadRelaxed(&Activity->ChangeTick[ACTIVITY_ACTOR_CHURN]);
    Next->PartnerChurnChangeTick = TarnLoadRelaxed(&Activity->ChangeTick[ACTIVITY_PARTNER_CHURN]);
    Next->LastHeardTick = TarnLoadRelaxed(&Activity->LastHeardTick);
    Next->WaitWhileStartTick = TarnLoadRelaxed(&Activity->WaitWhileStartTick);
}

/* Fills one record per registered port, in ascending port number; returns
 * how many. */
static ULONG ShowDiagnostics(PPORT_DIAGNOSTICS Buffer)
{
    PPORT_DIAGNOSTICS Next = Buffer;
    ZAN_LOCK Lock = GlobalLock;
    ULONG Increment = KeQueryTimeIncrement();

    for (ULONG Index = 1; Index < MAX_PORTS; Index++) {
        PADAPTER Adapter = NULL;
        USHORT PortNumber = RegisteredAdapterAt(Index, &Adapter);
        if (Adapter == NULL || PortNumber == 0 || PortNumber >= MAX_PORTS) {
            continue;
        }

        Next->Version = PORT_DIAGNOSTICS_VERSION;
        Next->Size = PORT_DIAGNOSTICS_SIZE;
        Next->PortNumber = PortNumber;
        Next->Mode = TarnLoadRelaxed(&Adapter->LacpMode);
        UCHAR Flags = TarnLoadRelaxed(&Adapter->LinkFlags);
        Next->LinkUp = (Flags & LINK_FLAG_STATUS_VALID) != 0 && (Flags & LINK_FLAG_LINK_UP) != 0 ? 1 : 0;
        Next->FullDuplex = TarnLoadRelaxed(&Adapter->FullDuplex) != 0 ? 1 : 0;
        Next->LinkSpeed = TarnLoadRelaxed(&Adapter->LinkSpeed);
        Next->TickIncrement = Increment;
        ShowActivity(Next, PortNumber);

        PlacpPort Port = Lock != NULL ? ReferencePortRecord(PortNumber, FALSE) : NULL;
        if (Port != NULL) {
            ShowPortRecord(Next, PortNumber, Port);
            DereferencePortRecord(Port);
        }
        Next->Now = ActivityNow();
        Next++;
    }
    return (ULONG)(Next - Buffer);
}

NTSTATUS ReadPortDiagnostics(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    ULONG Count = AdapterCount; /* once: it may change under us */
    ULONG Length = Stack->Parameters.DeviceIoControl.OutputBufferLength;

    if (Length < Count * PORT_DIAGNOSTICS_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Count == 0) {
        return STATUS_SUCCESS;
    }

    PPORT_DIAGNOSTICS Records =
        (PPORT_DIAGNOSTICS)ZANMalloc(DIAGNOSTICS_BUFFER_SIZE, ZAN_MALLOC_ZERO);
    if (Records == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    /* The walk may find more ports than were counted; the caller sized its
     * buffer for the count, and gets at most that many. */
    ULONG Shown = ShowDiagnostics(Records);
    if (Shown > Count) Shown = Count;
    ZANCopy(Records, Irp->AssociatedIrp.SystemBuffer, Shown * PORT_DIAGNOSTICS_SIZE);
    Irp->IoStatus.Information = Shown * PORT_DIAGNOSTICS_SIZE;
    ZANFree(Records, DIAGNOSTICS_BUFFER_SIZE, 0);
    return STATUS_SUCCESS;
}
