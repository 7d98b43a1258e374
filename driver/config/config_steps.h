// SPDX-License-Identifier: Apache-2.0
/*
 * config_steps.h - steps the configuration transitions share: stopping the
 * slow protocols on an adapter, giving an adapter its own address back,
 * taking over a master's multicast addresses, the first-link indication,
 * creating, entering and deleting aggregator records, whole-map operations
 * on a class map and freeing a port record.
 *
 * "Locked" in a name means the caller holds GlobalLock.
 */
#ifndef TARN_CONFIG_STEPS_H
#define TARN_CONFIG_STEPS_H

#include "lacp.h"

/* Deletes the slow-protocol multicast address on Adapter, then waits, in
 * steps of 20 us, until its slow-protocol receive ring is empty.  Passive
 * level, no lock held: the ring is drained by LacpProcessPackets. */
VOID StopSlowProtocols(PADAPTER Adapter);

/* SetMacAddress(Adapter, PermanentAddress); with CopyToCurrent the
 * permanent address is also copied into CurrentAddress. */
VOID RestoreOwnAddress(PADAPTER Adapter, BOOLEAN CopyToCurrent);

/* Every address of Master's multicast table, bucket by bucket and in chain
 * order, is added to Adapter one at a time (flag 0). */
VOID CopyMulticastAddresses(PADAPTER Master, PADAPTER Adapter);

/* When Master's aggregation has exactly one link up, Master's driver is
 * told about its link with the link bit forced on; LinkFlags are put back
 * afterwards.  Caller holds GlobalLock. */
VOID FirstLinkIndicationLocked(PADAPTER Master);

/* A zero-filled aggregator record with its AggrLock and a cleared map, or
 * NULL when the record or its lock cannot be allocated. */
PlacpAggr NewAggregatorRecord(VOID);

/* Frees an aggregator record that was never entered in LACPAggrp. */
VOID FreeAggregatorRecord(PlacpAggr Aggr);

/* Enters Aggr into the first empty entry of LACPAggrp; when the table is
 * full it is not entered. */
VOID RegisterAggregatorLocked(PlacpAggr Aggr);
VOID RegisterAggregator(PlacpAggr Aggr);

/* Takes Aggr out of LACPAggrp, moving the later entries one place forward
 * up to the first empty entry. */
VOID UnlistAggregatorLocked(PlacpAggr Aggr);

/* Whole-map operations on a class map: hold (every entry 0x101), release
 * the held entries (0x101 -> 0x100) and clear (every entry 0x100).  Every
 * entry is one 16-bit store: the send path reads the map without a lock. */
VOID HoldClassMap(PlacpAggr Aggr);
VOID ReleaseClassMap(PlacpAggr Aggr);
VOID ClearClassMap(PlacpAggr Aggr);
/* Entries carrying Port become held. */
VOID HoldPortClasses(PlacpAggr Aggr, USHORT Port);

/* A zero-filled port record for Port with its PortLock, or NULL. */
PlacpPort NewPortRecord(USHORT Port);

/* Frees a port record that is not (or no longer) in LACPPortp; a record
 * still referenced is freed by its last DereferencePortRecord instead. */
VOID FreeUnlistedPortRecord(PlacpPort Port);

/* The record in LACPPortp[Port] (with ConfiguredOnly, only while the
 * port's adapter has a LacpMode), kept from being freed until
 * DereferencePortRecord; NULL when there is none.  Takes GlobalLock; the
 * caller holds no lock that comes after PortLock. */
PlacpPort ReferencePortRecord(USHORT Port, BOOLEAN ConfiguredOnly);
VOID DereferencePortRecord(PlacpPort Port);

/* Empties the port's LACPPortp entry; GlobalLock held.  The record is
 * freed after WaitForRecordReaders, with FreeUnlistedPortRecord. */
VOID UnlistPortRecordLocked(PlacpPort Port);

/*
 * Before a port or aggregator record that has left the tables is freed: the
 * slow-protocol consumer and every send that may have found it there before
 * are done with it.  Passive level, no lock held.
 */
VOID WaitForRecordReaders(VOID);

/* Inserts Port into the first free slot of MemberPorts; FALSE when all
 * eight slots are taken.  Caller holds the aggregator's AggrLock. */
BOOLEAN AddMemberPort(PlacpAggr Aggr, USHORT Port);

/* Clears the first slot holding Port; FALSE when Port is not listed.
 * Caller holds the aggregator's AggrLock. */
BOOLEAN RemoveMemberPort(PlacpAggr Aggr, USHORT Port);

/* Takes the reshuffle timer out of its slot; caller holds the AggrLock. */
ZAN_TIMER TakeReshuffleTimer(PlacpAggr Aggr);

/* Cancels a reshuffle timer taken with TakeReshuffleTimer, and any
 * successor a rebalancing run already under way armed meanwhile, until the
 * slot stays empty.  No lock held. */
VOID CancelReshuffleTimer(PlacpAggr Aggr, ZAN_TIMER Taken);

/*
 * Before LACP stops on a port: the link handler posts events only for a
 * port with LacpEnabled, and what was posted before is dropped (or, being
 * delivered, finished), so no dispatch re-arms a timer after StopLACPTimers
 * or reaches a record that is freed.  Passive level, no lock held.
 */
VOID EndLacpEvents(PlacpPort Port);

/*
 * Aggregations and their users.  An aggregator record belongs to the ports
 * whose records name it (pAggr) and is freed with the last of them.  The
 * ports of an LACP aggregation (mode 3) share one record, named by its
 * AggregatorIdentifier: a record's line in the file or a control request
 * joins the aggregation of that name, whatever order the ports come in.
 */

/* The mode-3 aggregation called Name, or NULL.  GlobalLock held. */
PlacpAggr FindLacpAggregationLocked(USHORT Name);

/* How many port records other than Self name Aggr.  GlobalLock held. */
ULONG OtherAggregatorUsersLocked(PlacpAggr Aggr, PlacpPort Self);

/* Adapter answers to Master's station address and multicast addresses, as a
 * member of Master's aggregation (no lock held). */
VOID TakeAggregationAddress(PADAPTER Adapter, PADAPTER Master);

/* Adapter's CurrentAddress becomes Address (6 bytes), under its port's
 * PortLock when the port has a record.  No lock held. */
VOID SetCurrentAddress(PADAPTER Adapter, PUCHAR Address);

/*
 * Port leaves the LACP aggregation it shares with others: out of the member
 * slots and the standby list, its classes unassigned (and the marker holds
 * of its own), no longer Selected or attached, Distributing clear.  Stops
 * the aggregator's rebalancing when no member is left.  No lock held.
 */
VOID TakePortOutOfAggregator(PlacpPort Port, PlacpAggr Aggr);

#endif
