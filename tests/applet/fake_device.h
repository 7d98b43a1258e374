// SPDX-License-Identifier: Apache-2.0
// fake_device.h - a control device that answers what a test tells it to, on
// ROOT/tarn.sock: for answers no driver gives (short reads, impossible
// counts).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control_protocol.h"

namespace applettest {

class FakeDevice {
public:
    using Handler = std::function<tarn::control::Answer(uint32_t code, const std::vector<uint8_t> &input,
                                                         uint32_t output_length)>;
    FakeDevice(const std::string &root, Handler handler);
    ~FakeDevice();
    // Control codes of the device-control requests received, in order.
    std::vector<uint32_t> Codes();

private:
    void Serve();
    void Session(int fd);
    std::string path_;
    Handler handler_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<uint32_t> codes_;
    std::thread thread_;
};

}  // namespace applettest
