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
    uint16_t accepted = 0;
    for (size_t i = first; i < size_t{first} + count; ++i) {
        PUCHAR frame = PacketArrayFrame(packets, static_cast<ULONG>(i));
        uint16_t length = adaptersim::PacketFrameLength(packets, i);
        VnetHeader header;
        std::memcpy(&header, PacketArrayPacket(packets, static_cast<ULONG>(i))->Reserved + kPacketVnetHeaderOffset,
                    sizeof header);
        int error = frame != nullptr && length > 0 ? port.socket.Send(header, frame, length) : EINVAL;
        if (error != 0 && QueueFull(error)) break;  // the caller offers the rest again later
        // A frame the interface can never take (too long, say) is taken and
        // dropped, so that it does not block the frames behind it.
        if (error == 0) {
            port.counters.sent.fetch_add(1, std::memory_order_relaxed);
        } else {
            port.counters.send_dropped.fetch_add(1, std::memory_order_relaxed);
        }
        ++accepted;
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
