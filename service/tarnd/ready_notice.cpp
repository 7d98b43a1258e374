// SPDX-License-Identifier: Apache-2.0
// ready_notice.cpp - sd_notify after a client's view of the control device.
#include "ready_notice.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "control_client.h"

namespace tarnd {

namespace {

constexpr int kSelfCheckTimeoutMs = 10000;

}  // namespace

bool ServiceManagerWaits()
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

bool NotifyReadyOnceServing(const std::string &socket_path, const std::string &status, std::string &error)
{
    if (!ServiceManagerWaits()) return true;
    namespace ctl = tarn::control;
    ctl::ControlClient::OpenResult opened = ctl::ControlClient::Open(socket_path, kSelfCheckTimeoutMs);
    if (opened.client) {
        opened.client->Close();
    } else if (opened.failure != ctl::ControlClient::OpenFailure::Busy) {
        error = "the control device does not answer: " + opened.error;
        return false;
    }
    std::string notice = "READY=1\nSTATUS=" + status;
    sd_notify(0, notice.c_str());
    return true;
}

void NotifyStopping()
{
    if (ServiceManagerWaits()) sd_notify(0, "STOPPING=1");
}

}  // namespace tarnd
