// SPDX-License-Identifier: Apache-2.0
/*
 * config_steps.cpp - steps the configuration transitions share.
 */
#include "config_steps.h"
#include "portlock.h"

#include "atomics.h"
#include "portconfig.h"
#include "tarn_exports.h"
#include "zan.h"
#include "actorstate.h"
#include "tarn_internal.h"

/* Time between two looks at a draining receive ring. */
#define RING_DRAIN_STALL_US 20

VOID StopSlowProtocols(PADAPTER Adapter)
{
    ADDRESS_LIST SlowAddress;

    ZANMemSet(&SlowAddress, 0, sizeof(SlowAddress));
    ZANCopy(SlowProtocolMulticast, SlowAddress.Address, sizeof(SlowAddress.Address));
    // The address is deleted before the wait so that newly arriving multicast frames do not keep
    // refilling the ring while it drains.
    Adapter->MulticastDelete(Adapter, &SlowAddress);

    PLACP_RX_RING Ring = Adapter->pRxQueue;
    if (Ring == NULL)
        return;
    // Equal indexes mean an empty ring. There is no time limit, so whatever advances ReadIndex
    // must still be running when this is called.
    while (TarnLoadAcquire(&Ring->ReadIndex) != TarnLoadAcquire(&Ring->WriteIndex))
        KeStallExecutionProcessor(RING_DRAIN_STALL_US);
}

VOID RestoreOwnAddress(PADAPTER Adapter, BOOLEAN CopyToCurrent)
{
    Adapter->SetMacAddress(Adapter, Adapter->PermanentAddress);
    if (CopyToCurrent)
        ZANCopy(Adapter->PermanentAddress, Adapter->CurrentAddress, sizeof(Adapter->CurrentAddress));
}

VOID CopyMulticastAddresses(PADAPTER Master, PADAPTER Adapter)
{
    /* The master's adapter changes its table meanwhile: each link is one
     * load, and an entry is complete before it is linked in. */
    for (ULONG Bucket = 0; Bucket < MULTICAST_BUCKETS; Bucket++) {
        for (PMULTICAST_ENTRY Entry = TarnLoadAcquire(&Master->MulticastTable[Bucket]); Entry != NULL;
             Entry = TarnLoadAcquire(&Entry->pNext)) {
            ADDRESS_LIST One;
            ZANMemSet(&One, 0, sizeof(One));
            ZANCopy(Entry->Address, One.Address, sizeof(One.Address));
            Adapter->MulticastAdd(Adapter, &One, 0);
        }
    }
}

VOID FirstLinkIndicationLocked(PADAPTER Master)
{
    // With no link up, or with two or more, nothing is reported.
    if (GetNumberOfLinks(Master) != 1)
        return;
    /* The adapter driver writes LinkFlags on its own link changes, which
     * may come meanwhile: only our forced bit is put back, and only while
     * the flags are still the ones we stored. */
    UCHAR Saved = TarnLoadRelaxed(&Master->LinkFlags);
    UCHAR Forced;
    do {
        // A failed exchange leaves the current flags in Saved, so Forced is worked out again from
        // them and a concurrent change by the driver is not lost.
        Forced = (UCHAR)(Saved | LINK_FLAG_LINK_UP);
    } while (!TarnCompareExchange(&Master->LinkFlags, &Saved, Forced));
    Master->ReportLinkState(Master);
    // A copy is passed because a failed exchange overwrites it. If the link bit was already set,
    // Saved equals Forced and putting it back changes nothing.
    UCHAR Expected = Forced;
    (VOID)TarnCompareExchange(&Master->LinkFlags, &Expected, Saved);
}

/* ---- aggregator records ------------------------------------------------ */

PlacpAggr NewAggregatorRecord(VOID)
{
    PlacpAggr Aggr = (PlacpAggr)ZANMalloc(sizeof(lacpAggr), ZAN_MALLOC_ZERO);
    if (Aggr == NULL)
        return NULL;
    ZANInitializeLock(&Aggr->AggrLock, 0);
    // A null handle is the sign that the lock could not be created; the record is then given back,
    // so the caller gets either a complete record or nothing.
    if (Aggr->AggrLock == NULL) {
        ZANFree(Aggr, sizeof(lacpAggr), 0);
        return NULL;
    }
    // Zero fill is not enough for the map: an unassigned class is 0x100, and 0 would read as a
    // port number.
    ClearClassMap(Aggr);
    return Aggr;
}

VOID FreeAggregatorRecord(PlacpAggr Aggr)
{
    // The lock goes first because its handle is stored in the record being freed.
    ZANUnInitializeLock(Aggr->AggrLock, 0);
    ZANFree(Aggr, sizeof(lacpAggr), 0);
}

VOID RegisterAggregatorLocked(PlacpAggr Aggr)
{
    for (ULONG i = 0; i < MAX_PORTS; i++) {
        if (LACPAggrp[i] == NULL) {
            LACPAggrp[i] = Aggr;
            return;
        }
    }
}

VOID RegisterAggregator(PlacpAggr Aggr)
{
    // For callers that do not already hold GlobalLock; those that do use the Locked form.
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    RegisterAggregatorLocked(Aggr);
    ZANReleaseLock(GlobalLock, 0, Irql);
}

VOID UnlistAggregatorLocked(PlacpAggr Aggr)
{
    ULONG i = 0;
    // The search may stop at the first empty entry because entries are added at the first gap and
    // removal closes gaps, so the used part of the table stays contiguous.
    while (i < MAX_PORTS && LACPAggrp[i] != NULL && LACPAggrp[i] != Aggr)
        i++;
    if (i == MAX_PORTS || LACPAggrp[i] == NULL)
        return;
    // Removing B from A, B, C, empty copies C over B and stops on C's old place, which is then
    // cleared: A, C, empty, empty.
    while (i + 1 < MAX_PORTS && LACPAggrp[i + 1] != NULL) {
        LACPAggrp[i] = LACPAggrp[i + 1];
        i++;
    }
    LACPAggrp[i] = NULL;
}

/* ---- class map ------------------------------------------------------------ */

VOID HoldClassMap(PlacpAggr Aggr)
{
    for (ULONG c = 0; c < MAC_CLASSES; c++) {
        TarnStoreRelaxed(&Aggr->HoldTold[c], (UCHAR)0);
        TarnStoreRelaxed(&Aggr->MacClassMap[c], (USHORT)MAC_CLASS_HELD);
    }
}

VOID ReleaseClassMap(PlacpAggr Aggr)
{
    for (ULONG c = 0; c < MAC_CLASSES; c++) {
        // Classes already assigned to a port are left alone: 0x101 becomes 0x100, while an entry
        // of 5 stays 5. Load and store are separate steps, so another writer in between would be
        // overwritten.
        if (TarnLoadRelaxed(&Aggr->MacClassMap[c]) == MAC_CLASS_HELD)
            TarnStoreRelaxed(&Aggr->MacClassMap[c], (USHORT)MAC_CLASS_UNASSIGNED);
    }
}

VOID ClearClassMap(PlacpAggr Aggr)
{
    for (ULONG c = 0; c < MAC_CLASSES; c++)
        TarnStoreRelaxed(&Aggr->MacClassMap[c], (USHORT)MAC_CLASS_UNASSIGNED);
}

VOID HoldPortClasses(PlacpAggr Aggr, USHORT Port)
{
    for (ULONG c = 0; c < MAC_CLASSES; c++) {
        if (TarnLoadRelaxed(&Aggr->MacClassMap[c]) != Port)
            continue;
        TarnStoreRelaxed(&Aggr->HoldTold[c], (UCHAR)0);
        TarnStoreRelaxed(&Aggr->MacClassMap[c], (USHORT)MAC_CLASS_HELD);
    }
}

/* ---- port records ---------------------------------------------------------- */

PlacpPort NewPortRecord(USHORT Port)
{
    PlacpPort Record = (PlacpPort)ZANMalloc(sizeof(lacpPort), ZAN_MALLOC_ZERO);
    if (Record == NULL)
        return NULL;
    ZANInitializeLock(&Record->PortLock, 0);
    if (Record->PortLock == NULL) {
        ZANFree(Record, sizeof(lacpPort), 0);
        return NULL;
    }
    Record->ActorPortNumber = Port;
    Record->ActorPortPriority = Port;
    // The system identity is copied, so it must be assigned before the record is created.
    ZANCopy(ActorSystem, Record->ActorSystem, sizeof(Record->ActorSystem));
    Record->ActorSystemPriority = ActorSystemPriority;
    return Record;
}

/* Users: one count per reference, plus this flag once the record is to go. */
#define PORT_RECORD_FREEING 0x40000000

static VOID ReleasePortRecordMemory(PlacpPort Port)
{
    ZANUnInitializeLock(Port->PortLock, 0);
    ZANFree(Port, sizeof(lacpPort), 0);
}

VOID FreeUnlistedPortRecord(PlacpPort Port)
{
    /* No timer may outlive its record.  The paths that stop a port's
     * machines stop its timers first; this catches one armed after that
     * (a dispatch of the port's mux machine was once seen to arm the
     * transmit timer of a record that a later dissolve freed). */
    StopLeftoverPortTimers(Port);
    /* Other ports' selection posts to listed records only; what it posted
     * before this one left the table goes with it. */
    ZANFlushEvents(Port);
    /* A caller that found the record before it left the table (a link
     * check, perhaps holding its PortLock) frees it when done. */
    if (TarnAddFetch(&Port->Users, PORT_RECORD_FREEING) == PORT_RECORD_FREEING)
        ReleasePortRecordMemory(Port);
}

PlacpPort ReferencePortRecord(USHORT Port, BOOLEAN ConfiguredOnly)
{
    if (Port == 0 || Port >= MAX_PORTS)
        return NULL;
    /* New references are taken only under GlobalLock while the record is
     * listed, so none can appear once it is on its way to being freed. */
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    PlacpPort Record = LACPPortp[Port];
    PADAPTER Adapter = AdapterArray[Port];
    if (ConfiguredOnly && Record != NULL && (Adapter == NULL || TarnLoadRelaxed(&Adapter->LacpMode) == LACP_MODE_NONE))
        Record = NULL;
    // The count rises before GlobalLock is dropped, so the record cannot be unlisted and freed
    // between lookup and reference.
    if (Record != NULL)
        TarnAddFetch(&Record->Users, 1);
    ZANReleaseLock(GlobalLock, 0, Irql);
    return Record;
}

VOID DereferencePortRecord(PlacpPort Port)
{
    // Without the freeing flag the count merely returns to 0, and a listed record stays allocated.
    if (TarnAddFetch(&Port->Users, -1) == PORT_RECORD_FREEING)
        ReleasePortRecordMemory(Port);
}

VOID UnlistPortRecordLocked(PlacpPort Port)
{
    USHORT Number = Port->ActorPortNumber;
    // The entry is emptied only if it still holds this record, so a different record under the
    // same number is kept.
    if (Number < MAX_PORTS && LACPPortp[Number] == Port)
        TarnStoreRelaxed(&LACPPortp[Number], (PlacpPort)NULL);
}

VOID WaitForRecordReaders(VOID)
{
    ZANWaitProcessPacketsIdle();
    ZANWaitDataPath();
    /* A timer stopped from inside a dispatch without waiting may still
     * have its handler to run on the record. */
    ZANWaitOrphanedTimers();
}

/* ---- member slots ------------------------------------------------------------ */

BOOLEAN AddMemberPort(PlacpAggr Aggr, USHORT Port)
{
    for (ULONG i = 0; i < MAX_AGGR_PORTS; i++) {
        // Zero marks a free slot, so port 0 cannot be a member. Duplicates are not looked for: a
        // port added twice takes two slots and counts twice.
        if (Aggr->MemberPorts[i] == 0) {
            TarnStoreRelaxed(&Aggr->MemberPorts[i], (USHORT)Port);
            TarnStoreRelaxed(&Aggr->MemberCount, (USHORT)(Aggr->MemberCount + 1));
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN RemoveMemberPort(PlacpAggr Aggr, USHORT Port)
{
    for (ULONG i = 0; i < MAX_AGGR_PORTS; i++) {
        if (Aggr->MemberPorts[i] == Port) {
            // The other members keep their slots; the gap is reused by the next AddMemberPort.
            TarnStoreRelaxed(&Aggr->MemberPorts[i], (USHORT)0);
            // The check keeps a count of 0 from wrapping to 65535.
            if (Aggr->MemberCount != 0)
                TarnStoreRelaxed(&Aggr->MemberCount, (USHORT)(Aggr->MemberCount - 1));
            return TRUE;
        }
    }
    return FALSE;
}

/* ---- reshuffle timer ----------------------------------------------------------- */

ZAN_TIMER TakeReshuffleTimer(PlacpAggr Aggr)
{
    // Emptying the slot as the handle is read gives each timer one owner, so two callers cannot
    // both cancel it.
    ZAN_TIMER Timer = Aggr->hReshuffleTimer;
    Aggr->hReshuffleTimer = NULL;
    return Timer;
}

VOID CancelReshuffleTimer(PlacpAggr Aggr, ZAN_TIMER Taken)
{
    // If cancelling the first timer overlaps a run that arms a second, the next look at the slot
    // finds the second and cancels it too. A null Taken does nothing.
    while (Taken != NULL) {
        ZANUntimeout(Taken, Aggr);
        KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
        Taken = TakeReshuffleTimer(Aggr);
        ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    }
}

/* ---- leaving LACP ---------------------------------------------------------- */

VOID EndLacpEvents(PlacpPort Port)
{
    PortLockAcquire(Port);
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)0);
    PortLockRelease(Port);
    // The flush comes after the flag is cleared; the other way round, an event posted between the
    // two would outlive it.
    ZANFlushEvents(Port);
}

/* ---- aggregations and their users ------------------------------------------ */

static BOOLEAN IsLacpAggregationLocked(PlacpAggr Aggr)
{
    for (ULONG n = 1; n < MAX_PORTS; n++) {
        PlacpPort Port = LACPPortp[n];
        PADAPTER Adapter = AdapterArray[n];
        if (Port != NULL && Port->pAggr == Aggr && Adapter != NULL &&
            TarnLoadRelaxed(&Adapter->LacpMode) == LACP_MODE_LACP_AGGREGATE)
            return TRUE;
    }
    return FALSE;
}

PlacpAggr FindLacpAggregationLocked(USHORT Name)
{
    if (Name == 0)
        return NULL;
    for (ULONG i = 0; i < MAX_PORTS && LACPAggrp[i] != NULL; i++) {
        PlacpAggr Aggr = LACPAggrp[i];
        if (TarnLoadRelaxed(&Aggr->AggregatorIdentifier) == Name && IsLacpAggregationLocked(Aggr))
            return Aggr;
    }
    return NULL;
}

ULONG OtherAggregatorUsersLocked(PlacpAggr Aggr, PlacpPort Self)
{
    ULONG Count = 0;
    for (ULONG n = 1; n < MAX_PORTS; n++) {
        PlacpPort Port = LACPPortp[n];
        if (Port != NULL && Port != Self && Port->pAggr == Aggr)
            Count++;
    }
    return Count;
}

VOID TakeAggregationAddress(PADAPTER Adapter, PADAPTER Master)
{
    if (Adapter == Master)
        return;
    Adapter->SetMacAddress(Adapter, Master->CurrentAddress);
    /* The adapter is called with no lock held. */
    SetCurrentAddress(Adapter, Master->CurrentAddress);
    CopyMulticastAddresses(Master, Adapter);
}

VOID SetCurrentAddress(PADAPTER Adapter, PUCHAR Address)
{
    /* The port's machines put CurrentAddress into its LACPDUs under its
     * PortLock.  Each path takes and lets go of the lock on its own, as the
     * lock analysis follows. */
    PlacpPort Port = ReferencePortRecord(Adapter->PortNumber, FALSE);
    if (Port == NULL) {
        ZANCopy(Address, Adapter->CurrentAddress, sizeof(Adapter->CurrentAddress));
        return;
    }
    PortLockAcquire(Port);
    ZANCopy(Address, Adapter->CurrentAddress, sizeof(Adapter->CurrentAddress));
    PortLockRelease(Port);
    DereferencePortRecord(Port);
}

VOID TakePortOutOfAggregator(PlacpPort Port, PlacpAggr Aggr)
{
    USHORT Pn = Port->ActorPortNumber;
    USHORT HeldForPort = (USHORT)(MAC_CLASS_HELD + Pn);
    PortLockAcquire(Port);
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    ForgetStandby(Aggr, Port);
    /* Cleared before the classes go, so the send path hands it no new one. */
    ActorStateClear(Port, STATE_DISTRIBUTING);
    for (ULONG c = 0; c < MAC_CLASSES; c++) {
        USHORT Entry = TarnLoadRelaxed(&Aggr->MacClassMap[c]);
        if (Entry == Pn || Entry == HeldForPort)
            TarnStoreRelaxed(&Aggr->MacClassMap[c], (USHORT)MAC_CLASS_UNASSIGNED);
    }
    if (RemoveMemberPort(Aggr, Pn))
        OfferSlotToStandby(Aggr);
    Port->Attached = 0;
    TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
    TarnStoreRelaxed(&Port->pSelectionAggr, (PlacpAggr)NULL);
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    PortLockRelease(Port);
    /* A port that waited for the aggregation may join it now. */
    LacpSelectionLeft(Port, Aggr);

    /* Another port may attach meanwhile and arm it again: that one stays. */
    for (;;) {
        Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
        ZAN_TIMER Timer = Aggr->MemberCount == 0 ? TakeReshuffleTimer(Aggr) : NULL;
        ZANReleaseLock(Aggr->AggrLock, 0, Irql);
        if (Timer == NULL)
            break;
        ZANUntimeout(Timer, Aggr);
    }
}
