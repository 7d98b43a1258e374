// SPDX-License-Identifier: Apache-2.0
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
#include "engine.h"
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
 * LACP stops on a port: no event reaches its machines and no timer runs
 * them any more, the partner hears that the link leaves (its last LACPDU),
 * then its slow-protocol frames stop.  Passive level, no lock held.
 */
static VOID LeaveLacp(PADAPTER Adapter, PlacpPort Port)
{
    EndLacpEvents(Port);
    StopLACPTimers(Port);
    LacpSendLeave(Port);
    StopSlowProtocols(Adapter);
}

/* The LACP aggregation a mode-3 record names: its AggregatorIdentifier,
 * or the port's own number. */
static USHORT RequestedAggregation(PPORT_CONFIG Record, USHORT Pn)
{
    return IsPortNumber(Record->AggregatorIdentifier) ? Record->AggregatorIdentifier : Pn;
}

static BOOLEAN SharesAggregator(PlacpPort Port, PlacpAggr Aggr)
{
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    BOOLEAN Shared = OtherAggregatorUsersLocked(Aggr, Port) != 0;
    ZANReleaseLock(GlobalLock, 0, Irql);
    return Shared;
}

static PlacpAggr FindLacpAggregation(USHORT Name)
{
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    PlacpAggr Found = FindLacpAggregationLocked(Name);
    ZANReleaseLock(GlobalLock, 0, Irql);
    return Found;
}

/* A port that carried its aggregation's address answers to its own again. */
static VOID TakeOwnAddressBack(PADAPTER Adapter)
{
    if (!ZANMemCmp(Adapter->CurrentAddress, Adapter->PermanentAddress, sizeof(Adapter->CurrentAddress))) {
        /* The adapter is called with no lock held; CurrentAddress changes
         * under the port's lock: machines that still run put it into their
         * LACPDUs. */
        RestoreOwnAddress(Adapter, FALSE);
        SetCurrentAddress(Adapter, Adapter->PermanentAddress);
    }
    TarnStoreRelaxed(&Adapter->pAggregatorAdapter, Adapter);
}

/* The same request as a fresh one for a port in mode 0. */
static VOID FreshContext(PCONFIG_CONTEXT Fresh, PCONFIG_CONTEXT Context, PPORT_CONFIG Record)
{
    Fresh->Record = Record;
    Fresh->PortNumber = Context->PortNumber;
    Fresh->Adapter = Context->Adapter;
    Fresh->Port = NULL;
    Fresh->Aggr = NULL;
}

/*
 * A port of an LACP aggregation that others share leaves it, and only it:
 * its machines stop, it leaves the member slots, the partner hears that the
 * link leaves; the aggregation runs on with the others.  Without KeepRecord
 * the port's record is freed and the port ends in mode 0; with it the
 * record stays for the port's next configuration, its machines stopped.
 */
static VOID LeaveSharedAggregation(PCONFIG_CONTEXT Context, BOOLEAN KeepRecord)
{
    PlacpPort Port = Context->Port;
    PADAPTER Adapter = Context->Adapter;
    EndLacpEvents(Port);
    StopLACPTimers(Port);
    /* With its machines stopped nothing attaches it again. */
    TakePortOutOfAggregator(Port, Context->Aggr);
    LacpSendLeave(Port);
    StopSlowProtocols(Adapter);
    TakeOwnAddressBack(Adapter);
    if (KeepRecord)
        return;

    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    UnlistPortRecordLocked(Port);
    TarnStoreRelaxed(&Adapter->LacpMode, (USHORT)LACP_MODE_NONE);
    ZANReleaseLock(GlobalLock, 0, Irql);
    /* The operating system may be sending through the port. */
    WaitForRecordReaders();
    FreeUnlistedPortRecord(Port);
    Context->Port = NULL;
    Context->Aggr = NULL;
}

/*
 * The ports of an LACP aggregation answer to the address of the port it is
 * named after, the one the operating system binds to: a port joining takes
 * that port's address, and that port joining gives it to the others.
 */
static VOID FollowAggregationAddress(PADAPTER Adapter, USHORT Pn, PlacpAggr Aggr, USHORT Name)
{
    PADAPTER Named = NULL;
    USHORT Others[MAX_PORTS];
    ULONG OtherCount = 0;
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    if (Name != Pn && IsPortNumber(Name) && LACPPortp[Name] != NULL && LACPPortp[Name]->pAggr == Aggr)
        Named = AdapterArray[Name];
    if (Name == Pn) {
        for (ULONG n = 1; n < MAX_PORTS; n++) {
            if (n != Pn && LACPPortp[n] != NULL && LACPPortp[n]->pAggr == Aggr && AdapterArray[n] != NULL)
                Others[OtherCount++] = (USHORT)n;
        }
    }
    ZANReleaseLock(GlobalLock, 0, Irql);
    /* Configuration changes and unregistrations wait for this one. */
    if (Named != NULL)
        TakeAggregationAddress(Adapter, Named);
    for (ULONG i = 0; i < OtherCount; i++)
        TakeAggregationAddress(AdapterArray[Others[i]], Adapter);
}

/*
 * A port whose machines were stopped by LeaveSharedAggregation starts LACP
 * again in Mode on Target: an aggregation that runs (mode 3), or a new
 * aggregator (New) named Name.
 */
static VOID RestartLacpOn(PCONFIG_CONTEXT Context, ULONG Mode, PlacpAggr Target, BOOLEAN New, USHORT Name)
{
    PlacpPort Port = Context->Port;
    PADAPTER Adapter = Context->Adapter;
    USHORT Pn = Context->PortNumber;
    if (New) {
        Target->AggregatorIdentifier = Name;
        if (Mode == LACP_MODE_LACP_INDIVIDUAL) {
            TarnStoreRelaxed(&Target->MemberPorts[0], Pn);
            TarnStoreRelaxed(&Target->MemberCount, (USHORT)1);
            Target->Reselect = 1;
        }
    }
    PortLockAcquire(Port);
    /* The send path reads it without a lock. */
    TarnStoreRelease(&Port->pAggr, Target);
    UpdatePortParamsAs(Port, Context->Record, 1);
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)1);
    SetAggregationBit(Port, Mode);
    TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
    PortLockRelease(Port);
    if (New) {
        UpdateAggrParams(Target, Port);
        TarnStoreRelaxed(&Target->AggregatorIdentifier, Name);
        Target->MasterPortNumber = Name;
        RegisterAggregator(Target);
    }
    TarnStoreRelaxed(&Adapter->pAggregatorAdapter, Adapter);
    TarnStoreRelaxed(&Adapter->LacpMode, (USHORT)Mode);
    if (Mode == LACP_MODE_LACP_AGGREGATE)
        FollowAggregationAddress(Adapter, Pn, Target, Name);
    Context->Aggr = Target;
    ZANSignalProcessPackets();
    LacpInit(Pn);
}

/* The rebalancing of an aggregator that is about to be freed. */
static VOID StopAggregatorReshuffle(PlacpAggr Aggr)
{
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    ZAN_TIMER Taken = TakeReshuffleTimer(Aggr);
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    CancelReshuffleTimer(Aggr, Taken);
}

/* An aggregator its last port has left: out of the table, then freed. */
static VOID DropUnusedAggregator(PlacpAggr Aggr)
{
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    BOOLEAN Unused = OtherAggregatorUsersLocked(Aggr, NULL) == 0;
    if (Unused)
        UnlistAggregatorLocked(Aggr);
    ZANReleaseLock(GlobalLock, 0, Irql);
    if (!Unused)
        return;
    StopAggregatorReshuffle(Aggr);
    WaitForRecordReaders();
    FreeAggregatorRecord(Aggr);
}

/* ---- from mode 0 ------------------------------------------------------------ */

static CONFIG_OUTCOME CreateLacpPort(PCONFIG_CONTEXT Context, ULONG Mode)
{
    PPORT_CONFIG Record = Context->Record;
    PADAPTER Adapter = Context->Adapter;
    USHORT Pn = Context->PortNumber;
    /* Mode 3 joins the aggregation the record names when it runs already:
     * its ports come from their lines of the file, or from requests, in any
     * order. */
    USHORT Name = Mode == LACP_MODE_LACP_AGGREGATE ? RequestedAggregation(Record, Pn) : Pn;
    PlacpAggr Shared = Mode == LACP_MODE_LACP_AGGREGATE ? FindLacpAggregation(Name) : NULL;

    PlacpPort Port = NewPortRecord(Pn);
    if (Port == NULL) {
        DbgPrint("LacpConfig: Memory allocation of lacpPort failed\n");
        return ConfigStopped;
    }
    PlacpAggr Aggr = Shared;
    if (Aggr == NULL) {
        Aggr = NewAggregatorRecord();
        if (Aggr == NULL) {
            FreeUnlistedPortRecord(Port);
            DbgPrint("LacpConfig: Memory allocation of lacpAggr failed\n");
            return ConfigStopped;
        }
    }
    Port->ActorPortNumber = Pn;
    Port->ActorPortPriority = Pn;
    /* The link as the adapter reports it: LacpInit's first LACPDU must not
     * go out on a cable that is down (the final link check comes later). */
    UCHAR Flags = TarnLoadRelaxed(&Adapter->LinkFlags);
    Port->PortEnabled = ((Flags & LINK_FLAG_STATUS_VALID) && !(Flags & LINK_FLAG_LINK_UP)) ? 0 : 1;
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)1);
    Port->pAggr = Aggr;
    /* Either way the port is selectable on its aggregator: a port that is
     * not could never be selected. */
    UpdatePortParamsAs(Port, Record, 1);
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)1);
    SetAggregationBit(Port, Mode);
    if (Shared == NULL) {
        UpdateAggrParams(Aggr, Port);
        TarnStoreRelaxed(&Aggr->AggregatorIdentifier, Name);
        /* The port the aggregation is named after owns it; its partner is
         * the aggregation's while it is selected. */
        Aggr->MasterPortNumber = Name;
    }
    if (Mode == LACP_MODE_LACP_INDIVIDUAL) {
        TarnStoreRelaxed(&Aggr->MemberPorts[0], (USHORT)Pn);
        TarnStoreRelaxed(&Aggr->MemberCount, (USHORT)1);
        Aggr->Reselect = 1;
    }
    TarnStoreRelaxed(&Adapter->pAggregatorAdapter, Adapter);

    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    TarnStoreRelease(&LACPPortp[Pn], Port);
    if (Shared == NULL)
        RegisterAggregatorLocked(Aggr);
    ZANReleaseLock(GlobalLock, 0, Irql);

    TarnStoreRelaxed(&Adapter->LacpMode, (USHORT)Mode);
    if (Mode == LACP_MODE_LACP_AGGREGATE)
        FollowAggregationAddress(Adapter, Pn, Aggr, Name);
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

/*
 * 1 -> 2: every port of the static aggregation runs LACP on its own, with
 * the key, activity and timeout the record asks for, whichever port of the
 * aggregation the record names.  The master keeps the aggregator; every
 * other port gets one of its own.
 */
CONFIG_OUTCOME StaticToIndividual(PCONFIG_CONTEXT Context)
{
    PPORT_CONFIG Record = Context->Record;
    PlacpAggr Aggr = Context->Aggr;

    /* Every aggregator the conversion may need, taken before anything
     * changes: one that stopped half-way for want of memory would leave
     * individual ports and static ones on one aggregator. */
    PlacpAggr Spare[MAX_AGGR_PORTS];
    ULONG Spares = 0;
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        if (!IsPortNumber(TarnLoadRelaxed(&Aggr->MemberPorts[k])))
            continue;
        Spare[Spares] = NewAggregatorRecord();
        if (Spare[Spares] == NULL) {
            for (ULONG i = 0; i < Spares; i++)
                FreeAggregatorRecord(Spare[i]);
            DbgPrint("LacpConfig: Memory allocation of lacpAggr failed\n");
            return ConfigStopped;
        }
        Spares++;
    }
    ULONG Used = 0;

    KIRQL GlobalIrql;
    KIRQL Irql = AcquireBoth(Aggr, &GlobalIrql);

    HoldClassMap(Aggr);
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        PADAPTER Member = IsPortNumber(Aggr->MemberPorts[k]) ? AdapterArray[Aggr->MemberPorts[k]] : NULL;
        if (Member == NULL)
            continue;
        TarnStoreRelaxed(&Member->pAggregatorAdapter, Member);
        /* An individual port answers to its own address. */
        RestoreOwnAddress(Member, TRUE);
    }

    /* All eight slots: a member that left earlier leaves a hole, and the
     * ports behind it are members all the same. */
    USHORT Members[MAX_AGGR_PORTS];
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++)
        Members[k] = Aggr->MemberPorts[k];
    BOOLEAN Kept = FALSE;
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        USHORT M = Members[k];
        PlacpPort MemberPort = IsPortNumber(M) ? LACPPortp[M] : NULL;
        PADAPTER MemberAdapter = IsPortNumber(M) ? AdapterArray[M] : NULL;
        if (MemberPort == NULL || MemberAdapter == NULL)
            continue;
        PlacpAggr Own = Aggr;
        if (MemberPort->AggregatorPort == 0 || Kept) {
            Own = Used < Spares ? Spare[Used++] : NULL;
            if (Own == NULL) {
                ReleaseBoth(Aggr, Irql, GlobalIrql);
                DbgPrint("LacpConfig: Memory allocation of lacpAggr failed\n");
                return ConfigStopped;
            }
            RegisterAggregatorLocked(Own);
            /* Listed only where it belongs, should a later member fail. */
            RemoveMemberPort(Aggr, M);
        } else {
            Kept = TRUE;
        }
        TarnStoreRelease(&MemberPort->pAggr, Own);
        UpdatePortParamsAs(MemberPort, Record, 1);
        TarnStoreRelaxed(&MemberPort->LacpEnabled, (UCHAR)1);
        SetAggregationBit(MemberPort, LACP_MODE_LACP_INDIVIDUAL);
        UpdateAggrParams(Own, MemberPort);
        Own->MasterPortNumber = M;
        Own->Reselect = 1;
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
    if (!Kept)
        UnlistAggregatorLocked(Aggr);
    ReleaseBoth(Aggr, Irql, GlobalIrql);
    for (ULONG i = Used; i < Spares; i++)
        FreeAggregatorRecord(Spare[i]);
    if (!Kept) {
        /* No master was listed: nobody uses the old aggregator. */
        StopAggregatorReshuffle(Aggr);
        WaitForRecordReaders();
        FreeAggregatorRecord(Aggr);
    }
    return ConfigDone;
}

/*
 * The static aggregation joins an LACP aggregation of its name that runs
 * already (a port of it left and came back through static mode): it is
 * taken apart, and each of its ports joins with the record's parameters.
 */
static CONFIG_OUTCOME StaticJoinsRunningAggregation(PCONFIG_CONTEXT Context, USHORT Name)
{
    USHORT Ports[MAX_AGGR_PORTS];
    ULONG Count = 0;
    KIRQL Irql = ZANAcquireLock(Context->Aggr->AggrLock, 0, 0);
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        if (IsPortNumber(Context->Aggr->MemberPorts[k]))
            Ports[Count++] = Context->Aggr->MemberPorts[k];
    }
    ZANReleaseLock(Context->Aggr->AggrLock, 0, Irql);

    USHORT MasterPn = Context->Aggr->AggregatorIdentifier;
    PlacpPort Master = IsPortNumber(MasterPn) ? LACPPortp[MasterPn] : NULL;
    CONFIG_CONTEXT Dissolve = *Context;
    if (Master != NULL && Master->pAggr == Context->Aggr) {
        Dissolve.Port = Master;
        Dissolve.PortNumber = MasterPn;
        Dissolve.Adapter = AdapterArray[MasterPn];
    }
    StaticRemove(&Dissolve);

    PORT_CONFIG Joined;
    ZANCopy(Context->Record, &Joined, sizeof(Joined));
    Joined.AggregatorIdentifier = Name;
    for (ULONG i = 0; i < Count; i++) {
        CONFIG_CONTEXT Fresh;
        FreshContext(&Fresh, Context, &Joined);
        Fresh.PortNumber = Ports[i];
        Fresh.Adapter = AdapterArray[Ports[i]];
        Joined.portnumber = Ports[i];
        if (Fresh.Adapter != NULL && Fresh.Adapter->LacpMode == LACP_MODE_NONE)
            CreateLacpPort(&Fresh, LACP_MODE_LACP_AGGREGATE);
    }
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

    /* The aggregation keeps its name, its master's number. */
    USHORT Name = TarnLoadRelaxed(&Aggr->AggregatorIdentifier);
    if (FindLacpAggregation(Name) != NULL)
        return StaticJoinsRunningAggregation(Context, Name);

    /* Each port's record changes under its PortLock too: a link check, and
     * from LacpEnabled on its machines, read it under that lock alone. */
    PortLockAcquire(Port);
    KIRQL Irql = AcquireBoth(Aggr, &GlobalIrql);

    Port->AggregatorPort = 1;
    HoldClassMap(Aggr);
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)1);
    /* Every port of the group is selectable on the shared aggregator,
     * whatever the record says: with AggregatorPort 0 none could ever be
     * selected. */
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

/* The port leaves LACP and, with its aggregator (which nobody else uses),
 * its records go: 2 -> 0, and 3 -> 0 of a port alone in its aggregation. */
static VOID RemoveLonePort(PCONFIG_CONTEXT Context)
{
    PlacpAggr Aggr = Context->Aggr;
    BecomeMaster(Context->Port);
    HoldMap(Aggr);
    LeaveLacp(Context->Adapter, Context->Port);
    StopAggregatorReshuffle(Aggr);
    TakeOwnAddressBack(Context->Adapter);

    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    BOOLEAN Unused = OtherAggregatorUsersLocked(Aggr, Context->Port) == 0;
    if (Unused)
        UnlistAggregatorLocked(Aggr);
    UnlistPortRecordLocked(Context->Port);
    TarnStoreRelaxed(&Context->Adapter->LacpMode, (USHORT)LACP_MODE_NONE);
    ZANReleaseLock(GlobalLock, 0, Irql);
    /* The operating system may still be sending through the port. */
    WaitForRecordReaders();
    if (Unused)
        FreeAggregatorRecord(Aggr);
    FreeUnlistedPortRecord(Context->Port);
    Context->Port = NULL;
    Context->Aggr = NULL;
}

/* 2 -> 0 */
CONFIG_OUTCOME IndividualRemove(PCONFIG_CONTEXT Context)
{
    RemoveLonePort(Context);
    return ConfigDone;
}

/* The port, alone on its aggregator, becomes the master of a static
 * aggregation on it: 2 -> 1, and 3 -> 1 of a port alone. */
static VOID BecomeStaticMaster(PCONFIG_CONTEXT Context, BOOLEAN LacpRuns)
{
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    BecomeMaster(Port);
    HoldMap(Aggr);
    if (LacpRuns)
        LeaveLacp(Context->Adapter, Port);
    TakeOwnAddressBack(Context->Adapter);

    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    Aggr->Reselect = 0;
    TarnStoreRelaxed(&Aggr->AggregatorIdentifier, Context->PortNumber);
    Aggr->MasterPortNumber = Context->PortNumber;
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
}

/* 2 -> 1: the port becomes the master of a static aggregation. */
CONFIG_OUTCOME IndividualToStatic(PCONFIG_CONTEXT Context)
{
    BecomeStaticMaster(Context, TRUE);
    return ConfigDone;
}

/* The port's machines keep running with new parameters: the periodic
 * machine takes the new activity and timeout at once (no event may come to
 * restart it: two passive ends hear nothing), and the partner hears the new
 * key and state now rather than with the next periodic LACPDU, up to 30 s
 * later.  Nothing goes out while both ends are passive.  The rate limit
 * defers, never drops. */
static VOID TellPartnerOfChange(PlacpPort Port) _Requires_lock_held_(*Port->PortLock)
{
    LacpPeriodicTransmissionMachine(Port);
    if (Port->PeriodicState == PERIODIC_NONE)
        return;
    Port->NTT = 1;
    LacpTransmitMachine(Port);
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
    TellPartnerOfChange(Port);
    PortLockRelease(Port);
    return ConfigDone;
}

/* 2 -> 3: the machines keep running; the port selects again.  Where the
 * aggregation the record names runs already, the port joins it instead. */
CONFIG_OUTCOME IndividualToAggregatable(PCONFIG_CONTEXT Context)
{
    USHORT Name = RequestedAggregation(Context->Record, Context->PortNumber);
    PlacpAggr Target = FindLacpAggregation(Name);
    if (Target != NULL) {
        PlacpAggr Old = Context->Aggr;
        HoldMap(Old);
        LeaveSharedAggregation(Context, TRUE);
        RestartLacpOn(Context, LACP_MODE_LACP_AGGREGATE, Target, FALSE, Name);
        DropUnusedAggregator(Old);
        return ConfigDone;
    }
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    PortLockAcquire(Port);
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    Aggr->Reselect = 0;
    UpdatePortParamsAs(Port, Context->Record, 1);
    SetAggregationBit(Port, LACP_MODE_LACP_AGGREGATE);
    UpdateAggrParams(Aggr, Port);
    TarnStoreRelaxed(&Aggr->AggregatorIdentifier, Name);
    Aggr->MasterPortNumber = Name;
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
 * A change of one port of an LACP aggregation takes only that port out: the
 * others keep aggregating (the switch keeps its trunk).  A port alone in its
 * aggregation takes the aggregator along.
 */

/* 3 -> 0 */
CONFIG_OUTCOME AggregatableRemove(PCONFIG_CONTEXT Context)
{
    if (SharesAggregator(Context->Port, Context->Aggr))
        LeaveSharedAggregation(Context, FALSE);
    else
        RemoveLonePort(Context);
    return ConfigDone;
}

/* 3 -> 1: the port becomes the master of a static aggregation of its own. */
CONFIG_OUTCOME AggregatableToStatic(PCONFIG_CONTEXT Context)
{
    if (!SharesAggregator(Context->Port, Context->Aggr)) {
        BecomeStaticMaster(Context, TRUE);
        return ConfigDone;
    }
    /* Allocated first: should it fail, the port is left running as it was. */
    PlacpAggr Own = NewAggregatorRecord();
    if (Own == NULL) {
        DbgPrint("LacpConfig: Memory allocation of lacpAggr failed\n");
        return ConfigStopped;
    }
    LeaveSharedAggregation(Context, TRUE);
    PortLockAcquire(Context->Port);
    TarnStoreRelease(&Context->Port->pAggr, Own);
    PortLockRelease(Context->Port);
    RegisterAggregator(Own);
    Context->Aggr = Own;
    BecomeStaticMaster(Context, FALSE);
    return ConfigDone;
}

/* 3 -> 2: the port runs LACP on its own. */
CONFIG_OUTCOME AggregatableToIndividual(PCONFIG_CONTEXT Context)
{
    if (SharesAggregator(Context->Port, Context->Aggr)) {
        /* Allocated first: should it fail, the port is left running in the
         * aggregation rather than stopped half way. */
        PlacpAggr Own = NewAggregatorRecord();
        if (Own == NULL) {
            DbgPrint("LacpConfig: Memory allocation of lacpAggr failed\n");
            return ConfigStopped;
        }
        LeaveSharedAggregation(Context, TRUE);
        RestartLacpOn(Context, LACP_MODE_LACP_INDIVIDUAL, Own, TRUE, Context->PortNumber);
        return ConfigDone;
    }
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    BecomeMaster(Port);
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    HoldClassMap(Aggr);
    Aggr->AggregatorKey = 0;
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);

    StopLACPTimers(Port);
    /* It leaves its aggregation: the partner hears so before the machines
     * start again as an individual port's. */
    LacpSendLeave(Port);
    StopSlowProtocols(Context->Adapter);
    TakeOwnAddressBack(Context->Adapter);
    PortLockAcquire(Port);
    Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    EmptyMembers(Aggr);
    ClearClassMap(Aggr);
    Aggr->Reselect = 1;
    UpdatePortParamsAs(Port, Context->Record, 1);
    TarnStoreRelaxed(&Port->LacpEnabled, (UCHAR)1);
    SetAggregationBit(Port, LACP_MODE_LACP_INDIVIDUAL);
    UpdateAggrParams(Aggr, Port);
    Aggr->MasterPortNumber = Context->PortNumber;
    TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    PortLockRelease(Port);
    TarnStoreRelaxed(&Context->Adapter->LacpMode, (USHORT)LACP_MODE_LACP_INDIVIDUAL);
    LacpInit(Context->PortNumber);
    return ConfigDone;
}

/* 3 -> 3: new parameters; a new key also goes to the aggregator.  A record
 * that names another aggregation moves the port there. */
CONFIG_OUTCOME AggregatableUpdate(PCONFIG_CONTEXT Context)
{
    PPORT_CONFIG Record = Context->Record;
    PlacpPort Port = Context->Port;
    PlacpAggr Aggr = Context->Aggr;
    BOOLEAN Shared = SharesAggregator(Port, Aggr);

    USHORT Current = TarnLoadRelaxed(&Aggr->AggregatorIdentifier);
    USHORT Name = IsPortNumber(Record->AggregatorIdentifier) ? Record->AggregatorIdentifier : Current;
    if (Name != Current) {
        PlacpAggr Target = FindLacpAggregation(Name);
        if (Shared || Target != NULL) {
            PlacpAggr Own = NULL;
            if (Target == NULL) {
                Own = NewAggregatorRecord();
                if (Own == NULL) {
                    DbgPrint("LacpConfig: Memory allocation of lacpAggr failed\n");
                    return ConfigStopped;
                }
            }
            PlacpAggr Old = Aggr;
            BOOLEAN Alone = !Shared;
            LeaveSharedAggregation(Context, TRUE);
            RestartLacpOn(Context, LACP_MODE_LACP_AGGREGATE, Target != NULL ? Target : Own, Target == NULL, Name);
            if (Alone)
                DropUnusedAggregator(Old);
            return ConfigDone;
        }
        /* Alone: the aggregation takes the new name. */
        TarnStoreRelaxed(&Aggr->AggregatorIdentifier, Name);
        Aggr->MasterPortNumber = Name;
    }

    /* Both ways set AggregatorPort under PortLock: the port's dispatches
     * read it. */
    if (Port->ActorKey == Record->CompareKey) {
        PortLockAcquire(Port);
        /* The port stays selectable: with AggregatorPort 0 it could never
         * be selected again. */
        UpdatePortParamsAs(Port, Record, 1);
        SetAggregationBit(Port, LACP_MODE_LACP_AGGREGATE);
        TellPartnerOfChange(Port);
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
    if (!Shared) {
        /* The aggregation keeps its name; the others' identity is theirs. */
        Aggr->AggregatorKey = Record->CompareKey;
        UpdateAggrParams(Aggr, Port);
        TarnStoreRelaxed(&Aggr->AggregatorIdentifier, Name);
    }
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    TellPartnerOfChange(Port);
    PortLockRelease(Port);
    return ConfigDone;
}
