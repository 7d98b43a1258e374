// SPDX-License-Identifier: Apache-2.0
// driver_client.h - the applet's side of the control device "\\.\tarn":
// opening it, its three requests, and loading the port table through them.
#pragma once

#include "win32platform.h"
#include "port_table.h"
#include "portconfig.h"

namespace qelzan {

// The driver's control codes (its control device defines them the same way).
inline constexpr DWORD kDeviceTypeTarn = 0x8100;
inline constexpr DWORD kIoctlReadAllPorts = CTL_CODE(kDeviceTypeTarn, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD kIoctlSetPort = CTL_CODE(kDeviceTypeTarn, 0x811, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD kIoctlGetPortCount = CTL_CODE(kDeviceTypeTarn, 0x812, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(kIoctlReadAllPorts == 0x81002040u);
static_assert(kIoctlSetPort == 0x81002044u);
static_assert(kIoctlGetPortCount == 0x81002048u);

inline constexpr const char *kDriverDeviceName = "\\\\.\\tarn";

// "\\.\tarn" for reading, exclusively; INVALID_HANDLE_VALUE when the device
// is absent or already open.
HANDLE OpenDriver();

// The number of ports the driver reports.  0 when the request fails, when the
// driver answers fewer than 4 bytes, or when it names more ports than its
// tables can hold (kMaxPorts).
DWORD GetPortCount(HANDLE device);

// Reads `count` records into `table` (count x 28 bytes).  The table is
// written only when the driver delivered exactly that many bytes: a failed or
// short answer, or a count above kMaxPorts, leaves it as it was and returns
// FALSE.
BOOL ReadAllPorts(DWORD count, PORT_CONFIG *table, HANDLE device);

// Sends one record; returns the request's success.
BOOL SetPort(const PORT_CONFIG *record, HANDLE device);

// The main dialog's start: GetPortCount, a table of that many records,
// ReadAllPorts into it.  When that read fails the table keeps the count
// with zero-filled records.
void LoadPortTable(HANDLE device, PortTable &table);
// After a change: ReadAllPorts into the same table with the same count.
BOOL RereadPortTable(HANDLE device, PortTable &table);

}  // namespace qelzan
