// multicast.cpp - the adapter's multicast table (2048 bucket chains of
// MULTICAST_ENTRY) and the MulticastAdd / MulticastDelete callbacks.
#include <cstring>

#include "callbacks.h"
#include "sim_adapter.h"

namespace adaptersim {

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

// The entry pointer that holds `address` in its chain, or the chain's end.
PMULTICAST_ENTRY *FindLink(ADAPTER &record, const MacAddress &address)
{
    PMULTICAST_ENTRY *link = &record.MulticastTable[Bucket(address.data())];
    while (*link != nullptr && std::memcmp((*link)->Address, address.data(), 6) != 0) {
        link = &(*link)->pNext;
    }
    return link;
}

void ClearTable(ADAPTER &record)
{
    for (PMULTICAST_ENTRY &head : record.MulticastTable) {
        while (head != nullptr) {
            PMULTICAST_ENTRY next = head->pNext;
            delete head;
            head = next;
        }
    }
}

}  // namespace

namespace callbacks {

UCHAR MulticastAdd(PADAPTER adapter, PADDRESS_LIST list, UCHAR flag)
{
    SimAdapter &sim = SimAdapter::Of(adapter);
    std::lock_guard<std::mutex> guard(sim.network->Lock());

    CallRecord call;
    call.kind = CallKind::MulticastAdd;
    call.port = sim.PortNumber();
    call.adapter = &sim;
    call.flag = flag;
    call.null_list = list == nullptr;
    call.addresses = ListAddresses(list);

    UCHAR result = 0;
    if (sim.fail_next_multicast_adds > 0) {
        --sim.fail_next_multicast_adds;
        result = 1;
    } else {
        if (flag == 1) ClearTable(sim.record);
        for (const MacAddress &address : call.addresses) {
            PMULTICAST_ENTRY *link = FindLink(sim.record, address);
            if (*link != nullptr) continue;  // already present
            auto *entry = new MULTICAST_ENTRY{};
            std::memcpy(entry->Address, address.data(), 6);
            *link = entry;
        }
    }
    call.result = result;
    sim.network->RecordLocked(std::move(call));
    return result;
}

VOID MulticastDelete(PADAPTER adapter, PADDRESS_LIST list)
{
    SimAdapter &sim = SimAdapter::Of(adapter);
    std::lock_guard<std::mutex> guard(sim.network->Lock());

    CallRecord call;
    call.kind = CallKind::MulticastDelete;
    call.port = sim.PortNumber();
    call.adapter = &sim;
    call.null_list = list == nullptr;
    call.addresses = ListAddresses(list);
    for (const MacAddress &address : call.addresses) {
        PMULTICAST_ENTRY *link = FindLink(sim.record, address);
        if (*link == nullptr) continue;
        PMULTICAST_ENTRY gone = *link;
        *link = gone->pNext;
        delete gone;
    }
    sim.network->RecordLocked(std::move(call));
}

}  // namespace callbacks

std::vector<MacAddress> SimAdapter::MulticastAddresses() const
{
    std::lock_guard<std::mutex> guard(network->Lock());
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

bool SimAdapter::HasMulticast(const MacAddress &address) const
{
    std::lock_guard<std::mutex> guard(network->Lock());
    return *FindLink(const_cast<ADAPTER &>(record), address) != nullptr;
}

void SimAdapter::ClearMulticastTable()
{
    std::lock_guard<std::mutex> guard(network->Lock());
    ClearTable(record);
}

}  // namespace adaptersim
