// SPDX-License-Identifier: Apache-2.0
/*
 * static_transitions.cpp - the transitions between mode 0 (not aggregated)
 * and mode 1 (static aggregation): creating a static master or member,
 * dissolving a master's aggregation, a member leaving, and a member moving
 * to another aggregation.
 */
#include "atomics.h"
#include "config_steps.h"
#include "config_transitions.h"
#include "portlock.h"
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "zan.h"
#include "actorstate.h"

#define ADDRESS_LENGTH 6

static BOOLEAN IsPortNumber(ULONG Number)
{
    return Number != 0 && Number < MAX_PORTS;
}

/* A member takes over its master's station address, receive filter,
 * multicast addresses and PHY settings, in the order of a first join. */
static VOID JoinMasterSettings(PADAPTER Adapter, PADAPTER Master)
{
    Adapter->SetMacAddress(Adapter, Master->CurrentAddress);
    Adapter->SetRxFilter(Adapter, Master->RxFilter);
    ZANCopy(Master->CurrentAddress, Adapter->CurrentAddress, ADDRESS_LENGTH);
    CopyMulticastAddresses(Master, Adapter);
    Adapter->SetPhyCapabilities(Adapter, Master->PhyCapabilities, 0);
    Adapter->PhyCapabilities = Master->PhyCapabilities;
}

/* ---- 0 -> 1 ------------------------------------------------------------------ */

/* Port Pn is configured and its aggregation is not being taken apart: it
 * has a port record with an aggregator, and its adapter a mode.  A master
 * that is dissolving clears its adapter's mode first, under GlobalLock. */
static BOOLEAN IsConfiguredLocked(USHORT Pn, PlacpPort Port, PlacpAggr Aggr)
{
    /* Only a static aggregation takes static members: an LACP port's
     * aggregator belongs to its LACP ports. */
    return IsPortNumber(Pn) && LACPPortp[Pn] == Port && Port != NULL && Port->pAggr == Aggr &&
           AdapterArray[Pn] != NULL && AdapterArray[Pn]->LacpMode == LACP_MODE_STATIC;
}

/* A member that took over its master's settings but could not be entered
 * gives them back and is freed. */
static VOID AbandonJoin(PADAPTER Adapter, PlacpPort Port)
{
    RestoreOwnAddress(Adapter, TRUE);
    TarnStoreRelaxed(&Adapter->pAggregatorAdapter, Adapter);
    FreeUnlistedPortRecord(Port);
}

CONFIG_OUTCOME StaticCreate(PCONFIG_CONTEXT Context)
{
    PPORT_CONFIG Record = Context->Record;
    PADAPTER Adapter = Context->Adapter;
    USHORT Pn = Context->PortNumber;
    BOOLEAN IsMaster = Record->AggregatorPort != 0;
    USHORT MasterPn = Record->AggregatorIdentifier;

    PlacpPort MasterPort = NULL;
    PlacpAggr Aggr = NULL;
    PADAPTER Master = NULL;
    if (!IsMaster) {
        /* A first look without the lock; the join checks again under it. */
        MasterPort = IsPortNumber(MasterPn) ? TarnLoadAcquire(&LACPPortp[MasterPn]) : NULL;
        Aggr = MasterPort != NULL ? MasterPort->pAggr : NULL;
        Master = IsPortNumber(MasterPn) ? TarnLoadAcquire(&AdapterArray[MasterPn]) : NULL;
        if (Aggr == NULL || Master == NULL || TarnLoadRelaxed(&Master->LacpMode) != LACP_MODE_STATIC) {
            DbgPrint("LacpConfig: Aggregator structure not allocated");
            return ConfigNoMaster;
        }
    }

    PlacpPort Port = NewPortRecord(Pn);
    if (Port == NULL) {
        DbgPrint("LacpConfig: Memory allocation of lacpPort failed\n");
        return ConfigStopped;
    }
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)0);
    ActorStateSet(Port, STATE_COLLECTING | STATE_DISTRIBUTING);

    if (IsMaster) {
        Aggr = NewAggregatorRecord();
        if (Aggr == NULL) {
            FreeUnlistedPortRecord(Port);
            DbgPrint("LacpConfig: Memory allocation of lacpAggr failed\n");
            return ConfigStopped;
        }
        Port->pAggr = Aggr;
        Port->AggregatorPort = 1;
        Aggr->AggregatorIdentifier = Pn;
        Aggr->MasterPortNumber = Pn;
        /* Listed before the first rebalancing run can look at it. */
        TarnStoreRelaxed(&Aggr->MemberPorts[0], (USHORT)Pn);
        TarnStoreRelaxed(&Aggr->MemberCount, (USHORT)1);
        TarnStoreRelaxed(&Adapter->pAggregatorAdapter, Adapter);
        Aggr->hReshuffleTimer = ZANTimeout(AggrReshuffle, Aggr, RESHUFFLE_TIME, TIMER_KIND_RESHUFFLE);
        if (Aggr->hReshuffleTimer == NULL)
            DbgPrint("LacpConfig : Not able to start AggrReshuffle");

        KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
        TarnStoreRelease(&LACPPortp[Pn], Port);
        RegisterAggregatorLocked(Aggr);
        TarnStoreRelaxed(&Adapter->LacpMode, (USHORT)LACP_MODE_STATIC);
        ZANReleaseLock(GlobalLock, 0, Irql);
    } else {
        /* A first look; the join checks again under AggrLock. */
        if (TarnLoadRelaxed(&Aggr->MemberCount) >= MAX_AGGR_PORTS) {
            FreeUnlistedPortRecord(Port);
            DbgPrint("LacpConfig: Already max no. of ports in aggregation");
            return ConfigStopped;
        }
        TarnStoreRelaxed(&Adapter->pAggregatorAdapter, Master);
        Port->pAggr = Aggr;
        JoinMasterSettings(Adapter, Master);

        /*
         * The member is entered in one step with the check that its master
         * is still configured: a master that dissolves meanwhile either
         * finds the member listed and takes it along, or the member finds
         * the master gone and waits for it like any early member.
         */
        KIRQL AggrIrql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
        KIRQL GlobalIrql = ZANAcquireLock(GlobalLock, 0, 0);
        BOOLEAN MasterThere = IsConfiguredLocked(MasterPn, MasterPort, Aggr);
        BOOLEAN SlotFree = Aggr->MemberCount < MAX_AGGR_PORTS;
        if (MasterThere && SlotFree) {
            TarnStoreRelease(&LACPPortp[Pn], Port);
            FirstLinkIndicationLocked(Master);
            AddMemberPort(Aggr, Pn);
            TarnStoreRelaxed(&Adapter->LacpMode, (USHORT)LACP_MODE_STATIC);
        }
        ZANReleaseLock(GlobalLock, 0, GlobalIrql);
        ZANReleaseLock(Aggr->AggrLock, 0, AggrIrql);

        if (!MasterThere) {
            AbandonJoin(Adapter, Port);
            DbgPrint("LacpConfig: Aggregator structure not allocated");
            return ConfigNoMaster;
        }
        if (!SlotFree) {
            AbandonJoin(Adapter, Port);
            DbgPrint("LacpConfig: Already max no. of ports in aggregation");
            return ConfigStopped;
        }
    }

    ZANSignalProcessPackets();
    return ConfigDone;
}

/* ---- 1 -> 0 ------------------------------------------------------------------ */

/* The master leaves: every member goes back to mode 0 with its own
 * address, and every record of the aggregation is freed. */
static VOID DissolveStaticAggregation(PCONFIG_CONTEXT Context)
{
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;

    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    HoldClassMap(Aggr);
    ZAN_TIMER Reshuffle = TakeReshuffleTimer(Aggr);
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    CancelReshuffleTimer(Aggr, Reshuffle);

    Irql = ZANAcquireLock(GlobalLock, 0, 0);
    for (ULONG i = 0; i < MAX_AGGR_PORTS; i++) {
        USHORT Member = Aggr->MemberPorts[i];
        if (!IsPortNumber(Member) || LACPPortp[Member] == Port)
            continue;
        PADAPTER MemberAdapter = AdapterArray[Member];
        if (MemberAdapter == NULL)
            continue;
        RestoreOwnAddress(MemberAdapter, TRUE);
        TarnStoreRelaxed(&MemberAdapter->pAggregatorAdapter, MemberAdapter);
        TarnStoreRelaxed(&MemberAdapter->LacpMode, (USHORT)LACP_MODE_NONE);
    }
    PlacpPort Gone[MAX_AGGR_PORTS];
    ULONG GoneCount = 0;
    for (ULONG i = 0; i < MAX_AGGR_PORTS; i++) {
        USHORT Member = Aggr->MemberPorts[i];
        if (!IsPortNumber(Member))
            continue;
        PlacpPort MemberPort = LACPPortp[Member];
        if (MemberPort != NULL && MemberPort != Port && MemberPort->pAggr == Aggr) {
            UnlistPortRecordLocked(MemberPort);
            Gone[GoneCount++] = MemberPort;
        }
    }
    UnlistPortRecordLocked(Port);
    UnlistAggregatorLocked(Aggr);
    TarnStoreRelaxed(&Context->Adapter->LacpMode, (USHORT)LACP_MODE_NONE);
    ZANReleaseLock(GlobalLock, 0, Irql);

    /* The operating system may still be sending through the master. */
    WaitForRecordReaders();
    for (ULONG i = 0; i < GoneCount; i++)
        FreeUnlistedPortRecord(Gone[i]);
    FreeUnlistedPortRecord(Port);
    FreeAggregatorRecord(Aggr);
}

/* A member leaves; the rest of the aggregation runs on. */
static VOID LeaveStaticAggregation(PCONFIG_CONTEXT Context)
{
    PADAPTER Adapter = Context->Adapter;
    PlacpAggr Aggr = Context->Aggr;
    USHORT Pn = Context->PortNumber;

    KIRQL AggrIrql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    KIRQL GlobalIrql = ZANAcquireLock(GlobalLock, 0, 0);
    HoldPortClasses(Aggr, Pn);
    RemoveMemberPort(Aggr, Pn);
    RestoreOwnAddress(Adapter, TRUE);
    UnlistPortRecordLocked(Context->Port);
    ReleaseClassMap(Aggr);
    TarnStoreRelaxed(&Adapter->pAggregatorAdapter, Adapter);
    TarnStoreRelaxed(&Adapter->LacpMode, (USHORT)LACP_MODE_NONE);
    ZANReleaseLock(GlobalLock, 0, GlobalIrql);
    ZANReleaseLock(Aggr->AggrLock, 0, AggrIrql);
    /* The consumer may be looking at the record for a frame of the port. */
    WaitForRecordReaders();
    FreeUnlistedPortRecord(Context->Port);
}

CONFIG_OUTCOME StaticRemove(PCONFIG_CONTEXT Context)
{
    if (Context->Aggr == NULL)
        return ConfigStopped;
    if (Context->Port->AggregatorPort)
        DissolveStaticAggregation(Context);
    else
        LeaveStaticAggregation(Context);
    return ConfigDone;
}

/* ---- 1 -> 1 ------------------------------------------------------------------ */

/* The AggrLocks of two aggregators, taken in address order so that two
 * moves in opposite directions cannot deadlock; one lock when they are the
 * same aggregator. */
typedef struct _AGGR_LOCK_PAIR {
    PlacpAggr First;
    PlacpAggr Second;
    KIRQL FirstIrql;
    KIRQL SecondIrql;
} AGGR_LOCK_PAIR;

/* One lock or two, in address order: more than the analysis can follow. */
static VOID AcquireAggrPair(AGGR_LOCK_PAIR *Pair, PlacpAggr One, PlacpAggr Other)
    _Function_ignore_lock_checking_(*One->AggrLock);
static VOID ReleaseAggrPair(AGGR_LOCK_PAIR *Pair) _Function_ignore_lock_checking_(*Pair->First->AggrLock);

static VOID AcquireAggrPair(AGGR_LOCK_PAIR *Pair, PlacpAggr One, PlacpAggr Other)
{
    if (One == Other) {
        Pair->First = One;
        Pair->Second = NULL;
    } else if ((ULONG_PTR)One < (ULONG_PTR)Other) {
        Pair->First = One;
        Pair->Second = Other;
    } else {
        Pair->First = Other;
        Pair->Second = One;
    }
    Pair->FirstIrql = ZANAcquireLock(Pair->First->AggrLock, 0, 0);
    Pair->SecondIrql = 0;
    if (Pair->Second != NULL)
        Pair->SecondIrql = ZANAcquireLock(Pair->Second->AggrLock, 0, 0);
}

static VOID ReleaseAggrPair(AGGR_LOCK_PAIR *Pair)
{
    if (Pair->Second != NULL)
        ZANReleaseLock(Pair->Second->AggrLock, 0, Pair->SecondIrql);
    ZANReleaseLock(Pair->First->AggrLock, 0, Pair->FirstIrql);
}

CONFIG_OUTCOME StaticMove(PCONFIG_CONTEXT Context)
{
    PPORT_CONFIG Record = Context->Record;
    PADAPTER Adapter = Context->Adapter;
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    USHORT Pn = Context->PortNumber;
    USHORT Target = Record->AggregatorIdentifier;

    /* Only a member moves, and only to the aggregation of another port:
     * a master stays a master, and key, activity and timeout do not apply
     * in static mode. */
    if (Aggr == NULL || Record->AggregatorPort != 0 || Port->AggregatorPort != 0 ||
        !IsPortNumber(Target) || Target == Pn)
        return ConfigDone;
    PlacpPort TargetPort = TarnLoadAcquire(&LACPPortp[Target]);
    if (TargetPort == NULL || TargetPort->pAggr == NULL)
        return ConfigDone;
    PlacpAggr NewAggr = TargetPort->pAggr;

    /* The port's own lock too: a link check reads its pAggr under it. */
    PortLockAcquire(Port);
    AGGR_LOCK_PAIR Locks;
    AcquireAggrPair(&Locks, Aggr, NewAggr);
    KIRQL GlobalIrql = ZANAcquireLock(GlobalLock, 0, 0);

    PADAPTER Master = AdapterArray[Target];
    if (Target == Aggr->AggregatorIdentifier || !IsConfiguredLocked(Target, TargetPort, NewAggr)) {
        ZANReleaseLock(GlobalLock, 0, GlobalIrql);
        ReleaseAggrPair(&Locks);
        PortLockRelease(Port);
        return ConfigDone;
    }
    /* A port that finds no slot in its new aggregation would carry no
     * traffic and be left behind when that aggregation dissolves. */
    if (NewAggr != Aggr && NewAggr->MemberCount >= MAX_AGGR_PORTS) {
        ZANReleaseLock(GlobalLock, 0, GlobalIrql);
        ReleaseAggrPair(&Locks);
        PortLockRelease(Port);
        DbgPrint("LacpConfig: Already max no. of ports in aggregation");
        return ConfigStopped;
    }

    HoldPortClasses(Aggr, Pn);
    RestoreOwnAddress(Adapter, TRUE);
    RemoveMemberPort(Aggr, Pn);
    Port->pAggr = NewAggr;
    AddMemberPort(NewAggr, Pn);
    ReleaseClassMap(Aggr);

    TarnStoreRelaxed(&Adapter->pAggregatorAdapter, Master);
    Adapter->SetMacAddress(Adapter, Master->CurrentAddress);
    ZANCopy(Master->CurrentAddress, Adapter->CurrentAddress, ADDRESS_LENGTH);
    CopyMulticastAddresses(Master, Adapter);
    Adapter->SetPhyCapabilities(Adapter, Master->PhyCapabilities, 0);
    Adapter->PhyCapabilities = Master->PhyCapabilities;
    Adapter->SetRxFilter(Adapter, Master->RxFilter);
    FirstLinkIndicationLocked(Master);

    ZANReleaseLock(GlobalLock, 0, GlobalIrql);
    ReleaseAggrPair(&Locks);
    PortLockRelease(Port);
    return ConfigDone;
}
