// SPDX-License-Identifier: Apache-2.0
/*
 * churn.cpp - churn detection: reports a port whose actor (or partner) does
 * not reach synchronization within 60 seconds of starting to try.
 */
#include "engine.h"
#include "portlock.h"

// Watches each port for synchronization that fails to arrive in time, with one small state machine
// for the actor's bit and a parallel one for the partner's. The dispatcher runs both after the mux
// machine with PortLock held, while the timer callbacks take that lock themselves. Each side keeps
// its own state, timer slot and churn flag; the flag is raised in the timer callback and lowered
// on reset or on entry to the monitoring and no-churn states.
VOID LacpActorChurnDetectionMachine(PlacpPort Port)
{
    if (Port->Begin == 1 || Port->PortEnabled == 0) {
        LacpStopPortTimer(Port, &Port->hActorChurnTimer);
        Port->ActorChurnState = CHURN_RESET;
        Port->ActorChurn = 0;
        return;
    }
    BOOLEAN inSync = (Port->ActorOperState & STATE_SYNCHRONIZATION) != 0;
    switch (Port->ActorChurnState) {
    case CHURN_RESET:
        if (!inSync && Port->Selected != STANDBY) {
            ActorChurnMonitorState(Port);
        }
        break;
    case CHURN_MONITORING:
    case CHURN_SETTLED:
        if (inSync || Port->Selected == STANDBY) {
            NoActorChurnState(Port);
        }
        break;
    default:
        break;
    }
}

VOID ActorChurnMonitorState(PlacpPort Port)
{
    Port->ActorChurn = 0;
    LacpStopPortTimer(Port, &Port->hActorChurnTimer);
    // The handle is stored under PortLock, so a callback that fires at once waits for the lock and
    // then finds its own handle in the slot.
    TarnStoreRelaxed(&Port->hActorChurnTimer,
                     ZANTimeout(ActorChurnTimer, Port, CHURN_DETECTION_TIME, TIMER_KIND_OTHER));
    Port->ActorChurnState = CHURN_MONITORING;
    if (Port->ActorOperState & STATE_SYNCHRONIZATION) {
        NoActorChurnState(Port);
    }
}

VOID NoActorChurnState(PlacpPort Port)
{
    Port->ActorChurn = 0;
    Port->ActorChurnState = CHURN_SETTLED;
    // This and the monitor routine call each other, yet the chain ends: both test the same bit
    // under one lock, on opposite values.
    if (!(Port->ActorOperState & STATE_SYNCHRONIZATION)) {
        ActorChurnMonitorState(Port);
    }
}

VOID ActorChurnTimer(PVOID Object, ZAN_TIMER Expired)
{
    PlacpPort port = (PlacpPort)Object;
    PortLockAcquire(port);
    // Stopping empties the slot and re-arming stores a new handle, so a callback that waited for
    // the lock meanwhile sees a mismatch and must leave the state alone.
    if (port->hActorChurnTimer != Expired) {
        ZANTimerDisowned(Expired);
        PortLockRelease(port);
        return;
    }
    TarnStoreRelaxed(&port->hActorChurnTimer, (ZAN_TIMER)NULL);
    port->ActorChurn = 1;
    port->ActorChurnState = CHURN_SETTLED;
    // Settling does not stop the timer, so it can expire with the port in sync; the flag raised
    // above is then lowered before the lock is released.
    if ((port->ActorOperState & STATE_SYNCHRONIZATION) || port->Selected == STANDBY) {
        NoActorChurnState(port);
    } else {
        DbgPrint("ActorChurntimer : Inform the administrator, that ACTOR CHURN is TRUE");
    }
    PortLockRelease(port);
}

/*
 * The partner machine watches the partner's Synchronization the same way:
 * reset (3), monitoring with a 60 s timer, settled; churn when the timer runs
 * out before the partner is in sync.
 */
VOID LacpPartnerChurnDetectionMachine(PlacpPort Port)
{
    if (Port->Begin == 1 || Port->PortEnabled == 0) {
        LacpStopPortTimer(Port, &Port->hPartnerChurnTimer);
        Port->PartnerChurnState = PARTNER_CHURN_RESET;
        Port->PartnerChurn = 0;
        return;
    }
    BOOLEAN inSync = (Port->PartnerOperState & STATE_SYNCHRONIZATION) != 0;
    switch (Port->PartnerChurnState) {
    case CHURN_RESET: /* a record that never saw a reset */
    case PARTNER_CHURN_RESET:
        PartnerChurnMonitorState(Port);
        break;
    case CHURN_MONITORING:
        if (inSync) {
            NoPartnerChurnState(Port);
        }
        break;
    case CHURN_SETTLED:
        // Settled covers two situations, told apart by the flag: churn waits for sync to appear,
        // no churn waits for sync to be lost. Otherwise nothing changes.
        if (Port->PartnerChurn && inSync) {
            NoPartnerChurnState(Port);
        } else if (!Port->PartnerChurn && !inSync) {
            PartnerChurnMonitorState(Port);
        }
        break;
    default:
        break;
    }
}

VOID PartnerChurnMonitorState(PlacpPort Port)
{
    Port->PartnerChurn = 0;
    // A timer from an earlier round may still run. If the partner syncs at 10 s and drops out at
    // 40 s, the old timer due at 60 s is cancelled and the new one runs to 100 s.
    LacpStopPortTimer(Port, &Port->hPartnerChurnTimer);
    TarnStoreRelaxed(&Port->hPartnerChurnTimer,
                     ZANTimeout(PartnerChurnTimer, Port, CHURN_DETECTION_TIME, TIMER_KIND_OTHER));
    Port->PartnerChurnState = CHURN_MONITORING;
    if (Port->PartnerOperState & STATE_SYNCHRONIZATION) {
        NoPartnerChurnState(Port);
    }
}

VOID NoPartnerChurnState(PlacpPort Port)
{
    Port->PartnerChurn = 0;
    Port->PartnerChurnState = CHURN_SETTLED;
}

VOID PartnerChurnTimer(PVOID Object, ZAN_TIMER Expired)
{
    PlacpPort port = (PlacpPort)Object;
    PortLockAcquire(port);
    if (port->hPartnerChurnTimer != Expired) {
        ZANTimerDisowned(Expired);
        PortLockRelease(port);
        return;
    }
    TarnStoreRelaxed(&port->hPartnerChurnTimer, (ZAN_TIMER)NULL);
    // The timer outlives a move to settled, so expiry counts as churn only while still monitoring
    // and out of sync.
    if (port->PartnerChurnState == CHURN_MONITORING &&
        !(port->PartnerOperState & STATE_SYNCHRONIZATION)) {
        port->PartnerChurn = 1;
        port->PartnerChurnState = CHURN_SETTLED;
    }
    PortLockRelease(port);
}
