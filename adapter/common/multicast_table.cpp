// SPDX-License-Identifier: Apache-2.0
#include "multicast_table.h"

#include <cstring>

namespace adaptertable {

namespace {

// A list longer than this is taken to be a broken (circular) chain.
constexpr size_t kMaxListEntries = 4096;

size_t Bucket(const UCHAR *address)
{
    // Masking works as a modulo only while MULTICAST_BUCKETS is a power of two: with 2048, final
    // bytes 12-34 hex give 0x1234 & 0x7FF = 0x234, bucket 564.
    return ((size_t{address[4]} << 8) | address[5]) & (MULTICAST_BUCKETS - 1);
}

}  // namespace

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

void AddMissing(ADAPTER &record, const std::vector<MacAddress> &addresses)
{
    for (const MacAddress &address : addresses) {
        PMULTICAST_ENTRY *link = FindLink(record, address);
        if (*link != nullptr) continue;  // already present
        // Value-initialization leaves pNext null, so the entry already ends the chain when the
        // release store publishes it.
        auto *entry = new MULTICAST_ENTRY{};
        std::memcpy(entry->Address, address.data(), 6);
        __atomic_store_n(link, entry, __ATOMIC_RELEASE);
    }
}

std::vector<PMULTICAST_ENTRY> Unlink(ADAPTER &record, const std::vector<MacAddress> &addresses)
{
    std::vector<PMULTICAST_ENTRY> taken;
    for (const MacAddress &address : addresses) {
        PMULTICAST_ENTRY *link = FindLink(record, address);
        if (*link == nullptr) continue;
        PMULTICAST_ENTRY gone = *link;
        // The removed entry keeps its pNext, so a walker standing on it still reaches the rest of
        // the chain.
        __atomic_store_n(link, gone->pNext, __ATOMIC_RELEASE);
        taken.push_back(gone);
    }
    return taken;
}

std::vector<PMULTICAST_ENTRY> UnlinkAll(ADAPTER &record)
{
    std::vector<PMULTICAST_ENTRY> taken;
    for (PMULTICAST_ENTRY &head : record.MulticastTable) {
        PMULTICAST_ENTRY entry = head;
        __atomic_store_n(&head, static_cast<PMULTICAST_ENTRY>(nullptr), __ATOMIC_RELEASE);
        // Taken entries stay linked to each other; free them from the vector, not by following
        // pNext as well, or they are freed twice.
        for (; entry != nullptr; entry = entry->pNext) taken.push_back(entry);
    }
    return taken;
}

std::vector<MacAddress> TableAddresses(const ADAPTER &record)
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

void FreeTable(ADAPTER &record)
{
    for (PMULTICAST_ENTRY &head : record.MulticastTable) {
        while (head != nullptr) {
            PMULTICAST_ENTRY next = head->pNext;
            delete head;
            // Head finishes null, so a repeated call finds nothing to free.
            head = next;
        }
    }
}

}  // namespace adaptertable
