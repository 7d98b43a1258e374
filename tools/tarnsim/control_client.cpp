// SPDX-License-Identifier: Apache-2.0
#include "control_client.h"

#include <algorithm>
#include <cstring>

#include "control.h"
#include "control_requests.h"
#include "ntstandin_host.h"

namespace tarnsim {

// Wraps one handle to the control device and turns each request into a DeviceIoControl call on it.
// A handle above zero means open, so a repeated Open keeps the handle it has, and a failed one
// returns the negative result as the status. The two table readers first ask for the port count to
// size their output buffer, and return an empty vector when the request fails.
NTSTATUS ControlClient::Open()
{
    if (handle_ > 0) return STATUS_SUCCESS;
    long long handle = ntsim::OpenDevice("\\\\.\\tarn");
    if (handle <= 0) return static_cast<NTSTATUS>(handle);
    handle_ = handle;
    return STATUS_SUCCESS;
}

void ControlClient::Close()
{
    if (handle_ > 0) ntsim::CloseDevice(handle_);
    // Zero marks the client closed, so the destructor may follow an explicit Close without closing
    // the handle twice.
    handle_ = 0;
}

uint32_t ControlClient::PortCount()
{
    ntsim::DeviceRequestResult result = ntsim::DeviceIoControl(handle_, IOCTL_GET_PORT_COUNT, {}, 4);
    uint32_t count = 0;
    // A failed or short answer leaves the count at 0, which callers cannot tell from a driver with
    // no ports.
    if (NT_SUCCESS(result.status) && result.output.size() >= 4) std::memcpy(&count, result.output.data(), 4);
    return count;
}

std::vector<PORT_CONFIG> ControlClient::ReadAllPorts()
{
    uint32_t count = PortCount();
    ntsim::DeviceRequestResult result =
        ntsim::DeviceIoControl(handle_, IOCTL_READ_ALL_PORTS, {}, count * PORT_CONFIG_SIZE);
    std::vector<PORT_CONFIG> records;
    if (!NT_SUCCESS(result.status)) return records;
    size_t bytes = std::min<size_t>(result.information, result.output.size());
    // The division keeps whole records only, and the number returned may be below the count asked
    // for.
    records.resize(bytes / PORT_CONFIG_SIZE);
    if (!records.empty()) std::memcpy(records.data(), result.output.data(), records.size() * PORT_CONFIG_SIZE);
    return records;
}

NTSTATUS ControlClient::SetPort(const PORT_CONFIG &record)
{
    std::vector<uint8_t> input(PORT_CONFIG_SIZE);
    std::memcpy(input.data(), &record, PORT_CONFIG_SIZE);
    return ntsim::DeviceIoControl(handle_, IOCTL_SET_PORT, input, 0).status;
}

std::vector<PORT_DIAGNOSTICS> ControlClient::ReadPortDiagnostics()
{
    uint32_t count = PortCount();
    ntsim::DeviceRequestResult result =
        ntsim::DeviceIoControl(handle_, IOCTL_READ_PORT_DIAGNOSTICS, {}, count * PORT_DIAGNOSTICS_SIZE);
    std::vector<PORT_DIAGNOSTICS> records;
    if (!NT_SUCCESS(result.status)) return records;
    std::vector<uint8_t> bytes(result.output.begin(),
                               result.output.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min<size_t>(result.information, result.output.size())));
    std::string error;
    // All or nothing: a decoding error drops any records already filled in.
    if (!tarn::control::DecodeDiagnostics(bytes, records, error)) records.clear();
    return records;
}

}  // namespace tarnsim
