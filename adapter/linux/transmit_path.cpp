// SPDX-License-Identifier: Apache-2.0
// transmit_path.cpp - frames the OS sent on a port's TAP.  A configured
// port hands them to AggrSendPackets as one packet array; an unconfigured
// one sends them straight out of its own interface.  Frames the driver did
// not take (a class held for a marker exchange, a full queue) are offered
// again, in order, before anything newer; they are dropped when the driver
// says no port can take them or when they have waited too long.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend.h"
#include "sim_packet_array.h"
#include "tarn_exports.h"

namespace adapterlinux {

namespace {

// The largest array the driver takes, read from the TAP until it is empty.
constexpr size_t kBatch = 64;
constexpr size_t kTapFrameBytes = 65536;
// A class is held for at most the marker time-out (1 s) plus a little.
constexpr uint64_t kHoldLimitMs = 1500;
constexpr size_t kMinimumFrame = 14;

}  // namespace

TapSender::TapSender(PortRuntime &port)
    : port_(port),
      frames_(kBatch, std::vector<uint8_t>(kTapFrameBytes)),
      lengths_(kBatch, 0),
      headers_(kBatch),
      packets_(kBatch)
{
}

void TapSender::Serve()
{
    if (held_ > 0 && MonotonicMs() - held_since_ms_ > kHoldLimitMs) {
        port_.counters.driver_dropped.fetch_add(held_, std::memory_order_relaxed);
        port_.counters.send_dropped.fetch_add(held_, std::memory_order_relaxed);
        held_ = 0;
    }
    size_t count = held_;
    if (held_ == 0) {
        while (count < kBatch) {
            size_t length = 0;
            int error = port_.tap.Read(frames_[count].data(), kTapFrameBytes, &length, &headers_[count]);
            if (error == EINTR) continue;
            if (error != 0) break;  // EAGAIN: the TAP is empty
            // The packet array's length field is 16 bits; the OS's largest
            // segments stay below that.
            if (length < kMinimumFrame || length > 0xFFFF) {
                port_.counters.tap_read_dropped.fetch_add(1, std::memory_order_relaxed);
                port_.counters.send_dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            lengths_[count++] = length;
        }
    }
    if (count > 0) SendBatch(count);
}

void TapSender::SendBatch(size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        ARRAY_PACKET &packet = packets_[i];
        packet.pFrame = frames_[i].data();
        uint16_t length = static_cast<uint16_t>(lengths_[i]);
        std::memcpy(packet.Reserved + adaptersim::kPacketFrameLengthOffset, &length, sizeof length);
        std::memcpy(packet.Reserved + kPacketVnetHeaderOffset, &headers_[i], sizeof headers_[i]);
    }
    uint16_t total = static_cast<uint16_t>(count);
    std::memcpy(packets_.data(), &total, sizeof total);
    auto *array = reinterpret_cast<PPACKET_ARRAY>(packets_.data());

    PADAPTER record = port_.record();
    size_t sent = 0;
    ULONG status = 0;
    if (port_.registered.load(std::memory_order_acquire)) {
        if (__atomic_load_n(&record->LacpMode, __ATOMIC_RELAXED) == 0) {
            sent = record->SendPackets(record, array, 0, 0);
        } else {
            sent = AggrSendPackets(record, array, 0, &status);
        }
    } else {
        status = 0xFFFFFFFF;
    }
    if (sent >= count) {
        held_ = 0;
        return;
    }
    if (status == 0xFFFFFFFF) {
        // A member's TAP, or no port distributing: nothing will take them.
        port_.counters.driver_dropped.fetch_add(count - sent, std::memory_order_relaxed);
        port_.counters.send_dropped.fetch_add(count - sent, std::memory_order_relaxed);
        held_ = 0;
        return;
    }
    std::rotate(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(sent),
                frames_.begin() + static_cast<std::ptrdiff_t>(count));
    std::rotate(lengths_.begin(), lengths_.begin() + static_cast<std::ptrdiff_t>(sent),
                lengths_.begin() + static_cast<std::ptrdiff_t>(count));
    // Each frame keeps its own offload header: a large segment offered
    // again under another frame's would be cut up wrongly.
    std::rotate(headers_.begin(), headers_.begin() + static_cast<std::ptrdiff_t>(sent),
                headers_.begin() + static_cast<std::ptrdiff_t>(count));
    if (held_ == 0 || sent > 0) held_since_ms_ = MonotonicMs();
    held_ = count - sent;
}

}  // namespace adapterlinux
