// SPDX-License-Identifier: Apache-2.0
// adapter_discovery.h - the display name of the adapter behind a port
// number, from the registry entries the adapter driver's installation
// leaves: the version-4 layout (one service key per instance) or the
// version-5 one (enumeration list, device keys, class keys).
#pragma once

#include "win32platform.h"

namespace qelzan {

// Key names and values are read into buffers of this size.
inline constexpr DWORD kRegistryBufferSize = 256;

// The OS major version every lookup reads; taken once by the main dialog.
DWORD OsMajorVersion();
void SetOsMajorVersion(DWORD major);
// GetVersionExA (size 148) into the module-wide value; 0 when it fails.
DWORD TakeOsMajorVersion();

// "KM40615" for version 4, "km40615" for 5 and higher, null below 4.
const char *AdapterServiceName(DWORD major);

// 1 with the display name in `name` (at least kRegistryBufferSize bytes)
// when an instance has this port number, -1 otherwise.
int GetAdapterName(USHORT port_number, char *name);

// All paths are relative to `root`, the open "SYSTEM\CurrentControlSet".
// The number of instances, or -1.
int GetInstanceCount(HKEY root, const char *service_name);
// The registry path of instance `index` into `path` (kRegistryBufferSize
// bytes); 0, or -1.
int GetInstanceKey(HKEY root, const char *service_name, USHORT index, char *path);
// The instance's display name into `name` (kRegistryBufferSize bytes) and
// its port number; 0, or -1.
int GetInstanceInfo(HKEY root, const char *instance_path, char *name, USHORT *port_number);

// 1 + the value of the hexadecimal digits 10 and 11 of a 12-digit MAC
// address text; 0 when the text is not 12 hexadecimal digits.
USHORT PortNumberFromMacText(const char *mac);

}  // namespace qelzan
