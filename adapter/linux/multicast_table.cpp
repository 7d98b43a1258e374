// SPDX-License-Identifier: Apache-2.0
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
#include "backend.h"
#include "multicast_table.h"

namespace adapterlinux {

namespace {

UCHAR MulticastAdd(PADAPTER adapter, PADDRESS_LIST list, UCHAR flag)
{
    PortRuntime &port = PortRuntime::Of(adapter);
    std::vector<MacAddress> addresses = adaptertable::ListAddresses(list);
    {
        std::lock_guard<std::mutex> guard(port.mutex);
        if (flag == 1) RetireMulticastTable(port);
        adaptertable::AddMissing(*adapter, addresses);
    }
    port.backend->WakeMonitor();
    return 0;
}

VOID MulticastDelete(PADAPTER adapter, PADDRESS_LIST list)
{
    PortRuntime &port = PortRuntime::Of(adapter);
    std::vector<MacAddress> addresses = adaptertable::ListAddresses(list);
    {
        std::lock_guard<std::mutex> guard(port.mutex);
        for (PMULTICAST_ENTRY gone : adaptertable::Unlink(*adapter, addresses)) port.retired_multicast.push_back(gone);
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
    return adaptertable::TableAddresses(record);
}

void RetireMulticastTable(PortRuntime &port)
{
    for (PMULTICAST_ENTRY entry : adaptertable::UnlinkAll(port.adapter.record)) port.retired_multicast.push_back(entry);
}

void ClearMulticastTable(ADAPTER &record)
{
    adaptertable::FreeTable(record);
}

}  // namespace adapterlinux
