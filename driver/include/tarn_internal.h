// SPDX-License-Identifier: Apache-2.0
/*
 * tarn_internal.h - routines one part of the driver calls in another.
 */
#ifndef TARN_INTERNAL_H
#define TARN_INTERNAL_H

#include "lacp.h"
#include "portconfig.h"

/* Driver frame (frame/) */
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID NTAPI zanUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS NTAPI zanDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* Admits one configuration change at a time: a control request, or an
 * adapter's registration or unregistration.  Passive level, no lock held;
 * hand what Enter returned to Leave. */
PVOID zanEnterConfiguration(VOID);
VOID zanLeaveConfiguration(PVOID Entered);
/* IOCTL_READ_PORT_DIAGNOSTICS (frame/diagnostics.cpp). */
NTSTATUS ReadPortDiagnostics(PIRP Irp, PIO_STACK_LOCATION Stack);

/* Configuration file and record (config/) */
VOID LacpShowConfig(PPORT_CONFIG Buffer);
/* The adapter registered at AdapterArray[Index] (NULL if none) and its port
 * number, read under GlobalLock once it exists. */
USHORT RegisteredAdapterAt(ULONG Index, PADAPTER *Adapter);
NTSTATUS ZwOpenAndReadFile(PUNICODE_STRING FileName, PUCHAR *Buffer);
/* Finds the first line for Port in a NUL-terminated file image and decodes
 * it into Record (zeroed by the caller); TRUE when a line was found. */
BOOLEAN LacpFindPortLine(const UCHAR *File, USHORT Port, PPORT_CONFIG Record);

/* Configuration engine (config/) */
USHORT LacpConfig(PPORT_CONFIG Record);
VOID UpdatePortParams(PlacpPort Port, PPORT_CONFIG Record);
VOID UpdateAggrParams(PlacpAggr Aggr, PlacpPort Port);
VOID StopLACPTimers(PlacpPort Port);
/* Stops any timer still armed in a port record's own slots (not its
 * marker, which is kept by port number); for a record about to be freed,
 * at passive level with no lock held. */
VOID StopLeftoverPortTimers(PlacpPort Port);
NTSTATUS ZANLacpStart(USHORT PortNumber);
VOID AddPortToDeferList(PlacpPort Port, USHORT Mode);
extern PPORT_CONFIG DeferPortInfoList[MAX_PORTS];

/* Data path (aggr/) */
SHORT GetLeastLoadedPort(PlacpAggr Aggr);
VOID AggrReshuffle(PVOID Aggr, ZAN_TIMER Expired);
USHORT GetMACtoShift(PlacpAggr Aggr, USHORT Port, ULONG Target);
/* Frames sent in class MacClass over all processors (wrapping). */
ULONG AggrClassLoad(PlacpAggr Aggr, ULONG MacClass);
USHORT SendMarker(USHORT Port, USHORT MacClass);
VOID CollectorMaxDelayTimer(PVOID MarkerRecord, ZAN_TIMER Expired);
/* Stops the port's outstanding marker, if any, and frees its record;
 * StopLACPTimers' way of stopping hMarkerTimer.  Takes PortLock itself. */
VOID MarkerCancel(PlacpPort Port);
VOID MarkerPDUHandler(PlacpPort Port, PRX_DESCRIPTOR Descriptor);
VOID SendMarkerResponse(PlacpPort Port, PRX_DESCRIPTOR Descriptor);
VOID MarkerResponseHandler(PlacpPort Port, PRX_DESCRIPTOR Descriptor);
VOID LacpProcessPackets(VOID);

/* LACP engine (engine/) */
ULONG LacpInit(ULONG PortNumber);
/* Takes PortLock itself. */
VOID LacpStateMachine(PlacpPort pPort, CHAR Event, PRX_DESCRIPTOR Descriptor)
    _Requires_lock_not_held_(*pPort->PortLock);
VOID LacpMuxMachineState(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID LacpTransmitMachine(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
VOID SelectionLogic(PlacpPort Port) _Requires_lock_held_(*Port->PortLock);
/* Takes Port off Aggr's standby list; caller holds Aggr's AggrLock. */
VOID ForgetStandby(PlacpAggr Aggr, PlacpPort Port) _Requires_lock_held_(*Aggr->AggrLock);
/* Under Aggr's AggrLock, after a member left: every standby port selects
 * again. */
VOID OfferSlotToStandby(PlacpAggr Aggr) _Requires_lock_held_(*Aggr->AggrLock);
/* After Port left Aggr: the ports that wait for Aggr select again.  No
 * lock held. */
VOID LacpSelectionLeft(PlacpPort Port, PlacpAggr Aggr);
/* A port leaving LACP or its aggregation tells its partner first: where its
 * link is up, one LACPDU with Synchronization, Collecting and Distributing
 * clear.  For a port whose machines have stopped (or are about to start
 * again); takes PortLock itself. */
VOID LacpSendLeave(PlacpPort Port) _Requires_lock_not_held_(*Port->PortLock);
/*
 * Drops the leave a port number holds for the rate window, if any: its
 * machines start again (they speak for it), its link went down, its adapter
 * unregisters (said: "... leaves without its last LACPDU (rate limit)") or
 * the driver unloads.  No lock held; LINK_DOWN may be called at dispatch
 * level and does not wait for a handler that is sending, the others do, and
 * UNREGISTER also for such a handler a link check let go of.
 */
#define LEAVE_CANCEL_RESTART 0
#define LEAVE_CANCEL_LINK_DOWN 1
#define LEAVE_CANCEL_UNREGISTER 2
#define LEAVE_CANCEL_UNLOAD 3
VOID LacpLeaveCancel(USHORT Pn, ULONG Reason);

#endif
