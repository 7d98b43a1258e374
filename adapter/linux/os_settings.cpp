// SPDX-License-Identifier: Apache-2.0
// os_settings.cpp - what the operating system sets on a TAP it uses (the
// TAP of an aggregation, or of a port on its own) reaches the port as the
// OS's settings reach the adapter driver: the driver applies them to the
// port itself and, for a configured port, hands them to tarn, which repeats
// them on the aggregation's members.
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "backend.h"
#include "tarn_exports.h"

namespace adapterlinux {

namespace {

bool UsedByOs(LinuxPorts::State &state, PortRuntime &port)
{
    return port.registered.load(std::memory_order_acquire) &&
           &AggregationPort(state, port) == &port;
}

bool Configured(PortRuntime &port)
{
    return __atomic_load_n(&port.record()->LacpMode, __ATOMIC_RELAXED) != 0;
}

std::vector<ADDRESS_LIST> Chain(const std::vector<MacAddress> &addresses)
{
    std::vector<ADDRESS_LIST> list(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        std::memcpy(list[i].Address, addresses[i].data(), 6);
        list[i].pNext = i + 1 < addresses.size() ? &list[i + 1] : nullptr;
    }
    return list;
}

// /proc/net/dev_mcast: "ifindex name users global address" per line.
std::map<int, std::set<MacAddress>> ReadMulticastLists()
{
    std::map<int, std::set<MacAddress>> lists;
    std::ifstream file("/proc/net/dev_mcast");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        int ifindex;
        std::string name, users, global, hex;
        if (!(fields >> ifindex >> name >> users >> global >> hex) || hex.size() != 12) continue;
        MacAddress address;
        bool ok = true;
        for (size_t i = 0; i < 6 && ok; ++i) {
            unsigned value;
            ok = std::sscanf(hex.c_str() + 2 * i, "%2x", &value) == 1;
            address[i] = static_cast<uint8_t>(value);
        }
        if (ok) lists[ifindex].insert(address);
    }
    return lists;
}

}  // namespace

void TapNotice(LinuxPorts::State &state, PortRuntime &port, const LinkNotice &notice)
{
    if (notice.removed) return;
    PADAPTER record = port.record();
    bool os_port = UsedByOs(state, port);

    if (notice.address && *notice.address != port.tap_address) {
        // Not an echo of what the backend set: the OS changed the address.
        // On a member's TAP it is put back (the TAP follows CurrentAddress).
        port.tap_address = *notice.address;
        if (os_port) {
            MacAddress address = *notice.address;
            record->SetMacAddress(record, address.data());
            std::memcpy(record->CurrentAddress, address.data(), 6);
            if (Configured(port)) LacpSetMacAddress(record, address.data());
            state.Log(port.Name() + ": address " + FormatMac(address) + " set on " + port.tap.name());
        }
    }

    unsigned flags = notice.flags & (IFF_PROMISC | IFF_ALLMULTI);
    if (flags == port.tap_flags) return;
    port.tap_flags = flags;
    if (!os_port) return;
    uint32_t old_filter = __atomic_load_n(&record->RxFilter, __ATOMIC_RELAXED);
    uint32_t filter = old_filter & ~(kFilterPromiscuous | kFilterAllMulticast);
    if (flags & IFF_PROMISC) filter |= kFilterPromiscuous;
    if (flags & IFF_ALLMULTI) filter |= kFilterAllMulticast;
    if (filter == old_filter) return;
    record->SetRxFilter(record, filter);
    if (Configured(port)) LacpSetRxFilter(record, filter);
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", filter);
    state.Log(port.Name() + ": receive filter " + text + " from " + port.tap.name());
}

void PollOsMulticast(LinuxPorts::State &state)
{
    std::map<int, std::set<MacAddress>> lists;
    bool read = false;
    for (auto &owned : state.ports) {
        PortRuntime &port = *owned;
        if (!UsedByOs(state, port)) continue;
        if (!read) {
            lists = ReadMulticastLists();
            read = true;
        }
        const std::set<MacAddress> &now = lists[port.tap.ifindex()];
        std::vector<MacAddress> added, removed;
        for (const MacAddress &address : now)
            if (port.os_multicast.count(address) == 0) added.push_back(address);
        for (const MacAddress &address : port.os_multicast)
            if (now.count(address) == 0) removed.push_back(address);
        if (added.empty() && removed.empty()) continue;
        port.os_multicast = now;

        PADAPTER record = port.record();
        if (!added.empty()) {
            std::vector<ADDRESS_LIST> list = Chain(added);
            record->MulticastAdd(record, list.data(), 0);
            if (Configured(port))
                LacpMulticastAdd(record, list.data(), static_cast<ULONG>(list.size()), 0);
        }
        if (!removed.empty()) {
            std::vector<ADDRESS_LIST> list = Chain(removed);
            record->MulticastDelete(record, list.data());
            if (Configured(port)) LacpMulticastDelete(record, list.data());
        }
    }
}

}  // namespace adapterlinux
