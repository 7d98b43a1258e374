// SPDX-License-Identifier: Apache-2.0
/*
 * register.cpp - binding an adapter port to tarn and unbinding it.
 *
 * An adapter's LacpMode is cleared under GlobalLock by whoever takes the
 * port out of its aggregation: the port's own unregistration or its
 * master's.  Whichever clears it first owns the port record; the other
 * leaves the record alone, so that a member and its master unregistering
 * at the same time never free one record twice.
 */
#include "atomics.h"
#include "config_steps.h"
#include "portlock.h"
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "zan.h"
#include "actorstate.h"

#define LAST_ADDRESS_BYTE 5

static BOOLEAN IsPortNumber(ULONG Number)
{
    return Number != 0 && Number < MAX_PORTS;
}

/* Creates GlobalLock on the first registration.  Two first registrations
 * may race; the one that loses frees its lock and uses the winner's. */
static BOOLEAN EnsureGlobalLock(VOID)
{
    if (TarnLoadAcquire(&GlobalLock) != NULL)
        return TRUE;

    ZAN_LOCK Lock = NULL;
    ZANInitializeLock(&Lock, 0);
    if (Lock == NULL)
        return FALSE;

    ZAN_LOCK Expected = NULL;
    if (!__atomic_compare_exchange_n(&GlobalLock, &Expected, Lock, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        ZANUnInitializeLock(Lock, 0);
    return TRUE;
}

/*
 * A record out of the tables may still be in use by a caller that found it
 * there just before, such as a link check holding its lock; taking the lock
 * once lets such a holder finish before the record goes.
 */
static VOID DrainAndFreePort(PlacpPort Port)
{
    PortLockAcquire(Port);
    PortLockRelease(Port);
    /* An event posted for the port (a link change) must not be delivered
     * to the freed record, nor a frame the consumer took before the port
     * left the table. */
    ZANFlushEvents(Port);
    /* A send through the port (the master the operating system uses, when
     * another port of its group leaves) may still be reading it too. */
    WaitForRecordReaders();
    FreeUnlistedPortRecord(Port);
}

static VOID DrainAndFreeAggregator(PlacpAggr Aggr)
{
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    WaitForRecordReaders();
    FreeAggregatorRecord(Aggr);
}

static VOID FreeRxRing(PADAPTER Adapter)
{
    PLACP_RX_RING Ring = Adapter->pRxQueue;
    if (Ring != NULL) {
        /* Frames the consumer did not reach before the adapter left the
         * table go back to the adapter driver unread: it lent them. */
        USHORT Read = TarnLoadAcquire(&Ring->ReadIndex);
        while (Read != TarnLoadAcquire(&Ring->WriteIndex)) {
            Read = (USHORT)((Read + 1) % LACP_RX_RING_SLOTS);
            TarnStoreRelease(&Ring->Slots[Read]->InUse, (UCHAR)0);
            TarnStoreRelease(&Ring->ReadIndex, Read);
        }
        ZANFree(Ring, sizeof(LACP_RX_RING), 0);
    }
    Adapter->pRxQueue = NULL;
}

static NTSTATUS Register(PADAPTER Adapter);
static VOID UnInitialize(PADAPTER Adapter);

/*
 * A port is configured (control requests, its line of the file when it
 * registers, its master's registration) one change at a time, never while
 * it registers or unregisters: those work on the same records.
 */
extern "C" NTSTATUS LacpRegister(PADAPTER Adapter)
{
    PVOID Configuring = zanEnterConfiguration();
    NTSTATUS Status = Register(Adapter);
    zanLeaveConfiguration(Configuring);
    return Status;
}

extern "C" VOID LacpUnInitialize(PADAPTER Adapter)
{
    PVOID Configuring = zanEnterConfiguration();
    UnInitialize(Adapter);
    zanLeaveConfiguration(Configuring);
}

static NTSTATUS Register(PADAPTER Adapter)
{
    ULONG Pn = (ULONG)Adapter->PermanentAddress[LAST_ADDRESS_BYTE] + 1;

    /* An address ending in 0xFF would number the port 256, beyond the
     * tables. */
    if (!IsPortNumber(Pn)) {
        DbgPrint("LacpRegister : No port number for an address ending in 0x%x, adapter not "
                 "registered\n",
                 Adapter->PermanentAddress[LAST_ADDRESS_BYTE]);
        return STATUS_INVALID_PARAMETER;
    }

    PLACP_RX_RING Ring = (PLACP_RX_RING)ZANMalloc(sizeof(LACP_RX_RING), ZAN_MALLOC_ZERO);
    if (Ring == NULL) {
        DbgPrint("LacpRegister : Allocation of receive queue failed, port 0x%x not registered\n", Pn);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    if (!EnsureGlobalLock()) {
        ZANFree(Ring, sizeof(LACP_RX_RING), 0);
        DbgPrint("LacpRegister : Not able to create GlobalLock, port 0x%x not registered\n", Pn);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ZAN_LOCK Lock = TarnLoadAcquire(&GlobalLock);
    KIRQL Irql = ZANAcquireLock(Lock, 0, 0);
    if (AdapterArray[Pn] != NULL) {
        ZANReleaseLock(Lock, 0, Irql);
        ZANFree(Ring, sizeof(LACP_RX_RING), 0);
        DbgPrint("LacpRegister : Port 0x%x is already registered, adapter not registered\n", Pn);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (!ActorSystemAssigned) {
        /* One identity for the whole system, kept until unload: the first
         * adapter's own address, at the default system priority. */
        ZANCopy(Adapter->PermanentAddress, ActorSystem, sizeof(ActorSystem));
        ActorSystemPriority = DEFAULT_SYSTEM_PRIORITY;
        ActorSystemAssigned = TRUE;
    }
    Adapter->pRxQueue = Ring;
    TarnStoreRelaxed(&Adapter->LacpMode, (USHORT)LACP_MODE_NONE);
    TarnStoreRelaxed(&Adapter->pAggregatorAdapter, Adapter);
    Adapter->PortNumber = (USHORT)Pn;
    UCHAR LinkFlags = TarnLoadRelaxed(&Adapter->LinkFlags);
    PortActivityReset(Pn, (LinkFlags & (LINK_FLAG_STATUS_VALID | LINK_FLAG_LINK_UP)) ==
                              (LINK_FLAG_STATUS_VALID | LINK_FLAG_LINK_UP));
    TarnStoreRelease(&AdapterArray[Pn], Adapter);
    AdapterCount++;
    ZANReleaseLock(Lock, 0, Irql);

    return ZANLacpStart((USHORT)Pn);
}

/* ---- unregistration ---------------------------------------------------------- */

/* Takes the adapter out of the tables (and its record, when it has one). */
static VOID RemoveFromTables(PADAPTER Adapter, USHORT Pn, PlacpPort Port, PlacpAggr Aggr)
{
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    AdapterCount--;
    TarnStoreRelaxed(&AdapterArray[Pn], (PADAPTER)NULL);
    if (Port != NULL && LACPPortp[Pn] == Port)
        TarnStoreRelaxed(&LACPPortp[Pn], (PlacpPort)NULL);
    if (Aggr != NULL)
        UnlistAggregatorLocked(Aggr);
    ZANReleaseLock(GlobalLock, 0, Irql);
    /* The slow-protocol consumer may still be draining this ring: it found
     * the adapter before it left the table. */
    ZANWaitProcessPacketsIdle();
    FreeRxRing(Adapter);
}

/* One member of a dissolving aggregation: its configuration goes into the
 * deferred list, it returns to mode 0 with its own address, and its record
 * is freed.  The adapter stays registered. */
static VOID ReleaseMember(USHORT Member)
{
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    PlacpPort Port = LACPPortp[Member];
    PADAPTER Adapter = AdapterArray[Member];
    if (Port == NULL || Adapter == NULL || Adapter->LacpMode == LACP_MODE_NONE) {
        /* Left by itself meanwhile. */
        ZANReleaseLock(GlobalLock, 0, Irql);
        return;
    }
    USHORT Mode = Adapter->LacpMode;
    TarnStoreRelaxed(&Adapter->LacpMode, (USHORT)LACP_MODE_NONE);
    TarnStoreRelaxed(&Adapter->pAggregatorAdapter, Adapter);
    ZANReleaseLock(GlobalLock, 0, Irql);

    /* The machines stop before the record is copied into the deferred
     * list: until then they change it under PortLock alone. */
    if (Mode & 2) {
        EndLacpEvents(Port);
        StopLACPTimers(Port);
    }
    Irql = ZANAcquireLock(GlobalLock, 0, 0);
    AddPortToDeferList(Port, Mode);
    ZANReleaseLock(GlobalLock, 0, Irql);
    /* Nothing may keep answering to the departing master's address. */
    RestoreOwnAddress(Adapter, TRUE);

    Irql = ZANAcquireLock(GlobalLock, 0, 0);
    if (LACPPortp[Member] == Port)
        TarnStoreRelaxed(&LACPPortp[Member], (PlacpPort)NULL);
    ZANReleaseLock(GlobalLock, 0, Irql);
    DrainAndFreePort(Port);
}

/* Adds to Members every other port whose record names Aggr but that is not
 * listed: the ports of a group converted to LACP share their aggregator
 * from the conversion on, and are listed only once they attach. */
static ULONG AddSharingPorts(PlacpAggr Aggr, PlacpPort Self, USHORT *Members, ULONG Count)
{
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    for (ULONG n = 1; n < MAX_PORTS; n++) {
        PlacpPort Other = LACPPortp[n];
        if (Other == NULL || Other == Self || Other->pAggr != Aggr)
            continue;
        BOOLEAN Listed = FALSE;
        for (ULONG i = 0; i < Count; i++)
            Listed = Listed || Members[i] == n;
        if (!Listed)
            Members[Count++] = (USHORT)n;
    }
    ZANReleaseLock(GlobalLock, 0, Irql);
    return Count;
}

static VOID UnregisterMaster(PADAPTER Adapter, USHORT Pn, USHORT Mode, PlacpPort Port)
{
    PlacpAggr Aggr = Port->pAggr;
    USHORT Members[MAX_PORTS];

    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    /* Every frame sent through the aggregation from now on finds its
     * class held. */
    HoldClassMap(Aggr);
    ZAN_TIMER Reshuffle = TakeReshuffleTimer(Aggr);
    for (ULONG i = 0; i < MAX_AGGR_PORTS; i++)
        Members[i] = Aggr->MemberPorts[i];
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    CancelReshuffleTimer(Aggr, Reshuffle);

    /* No record may keep pointing at the aggregator freed below. */
    ULONG Count = AddSharingPorts(Aggr, Port, Members, MAX_AGGR_PORTS);
    for (ULONG i = 0; i < Count; i++) {
        if (IsPortNumber(Members[i]) && Members[i] != Pn)
            ReleaseMember(Members[i]);
    }

    if (Mode & 2) {
        EndLacpEvents(Port);
        StopLACPTimers(Port);
        LacpSendLeave(Port);
    }

    RemoveFromTables(Adapter, Pn, Port, Aggr);
    DrainAndFreePort(Port);
    DrainAndFreeAggregator(Aggr);
}

static VOID UnregisterMember(PADAPTER Adapter, USHORT Pn, USHORT Mode, PlacpPort Port)
{
    PlacpAggr Aggr = Port->pAggr;

    PortLockAcquire(Port);
    Port->PortEnabled = 0;
    ActorStateClear(Port, STATE_COLLECTING | STATE_DISTRIBUTING);
    PortLockRelease(Port);

    if (Aggr != NULL) {
        USHORT HeldForPort = (USHORT)(MAC_CLASS_HELD + Pn);
        KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
        for (ULONG c = 0; c < MAC_CLASSES; c++) {
            USHORT Entry = TarnLoadRelaxed(&Aggr->MacClassMap[c]);
            if (Entry == Pn || Entry == HeldForPort)
                TarnStoreRelaxed(&Aggr->MacClassMap[c], (USHORT)MAC_CLASS_UNASSIGNED);
        }
        RemoveMemberPort(Aggr, Pn);
        ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    }

    /* Also cancels a marker still outstanding on the port. */
    if (Mode & 2) {
        EndLacpEvents(Port);
        StopLACPTimers(Port);
    }

    RemoveFromTables(Adapter, Pn, Port, NULL);
    DrainAndFreePort(Port);
}

/*
 * A port of an LACP aggregation that other ports share leaves it alone: the
 * others keep their aggregation (and the switch its trunk).
 */
static VOID UnregisterSharedLacpPort(PADAPTER Adapter, USHORT Pn, PlacpPort Port)
{
    EndLacpEvents(Port);
    StopLACPTimers(Port);
    TakePortOutOfAggregator(Port, Port->pAggr);
    LacpSendLeave(Port);
    PortLockAcquire(Port);
    Port->PortEnabled = 0;
    PortLockRelease(Port);
    RemoveFromTables(Adapter, Pn, Port, NULL);
    DrainAndFreePort(Port);
}

static VOID UnInitialize(PADAPTER Adapter)
{
    USHORT Pn = Adapter->PortNumber;
    if (!IsPortNumber(Pn) || GlobalLock == NULL)
        return;

    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    if (AdapterArray[Pn] != Adapter) {
        /* Never registered (refused) or already gone. */
        ZANReleaseLock(GlobalLock, 0, Irql);
        return;
    }
    USHORT Mode = Adapter->LacpMode;
    TarnStoreRelaxed(&Adapter->LacpMode, (USHORT)LACP_MODE_NONE);
    PlacpPort Port = LACPPortp[Pn];
    BOOLEAN Shared = Port != NULL && Port->pAggr != NULL && Mode == LACP_MODE_LACP_AGGREGATE &&
                     OtherAggregatorUsersLocked(Port->pAggr, Port) != 0;
    ZANReleaseLock(GlobalLock, 0, Irql);

    if (Mode == LACP_MODE_NONE || Port == NULL)
        RemoveFromTables(Adapter, Pn, NULL, NULL);
    else if (Shared)
        UnregisterSharedLacpPort(Adapter, Pn, Port);
    else if (Port->AggregatorPort && Port->pAggr != NULL)
        UnregisterMaster(Adapter, Pn, Mode, Port);
    else
        UnregisterMember(Adapter, Pn, Mode, Port);
    /* The adapter is going away: a leave held for the rate window (this
     * unregistration's or an earlier change's) is dropped, and nothing
     * sends on the adapter once this returns. */
    LacpLeaveCancel(Pn, LEAVE_CANCEL_UNREGISTER);
}
