// SPDX-License-Identifier: Apache-2.0
// vnet_header.h - the virtio-net header that precedes every frame on the
// packet socket and the TAP.  Declared here because the kernel's
// linux/virtio_net.h does not compile as C++ (a member named "class").
#pragma once

#include <cstddef>
#include <cstdint>

namespace adapterlinux {

struct VnetHeader {
    uint8_t flags;          // kVnetNeedsChecksum
    uint8_t gso_type;
    uint16_t header_length;
    uint16_t gso_size;
    uint16_t checksum_start;
    uint16_t checksum_offset;
};
static_assert(sizeof(VnetHeader) == 10, "struct virtio_net_hdr is 10 bytes");

inline constexpr uint8_t kVnetNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM

// Where a packet array of this backend carries a frame's header: in the
// packet's own reserved bytes, behind the frame length.  Arrays that leave
// it zero send complete frames.
inline constexpr size_t kPacketVnetHeaderOffset = 16;

}  // namespace adapterlinux
