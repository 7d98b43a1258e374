/*
 * selection.cpp - the selection logic: a port is selected onto the
 * aggregator its configuration names, which records the partner it serves.
 */
#include "atomics.h"
#include "engine.h"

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
    PADAPTER adapter = AdapterArray[Port->ActorPortNumber];
    KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    BOOLEAN matches = ZANMemCmp(Port->PartnerOperSystem, aggr->PartnerSystem, 6) &&
                      Port->PartnerOperKey == aggr->PartnerKey &&
                      aggr->LinkSpeed == adapter->LinkSpeed && adapter->FullDuplex == 1;
    if (!matches) {
        ZANCopy(Port->PartnerOperSystem, aggr->PartnerSystem, 6);
        aggr->PartnerSystemPriority = Port->PartnerOperSystemPriority;
        aggr->PartnerKey = Port->PartnerOperKey;
        aggr->LinkSpeed = adapter->LinkSpeed;
    }
    /* AggregatorIdentifier stays the aggregation's name: the ports of an
     * LACP aggregation share it, the file names the aggregation by it, and a
     * port selected last must not rename it. */
    TarnStoreRelaxed(&Port->Selected, (ULONG)SELECTED);
    TarnStoreRelaxed(&adapter->pAggregatorAdapter, adapter);
    ZANReleaseLock(aggr->AggrLock, 0, irql);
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
