/* SPDX-License-Identifier: Apache-2.0 */
/*
 * portactivity.h - what the driver keeps per port number for the
 * diagnostics request: the counters and the ticks of each machine's last
 * change.
 *
 * A fixed table, reset when a port registers, so a port's counters outlive
 * the reconfigurations that free and create its records.  Every word is
 * written with a single relaxed access: the writers are the receive path,
 * the slow-protocol consumer, the link check and the machines, each in its
 * own context; nothing on the send path touches the table.
 */
#ifndef TARN_PORTACTIVITY_H
#define TARN_PORTACTIVITY_H

#include "atomics.h"
#include "lacp.h"
#include "portdiag.h"
#include "zan.h"

/* Machines whose state changes are stamped. */
#define ACTIVITY_RX 0
#define ACTIVITY_MUX 1
#define ACTIVITY_PERIODIC 2
#define ACTIVITY_SELECTED 3
#define ACTIVITY_ACTOR_CHURN 4
#define ACTIVITY_PARTNER_CHURN 5
#define ACTIVITY_MACHINES 6

typedef struct _PORT_ACTIVITY {
    PORT_COUNTERS Counters;
    ULONG SinceTick;
    ULONG LastHeardTick;
    ULONG WaitWhileStartTick;
    ULONG ChangeTick[ACTIVITY_MACHINES];
    UCHAR Seen[ACTIVITY_MACHINES];  /* the states last stamped */
    UCHAR LinkUp;                   /* the link state last counted */
} PORT_ACTIVITY, *PPORT_ACTIVITY;

extern PORT_ACTIVITY PortActivity[MAX_PORTS];

FORCEINLINE ULONG ActivityNow(VOID)
{
    return (ULONG)ZANGetPresentTimeInTicks();
}

FORCEINLINE PPORT_ACTIVITY ActivityOf(ULONG PortNumber)
{
    return (PortNumber != 0 && PortNumber < MAX_PORTS) ? &PortActivity[PortNumber] : NULL;
}

/* Counts one event of a port; Field is a member of PORT_COUNTERS. */
#define ActivityCount(PortNumber, Field)                                                   \
    do {                                                                                   \
        PPORT_ACTIVITY Activity_ = ActivityOf(PortNumber);                                 \
        if (Activity_ != NULL) TarnAddRelaxed(&Activity_->Counters.Field, (ULONG)1);       \
    } while (0)

/* A new port: counters zero, every machine in its first state as of now. */
VOID PortActivityReset(ULONG PortNumber, BOOLEAN LinkUp);
/* Stamps the machines of Port whose state differs from the one last
 * stamped; called under the port's PortLock, as it is released. */
VOID PortActivityNote(PlacpPort Port);
/* An LACPDU arrived, or the receive machine begins to wait for one. */
VOID PortActivityHeard(ULONG PortNumber);
/* The adapter reported its link; counts a change. */
VOID PortActivityLink(ULONG PortNumber, BOOLEAN LinkUp);

#endif
