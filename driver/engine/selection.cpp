// SPDX-License-Identifier: Apache-2.0
/*
 * selection.cpp - the selection logic: a port is selected onto the
 * aggregator its configuration names, and only while its link leads to the
 * partner aggregate the other links of that aggregator lead to.
 *
 * The aggregator's partner record (system, key, link speed, and whether the
 * link is individual) is that of its master port while the master is
 * selected, else that of the first port that selects it while no other
 * does.  Another port is selected only while its partner system, partner
 * key and link speed equal the record's and both ends, and the record, are
 * aggregatable on a full-duplex link; otherwise it waits, unselected, says
 * why once, and joins at a dispatch after the mismatch ended (docs/ARCHITECTURE.md).
 */
#include "atomics.h"
#include "actorstate.h"
#include "engine.h"

/* Why a port waits; SelectionWait holds one of these. */
enum {
    SELECTION_JOINS = 0,
    SELECTION_HALF_DUPLEX,
    SELECTION_PORT_INDIVIDUAL,
    SELECTION_PARTNER_INDIVIDUAL,
    SELECTION_AGGREGATION_INDIVIDUAL,
    SELECTION_SYSTEM_DIFFERS,
    SELECTION_KEY_DIFFERS,
    SELECTION_SPEED_DIFFERS,
    /* The aggregation's record came from a partner that had not spoken
     * (defaulted): a port that knows its partner names it afresh. */
    SELECTION_RECORD_UNKNOWN,
};

/* Aggr->Individual */
#define AGGREGATION_SHARED 0
#define AGGREGATION_INDIVIDUAL 1
#define AGGREGATION_PARTNER_UNKNOWN 2

static const char *WaitReason(UCHAR Reason)
{
    switch (Reason) {
    case SELECTION_HALF_DUPLEX: return "link is half duplex";
    case SELECTION_PORT_INDIVIDUAL: return "port is individual";
    case SELECTION_PARTNER_INDIVIDUAL: return "partner is individual";
    case SELECTION_AGGREGATION_INDIVIDUAL: return "aggregation is individual";
    case SELECTION_SYSTEM_DIFFERS: return "partner system differs";
    case SELECTION_KEY_DIFFERS: return "partner key differs";
    case SELECTION_SPEED_DIFFERS: return "link speed differs";
    default: return "";
    }
}

/* No LACPDU recorded: the partner is the administrative default, which
 * says nothing of the link (and the mux never collects on it). */
static BOOLEAN PartnerUnknown(PlacpPort Port)
{
    return (ActorState(Port) & STATE_DEFAULTED) != 0;
}

/* The port's own link cannot be shared: half duplex, or either end individual. */
static UCHAR IndividualReason(PlacpPort Port, PADAPTER Adapter)
{
    if (TarnLoadRelaxed(&Adapter->FullDuplex) != 1) return SELECTION_HALF_DUPLEX;
    if ((ActorState(Port) & STATE_AGGREGATION) == 0) return SELECTION_PORT_INDIVIDUAL;
    if ((Port->PartnerOperState & STATE_AGGREGATION) == 0) return SELECTION_PARTNER_INDIVIDUAL;
    return SELECTION_JOINS;
}

/* Under AggrLock: why the port may not share the aggregation the record describes. */
static UCHAR Mismatch(PlacpPort Port, PADAPTER Adapter, PlacpAggr Aggr)
{
    if (PartnerUnknown(Port)) return SELECTION_JOINS;
    UCHAR Own = IndividualReason(Port, Adapter);
    if (Own != SELECTION_JOINS) return Own;
    if (Aggr->Individual == AGGREGATION_PARTNER_UNKNOWN) return SELECTION_RECORD_UNKNOWN;
    if (Aggr->Individual) return SELECTION_AGGREGATION_INDIVIDUAL;
    if (!ZANMemCmp(Port->PartnerOperSystem, Aggr->PartnerSystem, 6)) return SELECTION_SYSTEM_DIFFERS;
    if (Port->PartnerOperKey != Aggr->PartnerKey) return SELECTION_KEY_DIFFERS;
    if (TarnLoadRelaxed(&Adapter->LinkSpeed) != Aggr->LinkSpeed) return SELECTION_SPEED_DIFFERS;
    return SELECTION_JOINS;
}

/* Under AggrLock: the aggregation takes the port's link as its own. */
static VOID RecordPartner(PlacpPort Port, PADAPTER Adapter, PlacpAggr Aggr)
{
    ZANCopy(Port->PartnerOperSystem, Aggr->PartnerSystem, 6);
    Aggr->PartnerSystemPriority = Port->PartnerOperSystemPriority;
    Aggr->PartnerKey = Port->PartnerOperKey;
    Aggr->LinkSpeed = TarnLoadRelaxed(&Adapter->LinkSpeed);
    Aggr->Individual = PartnerUnknown(Port)                               ? (UCHAR)AGGREGATION_PARTNER_UNKNOWN
                       : IndividualReason(Port, Adapter) == SELECTION_JOINS ? (UCHAR)AGGREGATION_SHARED
                                                                            : (UCHAR)AGGREGATION_INDIVIDUAL;
}

/*
 * Under AggrLock, takes GlobalLock: whether another port is selected onto
 * the aggregator (or standing by for it).  With Wake, every other port of
 * the aggregator is also sent an event, so that it compares itself with a
 * record that changed: a selected one that no longer matches leaves, a
 * waiting one that now matches joins.  Posted under GlobalLock to listed
 * records only; a record is freed after it left the table and its events
 * were flushed.
 */
static BOOLEAN OthersSelected(PlacpPort Port, PlacpAggr Aggr, BOOLEAN Wake)
{
    BOOLEAN Others = FALSE;
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    for (ULONG i = 1; i < MAX_PORTS; i++) {
        PlacpPort Other = TarnLoadAcquire(&LACPPortp[i]);
        if (Other == NULL || Other == Port || TarnLoadRelaxed(&Other->pSelectionAggr) != Aggr) continue;
        if (TarnLoadRelaxed(&Other->Selected) != UNSELECTED) Others = TRUE;
        if (Wake && TarnLoadRelaxed(&Other->LacpEnabled) == 1) ZANPostEvent(Other, EVENT_RUN_MACHINES, NULL);
    }
    ZANReleaseLock(GlobalLock, 0, Irql);
    return Others;
}

static VOID Wait(PlacpPort Port, PlacpAggr Aggr, UCHAR Reason)
{
    TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
    TarnStoreRelaxed(&Port->pSelectionAggr, Aggr);
    if (TarnLoadRelaxed(&Port->SelectionWait) != Reason) {
        DbgPrint("SelectionLogic : port 0x%x waits, %s\n", Port->ActorPortNumber, WaitReason(Reason));
    }
    TarnStoreRelaxed(&Port->SelectionWait, Reason);
}

/*
 * Under AggrLock, with others selected and the port not matching: whether
 * the port's link replaces the aggregation's record.  It does over a record
 * of a partner that had not spoken, and the master's does over any other:
 * the operating system's traffic leaves through the master.  Told by
 * Wake, those that no longer match leave at their next dispatch.
 */
static BOOLEAN TakesRecordOver(PlacpPort Port, PlacpAggr Aggr, UCHAR Reason, BOOLEAN *Wake)
{
    *Wake = Reason != SELECTION_RECORD_UNKNOWN;
    return Reason == SELECTION_RECORD_UNKNOWN || Aggr->MasterPortNumber == Port->ActorPortNumber;
}

VOID SelectionLogic(PlacpPort Port)
{
    PlacpAggr aggr = Port->pAggr;
    if (Port->AggregatorPort == 0 || aggr == NULL) {
        /* A port that joined another port's aggregator is never selected. */
        TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
        if (aggr != NULL) {
            KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
            aggr->Reselect = 1;
            ZANReleaseLock(aggr->AggrLock, 0, irql);
        }
        return;
    }
    PADAPTER adapter = TarnLoadAcquire(&AdapterArray[Port->ActorPortNumber]);
    KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    if (!OthersSelected(Port, aggr, FALSE)) {
        /* The first port that selects the aggregation names its partner. */
        RecordPartner(Port, adapter, aggr);
    } else {
        UCHAR reason = Mismatch(Port, adapter, aggr);
        BOOLEAN wake = FALSE;
        if (reason != SELECTION_JOINS) {
            if (!TakesRecordOver(Port, aggr, reason, &wake)) {
                Wait(Port, aggr, reason);
                ZANReleaseLock(aggr->AggrLock, 0, irql);
                return;
            }
            RecordPartner(Port, adapter, aggr);
            if (wake) OthersSelected(Port, aggr, TRUE);
        }
    }
    /* AggregatorIdentifier stays the aggregation's name: the ports of an
     * LACP aggregation share it, the file names the aggregation by it, and a
     * port selected last must not rename it. */
    TarnStoreRelaxed(&Port->pSelectionAggr, aggr);
    TarnStoreRelaxed(&Port->SelectionWait, (UCHAR)SELECTION_JOINS);
    TarnStoreRelaxed(&Port->Selected, (ULONG)SELECTED);
    TarnStoreRelaxed(&adapter->pAggregatorAdapter, adapter);
    ZANReleaseLock(aggr->AggrLock, 0, irql);
}

VOID LacpCheckSelected(PlacpPort Port)
{
    PlacpAggr aggr = Port->pAggr;
    if (Port->AggregatorPort == 0 || aggr == NULL || Port->Selected == UNSELECTED) return;
    PADAPTER adapter = TarnLoadAcquire(&AdapterArray[Port->ActorPortNumber]);
    KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    /* A link that renegotiated (speed, duplex), or a record that another
     * port's selection replaced.  Alone, the port's link is the
     * aggregation's; otherwise it leaves and selects again. */
    UCHAR reason = Mismatch(Port, adapter, aggr);
    BOOLEAN wake = FALSE;
    if (reason != SELECTION_JOINS) {
        if (!OthersSelected(Port, aggr, FALSE)) {
            RecordPartner(Port, adapter, aggr);
        } else if (TakesRecordOver(Port, aggr, reason, &wake)) {
            RecordPartner(Port, adapter, aggr);
            if (wake) OthersSelected(Port, aggr, TRUE);
        } else {
            TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
        }
    }
    ZANReleaseLock(aggr->AggrLock, 0, irql);
}

VOID LacpSelectionLeft(PlacpPort Port, PlacpAggr Aggr)
{
    /* The aggregation may now take a port that waited for it. */
    KIRQL irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    OthersSelected(Port, Aggr, TRUE);
    ZANReleaseLock(Aggr->AggrLock, 0, irql);
}

/* Standby candidates are offered a free slot by port priority, then number. */
VOID LacpSortPorts(PlacpPort *Ports, ULONG Count)
{
    for (ULONG i = 1; i < Count; i++) {
        PlacpPort port = Ports[i];
        ULONG j = i;
        while (j > 0 && (Ports[j - 1]->ActorPortPriority > port->ActorPortPriority ||
                         (Ports[j - 1]->ActorPortPriority == port->ActorPortPriority &&
                          Ports[j - 1]->ActorPortNumber > port->ActorPortNumber))) {
            Ports[j] = Ports[j - 1];
            j--;
        }
        Ports[j] = port;
    }
}
