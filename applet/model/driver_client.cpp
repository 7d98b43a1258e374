// SPDX-License-Identifier: Apache-2.0
// driver_client.cpp - the control device's three requests.  Nothing the
// driver answers is taken on trust: a count it cannot have or a short read
// changes nothing.
#include "driver_client.h"

#include <cstring>
#include <vector>

namespace qelzan {

HANDLE OpenDriver()
{
    return CreateFileA(kDriverDeviceName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_READONLY, nullptr);
}

DWORD GetPortCount(HANDLE device)
{
    DWORD count = 0;
    DWORD returned = 0;
    if (!DeviceIoControl(device, kIoctlGetPortCount, nullptr, 0, &count, sizeof count, &returned, nullptr)) return 0;
    if (returned != sizeof count) return 0;
    if (count > kMaxPorts) return 0;
    return count;
}

BOOL ReadAllPorts(DWORD count, PORT_CONFIG *table, HANDLE device)
{
    if (count > kMaxPorts || (table == nullptr && count != 0)) return FALSE;
    // Into a buffer of our own first: the table changes only when every
    // record arrived.
    std::vector<PORT_CONFIG> received(count);
    DWORD size = count * static_cast<DWORD>(sizeof(PORT_CONFIG));
    DWORD returned = 0;
    if (!DeviceIoControl(device, kIoctlReadAllPorts, nullptr, 0, received.data(), size, &returned, nullptr))
        return FALSE;
    if (returned != size) return FALSE;
    if (size > 0) std::memcpy(table, received.data(), size);
    return TRUE;
}

BOOL SetPort(const PORT_CONFIG *record, HANDLE device)
{
    if (record == nullptr) return FALSE;
    PORT_CONFIG copy = *record;  // the call's input buffer is not const
    DWORD returned = 0;
    return DeviceIoControl(device, kIoctlSetPort, &copy, sizeof copy, nullptr, 0, &returned, nullptr);
}

void LoadPortTable(HANDLE device, PortTable &table)
{
    DWORD count = GetPortCount(device);
    table.records.assign(count, PORT_CONFIG{});
    ReadAllPorts(count, table.records.data(), device);
}

BOOL RereadPortTable(HANDLE device, PortTable &table)
{
    return ReadAllPorts(static_cast<DWORD>(table.records.size()), table.records.data(), device);
}

}  // namespace qelzan
