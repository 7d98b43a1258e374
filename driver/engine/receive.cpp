// SPDX-License-Identifier: Apache-2.0
/*
 * receive.cpp - the receive machine: turns received LACPDUs, link events and
 * current_while expiries into the port's view of its partner.
 */
#include "atomics.h"
#include "engine.h"
#include "lacpdu.h"
#include "portlock.h"
#include "actorstate.h"

// Maps each pair of receive state and event to a handler that updates the port's partner record,
// Selected, NTT and actor state bits, and stores the new RxState itself. Some handlers call the
// next one directly, so one event can pass through several states: Init runs into PortDisabled,
// which goes on to Expired or LacpDisabled when the port is enabled. EXPIRED and CURRENT each arm
// current_while, whose expiry is posted as an event and moves CURRENT to EXPIRED and EXPIRED to
// DEFAULTED. Only the path through RcvStateMachineCurrent reads the descriptor, which the direct
// calls pass as NULL.
LACP_RX_HANDLER const lacpRcvStaMc[RX_STATES][RX_EVENTS] = {
    /* INITIALIZE */
    {RcvStateMachineInit, InvalidEvent, InvalidEvent, InvalidEvent, RcvStateMachineInit,
     InvalidEvent, InvalidEvent, InvalidEvent},
    /* PORT_DISABLED */
    {RcvStateMachineInit, RcvStateMachinePortDisabled, InvalidEvent, RcvStateMachineExpired,
     RcvStateMachineLacpDisabled, RcvStateMachineInit, RcvStateMachinePortDisabled, InvalidEvent},
    /* EXPIRED */
    {RcvStateMachineInit, InvalidEvent, RcvStateMachinePortDisabled, InvalidEvent,
     RcvStateMachineLacpDisabled, InvalidEvent, RcvStateMachineCurrent, RcvStateMachineDefaulted},
    /* LACP_DISABLED */
    {RcvStateMachineInit, InvalidEvent, RcvStateMachinePortDisabled, InvalidEvent, InvalidEvent,
     InvalidEvent, InvalidEvent, InvalidEvent},
    /* DEFAULTED */
    {RcvStateMachineInit, InvalidEvent, RcvStateMachinePortDisabled, InvalidEvent, InvalidEvent,
     RcvStateMachineInit, RcvStateMachineCurrent, InvalidEvent},
    /* CURRENT */
    {RcvStateMachineInit, InvalidEvent, RcvStateMachinePortDisabled, InvalidEvent, InvalidEvent,
     InvalidEvent, RcvStateMachineCurrent, RcvStateMachineExpired},
};

/* current_while is kind 0: cancelling it never waits, so PortLock stays held. */
static VOID StopCurrentWhile(PlacpPort Port)
{
    ZAN_TIMER timer = Port->hCurrentWhileTimer;
    if (timer != NULL) {
        // The slot is emptied before the cancel because an expiry already waiting for PortLock
        // compares its own handle with this field, and finding NULL it backs off.
        TarnStoreRelaxed(&Port->hCurrentWhileTimer, (ZAN_TIMER)NULL);
        ZANUntimeout(timer, Port);
    }
}

VOID RcvStateMachineInit(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    (void)Descriptor;
    // Dropping the selection makes the port go through the selection logic again, as the partner
    // it was selected for is about to be replaced by the administrative default.
    TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
    LacpRecordDefault(Port);
    ActorStateClear(Port, STATE_EXPIRED);
    Port->PortMoved = 0;
    // Runs last because it may end in EXPIRED, which sets STATE_EXPIRED again; clearing the bit
    // after this call would undo that.
    RcvStateMachinePortDisabled(Port, NULL);
}

VOID RcvStateMachinePortDisabled(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    (void)Descriptor;
    // Only the synchronization bit is dropped; the rest of the partner record survives a link
    // loss, so a returning partner can be compared with it.
    Port->PartnerOperState &= (UCHAR)~STATE_SYNCHRONIZATION;
    // Stored before the tests so that a port that is down rests here. An enabled port only passes
    // through, and the handler called below overwrites the value.
    Port->RxState = RX_PORT_DISABLED;
    if (Port->PortEnabled == 0) {
        return;
    }
    if (TarnLoadRelaxed(&Port->LacpEnabled) == 1) {
        RcvStateMachineExpired(Port, NULL);
    } else {
        RcvStateMachineLacpDisabled(Port, NULL);
    }
}

VOID RcvStateMachineExpired(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    (void)Descriptor;
    ActorStateSet(Port, STATE_EXPIRED);
    Port->RxState = RX_EXPIRED;
    Port->PartnerOperState &= (UCHAR)~STATE_SYNCHRONIZATION;
    // A set timeout bit means the short timeout, as in RcvStateMachineCurrent.
    Port->PartnerOperState |= STATE_TIMEOUT;
    // Must precede the arming: storing a new handle over a live one would leave the old timer with
    // nothing to cancel it by.
    StopCurrentWhile(Port);
    TarnStoreRelaxed(&Port->hCurrentWhileTimer,
                     ZANTimeout(CurrentWhileTimer, Port, SHORT_TIMEOUT_TIME, TIMER_KIND_OTHER));
    // A failed arming is only reported. The port is already in EXPIRED, but no expiry will follow,
    // so it takes another event to move it on.
    if (Port->hCurrentWhileTimer == NULL) {
        DbgPrint("RcvStateMachineExpired : Not able to schedule CurrentWhileTimer");
    }
}

VOID RcvStateMachineLacpDisabled(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    (void)Descriptor;
    TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
    Port->RxState = RX_LACP_DISABLED;
    LacpRecordDefault(Port);
    // Has to follow LacpRecordDefault, which overwrites the whole partner state byte and could
    // bring the aggregation bit back.
    Port->PartnerOperState &= (UCHAR)~STATE_AGGREGATION;
    ActorStateClear(Port, STATE_EXPIRED);
}

VOID RcvStateMachineCurrent(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    Port->RxState = RX_CURRENT;
    StopCurrentWhile(Port);
    // The order of these three calls matters. LacpUpdateSelected compares the PDU with the
    // previous partner record, which LacpRecordPDU overwrites; run afterwards it would find no
    // change. LacpUpdateNTT judges the actor state the partner could have heard of, before
    // LacpRecordPDU may add STATE_ACTIVITY to it.
    LacpUpdateSelected(Port, Descriptor);
    LacpUpdateNTT(Port, Descriptor);
    LacpRecordPDU(Port, Descriptor);
    ActorStateClear(Port, STATE_EXPIRED);
    // The port's own timeout bit, not the partner's, decides how long it waits for the next PDU.
    ULONG time = (Port->ActorOperState & STATE_TIMEOUT) ? SHORT_TIMEOUT_TIME : LONG_TIMEOUT_TIME;
    TarnStoreRelaxed(&Port->hCurrentWhileTimer,
                     ZANTimeout(CurrentWhileTimer, Port, time, TIMER_KIND_OTHER));
    if (Port->hCurrentWhileTimer == NULL) {
        DbgPrint("RcvStateMachineCurrent : Not able to schedule CurrentWhileTimer");
    }
}

VOID RcvStateMachineDefaulted(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    Port->RxState = RX_DEFAULTED;
    // Compares the administrative values with the operational ones, so it must run before
    // LacpRecordDefault makes them equal.
    LacpUpdateDefaultSelected(Port, Descriptor);
    LacpRecordDefault(Port);
    ActorStateClear(Port, STATE_EXPIRED);
}

// Fills the table cells where an event has no meaning for the state; the port is left exactly as
// it was.
VOID InvalidEvent(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    (void)Port;
    (void)Descriptor;
    DbgPrint("InvalidEvent : unhandled event occured.");
}

VOID LacpRecordDefault(PlacpPort Port)
{
    Port->PartnerOperPortNumber = Port->PartnerAdminPortNumber;
    Port->PartnerOperPortPriority = Port->PartnerAdminPortPriority;
    // ZANCopy takes the source first and the destination second, the reverse of memcpy.
    ZANCopy(Port->PartnerAdminSystem, Port->PartnerOperSystem, 6);
    Port->PartnerOperSystemPriority = Port->PartnerAdminSystemPriority;
    Port->PartnerOperKey = Port->PartnerAdminKey;
    Port->PartnerOperState = Port->PartnerAdminState;
    // The selection logic reads this bit as a partner that has not spoken and does not hold such a
    // port back for a mismatch.
    ActorStateSet(Port, STATE_DEFAULTED);
}

VOID LacpRecordPDU(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    const UCHAR *frame = Descriptor->pFrame;
    UCHAR actorState = frame[LACPDU_ACTOR_STATE];
    UCHAR partnerState = frame[LACPDU_PARTNER_STATE];

    // The sender's actor fields describe our partner, so they go into the partner record; its
    // partner fields are what it believes about us and are checked below.
    Port->PartnerOperPortNumber = LacpduGet16(frame, LACPDU_ACTOR_PORT);
    Port->PartnerOperPortPriority = LacpduGet16(frame, LACPDU_ACTOR_PORT_PRIORITY);
    ZANCopy(frame + LACPDU_ACTOR_SYSTEM, Port->PartnerOperSystem, 6);
    Port->PartnerOperSystemPriority = LacpduGet16(frame, LACPDU_ACTOR_SYSTEM_PRIORITY);
    Port->PartnerOperKey = LacpduGet16(frame, LACPDU_ACTOR_KEY);
    ActorStateClear(Port, STATE_DEFAULTED);
    Port->PartnerOperState = actorState;

    // True when the sender's view of this port is up to date. ZANMemCmp is used here as nonzero
    // for equal, unlike memcmp.
    BOOLEAN echoesActor =
        LacpduGet16(frame, LACPDU_PARTNER_PORT) == Port->ActorPortNumber &&
        LacpduGet16(frame, LACPDU_PARTNER_PORT_PRIORITY) == Port->ActorPortPriority &&
        ZANMemCmp(frame + LACPDU_PARTNER_SYSTEM, Port->ActorSystem, 6) &&
        LacpduGet16(frame, LACPDU_PARTNER_SYSTEM_PRIORITY) == Port->ActorSystemPriority &&
        LacpduGet16(frame, LACPDU_PARTNER_KEY) == Port->ActorKey &&
        (partnerState & STATE_AGGREGATION) == (Port->ActorOperState & STATE_AGGREGATION);

    // The sender's synchronization bit counts only if it describes us correctly or declares itself
    // individual. With ActorKey 17 and an aggregatable sender that still names key 5 for us, the
    // bit is cleared even though the PDU carries it.
    if ((echoesActor && (actorState & STATE_SYNCHRONIZATION)) ||
        (!(actorState & STATE_AGGREGATION) && (actorState & STATE_SYNCHRONIZATION))) {
        Port->PartnerOperState |= STATE_SYNCHRONIZATION;
    } else {
        Port->PartnerOperState &= (UCHAR)~STATE_SYNCHRONIZATION;
    }

    /* A passive port turns active when it hears an active partner. */
    if ((actorState & STATE_ACTIVITY) ||
        ((Port->ActorOperState & STATE_ACTIVITY) && (partnerState & STATE_ACTIVITY))) {
        // The bit is only added here; a later PDU from a passive partner does not take it away.
        ActorStateSet(Port, STATE_ACTIVITY);
    }
}

VOID LacpUpdateSelected(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    if (Port->Selected != SELECTED) {
        return;
    }
    const UCHAR *frame = Descriptor->pFrame;
    // Of the state byte only the aggregation bit counts, so a partner that merely changes its
    // synchronization or timeout keeps the port selected. If the recorded key is 10 and the PDU
    // says 11, the port is unselected once; LacpRecordPDU then stores 11 and the next identical
    // PDU matches.
    if (LacpduGet16(frame, LACPDU_ACTOR_PORT) != Port->PartnerOperPortNumber ||
        LacpduGet16(frame, LACPDU_ACTOR_PORT_PRIORITY) != Port->PartnerOperPortPriority ||
        !ZANMemCmp(frame + LACPDU_ACTOR_SYSTEM, Port->PartnerOperSystem, 6) ||
        LacpduGet16(frame, LACPDU_ACTOR_SYSTEM_PRIORITY) != Port->PartnerOperSystemPriority ||
        LacpduGet16(frame, LACPDU_ACTOR_KEY) != Port->PartnerOperKey ||
        (frame[LACPDU_ACTOR_STATE] & STATE_AGGREGATION) != (Port->PartnerOperState & STATE_AGGREGATION)) {
        TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
    }
}

VOID LacpUpdateDefaultSelected(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    (void)Descriptor;
    if (Port->Selected != SELECTED) {
        return;
    }
    // A partner that already equals the administrative default leaves the selection alone when the
    // port falls back to it.
    if (Port->PartnerAdminPortNumber != Port->PartnerOperPortNumber ||
        Port->PartnerAdminPortPriority != Port->PartnerOperPortPriority ||
        !ZANMemCmp(Port->PartnerAdminSystem, Port->PartnerOperSystem, 6) ||
        Port->PartnerAdminSystemPriority != Port->PartnerOperSystemPriority ||
        Port->PartnerAdminKey != Port->PartnerOperKey ||
        (Port->PartnerAdminState & STATE_AGGREGATION) != (Port->PartnerOperState & STATE_AGGREGATION)) {
        TarnStoreRelaxed(&Port->Selected, (ULONG)UNSELECTED);
    }
}

VOID LacpUpdateNTT(PlacpPort Port, PRX_DESCRIPTOR Descriptor)
{
    const UCHAR *frame = Descriptor->pFrame;
    // Differences in bits outside this mask do not request a transmission.
    const UCHAR mask = STATE_ACTIVITY | STATE_TIMEOUT | STATE_AGGREGATION | STATE_SYNCHRONIZATION;
    if (LacpduGet16(frame, LACPDU_PARTNER_PORT) != Port->ActorPortNumber ||
        LacpduGet16(frame, LACPDU_PARTNER_PORT_PRIORITY) != Port->ActorPortPriority ||
        !ZANMemCmp(frame + LACPDU_PARTNER_SYSTEM, Port->ActorSystem, 6) ||
        LacpduGet16(frame, LACPDU_PARTNER_SYSTEM_PRIORITY) != Port->ActorSystemPriority ||
        LacpduGet16(frame, LACPDU_PARTNER_KEY) != Port->ActorKey ||
        (frame[LACPDU_PARTNER_STATE] & mask) != (Port->ActorOperState & mask)) {
        // Only ever set here; LacpTransmitMachine clears it once the request is sent, deferred or
        // void because the port is down.
        Port->NTT = 1;
    }
}

VOID CurrentWhileTimer(PVOID Object, ZAN_TIMER Expired)
{
    PlacpPort port = (PlacpPort)Object;
    PortLockAcquire(port);
    if (port->hCurrentWhileTimer != Expired) {
        ZANTimerDisowned(Expired);
        /* Stopped and replaced while this expiry waited: not ours any more. */
        PortLockRelease(port);
        return;
    }
    UCHAR state = port->RxState;
    // This timer has fired, so its handle is dropped to keep StopCurrentWhile from cancelling it
    // later.
    TarnStoreRelaxed(&port->hCurrentWhileTimer, (ZAN_TIMER)NULL);
    // PORT_DISABLED and LACP_DISABLED are entered without stopping the timer, so an expiry can
    // arrive there; it ends here without an event.
    if ((state == RX_EXPIRED || state == RX_CURRENT) && TarnLoadRelaxed(&port->LacpEnabled) == 1) {
        /* Dispatched from the event context, not from this DPC: a dispatch
         * may busy-wait for a timer handler (the rebalancing), which could
         * be queued behind this DPC on the same processor.  Posted under
         * PortLock: a port leaving LACP clears LacpEnabled under it and
         * then flushes its events, so the event is either flushed or never
         * posted, and cannot reach a record freed meanwhile. */
        ZANPostEvent(port, EVENT_CURRENT_WHILE_EXPIRED, CURRENT_WHILE_EXPIRY);
    }
    PortLockRelease(port);
}
