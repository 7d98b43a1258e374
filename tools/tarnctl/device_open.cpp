// SPDX-License-Identifier: Apache-2.0
// device_open.cpp - open, and wait for a busy device.
#include "device_open.h"

#include <thread>

namespace tarnctl {

// Tries to open the device every 50 ms until it succeeds, fails for a reason other than Busy, or
// runs past the deadline.
tarn::control::ControlClient::OpenResult OpenDevice(const std::string &socket_path,
                                                    std::chrono::milliseconds wait)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point give_up = Clock::now() + wait;
    while (true) {
        tarn::control::ControlClient::OpenResult opened = tarn::control::ControlClient::Open(socket_path);
        // The deadline is checked after the attempt, so a wait of zero still tries once, and then
        // reports Busy without the "waited" note.
        if (opened.failure != tarn::control::ControlClient::OpenFailure::Busy || Clock::now() >= give_up) {
            if (opened.failure == tarn::control::ControlClient::OpenFailure::Busy && wait.count() > 0) {
                opened.error += " (waited " + std::to_string(wait.count()) + " ms)";
            }
            return opened;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace tarnctl
