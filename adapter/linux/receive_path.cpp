// SPDX-License-Identifier: Apache-2.0
// receive_path.cpp - frames from a port's interface: untagged slow-protocol
// frames (EtherType 0x8809) go to AggrRxPackets in a descriptor lent until
// tarn clears its InUse byte; every other frame goes to the TAP of the
// port's aggregation with the offload header it arrived with.
#include <cerrno>
#include <cstring>

#include "backend.h"
#include "tarn_exports.h"

namespace adapterlinux {

namespace {

// Bounded so that a flood on the wire leaves the TAP direction its turn.
constexpr size_t kBatch = PacketSocket::kMaxBatch;
constexpr int kBatchesPerTurn = 4;
// A segmentation-offloaded burst is at most 64 KiB, plus the tag put back.
constexpr size_t kWireBufferBytes = 65536 + 2 * kVlanTagLength;

bool IsSlowProtocolFrame(const ReceivedFrame &received)
{
    return !received.tagged && received.length >= 15 && received.frame[12] == 0x88 &&
           received.frame[13] == 0x09;
}

SlowDescriptor *FreeDescriptor(PortRuntime &port)
{
    for (SlowDescriptor &slot : port.slow) {
        if (__atomic_load_n(&slot.descriptor.InUse, __ATOMIC_ACQUIRE) == 0) return &slot;
    }
    return nullptr;
}

void HandSlowFrame(LinuxPorts::State &state, PortRuntime &port, const ReceivedFrame &received)
{
    if (state.options.slow_frame) {
        state.options.slow_frame(port.number, false,
                                 std::vector<uint8_t>(received.frame, received.frame + received.length));
    }
    SlowDescriptor *slot = port.registered.load(std::memory_order_acquire) ? FreeDescriptor(port)
                                                                           : nullptr;
    if (slot == nullptr || received.length > kSlowFrameCapacity) {
        port.counters.receive_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A full-size buffer, zero-padded behind the frame: the descriptor has
    // no length, and what an earlier frame left there must not show.
    std::memcpy(slot->bytes, received.frame, received.length);
    std::memset(slot->bytes + received.length, 0, kSlowFrameCapacity - received.length);
    slot->descriptor.pFrame = slot->bytes;
    __atomic_store_n(&slot->descriptor.InUse, UCHAR{1}, __ATOMIC_RELEASE);
    port.counters.received_slow.fetch_add(1, std::memory_order_relaxed);
    AggrRxPackets(port.record(), &slot->descriptor);
}

}  // namespace

void ServeWire(LinuxPorts::State &state, PortRuntime &port)
{
    // One buffer per frame of a batch; the batch is what one recvmmsg takes.
    thread_local std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(kWireBufferBytes));
    thread_local std::vector<uint8_t *> pointers = [] {
        std::vector<uint8_t *> out;
        for (auto &buffer : buffers) out.push_back(buffer.data());
        return out;
    }();
    ReceivedFrame received[kBatch];
    int status[kBatch];
    for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
        int error = 0;
        size_t got = port.socket.ReceiveMany(pointers.data(), kWireBufferBytes, kBatch, received, status, &error);
        if (got == 0) {
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            if (error == EINTR) continue;
            port.counters.receive_dropped.fetch_add(1, std::memory_order_relaxed);
            if (error == EMSGSIZE) continue;
            return;  // ENETDOWN and the like: the monitor reports the link
        }
        port.counters.receive_calls.fetch_add(1, std::memory_order_relaxed);
        // The TAP of the aggregation is looked up once per batch: frames of
        // one batch came in through one port, in the order they are written.
        PortRuntime &target = AggregationPort(state, port);
        uint64_t delivered = 0, refused = 0, lost = 0;
        for (size_t i = 0; i < got; ++i) {
            if (status[i] == EINTR) continue;  // our own frame
            if (status[i] != 0) {
                ++lost;
                continue;
            }
            if (IsSlowProtocolFrame(received[i])) {
                HandSlowFrame(state, port, received[i]);
                continue;
            }
            if (target.tap.Write(received[i].header, received[i].frame, received[i].length) == 0) {
                ++delivered;
            } else {
                ++refused;
            }
        }
        if (delivered != 0) port.counters.received.fetch_add(delivered, std::memory_order_relaxed);
        if (refused != 0) port.counters.tap_write_dropped.fetch_add(refused, std::memory_order_relaxed);
        if (refused + lost != 0) port.counters.receive_dropped.fetch_add(refused + lost, std::memory_order_relaxed);
        if (got < kBatch) return;  // the queue is empty
    }
}

}  // namespace adapterlinux
