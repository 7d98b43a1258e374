// SPDX-License-Identifier: Apache-2.0
// control_requests.h - the driver's control requests over a client: port
// count, every port's record, set one port, every port's diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control_client.h"
#include "portconfig.h"
#include "portdiag.h"

namespace tarn::control {

// Each returns false with a one-line reason in `error` when the channel
// failed or the driver answered with a failure status.
bool GetPortCount(ControlClient &client, uint32_t &count, std::string &error);
// IOCTL_GET_PORT_COUNT, then IOCTL_READ_ALL_PORTS for that many records.
bool ReadAllPorts(ControlClient &client, std::vector<PORT_CONFIG> &records, std::string &error);
bool SetPort(ControlClient &client, const PORT_CONFIG &record, std::string &error);
// IOCTL_GET_PORT_COUNT, then IOCTL_READ_PORT_DIAGNOSTICS for that many.
// Records are split by each one's own size, so a later version's longer
// records still read.
bool DecodeDiagnostics(const std::vector<uint8_t> &bytes, std::vector<PORT_DIAGNOSTICS> &records,
                       std::string &error);
bool ReadPortDiagnostics(ControlClient &client, std::vector<PORT_DIAGNOSTICS> &records, std::string &error);

}  // namespace tarn::control
