// multicast_table.cpp - the adapter's multicast table (2048 bucket chains
// of MULTICAST_ENTRY) and the MulticastAdd / MulticastDelete callbacks.
// Same semantics as the sim backend: flag 1 empties the table first, flag 0
// adds what is missing; MulticastDelete removes each listed address.  The
// interface's memberships follow the table from the monitor thread.
//
// tarn walks a master's table without any lock of ours (copying it to a
// joining member) while the OS's changes reach the same table, so an entry
// taken out is not freed until the backend closes: a walker standing on it
// still finds its next pointer.  New entries are complete before they are
// linked in.
#include <cstring>

#include "backend.h"

namespace adapterlinux {

namespace {

// A list longer than this is taken to be a broken (circular) chain.
constexpr size_t kMaxListEntries = 4096;

size_t Bucket(const UCHAR *address)
{
    return ((size_t{address[4]} << 8) | address[5]) & (MULTICAST_BUCKETS - 1);
}

std::vector<MacAddress> ListAddresses(PADDRESS_LIST list)
{
    std::vector<MacAddress> out;
    for (PADDRESS_LIST entry = list; entry != nullptr && out.size() < kMaxListEntries;
         entry = entry->pNext) {
        MacAddress address;
        std::memcpy(address.data(), entry->Address, 6);
        out.push_back(address);
    }
    return out;
}

PMULTICAST_ENTRY *FindLink(ADAPTER &record, const MacAddress &address)
{
    PMULTICAST_ENTRY *link = &record.MulticastTable[Bucket(address.data())];
    while (*link != nullptr && std::memcmp((*link)->Address, address.data(), 6) != 0) {
        link = &(*link)->pNext;
    }
    return link;
}

UCHAR MulticastAdd(PADAPTER adapter, PADDRESS_LIST list, UCHAR flag)
{
    PortRuntime &port = PortRuntime::Of(adapter);
    std::vector<MacAddress> addresses = ListAddresses(list);
    {
        std::lock_guard<std::mutex> guard(port.mutex);
        if (flag == 1) RetireMulticastTable(port);
        for (const MacAddress &address : addresses) {
            PMULTICAST_ENTRY *link = FindLink(*adapter, address);
            if (*link != nullptr) continue;
            auto *entry = new MULTICAST_ENTRY{};
            std::memcpy(entry->Address, address.data(), 6);
            __atomic_store_n(link, entry, __ATOMIC_RELEASE);
        }
    }
    port.backend->WakeMonitor();
    return 0;
}

VOID MulticastDelete(PADAPTER adapter, PADDRESS_LIST list)
{
    PortRuntime &port = PortRuntime::Of(adapter);
    std::vector<MacAddress> addresses = ListAddresses(list);
    {
        std::lock_guard<std::mutex> guard(port.mutex);
        for (const MacAddress &address : addresses) {
            PMULTICAST_ENTRY *link = FindLink(*adapter, address);
            if (*link == nullptr) continue;
            PMULTICAST_ENTRY gone = *link;
            __atomic_store_n(link, gone->pNext, __ATOMIC_RELEASE);
            port.retired_multicast.push_back(gone);
        }
    }
    port.backend->WakeMonitor();
}

}  // namespace

void InstallMulticastCallbacks(ADAPTER &record)
{
    record.MulticastAdd = MulticastAdd;
    record.MulticastDelete = MulticastDelete;
}

std::vector<MacAddress> MulticastTableAddresses(const ADAPTER &record)
{
    std::vector<MacAddress> out;
    for (PMULTICAST_ENTRY entry : record.MulticastTable) {
        for (; entry != nullptr; entry = entry->pNext) {
            MacAddress address;
            std::memcpy(address.data(), entry->Address, 6);
            out.push_back(address);
        }
    }
    return out;
}

void RetireMulticastTable(PortRuntime &port)
{
    for (PMULTICAST_ENTRY &head : port.adapter.record.MulticastTable) {
        PMULTICAST_ENTRY entry = head;
        __atomic_store_n(&head, static_cast<PMULTICAST_ENTRY>(nullptr), __ATOMIC_RELEASE);
        for (; entry != nullptr; entry = entry->pNext) port.retired_multicast.push_back(entry);
    }
}

void ClearMulticastTable(ADAPTER &record)
{
    for (PMULTICAST_ENTRY &head : record.MulticastTable) {
        while (head != nullptr) {
            PMULTICAST_ENTRY next = head->pNext;
            delete head;
            head = next;
        }
    }
}

}  // namespace adapterlinux
