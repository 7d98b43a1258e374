// SPDX-License-Identifier: Apache-2.0
// multicast_table.h - the adapter record's multicast table (2048 bucket
// chains of MULTICAST_ENTRY) as both adapter backends keep it.  The callers
// hold their own lock around every change; what a change takes out of the
// table is handed back, so each backend decides when an entry may be freed.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "adapter.h"

namespace adaptertable {

using MacAddress = std::array<uint8_t, 6>;

// The addresses of an ADDRESS_LIST; a list longer than any real one is
// taken to be a broken (circular) chain and cut there.
std::vector<MacAddress> ListAddresses(PADDRESS_LIST list);

// The entry pointer that holds `address` in its chain, or the chain's end.
PMULTICAST_ENTRY *FindLink(ADAPTER &record, const MacAddress &address);

// Links in each address not yet in the table.  An entry is complete before
// it is linked, so a walker without the caller's lock sees whole entries.
void AddMissing(ADAPTER &record, const std::vector<MacAddress> &addresses);

// Takes each listed address out of its chain; returns the entries taken.
std::vector<PMULTICAST_ENTRY> Unlink(ADAPTER &record, const std::vector<MacAddress> &addresses);

// Empties every chain; returns the entries taken.
std::vector<PMULTICAST_ENTRY> UnlinkAll(ADAPTER &record);

// Every address in the table, bucket by bucket.
std::vector<MacAddress> TableAddresses(const ADAPTER &record);

// Empties the table and frees its entries (nothing may walk it any more).
void FreeTable(ADAPTER &record);

}  // namespace adaptertable
