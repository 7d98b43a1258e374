// SPDX-License-Identifier: Apache-2.0
/*
 * leave.cpp - the last LACPDU of a port that leaves LACP or its
 * aggregation: Synchronization, Collecting and Distributing clear, so the
 * partner takes the link out of its aggregation at once instead of sending
 * to it until its own current_while runs out (up to 90 s).
 */
#include "engine.h"
#include "portlock.h"
#include "actorstate.h"

VOID LacpSendLeave(PlacpPort Port)
{
    PortLockAcquire(Port);
    PADAPTER adapter = AdapterArray[Port->ActorPortNumber];
    BOOLEAN linkUp = adapter != NULL && (TarnLoadRelaxed(&adapter->LinkFlags) & LINK_FLAG_LINK_UP) != 0;
    ActorStateClear(Port, STATE_SYNCHRONIZATION | STATE_COLLECTING | STATE_DISTRIBUTING);
    /* Within the standard's rate: a port that sent three LACPDUs in the
     * last second (a burst of its machines just before) has it held until
     * the window opens; only where it cannot even be held does the partner
     * wait for its own current_while. */
    if (Port->PortEnabled && linkUp && !LacpduSendLast(Port)) {
        DbgPrint("LacpSendLeave : port 0x%x leaves without its last LACPDU (rate limit)\n",
                 Port->ActorPortNumber);
    }
    Port->NTT = 0;
    PortLockRelease(Port);
}
