// SPDX-License-Identifier: Apache-2.0
// netlink.h - link notifications from the kernel (RTNLGRP_LINK).
#pragma once

#include <functional>
#include <optional>

#include "interface.h"

namespace adapterlinux {

struct LinkNotice {
    int ifindex = 0;
    unsigned flags = 0;             // ifi_flags (IFF_UP, IFF_RUNNING, IFF_PROMISC, ...)
    std::optional<MacAddress> address;
    bool removed = false;           // RTM_DELLINK
};

class LinkNotifications {
public:
    LinkNotifications() = default;
    ~LinkNotifications();
    LinkNotifications(const LinkNotifications &) = delete;
    LinkNotifications &operator=(const LinkNotifications &) = delete;

    bool Open(SysError *error);
    int fd() const { return fd_; }

    // Hands every waiting notice to the sink, in order.  False when the
    // kernel dropped notices (the socket overflowed): the caller re-reads
    // what it watches.
    bool Drain(const std::function<void(const LinkNotice &)> &sink);

private:
    int fd_ = -1;
};

}  // namespace adapterlinux
