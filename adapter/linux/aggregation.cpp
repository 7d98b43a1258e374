// SPDX-License-Identifier: Apache-2.0
// aggregation.cpp - which port's TAP shows a port's traffic to the OS.
//
// The adapter record names a static member's master in pAggregatorAdapter.
// An LACP port is its own aggregator adapter (the selection logic points
// pAggregatorAdapter back at the port), so a group converted from a static
// aggregation is recognised by the master's address its members still
// carry.  Everything else is shown on the port's own TAP.
#include "backend.h"

namespace adapterlinux {

PortRuntime &AggregationPort(LinuxPorts::State &state, PortRuntime &port)
{
    PADAPTER record = port.record();
    PADAPTER master = __atomic_load_n(&record->pAggregatorAdapter, __ATOMIC_RELAXED);
    if (master != nullptr && master != record) {
        if (PortRuntime *found = state.Find(master)) return *found;
    }
    if (__atomic_load_n(&record->LacpMode, __ATOMIC_RELAXED) == 0) return port;
    MacAddress current = port.CurrentAddress();
    if (current == port.own_address) return port;
    for (auto &other : state.ports) {
        if (other.get() != &port && current == other->own_address) return *other;
    }
    return port;
}

}  // namespace adapterlinux
