// SPDX-License-Identifier: Apache-2.0
// interface.cpp - interface queries and settings through ioctl.
#include "interface.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace adapterlinux {

namespace {

// Reads and changes a network interface through ioctls on its name. Each public call fills an
// ifreq with Request and passes it to Ioctl, which opens a ControlSocket for that one call and
// closes it on return; ethtool calls go through Ethtool, which hangs its command on the same
// ifreq. Failures go through Fail, which turns errno into a SysError. No state is kept between
// calls, so two calls may see the interface in different states.
class ControlSocket {
public:
    ControlSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~ControlSocket()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    ControlSocket(const ControlSocket &) = delete;
    ControlSocket &operator=(const ControlSocket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

ifreq Request(const std::string &name)
{
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return request;
}

// Must run before anything else can change errno. Returns false so that callers can write "return
// Fail(...)"; a null error drops the details.
bool Fail(SysError *error, const char *call)
{
    if (error != nullptr) {
        error->code = errno;
        error->what = std::string(call) + ": " + std::strerror(errno);
    }
    return false;
}

bool Ioctl(const std::string &name, unsigned long code, ifreq &request, SysError *error,
           const char *call)
{
    ControlSocket control;
    if (control.fd() < 0) return Fail(error, "socket");
    std::memset(request.ifr_name, 0, IFNAMSIZ);
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // Fail runs before control is destroyed, so the close in the destructor cannot overwrite the
    // errno being reported.
    if (::ioctl(control.fd(), code, &request) < 0) return Fail(error, call);
    return true;
}

bool Ethtool(const std::string &name, ethtool_cmd &command, SysError *error)
{
    ifreq request = Request(name);
    request.ifr_data = reinterpret_cast<char *>(&command);
    return Ioctl(name, SIOCETHTOOL, request, error, "SIOCETHTOOL");
}

}  // namespace

std::optional<InterfaceFacts> QueryInterface(const std::string &name, SysError *error)
{
    // IFNAMSIZ counts the terminating zero. A longer name would be cut short by strncpy and could
    // then match a different interface, so it is reported as ENODEV, which OpenPort words as "no
    // such interface".
    if (name.empty() || name.size() >= IFNAMSIZ) {
        errno = ENODEV;
        Fail(error, "interface name");
        return std::nullopt;
    }
    InterfaceFacts facts;
    ifreq request = Request(name);
    if (!Ioctl(name, SIOCGIFINDEX, request, error, "SIOCGIFINDEX")) return std::nullopt;
    facts.ifindex = request.ifr_ifindex;

    // The results share a union inside ifreq, so each query starts from a zeroed request instead
    // of the previous answer.
    request = Request(name);
    if (!Ioctl(name, SIOCGIFHWADDR, request, error, "SIOCGIFHWADDR")) return std::nullopt;
    facts.ethernet = request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
    std::memcpy(facts.address.data(), request.ifr_hwaddr.sa_data, facts.address.size());

    request = Request(name);
    if (!Ioctl(name, SIOCGIFFLAGS, request, error, "SIOCGIFFLAGS")) return std::nullopt;
    // ifr_flags is a signed short; without the cast a set top bit would be sign-extended into the
    // upper half of the unsigned result.
    facts.flags = static_cast<unsigned short>(request.ifr_flags);

    request = Request(name);
    if (!Ioctl(name, SIOCGIFMTU, request, error, "SIOCGIFMTU")) return std::nullopt;
    facts.mtu = request.ifr_mtu;
    return facts;
}

bool LinkUpFromFlags(unsigned flags)
{
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
}

std::optional<unsigned> InterfaceFlags(const std::string &name)
{
    ifreq request = Request(name);
    if (!Ioctl(name, SIOCGIFFLAGS, request, nullptr, "SIOCGIFFLAGS")) return std::nullopt;
    return static_cast<unsigned short>(request.ifr_flags);
}

LinkSettings QueryLinkSettings(const std::string &name)
{
    LinkSettings settings;
    ethtool_cmd command{};
    command.cmd = ETHTOOL_GSET;
    if (!Ethtool(name, command, nullptr)) return settings;
    // The mode masks are kept even when the speed below is unknown, so a caller can use
    // advertising while known is still false.
    settings.supported = command.supported;
    settings.advertising = command.advertising;
    uint32_t speed = ethtool_cmd_speed(&command);
    if (speed != 0 && speed != static_cast<uint32_t>(SPEED_UNKNOWN)) {
        settings.known = true;
        // The field has 16 bits: 10000 Mb/s is stored as it is, 100000 Mb/s becomes 65535.
        settings.speed = static_cast<uint16_t>(speed > 65535 ? 65535 : speed);
        settings.full_duplex = command.duplex == DUPLEX_FULL;
    }
    return settings;
}

bool ApplyAdvertising(const std::string &name, uint32_t advertising, SysError *error)
{
    ethtool_cmd command{};
    command.cmd = ETHTOOL_GSET;
    // The current settings are read first because ETHTOOL_SSET below sends the whole command back,
    // and fields not meant to change must keep their values.
    if (!Ethtool(name, command, error)) return false;
    constexpr uint32_t kModes = ADVERTISED_10baseT_Half | ADVERTISED_10baseT_Full |
                                ADVERTISED_100baseT_Half | ADVERTISED_100baseT_Full |
                                ADVERTISED_1000baseT_Half | ADVERTISED_1000baseT_Full |
                                ADVERTISED_10000baseT_Full;
    // Unsupported modes are dropped silently: asking for 1000 and 10000 full on an interface that
    // supports only 1000 full leaves 1000 full. Only an empty remainder is an error.
    uint32_t wanted = advertising & command.supported & kModes;
    if ((command.supported & SUPPORTED_Autoneg) == 0 || command.autoneg != AUTONEG_ENABLE ||
        wanted == 0) {
        if (error != nullptr) {
            error->code = EOPNOTSUPP;
            error->what = "the interface does not auto-negotiate these modes";
        }
        return false;
    }
    if ((command.advertising & kModes) == wanted) return true;
    // Bits outside kModes, such as the autonegotiation and pause bits, stay as the interface had
    // them.
    command.advertising = (command.advertising & ~kModes) | wanted;
    command.cmd = ETHTOOL_SSET;
    return Ethtool(name, command, error);
}

bool SetInterfaceAddress(const std::string &name, const MacAddress &address, SysError *error)
{
    ifreq request = Request(name);
    request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(request.ifr_hwaddr.sa_data, address.data(), address.size());
    return Ioctl(name, SIOCSIFHWADDR, request, error, "SIOCSIFHWADDR");
}

bool SetInterfaceMtu(const std::string &name, int mtu, SysError *error)
{
    ifreq request = Request(name);
    request.ifr_mtu = mtu;
    return Ioctl(name, SIOCSIFMTU, request, error, "SIOCSIFMTU");
}

bool SetInterfaceUp(const std::string &name, SysError *error)
{
    ifreq request = Request(name);
    // SIOCSIFFLAGS replaces the flags as a set, so the current ones are read and IFF_UP is added
    // to them.
    if (!Ioctl(name, SIOCGIFFLAGS, request, error, "SIOCGIFFLAGS")) return false;
    if ((request.ifr_flags & IFF_UP) != 0) return true;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    return Ioctl(name, SIOCSIFFLAGS, request, error, "SIOCSIFFLAGS");
}

std::string FormatMac(const MacAddress &address)
{
    // Six pairs of digits, five colons and the terminating zero: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    return text;
}

}  // namespace adapterlinux
