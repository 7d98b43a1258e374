// SPDX-License-Identifier: Apache-2.0
/*
 * engine.h - routines shared among the LACP machines.  All of them run with
 * the port's PortLock held unless their comment says otherwise; the
 * declarations say so with the DDK's lock annotations, which clang checks
 * (-Wthread-safety) and other compilers ignore.  Calls through the receive
 * machine's table are not checked: a function pointer drops them.
 */
#ifndef TARN_ENGINE_H
#define TARN_ENGINE_H

#include "atomics.h"
#include "zan.h"
#include "tarn_internal.h"

/* Receive machine */
typedef VOID (*LACP_RX_HANDLER)(PlacpPort Port, PRX_DESCRIPTOR Descriptor);
#define RX_STATES 6
#define RX_EVENTS 8
extern LACP_RX_HANDLER const lacpRcvStaMc[RX_STATES][RX_EVENTS];

VOID RcvStateMachineInit(PlacpPort Port, PRX_DESCRIPTOR Descriptor) _Requires_lock_held_(*Port->PortLock);
VOID RcvStateMachinePortDisabled(PlacpPort Port, PRX_DESCRIPTOR Descriptor) _Requires_lock_held_(*Port->PortLock);
VOID RcvStateMachineExpired(PlacpPort Port, PRX_DESCRIPTOR Descriptor) _Requires_lock_held_(*Port->PortLock);
VOID RcvStateMachineLacpDisabled(PlacpPort Port, PRX_DESCRIPTOR Descriptor) _Requires_lock_held_(*Port->PortLock);
VOID RcvStateMachineCurrent(PlacpPort Port, PRX_DESCRIPTOR Descriptor) _Requires_lock_held_(*Port->PortLock);
VOID RcvStateMachineDefaulted(PlacpPort Port, PRX_DESCRIPTOR Descriptor) _Requires_lock_held_(*Port->PortLock);
VOID InvalidEvent(PlacpPort Port, PRX_DESCRIPTOR Descriptor) _Requires_lock_held_(*Port->PortLock);
VOID LacpRecordPDU(PlacpPort Port, PRX_DESCRIPTOR Descriptor) _Requires_lock_held_(*Port->PortLock);
VOID LacpRecordDefault(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID LacpUpdateSelected(PlacpPort Port, PRX_DESCRIPTOR Descriptor) _Requires_lock_held_(*Port->PortLock);
VOID LacpUpdateDefaultSelected(PlacpPort Port, PRX_DESCRIPTOR Descriptor) _Requires_lock_held_(*Port->PortLock);
VOID LacpUpdateNTT(PlacpPort Port, PRX_DESCRIPTOR Descriptor) _Requires_lock_held_(*Port->PortLock);
/* Timer callback; takes PortLock itself. */
VOID CurrentWhileTimer(PVOID Port, ZAN_TIMER Expired);

/* Mux machine */
/* Lets go of PortLock for a moment when it stops the rebalancing. */
VOID MuxDetached(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID MuxWaiting(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID MuxAttached(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID MuxCollecting(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID MuxDistributing(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID LacpWaitWhileTimer(PVOID Port, ZAN_TIMER Expired);

/* Selection and standby */
VOID LacpSortPorts(PlacpPort *Ports, ULONG Count);
/* A selected port whose link no longer matches its aggregation's record
 * becomes UNSELECTED (or, alone or as the master, renames the record). */
VOID LacpCheckSelected(PlacpPort Port);
/* A port left Aggr: the ports waiting for it compare themselves again. */
VOID LacpSelectionLeft(PlacpPort Port, PlacpAggr Aggr);

/* Churn detection */
VOID LacpActorChurnDetectionMachine(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID ActorChurnMonitorState(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID NoActorChurnState(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID ActorChurnTimer(PVOID Port, ZAN_TIMER Expired);
VOID LacpPartnerChurnDetectionMachine(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID PartnerChurnMonitorState(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID NoPartnerChurnState(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID PartnerChurnTimer(PVOID Port, ZAN_TIMER Expired);

/* Transmission */
VOID LacpPeriodicTransmissionMachine(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID LacpPeriodicTimer(PVOID Port, ZAN_TIMER Expired);
VOID TransmitTimer(PVOID Port, ZAN_TIMER Expired);
/* The last LACPDU of a port whose machines stop (LacpSendLeave): sent at
 * once where the rate window allows, else held by port number and sent when
 * the window opens; FALSE where it could be neither (no buffer or no timer
 * to hold it). */
BOOLEAN LacpduSendLast(PlacpPort Port);

/* PeriodicState */
#define PERIODIC_NONE 0
#define PERIODIC_FAST 1
#define PERIODIC_SLOW 2

/*
 * Stops one of the port's own kind 0 timers (periodic, churn) from inside
 * a dispatch, PortLock held throughout: cancelling a kind 0 timer never
 * waits for its handler, which finds its slot emptied and leaves.
 */
VOID LacpStopPortTimer(PlacpPort Port, ZAN_TIMER *Slot) _Requires_lock_held_(*Port->PortLock);

/* Argument of the event 7 that CurrentWhileTimer posts. */
#define CURRENT_WHILE_EXPIRY ((PVOID)1)

/* Event sink for ZANPostEvent: delivers to LacpStateMachine. */
VOID LacpDeliverEvent(PlacpPort Port, CHAR Event, PVOID Argument) _Requires_lock_not_held_(*Port->PortLock);

#endif
