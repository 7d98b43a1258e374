// SPDX-License-Identifier: Apache-2.0
// adapter_entries.h - the adapter driver's instances in the registry, as
// its installation leaves them, in the layout of the configured Windows
// version:
//
//   version 5 and up: Services\km40615\Enum  Count, "0", "1", ... (instance paths)
//                     Enum\<instance path>   DeviceDesc, Driver, FriendlyName
//                     Control\Class\<Driver> MACAddress
//   version 4:        Services\KM40615, then Services\KM406151, KM406152, ...
//                     each with Parameters\MACAddress
//
// (all below SYSTEM\CurrentControlSet).  An adapter on a real interface also
// names it ("Interface" beside its MACAddress), so the driver host can be
// started on the same adapters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "registry_tree.h"

namespace tarn::registry {

struct AdapterEntry {
    std::array<uint8_t, 6> mac{};  // the permanent address
    std::string interface;         // empty: a simulated adapter
    uint16_t PortNumber() const { return static_cast<uint16_t>(mac[5] + 1); }
};

inline constexpr const char *kAdapterDescription = "Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter";

// The major version the registry names (SOFTWARE\Microsoft\Windows
// NT\CurrentVersion, CurrentVersion), 5 when absent.
uint32_t ConfiguredMajorVersion(const Key &hklm);

// Replaces the adapter driver's instances with `adapters`, in this order, in
// the layout of `major` (4, or 5 and up).  Other keys stay as they were.
void WriteAdapterEntries(Key &hklm, uint32_t major, const std::vector<AdapterEntry> &adapters);

// The instances the registry lists, in instance order; instances that cannot
// be read are left out.
std::vector<AdapterEntry> ReadAdapterEntries(const Key &hklm);

// "0254414E4502" text of an address, and back (false unless 12 hex digits).
std::string MacText(const std::array<uint8_t, 6> &mac);
bool ParseMacText(const std::string &text, std::array<uint8_t, 6> &mac);

}  // namespace tarn::registry
