// SPDX-License-Identifier: Apache-2.0
// multicast.cpp - the adapter's multicast table (2048 bucket chains of
// MULTICAST_ENTRY) and the MulticastAdd / MulticastDelete callbacks.
#include "callbacks.h"
#include "multicast_table.h"
#include "sim_adapter.h"

namespace adaptersim {

namespace callbacks {

// The network lock is held for the whole call, so the table change and its log entry look like one
// step to other threads. With flag 1 the table is emptied first and the list replaces it; with
// another value the listed addresses join those already there.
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
    call.addresses = adaptertable::ListAddresses(list);

    UCHAR result = 0;
    // An injected failure uses up one count, leaves the table as it was and is still logged, with
    // result 1. With the counter at 2, two calls fail and the third changes the table.
    if (sim.fail_next_multicast_adds > 0) {
        --sim.fail_next_multicast_adds;
        result = 1;
    } else {
        if (flag == 1) adaptertable::FreeTable(sim.record);
        adaptertable::AddMissing(sim.record, call.addresses);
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
    call.addresses = adaptertable::ListAddresses(list);
    // Unlink only takes the entries out of their chains; this loop owns what it returns and frees
    // it.
    for (PMULTICAST_ENTRY gone : adaptertable::Unlink(sim.record, call.addresses)) delete gone;
    sim.network->RecordLocked(std::move(call));
}

}  // namespace callbacks

std::vector<MacAddress> SimAdapter::MulticastAddresses() const
{
    std::lock_guard<std::mutex> guard(network->Lock());
    return adaptertable::TableAddresses(record);
}

bool SimAdapter::HasMulticast(const MacAddress &address) const
{
    std::lock_guard<std::mutex> guard(network->Lock());
    // FindLink yields the address of a link, so a null link means no match. The const_cast only
    // satisfies its signature; nothing is written.
    return *adaptertable::FindLink(const_cast<ADAPTER &>(record), address) != nullptr;
}

void SimAdapter::ClearMulticastTable()
{
    std::lock_guard<std::mutex> guard(network->Lock());
    adaptertable::FreeTable(record);
}

}  // namespace adaptersim
