/* SPDX-License-Identifier: Apache-2.0 */
/*
 * activity.cpp - the per-port counters and change ticks of the diagnostics
 * request.
 */
#include "portactivity.h"

// Keeps per-port diagnostics: event counters, the tick of each state machine's last change, the
// tick the partner was last heard and the link state. A reset starts the entry afresh when the
// port registers; the note, heard and link calls update it from then on. Fields are written one by
// one with relaxed atomics and no lock taken here, so a reader may see old and new values side by
// side.
PORT_ACTIVITY PortActivity[MAX_PORTS];

/* The machines' states in ACTIVITY_ order. */
static VOID StatesOf(PlacpPort Port, UCHAR *States)
{
    States[ACTIVITY_RX] = Port->RxState;
    States[ACTIVITY_MUX] = Port->MuxState;
    States[ACTIVITY_PERIODIC] = Port->PeriodicState;
    States[ACTIVITY_SELECTED] = (UCHAR)TarnLoadRelaxed(&Port->Selected);
    States[ACTIVITY_ACTOR_CHURN] = Port->ActorChurnState;
    States[ACTIVITY_PARTNER_CHURN] = Port->PartnerChurnState;
}

// LinkUp seeds the remembered link state, so a first report that only repeats it is not counted as
// a change.
VOID PortActivityReset(ULONG PortNumber, BOOLEAN LinkUp)
{
    PPORT_ACTIVITY Activity = ActivityOf(PortNumber);
    if (Activity == NULL) return;
    ULONG Now = ActivityNow();
    ULONG *Counter = (ULONG *)&Activity->Counters;
    // Cleared as a plain ULONG array, so PORT_COUNTERS must hold nothing but ULONG fields.
    for (ULONG i = 0; i < sizeof(PORT_COUNTERS) / sizeof(ULONG); i++) TarnStoreRelaxed(&Counter[i], (ULONG)0);
    TarnStoreRelaxed(&Activity->SinceTick, Now);
    TarnStoreRelaxed(&Activity->LastHeardTick, Now);
    TarnStoreRelaxed(&Activity->WaitWhileStartTick, Now);
    for (ULONG m = 0; m < ACTIVITY_MACHINES; m++) {
        TarnStoreRelaxed(&Activity->ChangeTick[m], Now);
        /* A fresh port record starts with every machine at 0. */
        TarnStoreRelaxed(&Activity->Seen[m], (UCHAR)0);
    }
    TarnStoreRelaxed(&Activity->LinkUp, (UCHAR)(LinkUp ? 1 : 0));
}

VOID PortActivityNote(PlacpPort Port)
{
    PPORT_ACTIVITY Activity = ActivityOf(Port->ActorPortNumber);
    if (Activity == NULL) return;
    UCHAR States[ACTIVITY_MACHINES];
    StatesOf(Port, States);
    ULONG Now = 0;
    BOOLEAN Changed = FALSE;
    for (ULONG m = 0; m < ACTIVITY_MACHINES; m++) {
        UCHAR Before = TarnLoadRelaxed(&Activity->Seen[m]);
        if (Before == States[m]) continue;
        // The clock is read at the first difference only; machines found changed in one call share
        // that tick.
        if (!Changed) Now = ActivityNow();
        Changed = TRUE;
        TarnStoreRelaxed(&Activity->Seen[m], States[m]);
        TarnStoreRelaxed(&Activity->ChangeTick[m], Now);
        /* Into EXPIRED from anywhere but CURRENT: the port starts to listen
         * for its partner, and its silence is counted from here. */
        if (m == ACTIVITY_RX && States[m] == RX_EXPIRED && Before != RX_CURRENT) {
            TarnStoreRelaxed(&Activity->LastHeardTick, Now);
        }
    }
}

VOID PortActivityHeard(ULONG PortNumber)
{
    PPORT_ACTIVITY Activity = ActivityOf(PortNumber);
    if (Activity == NULL) return;
    TarnAddRelaxed(&Activity->Counters.LacpdusReceived, (ULONG)1);
    TarnStoreRelaxed(&Activity->LastHeardTick, ActivityNow());
}

VOID PortActivityLink(ULONG PortNumber, BOOLEAN LinkUp)
{
    PPORT_ACTIVITY Activity = ActivityOf(PortNumber);
    if (Activity == NULL) return;
    UCHAR Up = (UCHAR)(LinkUp ? 1 : 0);
    // Swapping and comparing in one step counts a change once even if two reports race. After a
    // reset with the link down, the reports up, up, down add 2.
    if (TarnExchange(&Activity->LinkUp, Up) != Up) {
        TarnAddRelaxed(&Activity->Counters.LinkChanges, (ULONG)1);
    }
}
