// SPDX-License-Identifier: Apache-2.0
// packet_socket.h - one AF_PACKET socket bound to a port's interface.
//
// The socket carries a virtio-net header before every frame in both
// directions: received frames keep the kernel's offload state (a checksum
// still to be filled in, a segmentation-offloaded burst), which the TAP
// takes as it is, so nothing above the MTU or with an unfinished checksum
// is ever handed over as if it were a finished frame.  Frames it sends
// itself are not looped back to it.
#pragma once

#include "vnet_header.h"

#include <cstddef>
#include <cstdint>

#include "interface.h"

namespace adapterlinux {

inline constexpr size_t kVlanTagLength = 4;

struct ReceivedFrame {
    uint8_t *frame = nullptr;       // inside the caller's buffer
    size_t length = 0;
    VnetHeader header{};        // as the kernel gave it (checksum offsets fixed up)
    bool tagged = false;            // an 802.1Q tag was put back into the frame
};

class PacketSocket {
public:
    PacketSocket() = default;
    ~PacketSocket();
    PacketSocket(PacketSocket &&other) noexcept;
    PacketSocket &operator=(PacketSocket &&other) noexcept;
    PacketSocket(const PacketSocket &) = delete;
    PacketSocket &operator=(const PacketSocket &) = delete;

    // Non-blocking, bound to every protocol on the interface.
    bool Open(int ifindex, SysError *error);
    int fd() const { return fd_; }

    // Sends without waiting; 0 or the errno of the refusal.
    int Send(const uint8_t *frame, size_t length);
    // The same with the frame's header: a large segment is cut up and its
    // checksum filled in by the interface (or the kernel) on the way out.
    int Send(const VnetHeader &header, const uint8_t *frame, size_t length);
    // Up to kMaxBatch frames with their headers in as few system calls as
    // the kernel takes them, in order.  Returns how many left; *error is 0
    // when all did, else the errno of the first that did not.
    static constexpr size_t kMaxBatch = 64;
    size_t SendMany(const VnetHeader *headers, const uint8_t *const *frames, const size_t *lengths,
                    size_t count, int *error);

    // One frame into buffer (capacity bytes; the first kVlanTagLength bytes
    // are room for a tag the kernel took off).  0 when a frame was read,
    // EAGAIN when none is waiting, EINTR when the one read is to be skipped,
    // EMSGSIZE when one did not fit (it is gone), another errno on failure.
    int Receive(uint8_t *buffer, size_t capacity, ReceivedFrame *out);
    // Up to count (at most kMaxBatch) frames in one system call, frame i
    // into buffers[i] as Receive does; status[i] is what Receive would have
    // returned for it.  Returns how many were read; 0 with *error EAGAIN
    // when none is waiting, or another errno.
    size_t ReceiveMany(uint8_t *const *buffers, size_t capacity, size_t count, ReceivedFrame *out,
                       int *status, int *error);
    // Frames the kernel dropped because the receive queue was full, since
    // the last call (the kernel resets its count as it is read).
    uint64_t TakeQueueDrops();

    enum class Membership { Multicast, Promiscuous, AllMulticast };
    bool Join(Membership kind, const MacAddress *address, SysError *error);
    bool Leave(Membership kind, const MacAddress *address, SysError *error);

private:
    bool Change(int option, Membership kind, const MacAddress *address, SysError *error);
    int fd_ = -1;
    int ifindex_ = 0;
};

}  // namespace adapterlinux
