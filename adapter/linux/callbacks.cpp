// SPDX-License-Identifier: Apache-2.0
// callbacks.cpp - the send callbacks of the record: SendFrame for tarn's
// LACPDUs and marker PDUs, SendPackets for the data path.  Both run in the
// driver's contexts, possibly under its spin locks: they send without
// waiting and never take a lock the kernel may hold for long.
#include <cerrno>
#include <cstring>

#include "backend.h"
#include "sim_packet_array.h"

namespace adapterlinux {

namespace {

UCHAR SendFrame(PADAPTER adapter, FRAME_BLOCK frame, ULONG reserved)
{
    (void)reserved;
    PortRuntime &port = PortRuntime::Of(adapter);
    UCHAR result = 1;
    if (frame.VirtualAddress != nullptr && frame.Length > 0 &&
        port.socket.Send(frame.VirtualAddress, frame.Length) == 0) {
        result = 0;
        port.counters.slow_sent.fetch_add(1, std::memory_order_relaxed);
    } else {
        port.counters.slow_refused.fetch_add(1, std::memory_order_relaxed);
    }
    // Sent or refused, the buffer goes back through LacpTxCompleted: from
    // the monitor thread, at passive level, as a transmit interrupt would.
    {
        std::lock_guard<std::mutex> guard(port.backend->pending_mutex);
        port.backend->pending.push_back(
            PendingFrame{&port, frame.VirtualAddress, frame.Length, result == 0});
    }
    port.backend->WakeMonitor();
    return result;
}

bool QueueFull(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENETDOWN ||
           error == EINTR;
}

USHORT SendPackets(PADAPTER adapter, PPACKET_ARRAY packets, UCHAR flag, USHORT first)
{
    (void)flag;
    PortRuntime &port = PortRuntime::Of(adapter);
    const uint16_t count = adaptersim::PacketCount(packets);
    constexpr size_t kChunk = PacketSocket::kMaxBatch;
    VnetHeader headers[kChunk];
    const uint8_t *frames[kChunk];
    size_t lengths[kChunk];
    uint16_t accepted = 0;
    uint64_t sent = 0, refused = 0, calls = 0;
    size_t next = first;
    const size_t end = size_t{first} + count;
    bool queue_full = false;
    while (next < end && !queue_full) {
        // A chunk of frames one sendmmsg carries; a frame that cannot be
        // sent at all ends the chunk before it.
        size_t n = 0;
        while (next + n < end && n < kChunk) {
            ULONG i = static_cast<ULONG>(next + n);
            frames[n] = PacketArrayFrame(packets, i);
            lengths[n] = adaptersim::PacketFrameLength(packets, i);
            if (frames[n] == nullptr || lengths[n] == 0) break;
            std::memcpy(&headers[n], PacketArrayPacket(packets, i)->Reserved + kPacketVnetHeaderOffset,
                        sizeof headers[n]);
            ++n;
        }
        if (n == 0) {
            // Nothing to send in it: taken and dropped.
            ++refused;
            ++accepted;
            ++next;
            continue;
        }
        size_t done = 0;
        while (done < n) {
            int error = 0;
            size_t left = port.socket.SendMany(headers + done, frames + done, lengths + done, n - done, &error);
            ++calls;
            done += left;
            sent += left;
            accepted = static_cast<uint16_t>(accepted + left);
            if (error == 0) continue;
            if (QueueFull(error)) {
                queue_full = true;  // the caller offers the rest again later
                break;
            }
            // A frame the interface can never take (too long, say) is taken
            // and dropped, so that it does not block the frames behind it.
            ++refused;
            ++accepted;
            ++done;
        }
        next += done;
    }
    if (sent != 0) port.counters.sent.fetch_add(sent, std::memory_order_relaxed);
    if (calls != 0) port.counters.send_calls.fetch_add(calls, std::memory_order_relaxed);
    if (refused != 0) {
        port.counters.socket_send_dropped.fetch_add(refused, std::memory_order_relaxed);
        port.counters.send_dropped.fetch_add(refused, std::memory_order_relaxed);
    }
    // Other processors read the counter for the least-loaded choice.
    __atomic_fetch_add(&adapter->TxLoadCounter, ULONG{accepted}, __ATOMIC_RELAXED);
    return accepted;
}

}  // namespace

void InstallSendCallbacks(ADAPTER &record)
{
    record.SendFrame = SendFrame;
    record.SendPackets = SendPackets;
}

}  // namespace adapterlinux
