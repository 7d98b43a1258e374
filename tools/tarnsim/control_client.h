// SPDX-License-Identifier: Apache-2.0
// control_client.h - the user-mode side of the control device "\\.\tarn":
// one handle, held from open to close, and its control requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "portconfig.h"
#include "portdiag.h"

namespace tarnsim {

class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient() { Close(); }
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    // The NT status of a failed open, or STATUS_SUCCESS.
    NTSTATUS Open();
    void Close();
    bool IsOpen() const { return handle_ > 0; }

    uint32_t PortCount();
    // IOCTL_GET_PORT_COUNT, then IOCTL_READ_ALL_PORTS for that many records.
    std::vector<PORT_CONFIG> ReadAllPorts();
    // IOCTL_SET_PORT; the request's status (the driver reports no more).
    NTSTATUS SetPort(const PORT_CONFIG &record);
    // IOCTL_GET_PORT_COUNT, then IOCTL_READ_PORT_DIAGNOSTICS for that many.
    std::vector<PORT_DIAGNOSTICS> ReadPortDiagnostics();

private:
    long long handle_ = 0;
};

}  // namespace tarnsim
