// SPDX-License-Identifier: Apache-2.0
// tap.cpp - creating and using a port's TAP interface.
#include "tap.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace adapterlinux {

namespace {

// Takes the code and text from errno, so nothing may change errno between the failure and this
// call.
bool Fail(SysError *error, const std::string &call)
{
    if (error != nullptr) {
        error->code = errno;
        error->what = call + ": " + std::strerror(errno);
    }
    return false;
}

}  // namespace

TapDevice::~TapDevice()
{
    if (fd_ >= 0) ::close(fd_);
}

// The source keeps -1, so its destructor leaves the descriptor alone.
TapDevice::TapDevice(TapDevice &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ifindex_(other.ifindex_), name_(std::move(other.name_))
{
}

TapDevice &TapDevice::operator=(TapDevice &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        ifindex_ = other.ifindex_;
        name_ = std::move(other.name_);
    }
    return *this;
}

bool TapDevice::Create(const std::string &name, const MacAddress &address, int mtu,
                       SysError *error)
{
    // IFNAMSIZ (16) counts the terminating zero, so 15 characters pass and 16 are refused rather
    // than cut short by strncpy.
    if (name.size() >= IFNAMSIZ) {
        errno = ENAMETOOLONG;
        return Fail(error, "TAP name " + name);
    }
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(error, "open /dev/net/tun");
    // Stored before the setup calls, so that when one of them fails the destructor still closes
    // the descriptor.
    fd_ = fd;

    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    if (::ioctl(fd, TUNSETIFF, &request) < 0) return Fail(error, "TUNSETIFF " + name);
    // The kernel writes the name it chose back into the request, so a pattern such as tap%d
    // becomes the real name that the calls below need.
    name_ = request.ifr_name;
    // Must equal what Read and Write put in front of each frame, or both would split it at the
    // wrong byte.
    int size = sizeof(VnetHeader);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return Fail(error, "TUNSETVNETHDRSZ");
    // The OS hands over TCP in its largest segments with the checksum left
    // open; the header goes on with the frame to the member's packet
    // socket, so the segment reaches the wire's device whole.
    if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0)
        return Fail(error, "TUNSETOFFLOAD");

    if (!SetInterfaceAddress(name_, address, error)) return false;
    if (mtu > 0 && !SetInterfaceMtu(name_, mtu, error)) return false;
    if (!SetInterfaceUp(name_, error)) return false;
    auto facts = QueryInterface(name_, error);
    if (!facts) return false;
    ifindex_ = facts->ifindex;
    return true;
}

bool TapDevice::SetCarrier(bool on, SysError *error)
{
    int carrier = on ? 1 : 0;
    if (::ioctl(fd_, TUNSETCARRIER, &carrier) < 0) return Fail(error, "TUNSETCARRIER");
    return true;
}

int TapDevice::Read(uint8_t *buffer, size_t capacity, size_t *length, VnetHeader *header)
{
    // One readv yields one frame, its first 10 bytes going to header and the rest to buffer: 1524
    // bytes read give a length of 1514.
    iovec parts[2] = {{header, sizeof *header}, {buffer, capacity}};
    ssize_t got = ::readv(fd_, parts, 2);
    if (got < 0) return errno;
    if (static_cast<size_t>(got) < sizeof *header) return EMSGSIZE;
    *length = static_cast<size_t>(got) - sizeof *header;
    return 0;
}

int TapDevice::Write(const VnetHeader &header, const uint8_t *frame, size_t length)
{
    // Header and frame go in one call because the TAP takes each write as one whole frame.
    iovec parts[2] = {{const_cast<VnetHeader *>(&header), sizeof header},
                      {const_cast<uint8_t *>(frame), length}};
    if (::writev(fd_, parts, 2) < 0) return errno;
    return 0;
}

}  // namespace adapterlinux
