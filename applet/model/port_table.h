// SPDX-License-Identifier: Apache-2.0
// port_table.h - the applet's copy of the driver's port configuration
// records, in the order the driver returned them, and the notions the
// dialogs and the apply rules read from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "win32platform.h"
#include "portconfig.h"

namespace qelzan {

// The driver's tables hold at most this many ports; a larger count cannot
// come from it.
inline constexpr DWORD kMaxPorts = 256;

// A master port heads its aggregation; its AggregatorIdentifier is its own
// port number.
inline bool IsMasterPort(const PORT_CONFIG &record) { return record.AggregatorPort != 0; }
// A free port is in no aggregation.
inline bool IsFreePort(const PORT_CONFIG &record)
{
    return record.AggregatorPort == 0 && record.AggregatorIdentifier == 0;
}

struct PortTable {
    // Table order is the order of every list, combo box and file line.
    std::vector<PORT_CONFIG> records;

    size_t count() const { return records.size(); }
    // Index of the first record with this port number, or -1.
    int IndexOfPort(uint32_t port_number) const;
    // Records whose AggregatorIdentifier is `id`, the master included.
    size_t MemberCount(uint32_t id) const;
    // Whether some record has AggregatorIdentifier `id`.
    bool HasAggregatorIdentifier(uint32_t id) const;
    // Whether `id` is the port number of a master port.
    bool IsMasterPortNumber(uint32_t id) const;
    size_t FreePortCount() const;
    // Port numbers of the master ports / of the free ports, in table order.
    std::vector<USHORT> MasterPortNumbers() const;
    std::vector<USHORT> FreePortNumbers() const;
    // The members of aggregation `id`, in table order (indexes).
    std::vector<size_t> MembersOf(uint32_t id) const;
};

}  // namespace qelzan
