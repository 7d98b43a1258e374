// SPDX-License-Identifier: Apache-2.0
// interface.h - what the backend asks of, and sets on, a Linux network
// interface by name: index, type, address, flags, MTU, ethtool link
// settings.  Every call opens a short-lived control socket, so they are
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "linux_adapter.h"

namespace adapterlinux {

struct InterfaceFacts {
    int ifindex = 0;
    bool ethernet = false;          // ARPHRD_ETHER
    MacAddress address{};
    unsigned flags = 0;             // IFF_*
    int mtu = 0;
};

// An errno-style failure with the failing call named.
struct SysError {
    int code = 0;
    std::string what;               // "SIOCGIFFLAGS: Operation not permitted"
};

std::optional<InterfaceFacts> QueryInterface(const std::string &name, SysError *error);

// IFF_UP and IFF_RUNNING: administratively up and the link operational.
bool LinkUpFromFlags(unsigned flags);
std::optional<unsigned> InterfaceFlags(const std::string &name);

struct LinkSettings {
    uint16_t speed = 0;             // Mb/s, 0 unknown; clamped to 65535
    bool full_duplex = false;
    bool known = false;             // the driver reported a speed
    uint32_t supported = 0;         // legacy SUPPORTED_* bits
    uint32_t advertising = 0;       // legacy ADVERTISED_* bits
};

// ethtool's view of the link; known = false when the interface reports none
// (no ethtool support, or the link is down).
LinkSettings QueryLinkSettings(const std::string &name);

// Sets the advertised modes where the interface auto-negotiates and supports
// at least one of them; false when the interface does not allow it.
bool ApplyAdvertising(const std::string &name, uint32_t advertising, SysError *error);

bool SetInterfaceAddress(const std::string &name, const MacAddress &address, SysError *error);
bool SetInterfaceMtu(const std::string &name, int mtu, SysError *error);
bool SetInterfaceUp(const std::string &name, SysError *error);

std::string FormatMac(const MacAddress &address);  // "02:54:41:52:4e:00"

}  // namespace adapterlinux
