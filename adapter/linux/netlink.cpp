// SPDX-License-Identifier: Apache-2.0
// netlink.cpp - reading link notifications.
#include "netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace adapterlinux {

// NLMSG_OK, spelled without comparing the signed length with the unsigned
// one (clang warns inside the macro).
static bool MessageFits(const nlmsghdr *header, int remaining)
{
    // The signed test has to come first. NLMSG_NEXT subtracts the aligned length, so a last
    // message of 33 bytes with 33 remaining leaves -3, which the cast to unsigned would turn into
    // a huge number.
    return remaining >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= static_cast<unsigned>(remaining);
}

LinkNotifications::~LinkNotifications()
{
    if (fd_ >= 0) ::close(fd_);
}

bool LinkNotifications::Open(SysError *error)
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        if (error != nullptr) *error = {errno, std::string("socket(AF_NETLINK): ") + std::strerror(errno)};
        return false;
    }
    // Asks for 1 MiB. The result is not checked: a smaller buffer only overflows earlier, and
    // Drain reports that.
    int bytes = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        if (error != nullptr) *error = {errno, std::string("bind(AF_NETLINK): ") + std::strerror(errno)};
        ::close(fd);
        return false;
    }
    // Stored only once the bind has succeeded, so a failed Open leaves the object as it was.
    fd_ = fd;
    return true;
}

bool LinkNotifications::Drain(const std::function<void(const LinkNotice &)> &sink)
{
    // Aligned because the bytes are read in place as nlmsghdr.
    alignas(nlmsghdr) uint8_t buffer[16384];
    bool complete = true;
    for (;;) {
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                // The kernel reports an overflow once and then goes on delivering, so reading
                // continues and the loss is told through the result.
                complete = false;
                continue;
            }
            return complete;  // EAGAIN: nothing more
        }
        int remaining = static_cast<int>(got);
        for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); MessageFits(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type != RTM_NEWLINK && header->nlmsg_type != RTM_DELLINK) continue;
            // Too short to hold an ifinfomsg: skipped before any of its fields are read.
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
            auto *info = static_cast<ifinfomsg *>(NLMSG_DATA(header));
            LinkNotice notice;
            notice.ifindex = info->ifi_index;
            notice.flags = info->ifi_flags;
            notice.removed = header->nlmsg_type == RTM_DELLINK;
            // The bytes left for attributes after both headers; RTA_NEXT counts this down and
            // RTA_OK ends the loop.
            int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
            for (auto *attr = IFLA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
                // Hardware addresses of another length are passed over, and notice.address then
                // stays empty.
                if (attr->rta_type == IFLA_ADDRESS && RTA_PAYLOAD(attr) == 6) {
                    MacAddress address;
                    std::memcpy(address.data(), RTA_DATA(attr), 6);
                    notice.address = address;
                }
            }
            sink(notice);
        }
    }
}

}  // namespace adapterlinux
