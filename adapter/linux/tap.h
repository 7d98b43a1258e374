// SPDX-License-Identifier: Apache-2.0
// tap.h - the TAP interface a port shows the operating system.
//
// Frames cross it with a virtio-net header, as on the packet socket, so
// offload state received from the wire reaches the OS stack intact.  No
// offloads are offered to the OS, so what it sends comes complete and at
// most one MTU long.
#pragma once

#include "vnet_header.h"

#include <string>

#include "interface.h"

namespace adapterlinux {

class TapDevice {
public:
    TapDevice() = default;
    ~TapDevice();
    TapDevice(TapDevice &&other) noexcept;
    TapDevice &operator=(TapDevice &&other) noexcept;
    TapDevice(const TapDevice &) = delete;
    TapDevice &operator=(const TapDevice &) = delete;

    // Creates (or attaches to a free persistent) TAP called name, with the
    // address and MTU given, administratively up.  Non-blocking.
    bool Create(const std::string &name, const MacAddress &address, int mtu, SysError *error);
    int fd() const { return fd_; }
    const std::string &name() const { return name_; }
    int ifindex() const { return ifindex_; }

    bool SetCarrier(bool on, SysError *error);

    // One frame the OS sent and its header: the frame may be a large
    // segment whose checksum and segmentation are left to whoever sends it
    // on (the header says so).  0, EAGAIN when none is waiting, or another
    // errno.
    int Read(uint8_t *buffer, size_t capacity, size_t *length, VnetHeader *header);
    // One frame to the OS, with the header it arrived with; 0 or errno.
    int Write(const VnetHeader &header, const uint8_t *frame, size_t length);

private:
    int fd_ = -1;
    int ifindex_ = 0;
    std::string name_;
};

}  // namespace adapterlinux
