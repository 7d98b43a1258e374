// SPDX-License-Identifier: Apache-2.0
/*
 * leave.cpp - the last LACPDU of a port that leaves LACP or its
 * aggregation: Synchronization, Collecting and Distributing clear, so the
 * partner takes the link out of its aggregation at once instead of sending
 * to it until its own current_while runs out (up to 90 s).
 */
#include "engine.h"
#include "lacpdu.h"
#include "portlock.h"
#include "slowframe.h"
#include "actorstate.h"

VOID LacpSendLeave(PlacpPort Port)
{
    PortLockAcquire(Port);
    PADAPTER adapter = AdapterArray[Port->ActorPortNumber];
    BOOLEAN linkUp = adapter != NULL && (TarnLoadRelaxed(&adapter->LinkFlags) & LINK_FLAG_LINK_UP) != 0;
    ActorStateClear(Port, STATE_SYNCHRONIZATION | STATE_COLLECTING | STATE_DISTRIBUTING);
    if (Port->PortEnabled && linkUp) {
        /* Sent whatever the rate window holds: it is the port's last word
         * before its machines stop, and the window is counted as usual. */
        ZAN_CONTIGUOUS_MEMORY memory;
        if (SlowFrameAllocate(&memory)) {
            LacpduBuild(Port, (PUCHAR)memory.VirtualAddress);
            if (SlowFrameSend(adapter, &memory) != 1) {
                ULONG now = (ULONG)ZANGetPresentTimeInTicks();
                if (now < Port->TxWindowStart || now - Port->TxWindowStart >= 1) {
                    Port->TxWindowStart = now;
                    Port->TxCount = 1;
                } else {
                    Port->TxCount++;
                }
            }
        }
    }
    Port->NTT = 0;
    PortLockRelease(Port);
}
