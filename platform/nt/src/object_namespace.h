// SPDX-License-Identifier: Apache-2.0
// object_namespace.h - device names and symbolic links, and the user-mode
// handles opened on devices.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kernel_state.h"

namespace ntsim::detail {

struct ObjectNamespace {
    std::mutex mu;
    std::map<std::u16string, PDEVICE_OBJECT> devices;   // folded name -> device
    std::map<PDEVICE_OBJECT, std::u16string> names;     // device -> name as created
    std::map<std::u16string, std::u16string> links;     // folded link -> target as given
};
ObjectNamespace &Names();

// "\??\X" and "\\.\X" name "\DosDevices\X".
std::u16string CanonicalName(const std::u16string &name);
// The device a name reaches through at most a few links, or null.
PDEVICE_OBJECT ResolveLocked(const std::u16string &name);

// Handles of the user-mode side on a device that is being deleted go stale.
void OrphanUserHandles(PDEVICE_OBJECT device);
size_t OpenUserHandles();

// Sends a request to the device's driver in the calling thread at
// PASSIVE_LEVEL and checks it was completed; returns its status.
NTSTATUS SendRequest(PDEVICE_OBJECT device, PIRP irp);

}  // namespace ntsim::detail
