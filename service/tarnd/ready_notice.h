// SPDX-License-Identifier: Apache-2.0
// ready_notice.h - tells the service manager (systemd's NOTIFY_SOCKET) that
// tarnd is ready, once its control device has answered a client, and that
// it is stopping.  Without a service manager waiting, nothing is done.
#pragma once

#include <string>

namespace tarnd {

// True when a service manager waits for the notices.
bool ServiceManagerWaits();

// Opens and closes the control device at `socket_path` as a client would
// (a device held by another client has answered too), then sends READY=1
// with `status`.  False with `error` set when the device did not answer.
bool NotifyReadyOnceServing(const std::string &socket_path, const std::string &status, std::string &error);

// STOPPING=1.
void NotifyStopping();

}  // namespace tarnd
