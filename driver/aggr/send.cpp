// SPDX-License-Identifier: Apache-2.0
/*
 * send.cpp - distribution of an aggregation's outgoing packets over its
 * member ports.
 *
 * A packet's MAC class is the last byte of its destination address; every
 * class leaves through one port, so the frames of one conversation stay in
 * order.  Runs of consecutive packets that share a port go to the adapter
 * driver in one SendPackets call.  The class map is read without a lock;
 * AggrLock is taken only to give an unassigned class a port.
 */
#include "atomics.h"
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "zan.h"

#define SEND_STATUS_FAILED 0xFFFFFFFF

/* Result of AssignClass when no member can take the class. */
#define ASSIGN_NO_PORT 0

static inline UCHAR MacClassOf(PPACKET_ARRAY Packets, ULONG Index)
{
    return PacketArrayFrame(Packets, Index)[5];
}

static inline USHORT ClassEntry(PlacpAggr Aggr, UCHAR MacClass)
{
    return TarnLoadRelaxed(&Aggr->MacClassMap[MacClass]);
}

/*
 * Gives class MacClass a port under AggrLock.  The entry is looked at again
 * under the lock: another processor may have assigned the class meanwhile
 * (its port is taken, so both agree), or the map may have been held for a
 * reconfiguration (the hold must not be overwritten with a port).  Returns
 * the entry to send by: a port number, a held value, or ASSIGN_NO_PORT.
 */
static USHORT AssignClass(PlacpAggr Aggr, UCHAR MacClass)
{
    KIRQL OldIrql = ZANAcquireLock(Aggr->AggrLock, 0, 0);
    USHORT Entry = TarnLoadRelaxed(&Aggr->MacClassMap[MacClass]);
    if (Entry == MAC_CLASS_UNASSIGNED) {
        SHORT Slot = GetLeastLoadedPort(Aggr);
        if (Slot < 0) {
            DbgPrint("!AggrSendPacket : All Ports Distributors Disabled\n");
            Entry = ASSIGN_NO_PORT;
        } else {
            Entry = Aggr->MemberPorts[Slot];
            TarnStoreRelaxed(&Aggr->MacClassMap[MacClass], Entry);
        }
    }
    ZANReleaseLock(Aggr->AggrLock, 0, OldIrql);
    return Entry;
}

/* Result of SendRun when the port has no adapter record. */
#define SEND_RUN_NO_PORT 0xFFFFFFFF

/*
 * Hands packets [First, First + Count) to port Port and returns how many the
 * adapter driver accepted.  SEND_RUN_NO_PORT when the port has no adapter
 * record (any more): the entry was read without a lock and the port may be
 * leaving.
 */
static inline ULONG SendRun(PADAPTER Caller, USHORT Port, PPACKET_ARRAY Packets, UCHAR Flag,
                            ULONG First, ULONG Count)
{
    PADAPTER Target = (Port == Caller->PortNumber) ? Caller : TarnLoadRelaxed(&AdapterArray[Port]);
    if (Target == NULL) {
        return SEND_RUN_NO_PORT;
    }
    Packets->PacketCount = (USHORT)Count;
    return Target->SendPackets(Target, Packets, Flag, (USHORT)First);
}

static USHORT SendOnAggregation(PADAPTER Adapter, PPACKET_ARRAY Packets, UCHAR Flag, PULONG Status,
                                ULONG Processor);

/* The master's port record and aggregator are read without a lock; a
 * reconfiguration, or another port's unregistration, that takes them out of
 * the tables frees them only once this pass is over. */
extern "C" TARN_EXPORT USHORT AggrSendPackets(PADAPTER Adapter, PPACKET_ARRAY Packets, UCHAR Flag,
                                              PULONG Status)
{
    ULONG Pass = ZANEnterDataPath();
    USHORT Sent = SendOnAggregation(Adapter, Packets, Flag, Status, ZAN_PASS_PROCESSOR(Pass));
    ZANLeaveDataPath(Pass);
    return Sent;
}

static USHORT SendOnAggregation(PADAPTER Adapter, PPACKET_ARRAY Packets, UCHAR Flag, PULONG Status,
                                ULONG Processor)
{
    /* A member's traffic is sent through its master port's record. */
    if (TarnLoadRelaxed(&Adapter->pAggregatorAdapter) != Adapter) {
        *Status = SEND_STATUS_FAILED;
        return 0;
    }

    /* An adapter that is not configured (LacpMode 0) has no port record and
     * no aggregator: there is nothing to distribute over. */
    USHORT PortNumber = Adapter->PortNumber;
    /* Acquire: the record (and the aggregator it names) was filled in
     * before it was entered in the table. */
    PlacpPort Port = (PortNumber < MAX_PORTS) ? TarnLoadAcquire(&LACPPortp[PortNumber]) : NULL;
    /* A group port leaving its aggregation gets another aggregator while
     * the operating system sends; the one it had stays until this pass ends. */
    PlacpAggr Aggr = (Port != NULL) ? TarnLoadAcquire(&Port->pAggr) : NULL;
    if (Aggr == NULL) {
        *Status = SEND_STATUS_FAILED;
        return 0;
    }

    ULONG Total = Packets->PacketCount;
    if (Total == 0) {
        return 0;
    }

    UCHAR Current = MacClassOf(Packets, 0);
    ULONG Sent = 0; /* packets accepted so far; also the first packet of the current run */
    ULONG Accepted;
    /* The entry of the current class, read when the class came up: each
     * class change reads the map once. */
    USHORT Entry = ClassEntry(Aggr, Current);

    for (ULONG Index = 1; Index < Total; ++Index) {
        UCHAR Next = MacClassOf(Packets, Index);
        if (Next == Current) {
            continue;
        }
        USHORT NextEntry = ClassEntry(Aggr, Next);
        if (Entry < MAC_CLASS_UNASSIGNED && NextEntry == Entry) {
            Current = Next; /* the run grows across classes that share the port */
            continue;
        }
        if (Entry == MAC_CLASS_UNASSIGNED) {
            Entry = AssignClass(Aggr, Current);
        }
        if (Entry == ASSIGN_NO_PORT) {
            *Status = SEND_STATUS_FAILED;
            goto Finish;
        }
        if (Entry > MAC_CLASS_UNASSIGNED) {
            DbgPrint("!AggrSend : Cannot send packets\n");
            goto Finish;
        }
        Accepted = SendRun(Adapter, Entry, Packets, Flag, Sent, Index - Sent);
        if (Accepted == SEND_RUN_NO_PORT) {
            *Status = SEND_STATUS_FAILED;
            goto Finish;
        }
        if (Accepted != Index - Sent) {
            Sent += Accepted;
            goto Finish;
        }
        Sent += Accepted;
        Current = Next;
        Entry = NextEntry;
    }

    if (Entry == MAC_CLASS_UNASSIGNED) {
        Entry = AssignClass(Aggr, Current);
    }
    if (Entry == ASSIGN_NO_PORT) {
        *Status = SEND_STATUS_FAILED;
        goto Finish;
    }
    if (Entry > MAC_CLASS_UNASSIGNED) {
        if (TarnLoadRelaxed(&Aggr->HoldTold[Current]) == 0 &&
            __atomic_exchange_n(&Aggr->HoldTold[Current], (UCHAR)1, __ATOMIC_RELAXED) == 0) {
            DbgPrint("!AggrSend : Waiting For Marker Response PDUs\n");
        }
        goto Finish;
    }
    Accepted = SendRun(Adapter, Entry, Packets, Flag, Sent, Total - Sent);
    if (Accepted == SEND_RUN_NO_PORT) {
        *Status = SEND_STATUS_FAILED;
        goto Finish;
    }
    Sent += Accepted;

Finish:
    /* The whole call is counted on the class current at its end, in this
     * processor's copy of the counters.  Processors that share a copy may
     * lose an addition; that only blurs the rebalancing's estimate. */
    ULONG *Load = &Aggr->MacClassLoad[Processor % LOAD_SLOTS][Current];
    TarnStoreRelaxed(Load, TarnLoadRelaxed(Load) + Sent);
    Packets->PacketCount = (USHORT)Total;
    return (USHORT)Sent;
}

/*
 * Slot of the least loaded active member (link up and distributing), or -1.
 * A port's load is its adapter's TxLoadCounter since LoadBase; a counter
 * that wrapped below LoadBase counts from zero.  Strictly smaller replaces,
 * so equal loads go to the lowest slot, and a load of 0xFFFFFFFF is never
 * chosen.  Called with AggrLock held.
 */
SHORT GetLeastLoadedPort(PlacpAggr Aggr)
{
    ULONG Least = 0xFFFFFFFF;
    SHORT Chosen = -1;

    for (SHORT Slot = 0; Slot < MAX_AGGR_PORTS; ++Slot) {
        USHORT Member = Aggr->MemberPorts[Slot];
        if (Member == 0 || Member >= MAX_PORTS) {
            continue;
        }
        PADAPTER MemberAdapter = TarnLoadRelaxed(&AdapterArray[Member]);
        PlacpPort MemberPort = TarnLoadRelaxed(&LACPPortp[Member]);
        if (MemberAdapter == NULL || MemberPort == NULL) {
            continue;
        }
        if (!(TarnLoadRelaxed(&MemberAdapter->LinkFlags) & LINK_FLAG_LINK_UP) ||
            !(TarnLoadRelaxed(&MemberPort->ActorOperState) & STATE_DISTRIBUTING)) {
            continue;
        }
        ULONG Counter = TarnLoadRelaxed(&MemberAdapter->TxLoadCounter);
        ULONG Base = TarnLoadRelaxed(&MemberPort->LoadBase);
        ULONG Load = (Counter >= Base) ? Counter - Base : Counter;
        if (Load < Least) {
            Least = Load;
            Chosen = Slot;
        }
    }
    return Chosen;
}
