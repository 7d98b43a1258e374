// SPDX-License-Identifier: Apache-2.0
/*
 * startup.cpp - applying a registering port's line of tarnconfig.dat, and
 * the deferred list of static members that wait for their master port.
 *
 * DeferPortInfoList is guarded by GlobalLock, like the other driver-wide
 * tables: registration scans and changes it one entry at a time under the
 * lock, and AddPortToDeferList runs with it held.  The lock is never held
 * while a record is applied, since LacpConfig takes it itself.
 */
#include "atomics.h"
#include "tarn_internal.h"
#include "zan.h"

PPORT_CONFIG DeferPortInfoList[MAX_PORTS];

static WCHAR ConfigFileName[] = TARN_WIDE("tarnconfig.dat");

/* Registration may try a deferred member twice when its master became
 * configured between the member's attempt and its entry into the list. */
#define DEFER_ATTEMPTS 2

static BOOLEAN IsPortNumber(ULONG Number)
{
    return Number != 0 && Number < MAX_PORTS;
}

static VOID FreeConfigRecord(PPORT_CONFIG Record)
{
    ZANFree(Record, sizeof(PORT_CONFIG), 0);
}

static VOID FreeFileImage(PUCHAR File)
{
    ULONG Length = 0;
    while (File[Length] != 0)
        Length++;
    ZANFree(File, Length + 1, 0);
}

/* The master's own configuration is complete: its record and its mode are
 * both set under GlobalLock, and a leaving master clears its mode first. */
static BOOLEAN IsMasterConfiguredLocked(USHORT Master)
{
    return IsPortNumber(Master) && LACPPortp[Master] != NULL && AdapterArray[Master] != NULL &&
           AdapterArray[Master]->LacpMode != LACP_MODE_NONE;
}

/* First empty entry of the list, or MAX_PORTS.  GlobalLock held. */
static ULONG FirstEmptyDeferEntryLocked(VOID)
{
    for (ULONG i = 0; i < MAX_PORTS; i++) {
        if (DeferPortInfoList[i] == NULL)
            return i;
    }
    return MAX_PORTS;
}

/* Applies and drops every deferred record of the aggregation named
 * Identifier, whatever applying it gives. */
static VOID ApplyDeferredMembers(USHORT Identifier)
{
    for (ULONG i = 0; i < MAX_PORTS; i++) {
        KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
        PPORT_CONFIG Deferred = DeferPortInfoList[i];
        if (Deferred != NULL && Deferred->AggregatorIdentifier == Identifier)
            DeferPortInfoList[i] = NULL;
        else
            Deferred = NULL;
        ZANReleaseLock(GlobalLock, 0, Irql);

        if (Deferred != NULL) {
            LacpConfig(Deferred);
            FreeConfigRecord(Deferred);
        }
    }
}

/* Applies a member's record; when its master is not configured yet the
 * record goes into the list, unless the port already waits there.  TRUE
 * when the list took the record. */
static BOOLEAN ApplyOrDefer(PPORT_CONFIG Record)
{
    USHORT Master = Record->AggregatorIdentifier;

    for (ULONG Attempt = 0; Attempt < DEFER_ATTEMPTS; Attempt++) {
        if (LacpConfig(Record) != 1)
            return FALSE;

        KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
        if (IsMasterConfiguredLocked(Master) && Attempt + 1 < DEFER_ATTEMPTS) {
            /* Configured since: its registration may have walked the list
             * already. */
            ZANReleaseLock(GlobalLock, 0, Irql);
            continue;
        }
        for (ULONG i = 0; i < MAX_PORTS; i++) {
            if (DeferPortInfoList[i] != NULL &&
                DeferPortInfoList[i]->portnumber == Record->portnumber) {
                ZANReleaseLock(GlobalLock, 0, Irql);
                return FALSE;
            }
        }
        ULONG Entry = FirstEmptyDeferEntryLocked();
        if (Entry < MAX_PORTS)
            DeferPortInfoList[Entry] = Record;
        ZANReleaseLock(GlobalLock, 0, Irql);
        return Entry < MAX_PORTS;
    }
    return FALSE; /* not reached */
}

NTSTATUS ZANLacpStart(USHORT PortNumber)
{
    DbgPrint("Entering ZANLacpStart: port %x\n", PortNumber);

    PPORT_CONFIG Record = (PPORT_CONFIG)ZANMalloc(sizeof(PORT_CONFIG), ZAN_MALLOC_ZERO);
    if (Record == NULL)
        return STATUS_SUCCESS;

    UNICODE_STRING Name;
    Name.Length = (USHORT)(sizeof(ConfigFileName) - sizeof(WCHAR));
    Name.MaximumLength = (USHORT)sizeof(ConfigFileName);
    Name.Buffer = ConfigFileName;

    PUCHAR File = NULL;
    NTSTATUS Status = ZwOpenAndReadFile(&Name, &File);
    if (!NT_SUCCESS(Status)) {
        FreeConfigRecord(Record);
        return Status;
    }

    BOOLEAN Deferred = FALSE;
    if (LacpFindPortLine(File, PortNumber, Record)) {
        if (Record->AggregatorPort) {
            LacpConfig(Record);
            ApplyDeferredMembers(Record->AggregatorIdentifier);
        } else {
            Deferred = ApplyOrDefer(Record);
        }
    }

    FreeFileImage(File);
    DbgPrint("Exiting ZANLacpStart: port %x\n", PortNumber);
    if (!Deferred)
        FreeConfigRecord(Record);
    return STATUS_SUCCESS;
}

VOID AddPortToDeferList(PlacpPort Port, USHORT Mode)
{
    PPORT_CONFIG Record = (PPORT_CONFIG)ZANMalloc(sizeof(PORT_CONFIG), ZAN_MALLOC_ZERO);
    if (Record == NULL) {
        DbgPrint("WARNING : Memorty allocation failed in AddPortToDeferList. Port %x will not join "
                 "aggregation.",
                 Port->ActorPortNumber);
        return;
    }

    /* A link check may still be changing the state bits (atomically). */
    UCHAR State = TarnLoadRelaxed(&Port->ActorOperState);
    PlacpAggr Aggr = Port->pAggr;
    Record->portnumber = Port->ActorPortNumber;
    Record->lacpEnabled = (Mode & 2) ? 1 : 0;
    Record->aggregationEnabled = (Mode & 1) ? 1 : 0;
    Record->Key = Port->ActorKey;
    Record->LACPActivity = (State & STATE_ACTIVITY) ? 1 : 0;
    Record->LACPTimeout = (State & STATE_TIMEOUT) ? 1 : 0;
    Record->AggregatorPort = Port->AggregatorPort ? 1 : 0;
    Record->Selected = TarnLoadRelaxed(&Port->Selected);
    Record->Collecting = (State & STATE_COLLECTING) ? 1 : 0;
    Record->Distributing = (State & STATE_DISTRIBUTING) ? 1 : 0;
    Record->Synchronization = (State & STATE_SYNCHRONIZATION) ? 1 : 0;
    Record->AggregatorIdentifier = Aggr != NULL ? TarnLoadRelaxed(&Aggr->AggregatorIdentifier) : 0;

    ULONG Entry = FirstEmptyDeferEntryLocked();
    if (Entry < MAX_PORTS)
        DeferPortInfoList[Entry] = Record;
    else
        FreeConfigRecord(Record);
}
