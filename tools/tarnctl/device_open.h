// SPDX-License-Identifier: Apache-2.0
// device_open.h - opening "\\.\tarn" for tarnctl, waiting a while for a
// device that another client holds.
#pragma once

#include <chrono>
#include <string>

#include "control_client.h"

namespace tarnctl {

// Opens the device behind `socket_path`.  While the device is held by
// another client (it admits one at a time: a monitoring poll, the applet),
// tries again every 50 ms until `wait` has passed; any other failure ends
// at once.
tarn::control::ControlClient::OpenResult OpenDevice(const std::string &socket_path,
                                                    std::chrono::milliseconds wait);

}  // namespace tarnctl
