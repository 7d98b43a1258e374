// SPDX-License-Identifier: Apache-2.0
#include "control_requests.h"

#include <gtest/gtest.h>

#include <cstring>

#include "control.h"
#include "ntstandin_host.h"
#include "tarn_internal.h"

namespace testkit {

namespace {

std::vector<PORT_CONFIG> ReadRecords(long long handle, ULONG room)
{
    // Room is counted in records but the request takes bytes; the information field gives the
    // bytes returned, from which the record count follows.
    ntsim::DeviceRequestResult result =
        ntsim::DeviceIoControl(handle, IOCTL_READ_ALL_PORTS, {}, room * PORT_CONFIG_SIZE);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    std::vector<PORT_CONFIG> records(result.information / PORT_CONFIG_SIZE);
    if (!records.empty()) std::memcpy(records.data(), result.output.data(), records.size() * PORT_CONFIG_SIZE);
    return records;
}

}  // namespace

ULONG PortCount(long long handle)
{
    ntsim::DeviceRequestResult result = ntsim::DeviceIoControl(handle, IOCTL_GET_PORT_COUNT, {}, sizeof(ULONG));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof(ULONG));
    ULONG count = 0;
    // A short answer leaves the count at 0 instead of reading past the end of the output.
    if (result.output.size() >= sizeof count) std::memcpy(&count, result.output.data(), sizeof count);
    return count;
}

std::vector<PORT_CONFIG> ReadAllPorts(long long handle)
{
    return ReadRecords(handle, MAX_PORTS);
}

std::vector<PORT_CONFIG> ReadAllPorts(long long handle, ULONG count)
{
    std::vector<PORT_CONFIG> records = ReadRecords(handle, count);
    EXPECT_EQ(records.size(), count);
    return records;
}

void SetPort(long long handle, const PORT_CONFIG &record)
{
    std::vector<uint8_t> input(PORT_CONFIG_SIZE);
    std::memcpy(input.data(), &record, PORT_CONFIG_SIZE);
    // An output size of 0 matches the checks below that nothing comes back.
    ntsim::DeviceRequestResult result = ntsim::DeviceIoControl(handle, IOCTL_SET_PORT, input, 0);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << "set port " << record.portnumber;
    EXPECT_EQ(result.information, 0u) << "set port " << record.portnumber;
    EXPECT_TRUE(result.output.empty()) << "set port " << record.portnumber;
}

std::vector<PORT_DIAGNOSTICS> ReadPortDiagnostics(long long handle)
{
    ntsim::DeviceRequestResult result =
        ntsim::DeviceIoControl(handle, IOCTL_READ_PORT_DIAGNOSTICS, {}, MAX_PORTS * PORT_DIAGNOSTICS_SIZE);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information % PORT_DIAGNOSTICS_SIZE, 0u);
    std::vector<PORT_DIAGNOSTICS> records(result.information / PORT_DIAGNOSTICS_SIZE);
    if (!records.empty()) std::memcpy(records.data(), result.output.data(), records.size() * PORT_DIAGNOSTICS_SIZE);
    return records;
}

PORT_DIAGNOSTICS PortDiagnostics(long long handle, USHORT port)
{
    for (const PORT_DIAGNOSTICS &record : ReadPortDiagnostics(handle)) {
        if (record.PortNumber == port) return record;
    }
    ADD_FAILURE() << "no diagnostics record for port " << port;
    return PORT_DIAGNOSTICS{};
}

}  // namespace testkit
