// SPDX-License-Identifier: Apache-2.0
/*
 * periodic.cpp - periodic transmission: keeps LACPDUs flowing while nothing
 * else asks for them, every second while the partner asks for the short
 * timeout, every 30 seconds otherwise, and not at all while LACP is off, the
 * link is down or both ends are passive.
 */
#include "atomics.h"
#include "engine.h"
#include "portlock.h"

static ULONG PeriodFor(UCHAR State)
{
    return State == PERIODIC_FAST ? FAST_PERIODIC_TIME : SLOW_PERIODIC_TIME;
}

static VOID ArmPeriodic(PlacpPort Port)
{
    TarnStoreRelaxed(&Port->hPeriodicTimer,
                     ZANTimeout(LacpPeriodicTimer, Port, PeriodFor(Port->PeriodicState), TIMER_KIND_OTHER));
}

VOID LacpPeriodicTransmissionMachine(PlacpPort Port)
{
    BOOLEAN bothPassive = !(Port->ActorOperState & STATE_ACTIVITY) &&
                          !(Port->PartnerOperState & STATE_ACTIVITY);
    if (TarnLoadRelaxed(&Port->LacpEnabled) == 0 || Port->PortEnabled == 0 || bothPassive) {
        Port->PeriodicState = PERIODIC_NONE;
        LacpStopPortTimer(Port, &Port->hPeriodicTimer);
        return;
    }
    UCHAR wanted = (Port->PartnerOperState & STATE_TIMEOUT) ? PERIODIC_FAST : PERIODIC_SLOW;
    if (Port->PeriodicState == wanted && Port->hPeriodicTimer != NULL) {
        return;
    }
    if (Port->PeriodicState == PERIODIC_SLOW && wanted == PERIODIC_FAST) {
        /* The partner now wants the short timeout: tell it at once. */
        Port->NTT = 1;
    }
    Port->PeriodicState = wanted;
    LacpStopPortTimer(Port, &Port->hPeriodicTimer);
    ArmPeriodic(Port);
}

VOID LacpPeriodicTimer(PVOID Object, ZAN_TIMER Expired)
{
    PlacpPort port = (PlacpPort)Object;
    PortLockAcquire(port);
    if (port->hPeriodicTimer != Expired) {
        ZANTimerDisowned(Expired);
        PortLockRelease(port);
        return;
    }
    TarnStoreRelaxed(&port->hPeriodicTimer, (ZAN_TIMER)NULL);
    if (TarnLoadRelaxed(&port->LacpEnabled) == 0) {
        /* The port is leaving LACP: its slow protocols are being stopped. */
        port->PeriodicState = PERIODIC_NONE;
    } else if (port->PeriodicState != PERIODIC_NONE) {
        /* Sent from here rather than through a dispatch, which would stop
         * before the transmit machine for a port that is not selected. */
        port->NTT = 1;
        LacpTransmitMachine(port);
        ArmPeriodic(port);
    }
    PortLockRelease(port);
}
