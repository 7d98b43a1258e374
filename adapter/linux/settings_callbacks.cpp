// SPDX-License-Identifier: Apache-2.0
// settings_callbacks.cpp - the setting callbacks of the record: station
// address, receive filter, PHY capabilities and the link-state report.
// Each records what it was given and leaves the interface work (which takes
// the kernel's rtnl lock) to the monitor thread.
#include <cstring>

#include "backend.h"

namespace adapterlinux {

namespace {

VOID SetMacAddress(PADAPTER adapter, PUCHAR address)
{
    PortRuntime &port = PortRuntime::Of(adapter);
    {
        std::lock_guard<std::mutex> guard(port.mutex);
        std::memcpy(port.station_address.data(), address, 6);
    }
    MacAddress announced;
    std::memcpy(announced.data(), address, 6);
    port.NoteCurrentAddress(announced);
    port.backend->WakeMonitor();
}

VOID SetRxFilter(PADAPTER adapter, ULONG filter)
{
    PortRuntime &port = PortRuntime::Of(adapter);
    __atomic_store_n(&adapter->RxFilter, filter, __ATOMIC_RELAXED);
    port.backend->WakeMonitor();
}

VOID SetPhyCapabilities(PADAPTER adapter, ULONG capabilities, ULONG reserved)
{
    PortRuntime &port = PortRuntime::Of(adapter);
    {
        std::lock_guard<std::mutex> guard(port.mutex);
        port.phy_capabilities = capabilities;
        port.phy_reserved = reserved;
        port.phy_pending = true;
    }
    port.backend->WakeMonitor();
}

VOID ReportLinkState(PADAPTER adapter)
{
    PortRuntime &port = PortRuntime::Of(adapter);
    {
        std::lock_guard<std::mutex> guard(port.mutex);
        port.reported_link_flags = __atomic_load_n(&adapter->LinkFlags, __ATOMIC_RELAXED);
    }
    port.backend->WakeMonitor();
}

}  // namespace

void InstallSettingCallbacks(ADAPTER &record)
{
    record.SetMacAddress = SetMacAddress;
    record.SetRxFilter = SetRxFilter;
    record.SetPhyCapabilities = SetPhyCapabilities;
    record.ReportLinkState = ReportLinkState;
}

}  // namespace adapterlinux
