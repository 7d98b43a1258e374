/*
 * lacp_transitions.cpp - the transitions into, out of and between the LACP
 * modes: 2 (LACP on an individual port) and 3 (LACP with aggregation).
 *
 * No lock is held across LacpInit, StopLACPTimers or the wait for an empty
 * receive ring; group conversions let go of their locks around each port's
 * LacpInit and take them again.
 */
#include "atomics.h"
#include "config_steps.h"
#include "config_transitions.h"
#include "portlock.h"
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "zan.h"
#include "actorstate.h"

static BOOLEAN IsPortNumber(ULONG Number)
{
    return Number != 0 && Number < MAX_PORTS;
}

/*
 * Aggregation is advertised by a port that may aggregate (mode 3) and not by
 * an individual one (mode 2); a standards-conformant partner never
 * aggregates a port that calls itself individual.
 */
static VOID SetAggregationBit(PlacpPort Port, ULONG Mode)
{
    if (Mode == LACP_MODE_LACP_AGGREGATE)
        ActorStateSet(Port, STATE_AGGREGATION);
    else
        ActorStateClear(Port, STATE_AGGREGATION);
}

/*
 * The record's parameters with its AggregatorPort replaced.  Collecting and
 * Distributing of an LACP port stay as its mux machine set them: a record's
 * bits (0 from the file, whatever a client read back) would otherwise stop a
 * distributing port or let the send path use a port the partner does not
 * collect on.
 */
static VOID UpdatePortParamsAs(PlacpPort Port, PPORT_CONFIG Record, UCHAR AggregatorPort)
{
    PORT_CONFIG Copy;
    ZANCopy(Record, &Copy, sizeof(Copy));
    Copy.AggregatorPort = AggregatorPort;
    const UCHAR MuxBits = STATE_COLLECTING | STATE_DISTRIBUTING;
    UCHAR Kept = (UCHAR)(Port->ActorOperState & MuxBits);
    UpdatePortParams(Port, &Copy);
    ActorStateStore(Port, (UCHAR)((ActorState(Port) & ~MuxBits) | Kept));
}

/* The port's dispatches read AggregatorPort under PortLock. */
static VOID BecomeMaster(PlacpPort Port)
{
    PortLockAcquire(Port);
    Port->AggregatorPort = 1;
    PortLockRelease(Port);
}

static KIRQL AcquireBoth(PlacpAggr Aggr, KIRQL *GlobalIrql) _Acquires_lock_(*Aggr->AggrLock)
    _Acquires_lock_(*GlobalLock);
static VOID ReleaseBoth(PlacpAggr Aggr, KIRQL Irql, KIRQL GlobalIrql) _Releases_lock_(*GlobalLock)
    _Releases_lock_(*Aggr->AggrLock);

static KIRQL AcquireBoth(PlacpAggr Aggr, KIRQL *GlobalIrql)
{
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    *GlobalIrql = ZANAcquireLock(GlobalLock, 0, 0);
    return Irql;
}

static VOID ReleaseBoth(PlacpAggr Aggr, KIRQL Irql, KIRQL GlobalIrql)
{
    ZANReleaseLock(GlobalLock, 0, GlobalIrql);
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
}

/* Under AggrLock. */
static VOID AddMissingMember(PlacpAggr Aggr, USHORT Pn)
{
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        if (Aggr->MemberPorts[k] == Pn)
            return;
    }
    AddMemberPort(Aggr, Pn);
}

static VOID EmptyMembers(PlacpAggr Aggr)
{
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++)
        TarnStoreRelaxed(&Aggr->MemberPorts[k], (USHORT)0);
    TarnStoreRelaxed(&Aggr->MemberCount, (USHORT)0);
    /* The standby list names ports of the members that are gone. */
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++)
        Aggr->pSelectedPorts[k] = NULL;
    Aggr->SelectedCount = 0;
}

/*
 * LACP stops on a port: its slow-protocol frames, its queued events and its
 * timers, in that order.  Passive level, no lock held.
 */
static VOID LeaveLacp(PADAPTER Adapter, PlacpPort Port)
{
    StopSlowProtocols(Adapter);
    EndLacpEvents(Port);
    StopLACPTimers(Port);
}

/* A port whose LACP has stopped no longer waits for a member slot: the
 * standby list would otherwise name it when a slot comes free (a port
 * freed or static by then). */
static VOID ForgetStandbyPort(PlacpAggr Aggr, PlacpPort Port)
{
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    ForgetStandby(Aggr, Port);
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
}

/* The rebalancing of an aggregator that is about to be freed. */
static VOID StopAggregatorReshuffle(PlacpAggr Aggr)
{
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    ZAN_TIMER Taken = TakeReshuffleTimer(Aggr);
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    CancelReshuffleTimer(Aggr, Taken);
}

/* ---- from mode 0 ------------------------------------------------------------ */

static CONFIG_OUTCOME CreateLacpPort(PCONFIG_CONTEXT Context, ULONG Mode)
{
    PPORT_CONFIG Record = Context->Record;
    PADAPTER Adapter = Context->Adapter;
    USHORT Pn = Context->PortNumber;

    PlacpPort Port = NewPortRecord(Pn);
    if (Port == NULL) {
        DbgPrint("LacpConfig: Memory allocation of lacpPort failed\n");
        return ConfigStopped;
    }
    PlacpAggr Aggr = NewAggregatorRecord();
    if (Aggr == NULL) {
        FreeUnlistedPortRecord(Port);
        DbgPrint("LacpConfig: Memory allocation of lacpAggr failed\n");
        return ConfigStopped;
    }
    Port->ActorPortNumber = Pn;
    Port->ActorPortPriority = Pn;
    Port->PortEnabled = 1;
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)1);
    Port->pAggr = Aggr;
    /* Either way the port is the master of an aggregator of its own: an
     * individual port that is not could never be selected. */
    UpdatePortParamsAs(Port, Record, 1);
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)1);
    SetAggregationBit(Port, Mode);
    UpdateAggrParams(Aggr, Port);
    Aggr->MasterPortNumber = Pn;
    if (Mode == LACP_MODE_LACP_INDIVIDUAL) {
        Aggr->AggregatorIdentifier = Pn;
        TarnStoreRelaxed(&Aggr->MemberPorts[0], (USHORT)Pn);
        TarnStoreRelaxed(&Aggr->MemberCount, (USHORT)1);
        Aggr->Reselect = 1;
    }
    TarnStoreRelaxed(&Adapter->pAggregatorAdapter, Adapter);

    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    TarnStoreRelease(&LACPPortp[Pn], Port);
    RegisterAggregatorLocked(Aggr);
    ZANReleaseLock(GlobalLock, 0, Irql);

    TarnStoreRelaxed(&Adapter->LacpMode, (USHORT)Mode);
    ZANSignalProcessPackets();
    LacpInit(Pn);
    return ConfigDone;
}

CONFIG_OUTCOME LacpCreateIndividual(PCONFIG_CONTEXT Context)
{
    return CreateLacpPort(Context, LACP_MODE_LACP_INDIVIDUAL);
}

CONFIG_OUTCOME LacpCreateAggregatable(PCONFIG_CONTEXT Context)
{
    return CreateLacpPort(Context, LACP_MODE_LACP_AGGREGATE);
}

/* ---- from mode 1 ------------------------------------------------------------ */

/* 1 -> 2: every port of the static aggregation runs LACP on its own. */
CONFIG_OUTCOME StaticToIndividual(PCONFIG_CONTEXT Context)
{
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    KIRQL GlobalIrql;
    KIRQL Irql = AcquireBoth(Aggr, &GlobalIrql);

    Port->AggregatorPort = 1;
    HoldClassMap(Aggr);
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        PADAPTER Member = IsPortNumber(Aggr->MemberPorts[k]) ? AdapterArray[Aggr->MemberPorts[k]] : NULL;
        if (Member == NULL)
            continue;
        TarnStoreRelaxed(&Member->pAggregatorAdapter, Member);
        RestoreOwnAddress(Member, FALSE);
    }

    /* All eight slots: a member that left earlier leaves a hole, and the
     * ports behind it are members all the same. */
    USHORT Members[MAX_AGGR_PORTS];
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++)
        Members[k] = Aggr->MemberPorts[k];
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        USHORT M = Members[k];
        PlacpPort MemberPort = IsPortNumber(M) ? LACPPortp[M] : NULL;
        PADAPTER MemberAdapter = IsPortNumber(M) ? AdapterArray[M] : NULL;
        if (MemberPort == NULL || MemberAdapter == NULL)
            continue;
        if (MemberPort->AggregatorPort) {
            MemberPort->pAggr->Reselect = 1;
        } else {
            PlacpAggr Own = NewAggregatorRecord();
            if (Own == NULL) {
                ReleaseBoth(Aggr, Irql, GlobalIrql);
                DbgPrint("LacpConfig: Memory allocation of lacpAggr failed\n");
                return ConfigStopped;
            }
            RegisterAggregatorLocked(Own);
            ClearClassMap(Aggr);
            /* Listed only where it belongs, should a later member fail. */
            RemoveMemberPort(Aggr, M);
            MemberPort->pAggr = Own;
            MemberPort->AggregatorPort = 1;
            Own->Reselect = 1;
            Own->AggregatorIdentifier = M;
            Own->MasterPortNumber = M;
        }
        TarnStoreRelaxed(&MemberPort->LacpEnabled, (UCHAR)1);
        SetAggregationBit(MemberPort, LACP_MODE_LACP_INDIVIDUAL);
        TarnStoreRelaxed(&MemberAdapter->LacpMode, (USHORT)LACP_MODE_LACP_INDIVIDUAL);
        TarnStoreRelaxed(&MemberAdapter->pAggregatorAdapter, MemberAdapter);
        ClearClassMap(Aggr);
        ReleaseBoth(Aggr, Irql, GlobalIrql);
        LacpInit(M);
        Irql = AcquireBoth(Aggr, &GlobalIrql);
    }
    /* The ports are individual now: none may carry another's traffic, so the
     * old member list goes; the mux machine lists the master again. */
    EmptyMembers(Aggr);
    ReleaseBoth(Aggr, Irql, GlobalIrql);
    return ConfigDone;
}

/* 1 -> 3: the static aggregation becomes one LACP group on its aggregator. */
CONFIG_OUTCOME StaticToAggregatable(PCONFIG_CONTEXT Context)
{
    PPORT_CONFIG Record = Context->Record;
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    USHORT Pn = Context->PortNumber;
    KIRQL GlobalIrql;
    /* Each port's record changes under its PortLock too: a link check, and
     * from LacpEnabled on its machines, read it under that lock alone. */
    PortLockAcquire(Port);
    KIRQL Irql = AcquireBoth(Aggr, &GlobalIrql);

    Port->AggregatorPort = 1;
    HoldClassMap(Aggr);
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)1);
    /* Every port of the group is a master on the shared aggregator, whatever
     * the record says: with AggregatorPort 0 none could ever be selected. */
    UpdatePortParamsAs(Port, Record, 1);
    SetAggregationBit(Port, LACP_MODE_LACP_AGGREGATE);
    /* The static list goes before the first LacpInit: from then on the mux
     * machines list the ports that attach (a port that was attached before
     * attaches again at once), and their entries must stay.  All eight
     * slots, holes or not: every member is converted. */
    USHORT Members[MAX_AGGR_PORTS];
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        Members[k] = Aggr->MemberPorts[k];
        TarnStoreRelaxed(&Aggr->MemberPorts[k], (USHORT)0);
    }
    TarnStoreRelaxed(&Aggr->MemberCount, (USHORT)0);
    TarnStoreRelaxed(&Context->Adapter->LacpMode, (USHORT)LACP_MODE_LACP_AGGREGATE);
    ReleaseBoth(Aggr, Irql, GlobalIrql);
    PortLockRelease(Port);
    LacpInit(Pn);

    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        USHORT M = Members[k];
        if (!IsPortNumber(M) || M == Pn)
            continue;
        /* Records are freed only by configuration changes and
         * unregistrations, which wait for this one to end. */
        KIRQL LookupIrql = ZANAcquireLock(GlobalLock, 0, 0);
        PlacpPort MemberPort = LACPPortp[M];
        PADAPTER MemberAdapter = AdapterArray[M];
        ZANReleaseLock(GlobalLock, 0, LookupIrql);
        if (MemberPort == NULL || MemberAdapter == NULL)
            continue;
        PortLockAcquire(MemberPort);
        Irql = AcquireBoth(Aggr, &GlobalIrql);
        UpdatePortParamsAs(MemberPort, Record, 1);
        TarnStoreRelaxed(&MemberPort->LacpEnabled, (UCHAR)1);
        SetAggregationBit(MemberPort, LACP_MODE_LACP_AGGREGATE);
        TarnStoreRelaxed(&MemberAdapter->LacpMode, (USHORT)LACP_MODE_LACP_AGGREGATE);
        ReleaseBoth(Aggr, Irql, GlobalIrql);
        PortLockRelease(MemberPort);
        LacpInit(M);
    }
    return ConfigDone;
}

/* ---- from mode 2 ------------------------------------------------------------ */

static VOID HoldMap(PlacpAggr Aggr)
{
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    HoldClassMap(Aggr);
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
}

/* 2 -> 0 */
CONFIG_OUTCOME IndividualRemove(PCONFIG_CONTEXT Context)
{
    PlacpAggr Aggr = Context->Aggr;
    HoldMap(Aggr);
    LeaveLacp(Context->Adapter, Context->Port);
    StopAggregatorReshuffle(Aggr);

    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    UnlistAggregatorLocked(Aggr);
    UnlistPortRecordLocked(Context->Port);
    TarnStoreRelaxed(&Context->Adapter->LacpMode, (USHORT)LACP_MODE_NONE);
    ZANReleaseLock(GlobalLock, 0, Irql);
    /* The operating system may still be sending through the port. */
    WaitForRecordReaders();
    FreeAggregatorRecord(Aggr);
    FreeUnlistedPortRecord(Context->Port);
    return ConfigDone;
}

/* 2 -> 1: the port becomes the master of a static aggregation. */
CONFIG_OUTCOME IndividualToStatic(PCONFIG_CONTEXT Context)
{
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    HoldMap(Aggr);
    LeaveLacp(Context->Adapter, Port);

    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    Aggr->Reselect = 0;
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)0);
    TarnStoreRelaxed(&Context->Adapter->LacpMode, (USHORT)LACP_MODE_STATIC);
    TarnStoreRelaxed(&Context->Adapter->pAggregatorAdapter, Context->Adapter);
    EmptyMembers(Aggr);
    TarnStoreRelaxed(&Aggr->MemberPorts[0], (USHORT)Context->PortNumber);
    TarnStoreRelaxed(&Aggr->MemberCount, (USHORT)1);
    /* A static master carries traffic at once and is rebalanced like one
     * made from mode 0; a map left held would send nothing for good. */
    ClearClassMap(Aggr);
    if (Aggr->hReshuffleTimer == NULL) {
        TarnStoreRelaxed(&Aggr->hReshuffleTimer,
                         ZANTimeout(AggrReshuffle, Aggr, RESHUFFLE_TIME, TIMER_KIND_RESHUFFLE));
        if (Aggr->hReshuffleTimer == NULL)
            DbgPrint("LacpConfig : Not able to start AggrReshuffle");
    }
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    return ConfigDone;
}

/* 2 -> 2: the machines keep running, so the records change under their
 * locks, as in 2 -> 3. */
CONFIG_OUTCOME IndividualUpdate(PCONFIG_CONTEXT Context)
{
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    PortLockAcquire(Port);
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    UpdatePortParamsAs(Port, Context->Record, 1);
    SetAggregationBit(Port, LACP_MODE_LACP_INDIVIDUAL);
    UpdateAggrParams(Aggr, Port);
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    PortLockRelease(Port);
    return ConfigDone;
}

/* 2 -> 3: the machines keep running; the port selects again. */
CONFIG_OUTCOME IndividualToAggregatable(PCONFIG_CONTEXT Context)
{
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    PortLockAcquire(Port);
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    Aggr->Reselect = 0;
    UpdatePortParamsAs(Port, Context->Record, 1);
    SetAggregationBit(Port, LACP_MODE_LACP_AGGREGATE);
    UpdateAggrParams(Aggr, Port);
    TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
    TarnStoreRelaxed(&Context->Adapter->pAggregatorAdapter, Context->Adapter);
    EmptyMembers(Aggr);
    TarnStoreRelaxed(&Context->Adapter->LacpMode, (USHORT)LACP_MODE_LACP_AGGREGATE);
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    PortLockRelease(Port);
    return ConfigDone;
}

/* ---- from mode 3 ------------------------------------------------------------ */

/*
 * The ports of the group other than the configured one: the listed members
 * that joined another port's aggregator, and - since every port of a group
 * converted from a static aggregation is its own master on the shared
 * aggregator - every other port whose records point to it.  Collected under
 * GlobalLock into Ports; returns the count.
 */
static ULONG GroupPorts(PlacpAggr Aggr, PlacpPort Self, USHORT *Ports)
{
    ULONG Count = 0;
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        /* The mux machines change the slots under AggrLock alone. */
        USHORT M = TarnLoadRelaxed(&Aggr->MemberPorts[k]);
        PlacpPort MemberPort = IsPortNumber(M) ? LACPPortp[M] : NULL;
        if (MemberPort != NULL && MemberPort != Self && MemberPort->AggregatorPort == 0)
            Ports[Count++] = M;
    }
    for (ULONG n = 1; n < MAX_PORTS && Count < MAX_PORTS - 1; n++) {
        PlacpPort Other = LACPPortp[n];
        if (Other == NULL || Other == Self || Other->pAggr != Aggr || Other->AggregatorPort == 0)
            continue;
        Ports[Count++] = (USHORT)n;
    }
    ZANReleaseLock(GlobalLock, 0, Irql);
    return Count;
}

/* 3 -> 0: the port and the rest of its group return to mode 0. */
CONFIG_OUTCOME AggregatableRemove(PCONFIG_CONTEXT Context)
{
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    BecomeMaster(Port);
    Aggr->AggregatorKey = 0;
    HoldMap(Aggr);

    /* The rebalancing reads the member records listed in the aggregator,
     * and those are freed below. */
    StopAggregatorReshuffle(Aggr);

    USHORT Ports[MAX_PORTS];
    ULONG Count = GroupPorts(Aggr, Port, Ports);
    for (ULONG i = 0; i < Count; i++) {
        PlacpPort MemberPort = LACPPortp[Ports[i]];
        PADAPTER MemberAdapter = AdapterArray[Ports[i]];
        if (MemberPort == NULL || MemberAdapter == NULL)
            continue;
        /* Its machines run until EndLacpEvents: the key an LACPDU carries
         * changes under PortLock. */
        PortLockAcquire(MemberPort);
        MemberPort->ActorKey = 0;
        PortLockRelease(MemberPort);
        StopSlowProtocols(MemberAdapter);
        RestoreOwnAddress(MemberAdapter, FALSE);
        PortLockAcquire(MemberPort);
        LacpMuxMachineState(MemberPort);
        PortLockRelease(MemberPort);
        EndLacpEvents(MemberPort);
        StopLACPTimers(MemberPort);
        ForgetStandbyPort(Aggr, MemberPort);
        KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
        UnlistPortRecordLocked(MemberPort);
        TarnStoreRelaxed(&MemberAdapter->pAggregatorAdapter, MemberAdapter);
        TarnStoreRelaxed(&MemberAdapter->LacpMode, (USHORT)LACP_MODE_NONE);
        ZANReleaseLock(GlobalLock, 0, Irql);
        /* The operating system may be sending through any port of the group. */
        WaitForRecordReaders();
        FreeUnlistedPortRecord(MemberPort);
    }
    LeaveLacp(Context->Adapter, Port);
    StopAggregatorReshuffle(Aggr);

    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    UnlistAggregatorLocked(Aggr);
    UnlistPortRecordLocked(Port);
    TarnStoreRelaxed(&Context->Adapter->LacpMode, (USHORT)LACP_MODE_NONE);
    ZANReleaseLock(GlobalLock, 0, Irql);
    WaitForRecordReaders();
    FreeAggregatorRecord(Aggr);
    FreeUnlistedPortRecord(Port);
    return ConfigDone;
}

/* 3 -> 1: the whole group becomes static on its aggregator. */
CONFIG_OUTCOME AggregatableToStatic(PCONFIG_CONTEXT Context)
{
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    BecomeMaster(Port);
    HoldMap(Aggr);

    USHORT Ports[MAX_PORTS];
    ULONG Count = GroupPorts(Aggr, Port, Ports);
    for (ULONG i = 0; i < Count; i++) {
        PlacpPort MemberPort = LACPPortp[Ports[i]];
        PADAPTER MemberAdapter = AdapterArray[Ports[i]];
        if (MemberPort == NULL || MemberAdapter == NULL)
            continue;
        LeaveLacp(MemberAdapter, MemberPort);
        ForgetStandbyPort(Aggr, MemberPort);
        TarnStoreRelaxed(&MemberPort->LacpEnabled, (UCHAR)0);
        TarnStoreRelaxed(&MemberAdapter->LacpMode, (USHORT)LACP_MODE_STATIC);
    }
    LeaveLacp(Context->Adapter, Port);
    ForgetStandbyPort(Aggr, Port);
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)0);
    TarnStoreRelaxed(&Context->Adapter->LacpMode, (USHORT)LACP_MODE_STATIC);

    /* A static aggregation carries traffic on every port whose link is up,
     * whatever its mux machine had reached: every port of the group is
     * listed (one still waiting or in standby was not), the map starts
     * afresh and is rebalanced as in 2 -> 1. */
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    AddMissingMember(Aggr, Context->PortNumber);
    for (ULONG i = 0; i < Count; i++)
        AddMissingMember(Aggr, Ports[i]);
    ClearClassMap(Aggr);
    if (Aggr->hReshuffleTimer == NULL) {
        TarnStoreRelaxed(&Aggr->hReshuffleTimer,
                         ZANTimeout(AggrReshuffle, Aggr, RESHUFFLE_TIME, TIMER_KIND_RESHUFFLE));
        if (Aggr->hReshuffleTimer == NULL)
            DbgPrint("LacpConfig : Not able to start AggrReshuffle");
    }
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);

    /* Collecting and Distributing as a static port's link gives them. */
    for (ULONG i = 0; i < Count; i++) {
        PADAPTER MemberAdapter = AdapterArray[Ports[i]];
        if (MemberAdapter != NULL)
            LacpAdapterStatusCheck(MemberAdapter);
    }
    LacpAdapterStatusCheck(Context->Adapter);
    return ConfigDone;
}

/* 3 -> 2: the group splits into individual LACP ports. */
CONFIG_OUTCOME AggregatableToIndividual(PCONFIG_CONTEXT Context)
{
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    BecomeMaster(Port);
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    HoldClassMap(Aggr);
    Aggr->AggregatorKey = 0;
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);

    USHORT Ports[MAX_PORTS];
    ULONG Count = GroupPorts(Aggr, Port, Ports);
    for (ULONG i = 0; i < Count; i++) {
        USHORT M = Ports[i];
        PlacpPort MemberPort = LACPPortp[M];
        PADAPTER MemberAdapter = AdapterArray[M];
        if (MemberPort == NULL || MemberAdapter == NULL)
            continue;
        /* Allocated first: should it fail, the member is left running in
         * the group rather than stopped half way. */
        PlacpAggr Own = NewAggregatorRecord();
        if (Own == NULL) {
            DbgPrint("LacpConfig: Memory allocation of lacpAggr failed\n");
            return ConfigStopped;
        }
        RestoreOwnAddress(MemberAdapter, FALSE);
        StopSlowProtocols(MemberAdapter);
        PortLockAcquire(MemberPort);
        TarnStoreRelaxed(&MemberPort->Selected, (ULONG)UNSELECTED);
        PortLockRelease(MemberPort);
        StopLACPTimers(MemberPort);

        Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
        ClearClassMap(Aggr);
        /* Listed only where it belongs, should a later member fail. */
        RemoveMemberPort(Aggr, M);
        ZANReleaseLock(Aggr->AggrLock, 0, Irql);
        UpdateAggrParams(Own, Port);
        Own->Reselect = 1;
        Own->AggregatorIdentifier = M;
        Own->MasterPortNumber = M;
        /* LACP stays enabled on the member: a link event may still
         * dispatch for it, and its machines read these under PortLock. */
        PortLockAcquire(MemberPort);
        MemberPort->AggregatorPort = 1;
        MemberPort->pAggr = Own;
        SetAggregationBit(MemberPort, LACP_MODE_LACP_INDIVIDUAL);
        PortLockRelease(MemberPort);
        RegisterAggregator(Own);
        TarnStoreRelaxed(&MemberAdapter->pAggregatorAdapter, MemberAdapter);
        TarnStoreRelaxed(&MemberAdapter->LacpMode, (USHORT)LACP_MODE_LACP_INDIVIDUAL);
        LacpInit(M);
    }
    StopSlowProtocols(Context->Adapter);
    StopLACPTimers(Port);
    Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    EmptyMembers(Aggr);
    ClearClassMap(Aggr);
    Aggr->Reselect = 1;
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    PortLockAcquire(Port);
    SetAggregationBit(Port, LACP_MODE_LACP_INDIVIDUAL);
    PortLockRelease(Port);
    TarnStoreRelaxed(&Context->Adapter->LacpMode, (USHORT)LACP_MODE_LACP_INDIVIDUAL);
    LacpInit(Context->PortNumber);
    return ConfigDone;
}

/* 3 -> 3: new parameters; a new key also goes to the aggregator. */
CONFIG_OUTCOME AggregatableUpdate(PCONFIG_CONTEXT Context)
{
    PPORT_CONFIG Record = Context->Record;
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;

    /* Both ways set AggregatorPort under PortLock: the port's dispatches
     * read it. */
    if (Port->ActorKey == Record->CompareKey) {
        PortLockAcquire(Port);
        /* The port stays the master it was: with AggregatorPort 0 it could
         * never be selected again. */
        UpdatePortParamsAs(Port, Record, 1);
        SetAggregationBit(Port, LACP_MODE_LACP_AGGREGATE);
        Port->NTT = 1;
        LacpTransmitMachine(Port);
        PortLockRelease(Port);
        return ConfigDone;
    }

    PortLockAcquire(Port);
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    /* Straight to the AggregatorPort the port ends with: taken as 0 until
     * the end, a dispatch in between would detach it as a joined port and
     * take its aggregator away. */
    UpdatePortParamsAs(Port, Record, 1);
    SetAggregationBit(Port, LACP_MODE_LACP_AGGREGATE);
    Aggr->AggregatorKey = Record->CompareKey;
    UpdateAggrParams(Aggr, Port);
    USHORT Listed[MAX_AGGR_PORTS];
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++)
        Listed[k] = Aggr->MemberPorts[k];
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    PortLockRelease(Port);

    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        PlacpPort Member = IsPortNumber(Listed[k]) ? LACPPortp[Listed[k]] : NULL;
        if (Member == NULL)
            continue;
        PortLockAcquire(Member);
        Member->AggregatorPort = 1;
        PortLockRelease(Member);
    }
    /* The configured port too, listed or not (it may not be attached yet). */
    PortLockAcquire(Port);
    Port->AggregatorPort = 1;
    PortLockRelease(Port);
    return ConfigDone;
}
