// SPDX-License-Identifier: Apache-2.0
// send_packets.cpp - SendPackets: the data path's frames onto the wire.
#include <algorithm>

#include "callbacks.h"
#include "sim_adapter.h"
#include "sim_packet_array.h"

namespace adaptersim::callbacks {

// Returns how many packets were taken, counted from first. Frames are copied under the lock but
// carried after it is released.
USHORT SendPackets(PADAPTER adapter, PPACKET_ARRAY packets, UCHAR flag, USHORT first)
{
    SimAdapter &sim = SimAdapter::Of(adapter);
    const uint16_t count = PacketCount(packets);

    std::vector<WireFrame> carried;
    uint16_t accepted;
    {
        std::lock_guard<std::mutex> guard(sim.network->Lock());
        accepted = count;
        if (sim.accept_limit >= 0) {
            // A negative limit means no limit; otherwise 8 packets under a limit of 5 give 5.
            accepted = static_cast<uint16_t>(std::min<int>(count, sim.accept_limit));
        }

        CallRecord call;
        call.kind = CallKind::SendPackets;
        call.port = sim.PortNumber();
        call.adapter = &sim;
        call.count = count;
        call.first = first;
        call.flag = flag;
        call.result = accepted;
        // Logs the last destination address byte of each packet offered, refused ones included.
        // With first 2, count 4 and 3 accepted, this covers indexes 2 to 5 and the copy below 2 to
        // 4.
        for (size_t i = first; i < size_t{first} + count; ++i) {
            PUCHAR frame = PacketArrayFrame(packets, static_cast<ULONG>(i));
            call.classes.push_back(frame != nullptr ? frame[5] : 0);
        }
        uint64_t order = sim.network->RecordLocked(std::move(call));

        for (size_t i = first; i < size_t{first} + accepted; ++i) {
            PUCHAR frame = PacketArrayFrame(packets, static_cast<ULONG>(i));
            WireFrame out;
            out.order = order;
            out.via = CallKind::SendPackets;
            // A null entry still yields an empty wire frame, so the number carried matches the
            // number accepted. All share the call's one order value.
            if (frame != nullptr) out.bytes.assign(frame, frame + PacketFrameLength(packets, i));
            carried.push_back(std::move(out));
        }
    }

    // Other processors read the counter for the least-loaded choice.
    __atomic_fetch_add(&adapter->TxLoadCounter, ULONG{accepted}, __ATOMIC_RELAXED);
    for (auto &frame : carried) sim.wire.Carry(std::move(frame));
    return accepted;
}

}  // namespace adaptersim::callbacks
