// SPDX-License-Identifier: Apache-2.0
// settings.cpp - the setting callbacks: station address, receive filter,
// PHY capabilities and the link-state report.
#include <cstring>

#include "callbacks.h"
#include "sim_adapter.h"

namespace adaptersim::callbacks {

namespace {

// Fills in the fields common to each setting's record. It takes no lock itself; the callers here
// already hold the network's.
CallRecord CallOn(SimAdapter &sim, CallKind kind)
{
    CallRecord call;
    call.kind = kind;
    call.port = sim.PortNumber();
    call.adapter = &sim;
    return call;
}

}  // namespace

VOID SetMacAddress(PADAPTER adapter, PUCHAR address)
{
    SimAdapter &sim = SimAdapter::Of(adapter);
    std::lock_guard<std::mutex> guard(sim.network->Lock());
    CallRecord call = CallOn(sim, CallKind::SetMacAddress);
    // Reads six bytes unconditionally, so address must point to at least that many.
    std::memcpy(call.address.data(), address, 6);
    sim.station_address = call.address;
    sim.network->RecordLocked(std::move(call));
}

VOID SetRxFilter(PADAPTER adapter, ULONG filter)
{
    SimAdapter &sim = SimAdapter::Of(adapter);
    std::lock_guard<std::mutex> guard(sim.network->Lock());
    CallRecord call = CallOn(sim, CallKind::SetRxFilter);
    call.value = filter;
    // Stored in the adapter record tarn passed in, unlike the address and PHY settings, which are
    // kept on the simulated adapter.
    adapter->RxFilter = filter;
    sim.network->RecordLocked(std::move(call));
}

VOID SetPhyCapabilities(PADAPTER adapter, ULONG capabilities, ULONG reserved)
{
    SimAdapter &sim = SimAdapter::Of(adapter);
    std::lock_guard<std::mutex> guard(sim.network->Lock());
    CallRecord call = CallOn(sim, CallKind::SetPhyCapabilities);
    call.value = capabilities;
    call.value2 = reserved;
    // Both arguments are kept just as given, so a test can compare them without searching the call
    // log.
    sim.phy_capabilities_set = capabilities;
    sim.phy_reserved_set = reserved;
    sim.network->RecordLocked(std::move(call));
}

VOID ReportLinkState(PADAPTER adapter)
{
    SimAdapter &sim = SimAdapter::Of(adapter);
    std::lock_guard<std::mutex> guard(sim.network->Lock());
    CallRecord call = CallOn(sim, CallKind::ReportLinkState);
    // Loaded once, so the call record and the reported list hold the same value even if another
    // thread changes the flags meanwhile.
    call.link_flags = __atomic_load_n(&adapter->LinkFlags, __ATOMIC_RELAXED);
    // Must come before the move on the next line, which gives the record away.
    sim.reported_link_flags.push_back(call.link_flags);
    sim.network->RecordLocked(std::move(call));
}

}  // namespace adaptersim::callbacks
