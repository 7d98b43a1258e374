// SPDX-License-Identifier: Apache-2.0
/*
 * linkstate.cpp - link changes reported by the adapter driver, and the
 * number of links up in a port's aggregation.
 */
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "atomics.h"
#include "config_steps.h"
#include "portlock.h"
#include "zan.h"
#include "actorstate.h"

/* The port record of a configured adapter, or null. */
static PlacpPort ConfiguredPort(PADAPTER Adapter)
{
    if (Adapter == NULL || TarnLoadRelaxed(&Adapter->LacpMode) == LACP_MODE_NONE) return NULL;
    if (Adapter->PortNumber == 0 || Adapter->PortNumber >= MAX_PORTS) return NULL;
    return TarnLoadAcquire(&LACPPortp[Adapter->PortNumber]);
}

static VOID PostLinkEvent(PlacpPort Port, CHAR Event)
{
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    ZANPostEvent(Port, Event, NULL);
    ZANReleaseLock(GlobalLock, 0, Irql);
}

/* Classes the port carried start afresh on whichever port takes them next. */
static VOID ReleasePortClasses(PlacpAggr Aggr, USHORT PortNumber)
{
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    for (ULONG c = 0; c < MAC_CLASSES; c++) {
        if (TarnLoadRelaxed(&Aggr->MacClassMap[c]) != PortNumber) continue;
        TarnStoreRelaxed(&Aggr->MacClassMap[c], (USHORT)MAC_CLASS_UNASSIGNED);
        TarnStoreRelaxed(&Aggr->MacClassLoadBase[c], AggrClassLoad(Aggr, c));
    }
    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
}

/* The port is still in the table; one taken out meanwhile has nothing left
 * to update.  PortLock held. */
static BOOLEAN StillListed(PlacpPort Port)
{
    KIRQL Irql = ZANAcquireLock(GlobalLock, 0, 0);
    BOOLEAN Listed = LACPPortp[Port->ActorPortNumber] == Port;
    ZANReleaseLock(GlobalLock, 0, Irql);
    return Listed;
}

static VOID CheckLink(PADAPTER Adapter);

/*
 * Every link change is reported, configured port or not; only configured
 * ports have anything to update.  The control device may take the port out
 * of its aggregation meanwhile, or dissolve that aggregation: the reference
 * keeps the record (its PortLock is held), and being a pass of the data path
 * keeps the aggregator it names until the check is over.
 */
extern "C" VOID LacpAdapterStatusCheck(PADAPTER Adapter)
{
    ULONG Pass = ZANEnterDataPath();
    if (Adapter != NULL) {
        UCHAR Flags = TarnLoadRelaxed(&Adapter->LinkFlags);
        if (Flags & LINK_FLAG_STATUS_VALID) PortActivityLink(Adapter->PortNumber, (Flags & LINK_FLAG_LINK_UP) != 0);
        /* A leave held for the rate window has no link to go out on; one
         * that came back is not the link the partner was told about. */
        if ((Flags & (LINK_FLAG_STATUS_VALID | LINK_FLAG_LINK_UP)) == LINK_FLAG_STATUS_VALID)
            LacpLeaveCancel(Adapter->PortNumber, LEAVE_CANCEL_LINK_DOWN);
    }
    CheckLink(Adapter);
    ZANLeaveDataPath(Pass);
}

static VOID CheckLink(PADAPTER Adapter)
{
    if (Adapter == NULL || GlobalLock == NULL) return;
    PlacpPort Port = ReferencePortRecord(Adapter->PortNumber, TRUE);
    if (Port == NULL) return;

    PortLockAcquire(Port);
    UCHAR Flags = TarnLoadRelaxed(&Adapter->LinkFlags);
    if ((Flags & LINK_FLAG_STATUS_VALID) == 0 || !StillListed(Port)) {
        PortLockRelease(Port);
        DereferencePortRecord(Port);
        return;
    }

    if (Flags & LINK_FLAG_LINK_UP) {
        /* Only a link that comes up is news to the receive machine: told
         * again that an enabled link is up (the check after every
         * configuration change), it would take it as an unexpected event.
         * The other machines still run once (event 8), as they did. */
        BOOLEAN CameUp = Port->PortEnabled == 0;
        Port->PortEnabled = 1;
        if (TarnLoadRelaxed(&Port->LacpEnabled))
            PostLinkEvent(Port, CameUp ? EVENT_PORT_ENABLED : EVENT_RUN_MACHINES);
        /* A static port carries traffic from here on.  An LACP port's bits
         * are its mux machine's: set here, the send path would hand the port
         * classes before the partner collects on the link, and those frames
         * would be lost. */
        if (!TarnLoadRelaxed(&Port->LacpEnabled)) ActorStateSet(Port, STATE_COLLECTING | STATE_DISTRIBUTING);
        TarnStoreRelaxed(&Port->LoadBase, TarnLoadRelaxed(&Adapter->TxLoadCounter));
        DbgPrint("LacpAdapterStatusCheck : Link is up, Port 0x%x\n", Port->ActorPortNumber);
    } else {
        ActorStateClear(Port, STATE_COLLECTING | STATE_DISTRIBUTING);
        Port->PortEnabled = 0;
        if (TarnLoadRelaxed(&Port->LacpEnabled)) PostLinkEvent(Port, EVENT_PORT_DISABLED);
        PlacpAggr Aggr = TarnLoadAcquire(&Port->pAggr);
        if (Aggr != NULL) ReleasePortClasses(Aggr, Port->ActorPortNumber);
        DbgPrint("LacpAdapterStatusCheck : Link is down, Port 0x%x\n", Port->ActorPortNumber);
    }

    PortLockRelease(Port);
    DereferencePortRecord(Port);
}

static BOOLEAN LinkUp(PADAPTER Adapter)
{
    return (TarnLoadRelaxed(&Adapter->LinkFlags) & LINK_FLAG_LINK_UP) != 0;
}

static USHORT CountLinks(PADAPTER Adapter);

/* A pass of the data path: the aggregator read here is not freed under it. */
extern "C" USHORT GetNumberOfLinks(PADAPTER Adapter)
{
    ULONG Pass = ZANEnterDataPath();
    USHORT Links = CountLinks(Adapter);
    ZANLeaveDataPath(Pass);
    return Links;
}

static USHORT CountLinks(PADAPTER Adapter)
{
    if (Adapter == NULL) return 0;
    PlacpPort Port = ConfiguredPort(Adapter);
    /* Without an aggregation the port's own link is the answer. */
    PlacpAggr Aggr = Port != NULL ? TarnLoadAcquire(&Port->pAggr) : NULL;
    if (Aggr == NULL) return LinkUp(Adapter) ? 1 : 0;

    USHORT Links = 0;
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        USHORT Member = TarnLoadRelaxed(&Aggr->MemberPorts[k]);
        if (Member == 0 || Member >= MAX_PORTS) continue;
        PADAPTER MemberAdapter = TarnLoadAcquire(&AdapterArray[Member]);
        if (MemberAdapter != NULL && LinkUp(MemberAdapter)) Links++;
    }
    return Links;
}
