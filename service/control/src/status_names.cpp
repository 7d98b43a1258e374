// SPDX-License-Identifier: Apache-2.0
// status_names.cpp - the names of the NT statuses the project's programs
// meet: the one table every tool prints them from.
#include <cstdio>

#include "control_protocol.h"

namespace tarn::control {

namespace {

struct StatusNameEntry {
    uint32_t status;
    const char *name;
};

constexpr StatusNameEntry kStatusNames[] = {
    {0x00000000, "STATUS_SUCCESS"},
    {0x00000103, "STATUS_PENDING"},
    {0xC0000001, "STATUS_UNSUCCESSFUL"},
    {0xC0000002, "STATUS_NOT_IMPLEMENTED"},
    {0xC0000008, "STATUS_INVALID_HANDLE"},
    {0xC000000D, "STATUS_INVALID_PARAMETER"},
    {0xC000000E, "STATUS_NO_SUCH_DEVICE"},
    {0xC000000F, "STATUS_NO_SUCH_FILE"},
    {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
    {0xC0000017, "STATUS_NO_MEMORY"},
    {0xC0000022, "STATUS_ACCESS_DENIED"},
    {0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
    {0xC0000033, "STATUS_OBJECT_NAME_INVALID"},
    {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {0xC0000035, "STATUS_OBJECT_NAME_COLLISION"},
    {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {0xC0000043, "STATUS_SHARING_VIOLATION"},
    {0xC0000059, "STATUS_REVISION_MISMATCH"},
    {0xC0000061, "STATUS_PRIVILEGE_NOT_HELD"},
    {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
    {0xC00000BB, "STATUS_NOT_SUPPORTED"},
    {0xC0000206, "STATUS_INVALID_BUFFER_SIZE"},
};

}  // namespace

std::string StatusName(uint32_t status)
{
    for (const StatusNameEntry &entry : kStatusNames) {
        if (entry.status == status) return entry.name;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", status);
    return text;
}

}  // namespace tarn::control
