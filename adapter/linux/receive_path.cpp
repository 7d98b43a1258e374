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
constexpr int kFramesPerTurn = 64;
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
    thread_local std::vector<uint8_t> buffer(kWireBufferBytes);
    for (int turn = 0; turn < kFramesPerTurn; ++turn) {
        ReceivedFrame received;
        int error = port.socket.Receive(buffer.data(), buffer.size(), &received);
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (error == EINTR) continue;
        if (error != 0) {
            port.counters.receive_dropped.fetch_add(1, std::memory_order_relaxed);
            if (error == EMSGSIZE) continue;
            return;  // ENETDOWN and the like: the monitor reports the link
        }
        if (IsSlowProtocolFrame(received)) {
            HandSlowFrame(state, port, received);
            continue;
        }
        PortRuntime &target = AggregationPort(state, port);
        if (target.tap.Write(received.header, received.frame, received.length) == 0) {
            port.counters.received.fetch_add(1, std::memory_order_relaxed);
        } else {
            port.counters.receive_dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace adapterlinux
