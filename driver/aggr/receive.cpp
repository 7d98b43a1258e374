// SPDX-License-Identifier: Apache-2.0
/*
 * receive.cpp - the slow-protocol receive queue: AggrRxPackets queues each
 * received slow-protocol frame in its port's ring; LacpProcessPackets, in a
 * context of its own, takes them out in order and hands each to the receive
 * machine or the marker handling.
 */
#include "atomics.h"
#include "zan.h"
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "slowframe.h"
#include "slowcheck.h"
#include "portactivity.h"

// Moves received slow-protocol frames from the adapter's receive path to the LACP and marker code
// through one ring per adapter. AggrRxPackets produces and writes only WriteIndex;
// LacpProcessPackets consumes and advances ReadIndex, so the two share a ring without a lock as
// long as each side has one caller at a time. A descriptor is on loan while its InUse is set, and
// a path here that is finished with the frame clears it.
UCHAR MorePackets;
ULONG SlowFramesRejected;

extern "C" VOID AggrRxPackets(PADAPTER Adapter, PRX_DESCRIPTOR Descriptor)
{
    PLACP_RX_RING ring = Adapter->pRxQueue;
    if (ring == NULL || Descriptor == NULL) {
        if (Descriptor != NULL) TarnStoreRelease(&Descriptor->InUse, (UCHAR)0);
        return;
    }
    // Each index names the last slot used, so equal indices mean an empty ring and one slot always
    // stays free. From 0 and 0 the first frame goes to slot 1; the ring is full at
    // LACP_RX_RING_SLOTS - 1 frames.
    USHORT next = (USHORT)((TarnLoadRelaxed(&ring->WriteIndex) + 1) % LACP_RX_RING_SLOTS);
    if (next == TarnLoadAcquire(&ring->ReadIndex)) {
        DbgPrint("!AggrRxPackets : LACP Queue is Full\n");
        ActivityCount(Adapter->PortNumber, SlowDroppedQueueFull);
        TarnStoreRelease(&Descriptor->InUse, (UCHAR)0);
        return;
    }
    /* The slot before the index, so the consumer never sees one without the other. */
    TarnStoreRelaxed(&ring->Slots[next], Descriptor);
    TarnStoreRelease(&ring->WriteIndex, next);
    if (ZANProcessPacketsRunning()) {
        TarnStoreRelease(&MorePackets, (UCHAR)1);
    } else {
        ZANSignalProcessPackets();
    }
}

static VOID Reject(PADAPTER Adapter, PRX_DESCRIPTOR Descriptor)
{
    DbgPrint("LacpProcessPackets : malformed slow-protocol frame dropped on port 0x%x\n",
             Adapter->PortNumber);
    TarnStoreRelaxed(&SlowFramesRejected, TarnLoadRelaxed(&SlowFramesRejected) + 1);
    ActivityCount(Adapter->PortNumber, SlowDroppedMalformed);
    TarnStoreRelease(&Descriptor->InUse, (UCHAR)0);
}

static VOID ProcessFrame(PADAPTER Adapter, PRX_DESCRIPTOR Descriptor)
{
    PlacpPort port = TarnLoadAcquire(&LACPPortp[Adapter->PortNumber]);
    if (port == NULL || TarnLoadRelaxed(&port->LacpEnabled) == 0) {
        /* Slow protocols are not run on unconfigured or static ports. */
        TarnStoreRelease(&Descriptor->InUse, (UCHAR)0);
        return;
    }
    switch (SlowFrameCheck(Descriptor)) {
    case SLOW_FRAME_LACPDU:
        PortActivityHeard(Adapter->PortNumber);
        // InUse is left set here: the descriptor goes on with the event, whereas the marker
        // handlers are done with the frame when they return.
        LacpStateMachine(port, EVENT_PDU_RECEIVED, Descriptor);
        return;
    case SLOW_FRAME_MARKER:
        ActivityCount(Adapter->PortNumber, MarkersReceived);
        MarkerPDUHandler(port, Descriptor);
        break;
    case SLOW_FRAME_MARKER_RESPONSE:
        ActivityCount(Adapter->PortNumber, MarkerResponsesReceived);
        MarkerResponseHandler(port, Descriptor);
        break;
    default:
        Reject(Adapter, Descriptor);
        return;
    }
    TarnStoreRelease(&Descriptor->InUse, (UCHAR)0);
}

VOID LacpProcessPackets(VOID)
{
    do {
        // Cleared before the scan, so that a frame queued meanwhile on a port already passed can
        // set it again and bring another round.
        TarnStoreRelease(&MorePackets, (UCHAR)0);
        for (ULONG n = 1; n < MAX_PORTS; n++) {
            PADAPTER adapter = TarnLoadAcquire(&AdapterArray[n]);
            if (adapter == NULL) continue;
            PLACP_RX_RING ring = adapter->pRxQueue;
            if (ring == NULL) continue;
            while (TarnLoadRelaxed(&ring->ReadIndex) != TarnLoadAcquire(&ring->WriteIndex)) {
                USHORT slot = (USHORT)((TarnLoadRelaxed(&ring->ReadIndex) + 1) % LACP_RX_RING_SLOTS);
                PRX_DESCRIPTOR descriptor = TarnLoadRelaxed(&ring->Slots[slot]);
                ProcessFrame(adapter, descriptor);
                // Advanced only after the frame is handled, so the producer cannot refill the slot
                // while it is being processed.
                TarnStoreRelease(&ring->ReadIndex, slot);
            }
        }
    } while (TarnLoadAcquire(&MorePackets) != 0);
}
