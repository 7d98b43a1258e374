// SPDX-License-Identifier: Apache-2.0
// send_frame.cpp - SendFrame and its transmit completions: every buffer
// tarn hands over, sent or refused, comes back through LacpTxCompleted.
#include <utility>

#include "callbacks.h"
#include "sim_adapter.h"
#include "tarn_exports.h"

namespace adaptersim {

namespace callbacks {

// Returns 0 for a frame put on the wire and 1 for a refused one. Either way the call is recorded
// and the buffer queued for completion.
UCHAR SendFrame(PADAPTER adapter, FRAME_BLOCK frame, ULONG reserved)
{
    SimAdapter &sim = SimAdapter::Of(adapter);
    UCHAR result = 0;
    WireFrame out;
    bool complete_now;
    {
        std::lock_guard<std::mutex> guard(sim.network->Lock());
        if (sim.refuse_next_frames > 0) {
            --sim.refuse_next_frames;
            result = 1;
        }
        CallRecord call;
        call.kind = CallKind::SendFrame;
        call.port = sim.PortNumber();
        call.adapter = &sim;
        call.frame_block = frame;
        call.reserved = reserved;
        call.result = result;
        out.order = sim.network->RecordLocked(std::move(call));
        out.via = CallKind::SendFrame;
        // Copied because the buffer goes back to tarn on completion, while the wire needs bytes of
        // its own. A null address leaves the wire frame empty.
        if (result == 0 && frame.VirtualAddress != nullptr) {
            out.bytes.assign(frame.VirtualAddress, frame.VirtualAddress + frame.Length);
        }
        sim.pending_frames.push_back(frame.VirtualAddress);
        complete_now = sim.complete_frames_at_once;
    }
    if (result == 0) {
        if (SimNetwork::SlowFrameTap tap = sim.network->Tap()) tap(sim.PortNumber(), false, out.bytes);
        sim.wire.Carry(std::move(out));
    }
    // Has to wait until the lock is released: CompletePendingFrames takes the same mutex, which is
    // not recursive.
    if (complete_now) sim.CompletePendingFrames();
    return result;
}

}  // namespace callbacks

size_t SimAdapter::CompletePendingFrames()
{
    std::vector<PUCHAR> buffers;
    {
        std::lock_guard<std::mutex> guard(network->Lock());
        // Swapping the list out means each queued buffer is completed once, and lets
        // LacpTxCompleted run without the lock, so it may send again.
        buffers.swap(pending_frames);
    }
    for (PUCHAR buffer : buffers) {
        TX_BLOCK block{};
        block.pBuffer = buffer;
        block.InUse = 1;
        LacpTxCompleted(&record, &block);
        std::lock_guard<std::mutex> guard(network->Lock());
        // InUse is read after the call, so the log keeps the value tarn left there, not the 1 set
        // above.
        completions.push_back(TxCompletion{buffer, block.InUse});
    }
    return buffers.size();
}

}  // namespace adaptersim
