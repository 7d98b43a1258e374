// SPDX-License-Identifier: Apache-2.0
/*
 * reshuffle.cpp - every 15 seconds an aggregator compares its members' loads
 * and moves one MAC class off a clearly overloaded port.  In a static
 * aggregation the class moves at once; in an LACP aggregation it is held
 * behind a marker on the old port and picks its new port with its next frame
 * once the marker completes.
 */
#include "tarn_internal.h"
#include "atomics.h"
#include "portlock.h"
#include "zan.h"

#define NO_CLASS 0xFFFF
#define STATIC_MOVE_STALL_US 50

/* Frames the adapter sent since LoadBase; a wrapped counter counts from 0. */
static ULONG PortLoad(ULONG Counter, ULONG LoadBase)
{
    return Counter >= LoadBase ? Counter - LoadBase : Counter;
}

ULONG AggrClassLoad(PlacpAggr Aggr, ULONG MacClass)
{
    ULONG Load = 0;
    for (ULONG Slot = 0; Slot < LOAD_SLOTS; Slot++)
        Load += TarnLoadRelaxed(&Aggr->MacClassLoad[Slot][MacClass]);
    return Load;
}

static ULONG ClassDelta(PlacpAggr Aggr, ULONG MacClass)
{
    ULONG Load = AggrClassLoad(Aggr, MacClass);
    ULONG Base = TarnLoadRelaxed(&Aggr->MacClassLoadBase[MacClass]);
    return Load >= Base ? Load - Base : Load;
}

static BOOLEAN ActiveMember(PlacpPort Port, PADAPTER Adapter)
{
    return (TarnLoadRelaxed(&Adapter->LinkFlags) & LINK_FLAG_LINK_UP) != 0 &&
           (TarnLoadRelaxed(&Port->ActorOperState) & STATE_DISTRIBUTING) != 0;
}

/* Port and adapter records of member slot k, or FALSE for an empty slot. */
static BOOLEAN MemberRecords(PlacpAggr Aggr, ULONG Slot, USHORT *Number, PlacpPort *Port,
                             PADAPTER *Adapter)
{
    USHORT n = TarnLoadRelaxed(&Aggr->MemberPorts[Slot]);
    if (n == 0 || n >= MAX_PORTS) return FALSE;
    *Number = n;
    *Port = TarnLoadAcquire(&LACPPortp[n]);
    *Adapter = TarnLoadAcquire(&AdapterArray[n]);
    return *Port != NULL && *Adapter != NULL;
}

USHORT GetMACtoShift(PlacpAggr Aggr, USHORT Port, ULONG Target)
{
    USHORT Chosen = NO_CLASS;
    ULONG Closest = 0;
    for (ULONG c = 0; c < MAC_CLASSES; c++) {
        if (TarnLoadRelaxed(&Aggr->MacClassMap[c]) != Port) continue;
        ULONG Delta = ClassDelta(Aggr, c);
        ULONG Distance = Delta > Target ? Delta - Target : Target - Delta;
        if (Chosen == NO_CLASS || Distance < Closest) {
            Chosen = (USHORT)c;
            Closest = Distance;
        }
    }
    return Chosen;
}

VOID AggrReshuffle(PVOID Object, ZAN_TIMER Expired)
{
    PlacpAggr Aggr = (PlacpAggr)Object;
    /* A pass of the data path for the whole run: the busiest port's record
     * is used after AggrLock is let go (its PortLock taken for the marker),
     * and an unregistration frees a record it took out of the tables only
     * once every pass that may have found it has ended. */
    ULONG Pass = ZANEnterDataPath();
    KIRQL Irql = ZANAcquireLock(Aggr->AggrLock, 0, 0);

    USHORT n;
    PlacpPort Port;
    PADAPTER Adapter;
    ULONG Active = 0;
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        if (MemberRecords(Aggr, k, &n, &Port, &Adapter) && ActiveMember(Port, Adapter)) Active++;
    }

    ULONG Average = 0, Max = 0, Min = 0xFFFFFFFF;
    USHORT Busiest = 0, Least = 0;
    for (ULONG k = 0; k < MAX_AGGR_PORTS; k++) {
        if (!MemberRecords(Aggr, k, &n, &Port, &Adapter)) continue;
        ULONG Counter = TarnLoadRelaxed(&Adapter->TxLoadCounter);
        ULONG Load = PortLoad(Counter, TarnLoadRelaxed(&Port->LoadBase));
        DbgPrint("Load on Port 0x%x = 0x%x\n", n, Load);
        if (Active == 0) continue;
        Average += Load / Active;
        if (Load > Max) {
            Max = Load;
            Busiest = n;
        }
        if (ActiveMember(Port, Adapter) && Load < Min) {
            Min = Load;
            Least = n;
        }
        TarnStoreRelaxed(&Port->LoadBase, Counter);
    }

    /* Overloaded: clearly above the average.  The average also counts ports
     * that are not active, so it can exceed the busiest load; that is no
     * overload. */
    if (Busiest != Least && Least != 0 && Max > Average && Max - Average > Average / 2) {
        USHORT MacClass = GetMACtoShift(Aggr, Busiest, Max - Average);
        /* A class that alone carries three quarters of the load stays. */
        if (MacClass != NO_CLASS && ClassDelta(Aggr, MacClass) < (3 * Max) / 4) {
            PADAPTER BusyAdapter = TarnLoadAcquire(&AdapterArray[Busiest]);
            PlacpPort BusyPort = TarnLoadAcquire(&LACPPortp[Busiest]);
            if (BusyAdapter == NULL || BusyPort == NULL) {
                /* the port left while the loads were compared */
            } else if ((TarnLoadRelaxed(&BusyAdapter->LacpMode) & 2) != 0) {
                /* Held before the marker leaves, so that no frame of the class
                 * follows the marker on the old port and no response can come
                 * back before the hold is in place. */
                TarnStoreRelaxed(&Aggr->HoldTold[MacClass], (UCHAR)0);
                TarnStoreRelaxed(&Aggr->MacClassMap[MacClass], (USHORT)(MAC_CLASS_HELD + Busiest));
                ZANReleaseLock(Aggr->AggrLock, 0, DISPATCH_LEVEL);
                PortLockAcquire(BusyPort);
                USHORT Failed = SendMarker(Busiest, MacClass);
                PortLockRelease(BusyPort);
                (VOID)ZANAcquireLock(Aggr->AggrLock, 0, 0);
                if (Failed != 0)
                    TarnStoreRelaxed(&Aggr->MacClassMap[MacClass], (USHORT)MAC_CLASS_UNASSIGNED);
            } else {
                KeStallExecutionProcessor(STATIC_MOVE_STALL_US);
                TarnStoreRelaxed(&Aggr->MacClassMap[MacClass], Least);
                DbgPrint("Shifting  MAC class 0x%x from Port 0x%x to 0x%x\n", MacClass, Busiest,
                         Least);
            }
        }
    }

    for (ULONG c = 0; c < MAC_CLASSES; c++)
        TarnStoreRelaxed(&Aggr->MacClassLoadBase[c], AggrClassLoad(Aggr, c));

    /* Re-arm only while the slot still names this run's timer: an owner that
     * stopped the timer has cleared it, and one that armed a fresh timer
     * meanwhile has its own schedule running. */
    if (TarnLoadRelaxed(&Aggr->hReshuffleTimer) == Expired) {
        ZAN_TIMER Next = ZANTimeout(AggrReshuffle, Aggr, RESHUFFLE_TIME, TIMER_KIND_RESHUFFLE);
        TarnStoreRelaxed(&Aggr->hReshuffleTimer, Next);
        if (Next == NULL) DbgPrint("!AggrReshuffle : Couldn't Start Reshuffle Timer\n");
    } else {
        /* The owner took this timer out to stop it. */
        ZANTimerDisowned(Expired);
    }

    ZANReleaseLock(Aggr->AggrLock, 0, Irql);
    ZANLeaveDataPath(Pass);
}
