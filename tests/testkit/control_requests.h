// SPDX-License-Identifier: Apache-2.0
// control_requests.h - the control device's requests as a user-mode client
// (the applet) makes them, each checked for success.
#pragma once

#include <vector>

#include "portconfig.h"
#include "portdiag.h"

namespace testkit {

// The name the applet opens.
inline constexpr char kControlDeviceName[] = "\\\\.\\tarn";

// IOCTL_GET_PORT_COUNT: expects success and one ULONG back.
ULONG PortCount(long long handle);
// IOCTL_READ_ALL_PORTS with room for every port: expects success.
std::vector<PORT_CONFIG> ReadAllPorts(long long handle);
// IOCTL_READ_ALL_PORTS with room for `count` records: expects success and
// exactly `count` records back.
std::vector<PORT_CONFIG> ReadAllPorts(long long handle, ULONG count);
// IOCTL_SET_PORT: expects success with nothing returned.
void SetPort(long long handle, const PORT_CONFIG &record);
// IOCTL_READ_PORT_DIAGNOSTICS with room for every port: expects success.
std::vector<PORT_DIAGNOSTICS> ReadPortDiagnostics(long long handle);
// The record of `port` from a fresh IOCTL_READ_PORT_DIAGNOSTICS; a failed
// expectation and a zero record when the port is not there.
PORT_DIAGNOSTICS PortDiagnostics(long long handle, USHORT port);

}  // namespace testkit
