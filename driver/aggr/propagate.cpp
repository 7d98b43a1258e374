// SPDX-License-Identifier: Apache-2.0
/*
 * propagate.cpp - settings the operating system makes on a master port,
 * repeated on the other members of its aggregation.  The operating system
 * binds to the master port alone, so members learn its multicast list,
 * station address, receive filter and PHY settings only from here.
 *
 * No lock is taken: the member slots and adapter records are read as they
 * stand, and the adapter's callbacks may be slow.  Each call is a pass of
 * the data path, so that the master's records it reads are not freed under
 * it by a reconfiguration.
 */
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "atomics.h"
#include "zan.h"

/*
 * The aggregation a master port's setting is repeated on, or null when there
 * is nobody to repeat it on: a member port, an unconfigured adapter, or an
 * aggregation of the master port alone.
 */
static PlacpAggr PropagationAggregator(PADAPTER Adapter)
{
    if (Adapter == NULL || TarnLoadRelaxed(&Adapter->LacpMode) == LACP_MODE_NONE) return NULL;
    if (Adapter->PortNumber == 0 || Adapter->PortNumber >= MAX_PORTS) return NULL;
    PlacpPort Port = TarnLoadAcquire(&LACPPortp[Adapter->PortNumber]);
    if (Port == NULL || Port->AggregatorPort == 0) return NULL;
    PlacpAggr Aggr = Port->pAggr;
    if (Aggr == NULL || TarnLoadRelaxed(&Aggr->MemberCount) <= 1) return NULL;
    return Aggr;
}

/* The adapter of member slot k unless it is empty or the caller's own. */
static PADAPTER TargetAdapter(PlacpAggr Aggr, ULONG Slot, USHORT Self)
{
    USHORT Member = TarnLoadRelaxed(&Aggr->MemberPorts[Slot]);
    if (Member == 0 || Member == Self || Member >= MAX_PORTS) return NULL;
    return TarnLoadAcquire(&AdapterArray[Member]);
}

static VOID RepeatMulticastAdd(PADAPTER Adapter, PADDRESS_LIST List, ULONG Count, UCHAR Flag)
{
    PlacpAggr Aggr = PropagationAggregator(Adapter);
    if (Aggr == NULL) return;

    /* Members get exactly the first Count entries: the list is cut after the
     * Count-th entry while they are called, and mended afterwards.  A list
     * that does not have Count entries is left alone. */
    PADDRESS_LIST Last = NULL;
    PADDRESS_LIST Rest = NULL;
    if (List != NULL) {
        if (Count == 0) return;
        Last = List;
        for (ULONG i = 1; i < Count; i++) {
            Last = Last->pNext;
            if (Last == NULL) return;
        }
        Rest = Last->pNext;
        Last->pNext = NULL;
    }

    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        PADAPTER Member = TargetAdapter(Aggr, k, Adapter->PortNumber);
        if (Member != NULL) Member->MulticastAdd(Member, List, Flag);
    }

    if (Last != NULL) Last->pNext = Rest;
}

static VOID RepeatMulticastDelete(PADAPTER Adapter, PADDRESS_LIST List)
{
    PlacpAggr Aggr = PropagationAggregator(Adapter);
    if (Aggr == NULL) return;
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        PADAPTER Member = TargetAdapter(Aggr, k, Adapter->PortNumber);
        if (Member != NULL) Member->MulticastDelete(Member, List);
    }
}

static VOID RepeatSetMacAddress(PADAPTER Adapter, PUCHAR Address)
{
    if (Address == NULL) return;
    PlacpAggr Aggr = PropagationAggregator(Adapter);
    if (Aggr == NULL) return;
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        PADAPTER Member = TargetAdapter(Aggr, k, Adapter->PortNumber);
        if (Member == NULL) continue;
        Member->SetMacAddress(Member, Address);
        ZANCopy(Address, Member->CurrentAddress, 6);
    }
}

static VOID RepeatSetRxFilter(PADAPTER Adapter, ULONG Filter)
{
    PlacpAggr Aggr = PropagationAggregator(Adapter);
    if (Aggr == NULL) return;
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        PADAPTER Member = TargetAdapter(Aggr, k, Adapter->PortNumber);
        if (Member != NULL) Member->SetRxFilter(Member, Filter);
    }
}

static VOID RepeatSetPhyCapabilities(PADAPTER Adapter, ULONG Capabilities, ULONG Reserved)
{
    PlacpAggr Aggr = PropagationAggregator(Adapter);
    if (Aggr == NULL) return;
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        PADAPTER Member = TargetAdapter(Aggr, k, Adapter->PortNumber);
        if (Member != NULL) Member->SetPhyCapabilities(Member, Capabilities, Reserved);
    }
}

extern "C" VOID LacpMulticastAdd(PADAPTER Adapter, PADDRESS_LIST List, ULONG Count, UCHAR Flag)
{
    ULONG Pass = ZANEnterDataPath();
    RepeatMulticastAdd(Adapter, List, Count, Flag);
    ZANLeaveDataPath(Pass);
}

extern "C" VOID LacpMulticastDelete(PADAPTER Adapter, PADDRESS_LIST List)
{
    ULONG Pass = ZANEnterDataPath();
    RepeatMulticastDelete(Adapter, List);
    ZANLeaveDataPath(Pass);
}

extern "C" VOID LacpSetMacAddress(PADAPTER Adapter, PUCHAR Address)
{
    ULONG Pass = ZANEnterDataPath();
    RepeatSetMacAddress(Adapter, Address);
    ZANLeaveDataPath(Pass);
}

extern "C" VOID LacpSetRxFilter(PADAPTER Adapter, ULONG Filter)
{
    ULONG Pass = ZANEnterDataPath();
    RepeatSetRxFilter(Adapter, Filter);
    ZANLeaveDataPath(Pass);
}

extern "C" VOID LacpSetPhyCapabilities(PADAPTER Adapter, ULONG Capabilities, ULONG Reserved)
{
    ULONG Pass = ZANEnterDataPath();
    RepeatSetPhyCapabilities(Adapter, Capabilities, Reserved);
    ZANLeaveDataPath(Pass);
}
