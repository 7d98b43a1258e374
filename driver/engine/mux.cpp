// SPDX-License-Identifier: Apache-2.0
/*
 * mux.cpp - the mux machine: attaches a selected port to its aggregator and
 * turns collecting and distributing on and off as the partner allows.
 */
#include "engine.h"
#include "portlock.h"
#include "slowframe.h"
#include "actorstate.h"

/* Every transition is tried again after a state is entered; a bound keeps a
 * record that flips between states from spinning a processor for good. */
#define MUX_MAX_TRANSITIONS 32

// Looks a port number up among the member slots. An empty slot holds 0, so MuxAttached also calls
// this with 0 to ask whether a slot is still free.
static BOOLEAN IsMember(PlacpAggr Aggr, USHORT PortNumber)
{
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        if (Aggr->MemberPorts[k] == PortNumber) return TRUE;
    }
    return FALSE;
}

// Gives every MAC class the same value. Both callers hold AggrLock, but the entries are stored one
// at a time, so a reader without the lock can see a half rewritten map.
static VOID SetWholeMap(PlacpAggr Aggr, USHORT Value)
{
    for (ULONG c = 0; c < MAC_CLASSES; c++) {
        TarnStoreRelaxed(&Aggr->MacClassMap[c], Value);
    }
}

/* Under AggrLock: takes the port off the aggregator's standby list. */
VOID ForgetStandby(PlacpAggr Aggr, PlacpPort Port)
{
    // Compacts the list in place and keeps its order, so a sorted list stays sorted. With A, B, C
    // listed and B leaving, kept ends at 2 and the list reads A, C, NULL. A port that is not
    // listed changes nothing.
    ULONG kept = 0;
    for (ULONG i = 0; i < Aggr->SelectedCount; i++) {
        if (Aggr->pSelectedPorts[i] != Port) Aggr->pSelectedPorts[kept++] = Aggr->pSelectedPorts[i];
    }
    for (ULONG i = kept; i < Aggr->SelectedCount; i++) Aggr->pSelectedPorts[i] = NULL;
    Aggr->SelectedCount = kept;
}

/* Under AggrLock: a slot came free, so every standby port selects again. */
VOID OfferSlotToStandby(PlacpAggr Aggr)
{
    for (ULONG i = 0; i < Aggr->SelectedCount; i++) {
        ZANPostEvent(Aggr->pSelectedPorts[i], EVENT_RESELECT, NULL);
        Aggr->pSelectedPorts[i] = NULL;
    }
    Aggr->SelectedCount = 0;
}

/* Lets go of PortLock in the middle of the dispatch (and so MuxDetached
 * does): stopping the rebalancing timer may wait for its running handler,
 * which is never done with a spin lock held. */
static VOID StopReshuffle(PlacpPort Port, PlacpAggr Aggr) _Requires_lock_held_(*Port->PortLock);

static VOID StopReshuffle(PlacpPort Port, PlacpAggr Aggr)
{
    PortLockRelease(Port);
    for (;;) {
        /* The rebalancing may re-arm itself while it is being stopped, and
         * another port may attach meanwhile (PortLock is not held): the
         * timer is then that member's, armed or kept for it, and stays. */
        KIRQL irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
        ZAN_TIMER timer = NULL;
        if (Aggr->MemberCount == 0) {
            timer = Aggr->hReshuffleTimer;
            TarnStoreRelaxed(&Aggr->hReshuffleTimer, (ZAN_TIMER)NULL);
        }
        ZANReleaseLock(Aggr->AggrLock, 0, irql);
        if (timer == NULL) break;
        ZANUntimeout(timer, Aggr);
    }
    PortLockAcquire(Port);
}

VOID MuxDetached(PlacpPort Port)
{
    PlacpAggr aggr = Port->pAggr;
    if (aggr != NULL) {
        KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
        ForgetStandby(aggr, Port);
        ZANReleaseLock(aggr->AggrLock, 0, irql);
    }
    if (Port->Attached == 1 && aggr != NULL) {
        PADAPTER adapter = TarnLoadAcquire(&AdapterArray[Port->ActorPortNumber]);
        KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
        for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
            if (aggr->MemberPorts[k] == Port->ActorPortNumber) {
                TarnStoreRelaxed(&aggr->MemberPorts[k], (USHORT)0);
                TarnStoreRelaxed(&aggr->MemberCount, (USHORT)(aggr->MemberCount - 1));
                if (Port->AggregatorPort != 0) {
                    /* Every port of a group converted to LACP is a master
                     * of the shared aggregator: resetting the whole map for
                     * each would move the other ports' classes without a
                     * marker, and their frames could overtake each other.
                     * The port's own classes go; the whole map only with
                     * the last member. */
                    if (aggr->MemberCount == 0) {
                        SetWholeMap(aggr, MAC_CLASS_UNASSIGNED);
                    } else {
                        for (ULONG c = 0; c < MAC_CLASSES; c++) {
                            if (TarnLoadRelaxed(&aggr->MacClassMap[c]) == Port->ActorPortNumber)
                                TarnStoreRelaxed(&aggr->MacClassMap[c], (USHORT)MAC_CLASS_UNASSIGNED);
                        }
                    }
                }
                OfferSlotToStandby(aggr);
                break;
            }
        }
        BOOLEAN empty = aggr->MemberCount == 0 && aggr->hReshuffleTimer != NULL;
        ZANReleaseLock(aggr->AggrLock, 0, irql);

        if (Port->AggregatorPort != 1) {
            adapter->MulticastAdd(adapter, NULL, 1);
            adapter->SetMacAddress(adapter, adapter->PermanentAddress);
            Port->pAggr = NULL;
        }
        TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
        Port->Attached = 0;
        if (empty) StopReshuffle(Port, aggr);
    }
    ActorStateClear(Port, STATE_SYNCHRONIZATION | STATE_COLLECTING | STATE_DISTRIBUTING);
    Port->NTT = 1;
    LacpTransmitMachine(Port);
    PlacpAggr selectedOn = TarnLoadRelaxed(&Port->pSelectionAggr);
    if (Port->Selected == UNSELECTED) SelectionLogic(Port);
    if (selectedOn != NULL && selectedOn == Port->pAggr && Port->AggregatorPort == 1) {
        LacpSelectionLeft(Port, selectedOn);
    }
    Port->MuxState = MUX_DETACHED;
}

VOID MuxWaiting(PlacpPort Port)
{
    if (Port->Selected == SELECTED && TarnLoadRelaxed(&Port->ReadyN) == 0 &&
        Port->hWaitWhileTimer == NULL) {
        TarnStoreRelaxed(&Port->hWaitWhileTimer,
                         ZANTimeout(LacpWaitWhileTimer, Port, WAIT_WHILE_TIME, TIMER_KIND_WAIT_WHILE));
        PPORT_ACTIVITY Activity = ActivityOf(Port->ActorPortNumber);
        if (Activity != NULL) TarnStoreRelaxed(&Activity->WaitWhileStartTick, ActivityNow());
    }
    Port->MuxState = MUX_WAITING;
}

VOID LacpWaitWhileTimer(PVOID Object, ZAN_TIMER Expired)
{
    PlacpPort port = (PlacpPort)Object;
    PortLockAcquire(port);
    if (port->hWaitWhileTimer != Expired) {
        ZANTimerDisowned(Expired);
        PortLockRelease(port);
        return;
    }
    TarnStoreRelaxed(&port->hWaitWhileTimer, (ZAN_TIMER)NULL);
    if (port->Selected == SELECTED) {
        TarnStoreRelaxed(&port->ReadyN, (UCHAR)1);
        PlacpAggr aggr = port->pAggr;
        PlacpPort waiting[MAX_AGGR_PORTS];
        ULONG count = 0;
        if (aggr != NULL) {
            KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
            for (ULONG i = 0; i < aggr->SelectedCount && i < MAX_AGGR_PORTS; i++) {
                waiting[count++] = aggr->pSelectedPorts[i];
            }
            ZANReleaseLock(aggr->AggrLock, 0, irql);
        }
        for (ULONG i = 0; i < count; i++) {
            if (TarnLoadRelaxed(&waiting[i]->ReadyN) != 1) {
                PortLockRelease(port);
                KeStallExecutionProcessor(1);
                PortLockAcquire(port);
            }
        }
        /* The lock was let go of: a port that left LACP meanwhile has its
         * machines stopped, and they stay so. */
        if (TarnLoadRelaxed(&port->LacpEnabled) == 1) {
            port->Ready = 1;
            LacpMuxMachineState(port);
        }
    }
    PortLockRelease(port);
}

VOID MuxAttached(PlacpPort Port)
{
    PlacpAggr aggr = Port->pAggr;
    if (aggr == NULL) return;
    if (Port->Attached == 0) {
        PADAPTER adapter = TarnLoadAcquire(&AdapterArray[Port->ActorPortNumber]);
        KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
        BOOLEAN listed = IsMember(aggr, Port->ActorPortNumber);
        if (!listed && !IsMember(aggr, 0)) {
            /* Every slot is taken: wait in standby until a member leaves. */
            TarnStoreRelaxed(&Port->Selected, (ULONG)STANDBY);
            ForgetStandby(aggr, Port);
            if (aggr->SelectedCount < MAX_AGGR_PORTS) {
                aggr->pSelectedPorts[aggr->SelectedCount++] = Port;
                LacpSortPorts(aggr->pSelectedPorts, aggr->SelectedCount);
            }
            ZANReleaseLock(aggr->AggrLock, 0, irql);
            return;
        }
        if (Port->AggregatorPort == 0) {
            PlacpPort masterPort = TarnLoadAcquire(&LACPPortp[aggr->AggregatorIdentifier]);
            PADAPTER master = masterPort ? TarnLoadAcquire(&AdapterArray[masterPort->ActorPortNumber]) : NULL;
            if (master != NULL) {
                adapter->SetMacAddress(adapter, master->CurrentAddress);
                for (ULONG b = 0; b < MULTICAST_BUCKETS; b++) {
                    for (PMULTICAST_ENTRY e = TarnLoadAcquire(&master->MulticastTable[b]); e != NULL;
                         e = TarnLoadAcquire(&e->pNext)) {
                        ADDRESS_LIST one;
                        ZANMemSet(&one, 0, sizeof(one));
                        ZANCopy(e->Address, one.Address, 6);
                        adapter->MulticastAdd(adapter, &one, 0);
                    }
                }
            }
        }
        if (aggr->MemberCount == 0) {
            SetWholeMap(aggr, MAC_CLASS_UNASSIGNED);
            if (aggr->hReshuffleTimer == NULL) {
                TarnStoreRelaxed(&aggr->hReshuffleTimer,
                                 ZANTimeout(AggrReshuffle, aggr, RESHUFFLE_TIME, TIMER_KIND_RESHUFFLE));
                if (aggr->hReshuffleTimer == NULL) {
                    DbgPrint("MuxAttached : Not able to start AggrReshuffle");
                }
            }
        }
        if (!listed) {
            for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
                if (aggr->MemberPorts[k] == 0) {
                    TarnStoreRelaxed(&aggr->MemberPorts[k], (USHORT)Port->ActorPortNumber);
                    TarnStoreRelaxed(&aggr->MemberCount, (USHORT)(aggr->MemberCount + 1));
                    break;
                }
            }
        }
        Port->Attached = 1;
        ZANReleaseLock(aggr->AggrLock, 0, irql);
    }
    ActorStateClear(Port, STATE_COLLECTING);
    ActorStateSet(Port, STATE_SYNCHRONIZATION);
    Port->NTT = 1;
    LacpTransmitMachine(Port);
    Port->MuxState = MUX_ATTACHED;
}

VOID MuxCollecting(PlacpPort Port)
{
    PlacpAggr aggr = Port->pAggr;
    if ((Port->ActorOperState & STATE_DISTRIBUTING) && aggr != NULL) {
        USHORT n = Port->ActorPortNumber;
        USHORT held = (USHORT)(MAC_CLASS_HELD + n);
        /* Held before the marker leaves, as the rebalancing does: a frame of
         * the port's classes queued after the marker could still arrive
         * after its response.  Distributing is cleared before the lock goes,
         * so the send path cannot hand the port a new class in between. */
        KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
        for (ULONG c = 0; c < MAC_CLASSES; c++) {
            if (TarnLoadRelaxed(&aggr->MacClassMap[c]) != n) continue;
            TarnStoreRelaxed(&aggr->HoldTold[c], (UCHAR)0);
            TarnStoreRelaxed(&aggr->MacClassMap[c], held);
        }
        ActorStateClear(Port, STATE_DISTRIBUTING);
        ZANReleaseLock(aggr->AggrLock, 0, irql);
        if (SendMarker(n, MARKER_ALL_CLASSES) != 0) {
            /* No marker will release them: they move at once. */
            irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
            for (ULONG c = 0; c < MAC_CLASSES; c++) {
                if (TarnLoadRelaxed(&aggr->MacClassMap[c]) == held)
                    TarnStoreRelaxed(&aggr->MacClassMap[c], (USHORT)MAC_CLASS_UNASSIGNED);
            }
            ZANReleaseLock(aggr->AggrLock, 0, irql);
        }
    }
    ActorStateClear(Port, STATE_DISTRIBUTING);
    ActorStateSet(Port, STATE_COLLECTING);
    Port->NTT = 1;
    LacpTransmitMachine(Port);
    Port->MuxState = MUX_COLLECTING;
}

VOID MuxDistributing(PlacpPort Port)
{
    ActorStateSet(Port, STATE_DISTRIBUTING);
    /* The send path reads both words without a lock. */
    PADAPTER adapter = TarnLoadAcquire(&AdapterArray[Port->ActorPortNumber]);
    TarnStoreRelaxed(&Port->LoadBase, TarnLoadRelaxed(&adapter->TxLoadCounter));
    Port->MuxState = MUX_DISTRIBUTING;
}

// Moves the port one state per pass until nothing changes. A distributing port that becomes
// UNSELECTED goes through collecting and attached to detached in three passes, so each state takes
// back its own bits and classes.
VOID LacpMuxMachineState(PlacpPort Port)
{
    if (Port->Begin == 1) {
        Port->Attached = 0; /* the port stays listed in MemberPorts */
        MuxDetached(Port);
    }
    for (ULONG step = 0; step < MUX_MAX_TRANSITIONS; step++) {
        ULONG selected = Port->Selected;
        BOOLEAN partnerSync = (Port->PartnerOperState & STATE_SYNCHRONIZATION) != 0;
        BOOLEAN partnerCollecting = (Port->PartnerOperState & STATE_COLLECTING) != 0;
        UCHAR before = Port->MuxState;
        switch (Port->MuxState) {
        case MUX_DETACHED:
            if (selected == SELECTED || selected == STANDBY) MuxWaiting(Port);
            break;
        case MUX_WAITING:
            if (selected == UNSELECTED) {
                MuxDetached(Port);
            } else if (selected == SELECTED && Port->Ready == 1) {
                MuxAttached(Port);
            }
            break;
        case MUX_ATTACHED:
            if (selected == UNSELECTED || selected == STANDBY) {
                MuxDetached(Port);
            } else if (selected == SELECTED && partnerSync) {
                MuxCollecting(Port);
            }
            break;
        case MUX_COLLECTING:
            if (selected == UNSELECTED || selected == STANDBY || !partnerSync) {
                MuxAttached(Port);
            } else if (selected == SELECTED && partnerCollecting) {
                MuxDistributing(Port);
            }
            break;
        case MUX_DISTRIBUTING:
            if (selected == UNSELECTED || selected == STANDBY || !partnerSync || !partnerCollecting) {
                MuxCollecting(Port);
            }
            break;
        default:
            break;
        }
        // Selected is compared too: MuxAttached may park a port in STANDBY without changing
        // MuxState, and that deserves one more pass.
        if (Port->MuxState == before && Port->Selected == selected) return;
    }
}
