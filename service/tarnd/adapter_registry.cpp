// SPDX-License-Identifier: Apache-2.0
// adapter_registry.cpp - the adapter driver's registry entries for tarnd's
// adapters.
#include "adapter_registry.h"

#include <cstdio>
#include <fstream>

#include "adapter_entries.h"
#include "registry_file.h"
#include "socket_io.h"
#include "system_root.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnd {

namespace {

// The simulated adapters' addresses: 02-54-41-52-4E-(port - 1).
std::array<uint8_t, 6> SimulatedAddress(uint16_t port)
{
    return {0x02, 0x54, 0x41, 0x52, 0x4E, static_cast<uint8_t>(port - 1)};
}

bool InterfaceAddress(const std::string &interface, std::array<uint8_t, 6> &mac)
{
    std::ifstream in("/sys/class/net/" + interface + "/address");
    std::string text;
    if (!(in >> text)) return false;
    unsigned b[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
    for (int i = 0; i < 6; ++i) mac[static_cast<size_t>(i)] = static_cast<uint8_t>(b[i]);
    return true;
}

// Another tarnd serving the root keeps its own adapters in the registry.
bool RootServed(const std::string &root)
{
    sockaddr_un address;
    if (!tarn::control::UnixAddress(tarn::ControlSocketPath(root), address)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool served = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return served;
}

}  // namespace

bool WriteAdaptersToRegistry(const ServiceOptions &options, std::string &error)
{
    if (RootServed(options.root)) return true;
    std::vector<tarn::registry::AdapterEntry> adapters;
    for (uint16_t port : options.sim_ports) adapters.push_back({SimulatedAddress(port), {}});
    for (const std::string &interface : options.interfaces) {
        tarn::registry::AdapterEntry entry;
        entry.interface = interface;
        // An interface that cannot be read is refused by the backend later.
        if (!InterfaceAddress(interface, entry.mac)) continue;
        adapters.push_back(entry);
    }
    const std::string path = options.root + "/system32/config/registry.reg";
    tarn::registry::FileResult result = tarn::registry::UpdateRegistryFile(path, [&](tarn::registry::Key &hklm) {
        tarn::registry::WriteAdapterEntries(hklm, tarn::registry::ConfiguredMajorVersion(hklm), adapters);
        return true;
    });
    if (!result.ok()) {
        error = result.error;
        return false;
    }
    return true;
}

}  // namespace tarnd
